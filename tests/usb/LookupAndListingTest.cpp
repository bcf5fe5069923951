/*
 * Fills a simulated bus with devices, then checks what the updater makes of them: which unit the
 * DFU lookup opens, what the window's log lists, and whether the update button is offered. Some
 * tests call the lookup directly between their own libusb_init and libusb_exit; the others
 * construct a MainComponent and read its log straight away, with no message pumping, since the
 * listing is there once the constructor returns. Bus and component live in an inner block, and the
 * captured libusb warnings are read after it closes, when anything left open has been reported.
 * Port numbers matter, because they set the order in which devices are met.
 */
#include "Bus.h"
#include "DfuDevice.h"
#include "LibusbWarnings.h"
#include "MainComponent.h"
#include "PlaceLock.h"
#include "SharedCoutCapture.h"
#include "TestSupport.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using velmora::sim::AppLayout;
using velmora::sim::Bus;
using velmora::sim::VelmoraMode;
using velmora::sim::VelmoraOptions;

namespace
{
// Reads the serial number of an opened record, to tell two Velmoras apart.
std::string SerialOf (const DfuDevice& d)
{
    // The zeroed buffer and the byte held back from libusb keep the text NUL-terminated whatever
    // its length. The handle must still be open. A failed read and an empty serial both come back
    // as an empty string.
    unsigned char buffer[256] = {};
    if (libusb_get_string_descriptor_ascii (d.handle, d.descriptor.iSerialNumber, buffer, sizeof (buffer) - 1) <= 0)
        return {};
    return reinterpret_cast<const char*> (buffer);
}

VelmoraOptions WithLayout (AppLayout layout)
{
    VelmoraOptions o;
    o.layout = layout;
    return o;
}

// Denies opening in application mode only. A unit that starts in DFU mode needs the separate flag
// that InDfuMode sets.
VelmoraOptions Unopenable()
{
    VelmoraOptions o;
    o.faults.openDeniedInApp = true;
    return o;
}

// When `found` is false the last two fields are not read, so `serial` may be null there; a case
// that expects a device must give a real string, because it is compared with a std::string.
struct LookupCase
{
    const char* name;
    std::function<void (Bus&)> populate;
    bool found;
    // A position in the configuration's interface list, not the interface's own number. It is also
    // 0 when no DFU interface can be located, as in the unconfigured and no-interfaces cases, so 0
    // alone does not prove that one was found.
    uint32_t dfuInterface;
    const char* serial;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo (const LookupCase& c, std::ostream* os) { *os << c.name; }

class LookupTest : public ::testing::TestWithParam<LookupCase>
{
};

// libusb lists the highest port first.
const LookupCase kLookupCases[] = {
    {"standard_layout", [] (Bus& b) { b.AddVelmora(); }, true, 2, "VLM-000123"},
    {"two_velmoras_first_listed_wins",
     [] (Bus& b)
     {
         // Port 2 is listed before port 1, so the expected VLM-000123 belongs to the default
         // Velmora, although it is added second.
         b.AddCatalogDevice ("velmora", 1);
         b.AddVelmora ({}, 2);
     },
     true, 2, "VLM-000123"},
    {"first_listed_unopenable_gives_null_though_second_opens",
     [] (Bus& b)
     {
         // The unit that would open sits on port 1, behind the denied one on port 2. The lookup
         // has to give up at its first match and not fall through to the next.
         b.AddCatalogDevice ("velmora", 1);
         b.AddVelmora (Unopenable(), 2);
     },
     false, 0, nullptr},
    {"another_vendor_same_product_never_matches", [] (Bus& b) { b.AddCatalogDevice ("foreign"); }, false, 0, nullptr},
    {"same_vendor_other_product_never_matches",
     [] (Bus& b)
     {
         // These share the vendor id 0x3a7d but carry product ids 0x0001 and 0x0002, where the
         // lookup asks for 0x0003.
         b.AddCatalogDevice ("dock");
         b.AddCatalogDevice ("charger");
     },
     false, 0, nullptr},
    {"two_dfu_interfaces_highest_position_wins",
     [] (Bus& b) { b.AddVelmora (WithLayout (AppLayout::TwoDfuInterfaces)); }, true, 2, "VLM-000123"},
    {"position_not_interface_number", [] (Bus& b) { b.AddVelmora (WithLayout (AppLayout::DfuRenumbered)); }, true, 1,
     "VLM-000123"},
    {"second_alt_setting_does_not_count", [] (Bus& b) { b.AddVelmora (WithLayout (AppLayout::DfuOnlyInSecondAlt)); },
     true, 0, "VLM-000123"},
    {"no_active_configuration", [] (Bus& b) { b.AddVelmora (WithLayout (AppLayout::Unconfigured)); }, true, 0,
     "VLM-000123"},
    {"configuration_without_interfaces", [] (Bus& b) { b.AddVelmora (WithLayout (AppLayout::NoInterfaces)); }, true, 0,
     "VLM-000123"},
    {"velmora_in_dfu_mode", [] (Bus& b) { b.AddCatalogDevice ("velmora-dfu"); }, true, 0, "VLM-000125"},
};
} // namespace

TEST_P (LookupTest, FindsOpensAndLocatesTheDfuInterface)
{
    const auto& c = GetParam();
    LibusbWarnings warnings;
    {
        Bus bus;
        c.populate (bus);
        // The lookup is called without a MainComponent here, so the test has to bring up libusb's
        // default context itself.
        ASSERT_EQ (libusb_init (nullptr), 0);
        auto* found = DfuDevice::FindDfuDevice (kOrvelleVendorId, kVelmoraProductId);
        ASSERT_EQ (found != nullptr, c.found);
        if (found != nullptr)
        {
            EXPECT_EQ (found->dfuInterface, c.dfuInterface);
            EXPECT_EQ (found->descriptor.idVendor, kOrvelleVendorId);
            EXPECT_EQ (found->descriptor.idProduct, kVelmoraProductId);
            EXPECT_EQ (SerialOf (*found), c.serial);
            // The caller owns both the record and its open handle. Deleting the record does not
            // close the handle, so the close comes first, while the handle can still be read from
            // it.
            libusb_close (found->handle);
            delete found;
        }
        // libusb warns about devices still open or referenced as its context ends, so the warnings
        // mean something only after this call.
        libusb_exit (nullptr);
    }
    EXPECT_EQ (LibusbWarnings::Text(), "") << "a handle or a device reference was left behind";
}

// The case name becomes part of the test's name, so it must be unique within its table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (Bus, LookupTest, ::testing::ValuesIn (kLookupCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (LeakCheckTest, LibusbReportsAHandleLeftOpen)
{
    // The accounting the lookup tests rely on does see a leak.
#if defined(__SANITIZE_ADDRESS__)
    // This leak is the point; LeakSanitizer keeps its report for the others.
    __lsan::ScopedDisabler leftOpenOnPurpose;
#endif
    LibusbWarnings warnings;
    Bus bus;
    bus.AddVelmora();
    ASSERT_EQ (libusb_init (nullptr), 0);
    auto* found = DfuDevice::FindDfuDevice (kOrvelleVendorId, kVelmoraProductId);
    ASSERT_NE (found, nullptr);
    // Frees the record but leaves its handle open, which is the leak that libusb_exit must then
    // report.
    delete found;
    libusb_exit (nullptr);
    EXPECT_NE (LibusbWarnings::Text(), "");
}

TEST (ListingTest, ListsOpenableOrvelleDevicesInBusOrder)
{
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        // Highest port first in libusb's list, so these come out top to bottom.
        bus.AddCatalogDevice ("dock", 9);
        // Neither this device nor the foreign one on port 7 appears in the expected text: one
        // cannot be opened, the other has another vendor id. The three on ports 6 to 4 do appear,
        // but with ids and version only, since they yield no usable strings.
        bus.AddCatalogDevice ("unopenable", 8);
        bus.AddCatalogDevice ("foreign", 7);
        bus.AddCatalogDevice ("no-strings", 6);
        bus.AddCatalogDevice ("stalling-strings", 5);
        bus.AddCatalogDevice ("empty-strings", 4);
        bus.AddVelmora ({}, 3);
        bus.AddCatalogDevice ("charger", 2);
        MainComponent component;
        EXPECT_EQ (FindLog (component)->getText().toStdString(),
                   "Orvelle Velmora firmware updater started\n"
                   "Detected Orvelle devices:\n"
                   "Device Product :\"Velmora Dock\", Manufacturer :\"Orvelle\", Serial \"VDK-000045\", "
                   "vId = 0x3a7d pId = 0x0001 Firmware Version = v02.10\n"
                   "Device vId = 0x3a7d pId = 0x0004 Firmware Version = v00.01\n"
                   "Device vId = 0x3a7d pId = 0x0005 Firmware Version = v01.00\n"
                   "Device vId = 0x3a7d pId = 0x0006 Firmware Version = v01.00\n"
                   "Device Product :\"Velmora\", Manufacturer :\"Orvelle\", Serial \"VLM-000123\", "
                   "vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n"
                   "Device Product :\"Velmora Charger\", Manufacturer :\"Orvelle\", Serial \"VCH-000311\", "
                   "vId = 0x3a7d pId = 0x0002 Firmware Version = v01.05\n"
                   "\n");
        EXPECT_TRUE (FindButton (component)->isEnabled());
    }
    // The openable Velmora gives the component an update thread, and the second line is written
    // only when the component is destroyed, so the output is compared after the block.
    EXPECT_EQ (out.Text(), "UpdateThread constructor\nUpdateThread destructor\n");
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

namespace
{
// `stem`, then the digits 0-9 over and over, to `length` characters, as the
// simulator spells its long strings.
std::string Spelled (std::string stem, size_t length)
{
    // The digit follows the character's position in the whole string, not its distance from the
    // stem: "VLS-" fills positions 0 to 3, so the text goes on "456789012..." and, at 126
    // characters, ends with position 125, a '5'.
    for (size_t i = stem.size(); i < length; ++i)
        stem.push_back (static_cast<char> ('0' + i % 10));
    // Matters only for a stem longer than `length`, which is cut; otherwise the loop has already
    // reached the exact size.
    stem.resize (length);
    return stem;
}

// The most characters a string descriptor can carry: its bLength is one byte.
constexpr size_t kLongestString = 126;
} // namespace

// Strings as long as a descriptor can carry are shown whole, well inside the
// read limit. A descriptor followed by more than it claims is read as far as
// it claims and no further, however much more the device sends; one that
// carries less than it claims is no string at all, and its item is left out.
TEST (ListingTest, LongestStringsWholeOverlongOnesCutFalseClaimsLeftOut)
{
    LibusbWarnings warnings;
    {
        Bus bus;
        bus.AddCatalogDevice ("long-strings", 2);
        bus.AddCatalogDevice ("overlong-strings", 1);
        MainComponent component;
        // A descriptor's length byte tops out at 255; less the 2-byte header that leaves 253
        // bytes, or 126 two-byte characters. The second device keeps its product name cut to that
        // size and loses manufacturer and serial. Neither device is a Velmora, hence the closing
        // line.
        EXPECT_EQ (FindLog (component)->getText().toStdString(),
                   "Orvelle Velmora firmware updater started\n"
                   "Detected Orvelle devices:\n"
                   "Device Product :\"" +
                       Spelled ("Velmora Stand ", kLongestString) + "\", Manufacturer :\"" +
                       Spelled ("Orvelle ", kLongestString) + "\", Serial \"" + Spelled ("VLS-", kLongestString) +
                       "\", vId = 0x3a7d pId = 0x0008 Firmware Version = v01.00\n"
                       "Device Product :\"" +
                       Spelled ("Velmora Overlong ", kLongestString) +
                       "\", vId = 0x3a7d pId = 0x0009 Firmware Version = v01.00\n"
                       "\n"
                       "Could not find/open Velmora device\n");
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

TEST (ProbeTest, NoVelmoraMeansNoWorkerAndADisabledButton)
{
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        bus.AddCatalogDevice ("dock");
        // The denied Velmora is left out of the listing and is no use to the lookup either; the
        // dock is there so that the log still has a device line to end on.
        bus.AddVelmora (Unopenable());
        MainComponent component;
        const auto text = FindLog (component)->getText();
        EXPECT_TRUE (text.endsWith ("v02.10\n\nCould not find/open Velmora device\n")) << text;
        EXPECT_FALSE (FindButton (component)->isEnabled());
    }
    // With no Velmora to open, no update thread is made, so even its constructor line is absent.
    EXPECT_EQ (out.Text(), "");
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

namespace
{
// The unit starts in DFU mode, so `openDenied` has to set the DFU-mode fault; the application-mode
// one would not apply to it.
VelmoraOptions InDfuMode (const char* serial, bool openDenied = false)
{
    VelmoraOptions o;
    o.serial = serial;
    o.startMode = VelmoraMode::Dfu;
    o.faults.openDeniedInDfu = openDenied;
    return o;
}

std::string VelmoraLine (const std::string& serial)
{
    return "Device Product :\"Velmora\", Manufacturer :\"Orvelle\", Serial \"" + serial +
           "\", vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n";
}

std::string DfuModeLineAt (const std::string& place)
{
    return "The Velmora at " + place +
           " is in firmware-upgrade (DFU) mode, as an update that did not finish leaves it: Update Velmora (or "
           "--update) repairs it.\n";
}

// One row gives the bus, an optional lock held by someone else, and the two things the window must
// then show: its log text and the state of its button.
struct DfuModeCase
{
    const char* name;
    std::function<void (Bus&)> populate;
    std::optional<unsigned> heldPort; // another updater holds the unit on this port
    std::string listing;              // what follows the log's first line
    bool offered;
};

void PrintTo (const DfuModeCase& c, std::ostream* os) { *os << c.name; }

class DfuModeListingTest : public ::testing::TestWithParam<DfuModeCase>
{
};

// Strings at namespace scope in one source file are initialised from top to bottom, so this one
// and kBusyLine must stay above the case table that copies them.
const std::string kDockLine = "Device Product :\"Velmora Dock\", Manufacturer :\"Orvelle\", Serial \"VDK-000045\", "
                              "vId = 0x3a7d pId = 0x0001 Firmware Version = v02.10\n";
const std::string kBusyLine =
    "Device vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00, busy: another updater is updating it\n";

// Only a Velmora found in DFU mode, and one the listing names as itself, gets
// the line, right below its own; the highest port is listed first.
const DfuModeCase kDfuModeCases[] = {
    {"each_velmora_in_dfu_mode_named_below_its_line",
     [] (Bus& b)
     {
         // Added from port 1 up but listed from port 4 down: VLM-000201, VLM-000123, VLM-000200,
         // then the dock. Only the units on ports 4 and 2 are in DFU mode, so only their lines are
         // followed by the repair hint.
         b.AddCatalogDevice ("dock", 1);
         b.AddVelmora (InDfuMode ("VLM-000200"), 2);
         b.AddVelmora ({}, 3);
         b.AddVelmora (InDfuMode ("VLM-000201"), 4);
     },
     std::nullopt,
     "Detected Orvelle devices:\n" + VelmoraLine ("VLM-000201") + DfuModeLineAt ("bus 1 port 4") +
         VelmoraLine ("VLM-000123") + VelmoraLine ("VLM-000200") + DfuModeLineAt ("bus 1 port 2") + kDockLine + "\n",
     true},
    {"busy_unit_in_dfu_mode_is_another_updaters_run", [] (Bus& b) { b.AddVelmora (InDfuMode ("VLM-000200"), 1); }, 1u,
     "Detected Orvelle devices:\n" + kBusyLine + "\nCould not find/open Velmora device\n", false},
    {"unit_not_opened_is_not_listed_nor_named", [] (Bus& b) { b.AddVelmora (InDfuMode ("VLM-000200", true), 1); },
     std::nullopt, "Detected Orvelle devices:\n\nCould not find/open Velmora device\n", false},
};
} // namespace

TEST_P (DfuModeListingTest, TheWindowNamesAVelmoraInDfuModeBelowItsListingLine)
{
    const auto& c = GetParam();
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        c.populate (bus);
        // Declared before the component so that the lock outlasts it: the component is destroyed
        // first, then the lock is released, then the bus goes.
        std::optional<PlaceLock> held;
        if (c.heldPort)
        {
            // The place is bus 1 and a one-element port path, matching the "bus 1 port N" of the
            // log. It must be taken before the component is built, because the listing is made
            // during construction. The test's own process holds it, and the window must still
            // report the unit as busy.
            held.emplace (PlaceLock::TryTake ({1, {static_cast<uint8_t> (*c.heldPort)}}));
            ASSERT_EQ (held->GetState(), PlaceLock::State::Taken) << held->Reason();
        }
        MainComponent component;
        EXPECT_EQ (FindLog (component)->getText().toStdString(),
                   "Orvelle Velmora firmware updater started\n" + c.listing);
        EXPECT_EQ (FindButton (component)->isEnabled(), c.offered);
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

INSTANTIATE_TEST_SUITE_P (Bus, DfuModeListingTest, ::testing::ValuesIn (kDfuModeCases),
                          [] (const auto& info) { return std::string (info.param.name); });
