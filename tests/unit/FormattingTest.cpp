/*
 * Checks the text shown for a device and for a failed claim, and the search of a configuration for
 * DFU interfaces, without a real device. Descriptors are filled in by hand and passed straight to
 * the functions under test, so no libusb context is opened. The configuration tests build libusb's
 * pointer-linked structures over vectors, which have to outlive the call that reads them. Each
 * test walks a table of cases and labels a failure with the case's name or code.
 */
#include "DfuDevice.h"
#include "FoundDevice.h"
#include "OrvelleDevices.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{
libusb_device_descriptor Descriptor (uint16_t vendor, uint16_t product, uint16_t bcdDevice)
{
    // The braces zero every field not set below, so a case depends only on the three values passed
    // in.
    libusb_device_descriptor d{};
    d.idVendor = vendor;
    d.idProduct = product;
    d.bcdDevice = bcdDevice;
    return d;
}

// A configuration built in memory: one entry per interface, each a list of
// (class, subclass) pairs for its alternate settings.
class Configuration final
{
public:
    using Alt = std::pair<uint8_t, uint8_t>;
    // Works in two passes, because libusb's structures hold bare pointers. The first fills every
    // list of alternate settings; the second takes their addresses once no list can grow again.
    // Taking data() while push_back was still running could leave a pointer to freed storage.
    explicit Configuration (std::vector<std::vector<Alt>> interfaces)
    {
        for (const auto& alts : interfaces)
        {
            auto& settings = altSettings.emplace_back();
            for (const auto& [cls, sub] : alts)
            {
                libusb_interface_descriptor a{};
                // An interface's number is its position in the list: the new entry is already
                // counted, so the first gets 1 - 1 = 0.
                a.bInterfaceNumber = static_cast<uint8_t> (altSettings.size() - 1);
                a.bInterfaceClass = cls;
                a.bInterfaceSubClass = sub;
                settings.push_back (a);
            }
        }
        for (auto& settings : altSettings)
            ifaces.push_back ({settings.data(), static_cast<int> (settings.size())});
        config.bNumInterfaces = static_cast<uint8_t> (ifaces.size());
        config.interface = ifaces.data();
    }
    // The result points into this object's vectors, so it is valid only while the Configuration
    // lives.
    const libusb_config_descriptor& Get() const { return config; }

private:
    // These two vectors own what config points to. A memberwise copy of the object would keep
    // config.interface aimed at the source's ifaces, so the cases are built in place and read by
    // reference.
    std::vector<std::vector<libusb_interface_descriptor>> altSettings;
    std::vector<libusb_interface> ifaces;
    libusb_config_descriptor config{};
};

constexpr Configuration::Alt kDfu{0xfe, 0x01};
constexpr Configuration::Alt kHid{0x03, 0x00};
constexpr Configuration::Alt kVendor{0xff, 0x01};
// Shares its class with kDfu and differs only in the subclass, so a search that compared the class
// alone would fail on it.
constexpr Configuration::Alt kOtherAppSpecific{0xfe, 0x02};
} // namespace

