// The Velmora model on its own: descriptors, the DFU state machine, what it
// boots after a download, and its faults.

#include "../../src/DeviceIds.h"
#include "Catalog.h"
#include "Dfu.h"
#include "FaultOptions.h"
#include "FirmwareImage.h"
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
using testing::ShippedImage;
using namespace dfu;
using Kind = ControlReply::Kind;

// Taken from the engine rather than written as 64, so every block built here follows a change of
// the transfer size.
constexpr std::size_t kBlock = DfuEngine::kTransferSize;
// A GETSTATUS reply is one status byte, three bytes of poll timeout, the state, then a string
// index, so the state sits at offset 4.
constexpr std::size_t kStateAt = 4;
constexpr std::uint16_t kAppDfuInterface = 2;
// Binary-coded decimal as in bcdDevice, so 0x0102 reads as 1.02. It must match the version stored
// in the shipped image.
constexpr std::uint16_t kShippedVersion = 0x0102;

// at() throws on a reply shorter than five bytes, so a transfer that brought no data fails the
// test instead of reading past the end.
std::uint8_t StateOf (const ControlOutcome& status) { return status.inData.at (kStateAt); }

// More than a read: GETSTATUS drives the state machine on, for example from kDnloadSync to
// kDnloadIdle, so an extra call can change what the next request meets.
ControlOutcome GetStatus (Host& host) { return host.In (kRequestTypeIn, kRequestGetStatus, 0, 0, kStatusReplySize); }

// Index 0 is the only interface in DFU mode. Empty data gives wLength 0, which the protocol takes
// as the end of the download and not as a block.
ControlOutcome Dnload (Host& host, std::uint16_t block, const Bytes& data)
{
    return host.Out (kRequestTypeOut, kRequestDnload, block, 0, data);
}

// The host side of a whole download as VelmoraUpdater sends it: every block
// followed by one GETSTATUS, the short last block unpadded, then the empty
// DNLOAD with wValue 0 and a final GETSTATUS.
std::vector<std::uint8_t> DownloadStates (Host& host, const Bytes& image)
{
    // One state for each block in order, then one for the closing GETSTATUS, so back() is the
    // verdict on the whole image. An empty image gives just that last entry.
    std::vector<std::uint8_t> states;
    std::uint16_t block = 0;
    // The block number is 16 bits wide and would wrap after 65536 blocks. The shipped image needs
    // 981, numbered 0 to 980.
    for (std::size_t at = 0; at < image.size(); at += kBlock, ++block)
    {
        const auto end = std::min (image.size(), at + kBlock);
        Dnload (host, block, Bytes (image.begin() + at, image.begin() + end));
        states.push_back (StateOf (GetStatus (host)));
    }
    Dnload (host, 0, {});
    states.push_back (StateOf (GetStatus (host)));
    return states;
}

// Starts the model in DFU mode at once, so a test of the download needs no ResetIntoDfu and no bus
// change first.
VelmoraOptions InDfu()
{
    VelmoraOptions options;
    options.startMode = VelmoraMode::Dfu;
    return options;
}

TEST (VelmoraDescriptors, ApplicationModeCarriesTheRunTimeInterfaceAfterTwoOthers)
{
    Velmora velmora ({});
    const DeviceSpec& spec = velmora.Spec();
    EXPECT_EQ (spec.vendorId, kOrvelleVendorId);
    EXPECT_EQ (spec.productId, kVelmoraProductId);
    EXPECT_EQ (spec.bcdDevice, kFactoryFirmwareVersion);

    const Bytes config = ConfigurationDescriptorBytes (spec.configuration);
    // wTotalLength is stored low byte first. The two bytes promote to int when combined, hence the
    // cast of size() to compare like with like.
    EXPECT_EQ (config[2] | (config[3] << 8), static_cast<int> (config.size())) << "wTotalLength";
    EXPECT_EQ (config[4], 3) << "bNumInterfaces";
    // The position matters as much as the content: kAppDfuInterface and the requests below address
    // the run-time interface as number 2.
    const auto& runTime = spec.configuration.interfaces.at (2).altSettings.at (0);
    EXPECT_EQ (runTime.interfaceClass, kClassApplicationSpecific);
    EXPECT_EQ (runTime.interfaceSubClass, kSubClass);
    EXPECT_EQ (runTime.interfaceProtocol, kProtocolRunTime);
    ASSERT_EQ (runTime.classDescriptors.size(), kFunctionalDescriptorSize);
    // Byte 2 holds the attribute bits. Comparing the whole byte also proves that no further bit,
    // such as upload support, is set.
    EXPECT_EQ (runTime.classDescriptors[2], kCanDownload | kManifestationTolerant | kWillDetach);
    // A host that looks for DFU by interface class must find just one match, so the two interfaces
    // before it may not use that class.
    for (std::size_t position = 0; position < 2; ++position)
    {
        EXPECT_NE (spec.configuration.interfaces[position].altSettings[0].interfaceClass, kClassApplicationSpecific);
    }
}

