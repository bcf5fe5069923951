// What the host's kernel decides before a request reaches a device, and how
// the trace records each transfer.

#include "Catalog.h"
#include "Dfu.h"
#include "FaultOptions.h"
#include "SimTestSupport.h"
#include "Velmora.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>

namespace velmora::sim
{
namespace
{

using testing::Host;

// One claim on a fresh device. The fault goes into the default Velmora's options, so it has no
// effect in a row that names a catalog kind.
struct ClaimCase
{
    // Becomes part of the test's name, so it has to be unique and may hold only letters, digits
    // and underscores.
    const char* name;
    const char* kind; // catalog kind, or empty for the default Velmora
    const char* fault;
    std::uint8_t interface;
    // 0 or a positive errno, unlike the trace, which records errors as negative numbers.
    int expected;
};

// GoogleTest finds this by argument type and prints the name instead of the struct's raw bytes.
void PrintTo (const ClaimCase& c, std::ostream* os) { *os << c.name; }

class InterfaceClaim : public ::testing::TestWithParam<ClaimCase>
{
};

TEST_P (InterfaceClaim, AnswersAsUsbfsWould)
{
    VelmoraOptions options;
    if (*GetParam().fault)
    {
        ASSERT_EQ (ApplyFault (GetParam().fault, options), std::nullopt);
    }
    std::unique_ptr<Device> device =
        *GetParam().kind ? MakeCatalogDevice (GetParam().kind) : std::make_unique<Velmora> (options);
    InterfaceClaims claims;
    EXPECT_EQ (claims.Claim (*device, 1, GetParam().interface), GetParam().expected);
}

// Injected faults are libusb codes and come out as the errno behind them: -4, no device, as ENODEV
// and -99, other, as EIO. The renumbered device has an interface numbered 3 but none numbered 1,
// so a lookup by position would fail both of its rows.
INSTANTIATE_TEST_SUITE_P (Claims, InterfaceClaim,
                          ::testing::Values (ClaimCase{"RunTimeInterface", "", "", 2, 0},
                                             ClaimCase{"HidHeldByItsDriver", "", "", 0, EBUSY},
                                             ClaimCase{"NoSuchInterface", "", "", 5, ENOENT},
                                             ClaimCase{"InjectedNoDevice", "", "claim-fails-app=-4", 2, ENODEV},
                                             ClaimCase{"InjectedOther", "", "claim-fails-app=-99", 2, EIO},
                                             ClaimCase{"UnconfiguredDevice", "velmora-unconfigured", "", 2, ENOENT},
                                             ClaimCase{"NoInterfaces", "velmora-no-interfaces", "", 0, ENOENT},
                                             ClaimCase{"ByPositionNotNumber", "velmora-renumbered", "", 1, ENOENT},
                                             ClaimCase{"ByNumber", "velmora-renumbered", "", 3, 0}),
                          [] (const auto& info) { return std::string (info.param.name); });

// A suite apart from the parameterised one, which runs as Claims/InterfaceClaim. The second
// argument of Claim and the first of Release is the handle.
TEST (InterfaceClaim, OnlyTheHandleThatClaimedCanRelease)
{
    Velmora velmora ({});
    InterfaceClaims claims;
    EXPECT_EQ (claims.Claim (velmora, 1, 2), 0);
    EXPECT_EQ (claims.Claim (velmora, 1, 2), 0) << "claiming twice from one handle is fine";
    EXPECT_EQ (claims.Release (2, 2), EINVAL);
    EXPECT_EQ (claims.Release (1, 2), 0);
    // The double claim above counted once: a single release gave it up, so a second one finds
    // nothing.
    EXPECT_EQ (claims.Release (1, 2), EINVAL);
    claims.Claim (velmora, 3, 2);
    claims.ReleaseAll (3);
    EXPECT_EQ (claims.Release (3, 2), EINVAL);
}

TEST (ControlTransfer, ClassRequestsToADriversInterfaceNeverReachTheDevice)
{
    Velmora velmora ({});
    Host host (velmora);
    // Interface 0 belongs to the HID driver. The refusal comes at submission, and the unchanged
    // mode proves that the reset went no further.
    const auto refused = host.Out (dfu::kRequestTypeOut, kRequestResetIntoDfu, 0, 0);
    EXPECT_EQ (refused.submitErrno, EBUSY);
    EXPECT_EQ (velmora.Mode(), VelmoraMode::Application);
    const auto missing = host.Out (dfu::kRequestTypeOut, kRequestResetIntoDfu, 0, 9);
    EXPECT_EQ (missing.submitErrno, ENOENT);
    const auto vendor = host.Out (kTypeVendor | kRecipientInterface, kRequestResetIntoDfu, 0, 0);
    EXPECT_EQ (vendor.submitErrno, 0) << "vendor requests are not checked";
    EXPECT_EQ (vendor.result, -EPIPE) << "and the Velmora stalls a vendor-type reset";
}

TEST (ControlTransfer, TraceHoldsEveryTransferWithItsResultAndOutData)
{
    Velmora velmora ({});
    Host host (velmora);
    host.In (0x80, kRequestGetDescriptor, kDescriptorString << 8, 0, 255);
    host.Out (dfu::kRequestTypeOut, kRequestResetIntoDfu, 0, 0);
    host.Out (dfu::kRequestTypeOut, kRequestResetIntoDfu, 0, 1);
    host.Out (dfu::kRequestTypeOut, kRequestResetIntoDfu, 0, 2);
    // Accepted because the reset just before, to interface 2, put the device into DFU mode.
    host.Out (dfu::kRequestTypeOut, dfu::kRequestDnload, 980, 0, Bytes (20, 0xab));

    const auto trace = velmora.GetTrace().Snapshot();
    std::vector<std::string> lines;
    for (const auto& record : trace)
        lines.push_back (FormatTraceLine (record));
    // Type and request are in hex, then value, index, length and result in decimal. 768 is 3 << 8,
    // the string descriptor type; 4 of the 255 bytes asked for came back. The refused request is
    // recorded too, as -16 (EBUSY), while -32 (EPIPE) is a stall.
    const std::vector<std::string> expected{"80 06 768 0 255 4", "21 f2 0 0 0 -16", "21 f2 0 1 0 -32", "21 f2 0 2 0 0",
                                            "21 01 980 0 20 20"};
    EXPECT_EQ (lines, expected);
    EXPECT_EQ (trace.back().outData, Bytes (20, 0xab));
    EXPECT_TRUE (trace.front().outData.empty());
}

} // namespace
} // namespace velmora::sim