TEST (DeviceLineTest, FormatsEachItemAsTheListingShowsIt)
{
    struct Case
    {
        const char* name;
        libusb_device_descriptor d;
        const char *product, *manufacturer, *serial;
        std::string expected;
    };
    const Case cases[] = {
        {"all strings", Descriptor (kOrvelleVendorId, 0x0003, 0x010a), "Velmora", "Orvelle", "000123",
         "Device Product :\"Velmora\", Manufacturer :\"Orvelle\", Serial \"000123\", vId = 0x3a7d pId = 0x0003 "
         "Firmware Version = v01.0a\n"},
        {"no strings", Descriptor (kOrvelleVendorId, 0x0003, 0x010a), nullptr, nullptr, nullptr,
         "Device vId = 0x3a7d pId = 0x0003 Firmware Version = v01.0a\n"},
        {"no serial", Descriptor (kOrvelleVendorId, 0x0001, 0x0210), "Dock", "Orvelle", nullptr,
         "Device Product :\"Dock\", Manufacturer :\"Orvelle\", vId = 0x3a7d pId = 0x0001 Firmware Version = v02.10\n"},
        {"only a serial", Descriptor (kOrvelleVendorId, 0xabcd, 0x0000), nullptr, nullptr, "x",
         "Device Serial \"x\", vId = 0x3a7d pId = 0xabcd Firmware Version = v00.00\n"},
        {"control characters cannot forge log lines", Descriptor (kOrvelleVendorId, 0x0003, 0x0100),
         "Vel\nDevice firmware update complete.\n", "Or\tvelle\x7f", "\r\x1b[2J",
         "Device Product :\"Vel?Device firmware update complete.?\", Manufacturer :\"Or?velle?\", Serial \"??[2J\", "
         "vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n"},
        {"hex digits beyond BCD", Descriptor (0x00ff, 0x000f, 0x011a), nullptr, "Q\"uote, comma", nullptr,
         "Device Manufacturer :\"Q\"uote, comma\", vId = 0x00ff pId = 0x000f Firmware Version = v01.1a\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (FormatDeviceLine (c.d, c.product, c.manufacturer, c.serial), c.expected);
    }
}

// The result is a position in the interface list, and 0 also stands for no match, so a caller
// cannot tell "none" from "the first one" by the value alone.
TEST (DfuInterfaceTest, PicksTheLastQualifyingPositionOfTheFirstAltSetting)
{
    struct Case
    {
        const char* name;
        Configuration config;
        uint32_t expected;
    };
    // With kDfu at positions 0 and 2 the answer is 2, as a later match replaces an earlier one. A
    // kDfu in second place among the alternate settings does not count. The last case puts empty
    // lists before and after the match: they have no first setting to read and must be passed
    // over, which still gives 2.
    const Case cases[] = {
        {"no interfaces", Configuration ({}), 0},
        {"no DFU interface", Configuration ({{kHid}, {kVendor}}), 0},
        {"DFU after two others", Configuration ({{kHid}, {kVendor}, {kDfu}}), 2},
        {"two qualify: the highest wins", Configuration ({{kDfu}, {kHid}, {kDfu}}), 2},
        {"only the second alt setting qualifies", Configuration ({{kHid}, {kHid, kDfu}}), 0},
        {"first alt qualifies, later ones do not", Configuration ({{kHid}, {kDfu, kHid}}), 1},
        {"another application-specific subclass", Configuration ({{kHid}, {kOtherAppSpecific}}), 0},
        {"an interface with no alt settings", Configuration ({{kHid}, {}, {kDfu}, {}}), 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (DfuDevice::FindDfuInterface (c.config.Get()), c.expected);
    }
}

TEST (DfuModeTest, RecognisesTheDfuModeProtocolOnTheFirstAltSetting)
{
    // Unlike Configuration, this sets the protocol too, the one field in which the run-time and
    // DFU-mode descriptors below differ.
    const auto alt = [] (uint8_t cls, uint8_t sub, uint8_t protocol)
    {
        libusb_interface_descriptor a{};
        a.bInterfaceClass = cls;
        a.bInterfaceSubClass = sub;
        a.bInterfaceProtocol = protocol;
        return a;
    };
    const auto runTime = alt (0xfe, 0x01, 0x01);
    const auto dfuMode = alt (0xfe, 0x01, 0x02);
    const auto hid = alt (0x03, 0x00, 0x00);
    struct Case
    {
        const char* name;
        std::vector<std::vector<libusb_interface_descriptor>> interfaces;
        bool dfuMode;
    };
    // The run-time interface has the same class and subclass as the DFU-mode one, so the first
    // case fails if the protocol is ignored. The fourth has protocol 0x02 only in its second
    // setting and expects false.
    const Case cases[] = {
        {"application mode: run-time interface", {{hid}, {runTime}}, false},
        {"DFU mode", {{dfuMode}}, true},
        {"DFU mode after other interfaces", {{hid}, {dfuMode}}, true},
        {"DFU-mode protocol only in a later alt setting", {{runTime, dfuMode}}, false},
        {"no interfaces", {}, false},
    };
    for (auto c : cases)
    {
        // Holds pointers into c.interfaces, so both must stay alive and unchanged until the check
        // at the end of this pass.
        std::vector<libusb_interface> ifaces;
        for (auto& alts : c.interfaces)
            ifaces.push_back ({alts.data(), static_cast<int> (alts.size())});
        libusb_config_descriptor config{};
        config.bNumInterfaces = static_cast<uint8_t> (ifaces.size());
        config.interface = ifaces.data();
        EXPECT_EQ (DfuDevice::HasDfuModeInterface (config), c.dfuMode) << c.name;
    }
}

// The line a person reads below "Error claiming interface 0" when the claim
// in DFU mode fails, word for word. The real libusb answers a claim only with
// BUSY, NOT_FOUND, NO_DEVICE or OTHER (-99); those lines are also checked as
// the whole update shows them, against the simulated Velmora
// (tests/faults/FaultMatrixTest.cpp, the dfu_claim_ rows). ACCESS and the
// other codes a libusb could return are seen only here.
TEST (ClaimErrorLineTest, ExplainsEachLibusbCode)
{
    // The last three rows share the fallback text, which prints the number with its sign:
    // LIBUSB_ERROR_IO comes out as -1, and the positive 7, which is no libusb error, as 7.
    const std::pair<int, std::string> cases[] = {
        {LIBUSB_ERROR_BUSY, "Another program or driver has claimed the interface.\n"},
        {LIBUSB_ERROR_NOT_FOUND, "The requested interface does not exist\n"},
        {LIBUSB_ERROR_NO_DEVICE, "The device has been disconnected.\n"},
        {LIBUSB_ERROR_ACCESS, "Access denied.\n"},
        {LIBUSB_ERROR_OTHER, "Unknown error code -99.\n"},
        {LIBUSB_ERROR_IO, "Unknown error code -1.\n"},
        {7, "Unknown error code 7.\n"},
    };
    for (const auto& [code, line] : cases)
        EXPECT_EQ (ClaimErrorLine (code), line) << code;
}