TEST (VelmoraDescriptors, DfuModeHasOneDfuInterfaceWithSixtyFourByteTransfers)
{
    Velmora velmora (InDfu());
    const auto& interfaces = velmora.Spec().configuration.interfaces;
    ASSERT_EQ (interfaces.size(), 1u);
    const auto& setting = interfaces[0].altSettings.at (0);
    EXPECT_EQ (interfaces[0].number, 0);
    EXPECT_EQ (setting.interfaceProtocol, kProtocolDfuMode);
    const Bytes& functional = setting.classDescriptors;
    // Bytes 5 and 6 are the transfer size, low byte first: 64 arrives as 0x40 0x00.
    EXPECT_EQ (functional[5] | (functional[6] << 8), 64) << "wTransferSize";
    EXPECT_EQ (functional[2] & kManifestationTolerant, kManifestationTolerant);
    EXPECT_EQ (velmora.Spec().vendorId, kOrvelleVendorId);
    EXPECT_EQ (velmora.Spec().productId, kVelmoraProductId);
}

TEST (VelmoraDescriptors, StringsComeInUtf16WithTheUsEnglishLanguageList)
{
    Velmora velmora ({});
    Host host (velmora);
    // String index 0 asks for the language list instead of a text. The reply is its own length 4,
    // the descriptor type, then 0x0409 low byte first.
    const auto langs = host.In (0x80, kRequestGetDescriptor, kDescriptorString << 8, 0, 255);
    EXPECT_EQ (langs.inData, (Bytes{4, kDescriptorString, 0x09, 0x04}));
    const auto product = host.In (0x80, kRequestGetDescriptor, (kDescriptorString << 8) | velmora.Spec().iProduct,
                                  kLangIdEnglishUs, 255);
    // Length 16 is the two header bytes plus seven letters of two bytes each; there is no
    // terminator.
    const Bytes expected{16, kDescriptorString, 'V', 0, 'e', 0, 'l', 0, 'm', 0, 'o', 0, 'r', 0, 'a', 0};
    EXPECT_EQ (product.inData, expected);
    // Asks for 8 bytes of a longer descriptor, as hosts commonly do first. Both the data and the
    // returned count must stop at 8.
    const auto cut = host.In (0x80, kRequestGetDescriptor, kDescriptorDevice << 8, 0, 8);
    EXPECT_EQ (cut.inData.size(), 8u) << "IN data is cut to wLength";
    EXPECT_EQ (cut.result, 8);
}

TEST (VelmoraUpdate, TheShippedImageGoesThroughAndIsBootedWithItsVersion)
{
    Velmora velmora ({});
    Host host (velmora);
    ASSERT_EQ (host.Claim (kAppDfuInterface), 0);
    const auto reset = host.Out (kRequestTypeOut, kRequestResetIntoDfu, 0, kAppDfuInterface);
    EXPECT_EQ (reset.result, 0);
    // The reset is acknowledged first and the departure from the bus is picked up separately. A
    // returnAfter with a value means that the device comes back.
    const auto leave = velmora.TakeBusChange();
    ASSERT_TRUE (leave && leave->returnAfter);
    EXPECT_EQ (velmora.Mode(), VelmoraMode::Dfu);

    const Bytes image = ShippedImage();
    // ReadFile gives an empty buffer when the file can't be opened, so this also catches a wrong
    // path. 62740 bytes are 980 full blocks and a last one of 20 bytes.
    ASSERT_EQ (image.size(), 62740u);
    const auto states = DownloadStates (host, image);
    // For this image there are 982 states: 981 blocks that must each end in kDnloadIdle, and the
    // closing one, which is checked on its own.
    EXPECT_EQ (std::count (states.begin(), states.end() - 1, kDnloadIdle), static_cast<long> (states.size() - 1));
    EXPECT_EQ (states.back(), kDfuIdle) << "manifestation tolerant: idle again after the last GETSTATUS";
    // Equality of the whole buffer shows that blocks were stored in order and that the 20-byte
    // last block was not padded.
    EXPECT_EQ (velmora.Received(), image);

    EXPECT_EQ (host.Out (kRequestTypeOut, kRequestResetFromDfu, 0, 0).result, 0);
    ASSERT_TRUE (velmora.TakeBusChange());
    EXPECT_EQ (velmora.Mode(), VelmoraMode::Application);
    // The new version shows in the device descriptor only once the model runs the application
    // again; that is how a host can tell that the update took.
    EXPECT_EQ (velmora.Spec().bcdDevice, kShippedVersion);
}

struct SpoiledImage
{
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It
    // edits the image in place and may change its size.
    void (*spoil) (Bytes&);
};

// Lets gtest print the case by name instead of as raw bytes. It is found by argument-dependent
// lookup, so it must stay in the namespace of its type.
void PrintTo (const SpoiledImage& c, std::ostream* os) { *os << c.name; }

class VelmoraRejectsImage : public ::testing::TestWithParam<SpoiledImage>
{
};

TEST_P (VelmoraRejectsImage, AndKeepsItsOldFirmware)
{
    Velmora velmora (InDfu());
    Host host (velmora);
    Bytes image = ShippedImage();
    GetParam().spoil (image);
    const auto states = DownloadStates (host, image);
    // Every block is still accepted. The image is judged as a whole, so the rejection shows up in
    // the GETSTATUS after the empty DNLOAD.
    EXPECT_EQ (states.back(), kDfuError);
    // Asks a second time on purpose: reading the status does not clear the error, so the cause can
    // still be fetched.
    EXPECT_EQ (GetStatus (host).inData[0], kErrVerify);
    EXPECT_EQ (velmora.Received(), image);
    // Leaving DFU mode must work from the error state too, without a CLRSTATUS first; otherwise a
    // bad image would strand the device.
    host.Out (kRequestTypeOut, kRequestResetFromDfu, 0, 0);
    EXPECT_EQ (velmora.Mode(), VelmoraMode::Application);
    EXPECT_EQ (velmora.Spec().bcdDevice, kFactoryFirmwareVersion);
}

// Each case breaks one property. CrcFlipped touches the last byte, which belongs to the stored
// checksum. Truncated drops 64 bytes, leaving 62676. Padded adds 44 bytes, which fills the 20-byte
// last block up to 64, as a host that pads its transfers would. The names become part of the test
// names, so they must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P (Spoiled, VelmoraRejectsImage,
                          ::testing::Values (SpoiledImage{"BodyByteFlipped", [] (Bytes& b) { b[1000] ^= 0x40; }},
                                             SpoiledImage{"CrcFlipped", [] (Bytes& b) { b.back() ^= 1; }},
                                             SpoiledImage{"Truncated", [] (Bytes& b) { b.resize (b.size() - kBlock); }},
                                             SpoiledImage{"Padded", [] (Bytes& b) { b.insert (b.end(), 44, 0xff); }},
                                             SpoiledImage{"WrongMagic", [] (Bytes& b) { b[0] = 'X'; }}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (FirmwareImage, CrcIsZlibsAndTheShippedImageIsIntact)
{
    const std::string check = "123456789";
    // The usual check value of CRC-32 over the nine digits. check.size() leaves out the
    // terminating zero, which would change the result.
    EXPECT_EQ (Crc32 ({reinterpret_cast<const std::uint8_t*> (check.data()), check.size()}), 0xcbf43926u);
    const ImageCheck shipped = CheckImage (ShippedImage());
    EXPECT_TRUE (shipped.intact);
    EXPECT_EQ (shipped.version, kShippedVersion);
}

// One request of a DFU-mode exchange and what the device must be in after it.
struct Step
{
    // Wait sends nothing and just moves the clock. State is not used in the exchanges below; the
    // test issues it itself to look at the state between steps.
    enum Op
    {
        Block,
        Empty,
        Status,
        ClrStatus,
        Abort,
        State,
        Upload,
        Wait
    } op;
    // Checked by a GETSTATE after the step, except for the busy and manifest states, which are
    // compared in the GETSTATUS reply.
    std::uint8_t stateAfter;
    // Whether the request itself is refused. A GETSTATUS that reports kDfuError is still answered
    // normally, so such a step keeps false.
    bool stalls = false;
};

struct Exchange
{
    const char* name;
    // How long and how often the device stays busy. In the exchanges below, a second value of 2
    // goes with two kDnBusy replies for a block, and a third value of 1 with one kManifest reply.
    DfuTiming timing;
    std::vector<Step> steps;
};

void PrintTo (const Exchange& c, std::ostream* os) { *os << c.name; }

class DfuStateMachine : public ::testing::TestWithParam<Exchange>
{
};

ControlOutcome Perform (Host& host, Step::Op op)
{
    switch (op)
    {
        // The number 7 is used for every block, the first included, so the exchanges pass only if
        // the engine goes by its state and not by a sequence of block numbers.
        case Step::Block: return Dnload (host, 7, Bytes (kBlock, 0x5a));
        case Step::Empty: return Dnload (host, 0, {});
        case Step::Status: return GetStatus (host);
        case Step::ClrStatus: return host.Out (kRequestTypeOut, kRequestClrStatus, 0, 0);
        case Step::Abort: return host.Out (kRequestTypeOut, kRequestAbort, 0, 0);
        case Step::State: return host.In (kRequestTypeIn, kRequestGetState, 0, 0, kStateReplySize);
        case Step::Upload: return host.In (kRequestTypeIn, kRequestUpload, 0, 0, kBlock);
        // Simulated time only, so the test does not sleep. 50 ms is longer than the 20 and 10 that
        // open the timings below. The empty outcome stands for no transfer and is not looked at.
        case Step::Wait: host.Wait (std::chrono::milliseconds (50)); return {};
    }
    return {};
}

TEST_P (DfuStateMachine, FollowsDfu11)
{
    Velmora velmora (
        []
        {
            VelmoraOptions o = InDfu();
            o.timing = GetParam().timing;
            return o;
        }());
    Host host (velmora);
    int n = 0;
    for (const Step& step : GetParam().steps)
    {
        const auto outcome = Perform (host, step.op);
        SCOPED_TRACE ("step " + std::to_string (n++));
        if (step.op != Step::Wait)
        {
            EXPECT_EQ (outcome.kind == Kind::Stall, step.stalls);
        }
        // Only a GETSTATUS reply carries the state at offset 4; other replies have no such byte to
        // compare.
        if (step.op == Step::Status && !step.stalls)
        {
            EXPECT_EQ (StateOf (outcome), step.stateAfter);
        }
        // Asking while busy would itself be an error, so busy states are seen in status replies only.
        if (step.stateAfter != kDnBusy && step.stateAfter != kManifest)
        {
            // GETSTATE must leave the state as it is. If this look moved kDnloadSync on, the next
            // step of the exchange would start from the wrong place.
            EXPECT_EQ (Perform (host, Step::State).inData.at (0), step.stateAfter);
        }
    }
}

// In BusyPollsMustBeWaitedOut each kDnBusy needs a wait before the next poll, and only the third
// GETSTATUS reaches kDnloadIdle. In ManifestPollsThenVerifies the single block of 0x5a bytes is no
// valid image, so the flow ends in kDfuError although no request stalls.
INSTANTIATE_TEST_SUITE_P (
    Exchanges, DfuStateMachine,
    ::testing::Values (
        Exchange{
            "BlockThenIdle", {}, {{Step::Block, kDnloadSync}, {Step::Status, kDnloadIdle}, {Step::Block, kDnloadSync}}},
        Exchange{"EmptyDnloadInIdleStallsUntilClrStatus",
                 {},
                 {{Step::Empty, kDfuError, true}, {Step::Block, kDfuError, true}, {Step::ClrStatus, kDfuIdle}}},
        Exchange{"BlockWithoutStatusStalls", {}, {{Step::Block, kDnloadSync}, {Step::Block, kDfuError, true}}},
        Exchange{"AbortReturnsToIdle",
                 {},
                 {{Step::Block, kDnloadSync}, {Step::Status, kDnloadIdle}, {Step::Abort, kDfuIdle}}},
        Exchange{"UploadIsNotOffered", {}, {{Step::Upload, kDfuError, true}, {Step::ClrStatus, kDfuIdle}}},
        Exchange{"BusyPollsMustBeWaitedOut",
                 {20, 2, 0},
                 {{Step::Block, kDnloadSync},
                  {Step::Status, kDnBusy},
                  {Step::Wait, kDnloadSync},
                  {Step::Status, kDnBusy},
                  {Step::Wait, kDnloadSync},
                  {Step::Status, kDnloadIdle}}},
        Exchange{"NextBlockDuringBusyStalls",
                 {20, 1, 0},
                 {{Step::Block, kDnloadSync}, {Step::Status, kDnBusy}, {Step::Block, kDfuError, true}}},
        Exchange{"ManifestPollsThenVerifies",
                 {10, 0, 1},
                 {{Step::Block, kDnloadSync},
                  {Step::Status, kDnloadIdle},
                  {Step::Empty, kManifestSync},
                  {Step::Status, kManifest},
                  {Step::Wait, kManifestSync},
                  {Step::Status, kDfuError}}}),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (DfuStatus, CarriesPollTimeoutLittleEndian)
{
    // The timeout takes three bytes, lowest first: 0x012345 becomes 0x45, 0x23, 0x01. Three
    // different bytes make a swapped order visible.
    const Bytes reply = StatusReply (kErrWrite, 0x012345, kDfuError);
    EXPECT_EQ (reply, (Bytes{kErrWrite, 0x45, 0x23, 0x01, kDfuError, 0}));
}

// A fault, the download it spoils, and what the host sees of it.
struct FaultCase
{
    const char* name;
    const char* fault;
    Kind replyToBlock3;
    // Not read when the block makes the device vanish, since no status can follow; the Unplug case
    // therefore just holds 0.
    std::uint8_t stateAfterStatus;
};

void PrintTo (const FaultCase& c, std::ostream* os) { *os << c.name; }

class VelmoraFault : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P (VelmoraFault, SpoilsTheDownloadAtItsBlock)
{
    VelmoraOptions options = InDfu();
    // ApplyFault returns nullopt when it took the fault and an error otherwise, so a misspelt
    // fault stops the test here.
    ASSERT_EQ (ApplyFault (GetParam().fault, options), std::nullopt);
    Velmora velmora (options);
    Host host (velmora);
    const Bytes image = ShippedImage();
    // Blocks 0 to 2 must pass untouched, which shows that the fault waits for its block number.
    for (std::uint16_t block = 0; block < 3; ++block)
    {
        Dnload (host, block, Bytes (image.begin() + block * kBlock, image.begin() + (block + 1) * kBlock));
        EXPECT_EQ (StateOf (GetStatus (host)), kDnloadIdle);
    }
    // With error-at-block the transfer itself is acknowledged and only the GETSTATUS after it
    // tells of the failure, as with a real write error. With hang-at-block there is no answer at
    // all.
    EXPECT_EQ (Dnload (host, 3, Bytes (kBlock, 1)).kind, GetParam().replyToBlock3);
    if (GetParam().replyToBlock3 == Kind::Vanish)
    {
        EXPECT_TRUE (velmora.Unplugged());
        const auto change = velmora.TakeBusChange();
        ASSERT_TRUE (change);
        EXPECT_FALSE (change->returnAfter) << "an unplugged device stays away";
        return;
    }
    // After a hang the state is still kDnloadIdle, because the block never reached the state
    // machine.
    EXPECT_EQ (StateOf (GetStatus (host)), GetParam().stateAfterStatus);
    // 3 * 64 = 192 bytes: the block that met the fault must not be stored.
    EXPECT_EQ (velmora.Received().size(), 3 * kBlock);
}

INSTANTIATE_TEST_SUITE_P (Faults, VelmoraFault,
                          ::testing::Values (FaultCase{"Error", "error-at-block=3", Kind::Ack, kDfuError},
                                             FaultCase{"Hang", "hang-at-block=3", Kind::NoAnswer, kDnloadIdle},
                                             FaultCase{"Unplug", "unplug-at-block=3", Kind::Vanish, 0}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (VelmoraFaults, ErrorStatusIsReportedOnceThenClrStatusRecovers)
{
    VelmoraOptions options = InDfu();
    ASSERT_EQ (ApplyFault ("error-at-block=0", options), std::nullopt);
    // Both faults are applied to the same options: the first picks the block, the second the
    // status code reported for it, here 6 for kErrProg.
    ASSERT_EQ (ApplyFault ("error-status=6", options), std::nullopt);
    Velmora velmora (options);
    Host host (velmora);
    Dnload (host, 0, Bytes (kBlock, 1));
    const auto status = GetStatus (host);
    EXPECT_EQ (status.inData[0], kErrProg);
    EXPECT_EQ (StateOf (status), kDfuError);
    // The error state refuses further blocks until CLRSTATUS, so a host can't carry on by simply
    // sending the next one.
    EXPECT_EQ (Dnload (host, 1, Bytes (kBlock, 1)).kind, Kind::Stall);
    host.Out (kRequestTypeOut, kRequestClrStatus, 0, 0);
    Dnload (host, 0, Bytes (kBlock, 2));
    EXPECT_EQ (StateOf (GetStatus (host)), kDnloadIdle) << "each fault fires once";
}

struct ModeFault
{
    const char* name;
    const char* fault;
    std::uint8_t request;
    // wIndex of the request, the interface it addresses: 2 for DFU in the application, 1 for the
    // vendor interface, 0 in DFU mode.
    std::uint16_t index;
    VelmoraMode start;
    bool stalls;
    // Empty in two cases: the request stalled and nothing left the bus, or the device left and
    // never returns. The stalls field tells them apart.
    std::optional<std::chrono::milliseconds> returnAfter;
};

void PrintTo (const ModeFault& c, std::ostream* os) { *os << c.name; }

class VelmoraModeChange : public ::testing::TestWithParam<ModeFault>
{
};

TEST_P (VelmoraModeChange, LeavesAndComesBackAsTheFaultSays)
{
    VelmoraOptions options;
    options.startMode = GetParam().start;
    // Set here so that the table can expect exactly 300 ms wherever no fault changes the delay.
    options.reenumerateDelay = std::chrono::milliseconds (300);
    if (*GetParam().fault)
    {
        ASSERT_EQ (ApplyFault (GetParam().fault, options), std::nullopt);
    }
    Velmora velmora (options);
    Host host (velmora);
    const auto outcome = host.Out (kRequestTypeOut, GetParam().request, 0, GetParam().index);
    EXPECT_EQ (outcome.kind == Kind::Stall, GetParam().stalls);
    const auto change = velmora.TakeBusChange();
    // A refused request may not leave a bus change behind, and an accepted one must.
    EXPECT_EQ (change.has_value(), !GetParam().stalls);
    if (change)
    {
        EXPECT_EQ (change->returnAfter, GetParam().returnAfter);
    }
    // The mode changes exactly when the request is accepted, even for a device that never comes
    // back to the bus.
    EXPECT_EQ (velmora.Mode() == GetParam().start, GetParam().stalls);
}

using std::chrono::milliseconds;
// Rows without a fault give the normal behaviour to hold the others against. dfu-return-late
// replaces the 300 ms by its own 25000. The last row shows that ResetIntoDfu is refused once the
// device is in DFU mode.
INSTANTIATE_TEST_SUITE_P (
    Modes, VelmoraModeChange,
    ::testing::Values (
        ModeFault{"ResetIntoDfu", "", kRequestResetIntoDfu, 2, VelmoraMode::Application, false, milliseconds (300)},
        ModeFault{"Detach", "", kRequestDetach, 2, VelmoraMode::Application, false, milliseconds (300)},
        ModeFault{"ResetIntoDfuOnTheVendorInterface", "", kRequestResetIntoDfu, 1, VelmoraMode::Application, true,
                  std::nullopt},
        ModeFault{"ResetIntoDfuStalls", "reset-into-dfu-stalls", kRequestResetIntoDfu, 2, VelmoraMode::Application,
                  true, std::nullopt},
        ModeFault{"NoDfuReturn", "no-dfu-return", kRequestResetIntoDfu, 2, VelmoraMode::Application, false,
                  std::nullopt},
        ModeFault{"DfuReturnLate", "dfu-return-late=25000", kRequestResetIntoDfu, 2, VelmoraMode::Application, false,
                  milliseconds (25000)},
        ModeFault{"ResetFromDfu", "", kRequestResetFromDfu, 0, VelmoraMode::Dfu, false, milliseconds (300)},
        ModeFault{"NoAppReturn", "no-app-return", kRequestResetFromDfu, 0, VelmoraMode::Dfu, false, std::nullopt},
        ModeFault{"ResetFromDfuStalls", "reset-from-dfu-stalls", kRequestResetFromDfu, 0, VelmoraMode::Dfu, true,
                  std::nullopt},
        ModeFault{"ResetIntoDfuInDfuMode", "", kRequestResetIntoDfu, 0, VelmoraMode::Dfu, true, std::nullopt}),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (FaultOptions, RejectsUnknownNamesAndBadValues)
{
    VelmoraOptions options;
    // In turn: an unknown name, a missing value, a value that is no number, a word that is not
    // allowed, a value for a fault that takes none, a zero status, and an unknown claim code.
    for (const char* bad : {"no-such-fault", "unplug-at-block", "unplug-at-block=x", "open-denied=sometimes",
                            "no-dfu-return=1", "error-status=0", "claim-fails-app=-42"})
        EXPECT_NE (ApplyFault (bad, options), std::nullopt) << bad;
    for (const auto& help : FaultList())
    {
        EXPECT_FALSE (help.effect.empty()) << help.name;
    }
}

TEST (FaultOptions, ClaimCodesMapToTheErrnoThatProducesThem)
{
    // Takes libusb result codes, errno names and plain errno numbers. A positive number such as 71
    // passes through unchanged.
    const std::pair<const char*, int> cases[] = {{"-4", ENODEV}, {"-5", ENOENT},   {"-6", EBUSY}, {"-99", EIO},
                                                 {"-3", EACCES}, {"EPERM", EPERM}, {"71", 71}};
    for (const auto& [code, expected] : cases)
    {
        EXPECT_EQ (ClaimErrnoFor (code), expected) << code;
    }
}

TEST (Catalog, EveryKindMakesADeviceWhoseDescriptorsHoldTogether)
{
    for (const auto& entry : Catalog())
    {
        const auto device = MakeCatalogDevice (entry.kind);
        ASSERT_NE (device, nullptr) << entry.kind;
        const Bytes sysfs = device->SysfsDescriptors();
        // Makes sure that both fixed-size headers are there before the length bytes are read
        // below.
        ASSERT_GE (sysfs.size(), kDeviceDescriptorSize + kConfigurationDescriptorSize) << entry.kind;
        // The buffer is the device descriptor followed by the configuration, whose wTotalLength is
        // at its bytes 2 and 3. Both parts together must fill the buffer exactly, with nothing
        // left over.
        const std::size_t total = sysfs[kDeviceDescriptorSize + 2] | (sysfs[kDeviceDescriptorSize + 3] << 8);
        EXPECT_EQ (kDeviceDescriptorSize + total, sysfs.size()) << entry.kind;
    }
    EXPECT_EQ (MakeCatalogDevice ("no-such-device"), nullptr);
    const auto foreign = MakeCatalogDevice ("foreign");
    EXPECT_NE (foreign->Spec().vendorId, kOrvelleVendorId);
}

} // namespace
} // namespace velmora::sim
