#include "MainComponent.h"

#include "BinaryData.h"
#include "DeviceIds.h"
#include "DfuDownload.h"
#include "FoundDevice.h"
#include "UpdateThread.h"

#include <iomanip>
#include <sstream>

namespace
{
constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kButtonStripHeight = 40;

// libusb reads string descriptors into our buffer and NUL-terminates them;
// one byte stays free for that terminator.
constexpr int kStringBufferSize = 256;
constexpr int kStringReadLimit = kStringBufferSize - 1;

// Fills `buffer` with the device's string at `index`; false when the device
// has no such string, the read fails or the string is empty.
bool ReadString (libusb_device_handle* handle, uint8_t index, unsigned char (&buffer)[kStringBufferSize])
{
    buffer[0] = 0;
    if (index == 0)
        return false;
    return libusb_get_string_descriptor_ascii (handle, index, buffer, kStringReadLimit) > 0;
}

// A device's strings are its own to choose: a line feed or other control
// character in one could make the log show lines the app never wrote.
// libusb has already turned non-ASCII bytes into '?'; control characters go
// the same way. Quotation marks and commas stay as the device sent them.
std::string Printable (const char* text)
{
    std::string out (text);
    for (auto& c : out)
        if (static_cast<unsigned char> (c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

const char* AsText (const unsigned char* buffer, bool present)
{
    return present ? reinterpret_cast<const char*> (buffer) : nullptr;
}
} // namespace

void appendToLog (juce::TextEditor& logView, const juce::String& text)
{
    logView.moveCaretToEnd();
    logView.insertTextAtCaret (text);
}

void appendToLog (juce::TextEditor& logView, const std::string& text)
{
    appendToLog (logView, juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
}

MainComponent::MainComponent()
    : progressStrip (updateButton, dfu::RequestCount (static_cast<size_t> (BinaryData::velmorafirmware_binSize)))
{
    logView.setMultiLine (true, true);
    logView.setReadOnly (true);
    logView.setCaretVisible (false);
    setSize (kWidth, kHeight);

    updateButton.setButtonText ("Update Velmora");
    updateButton.addListener (this);
    updateButton.setEnabled (false);

    addAndMakeVisible (logView);
    addAndMakeVisible (updateButton);

    logView.insertTextAtCaret ("Orvelle Velmora firmware updater started\n");
    if (libusb_init (nullptr) != 0)
    {
        logView.insertTextAtCaret ("Failed to initialise libusb.\n");
        return;
    }
    ProbeForVelmora();
}

MainComponent::~MainComponent()
{
    updateButton.removeListener (this);
    progressStrip.Stop();
    // Waits for a running update: the worker is libusb's last user.
    updateThread = nullptr;
    libusb_exit (nullptr);
}

void MainComponent::ProbeForVelmora()
{
    ListOrvelleDevices();

    // Each update looks the device up afresh; nothing stays open meanwhile.
    if (!FoundDevice::Find (kOrvelleVendorId, kVelmoraProductId))
    {
        logView.insertTextAtCaret ("Could not find/open Velmora device\n");
        return;
    }

    updateThread = std::make_unique<UpdateThread> (kOrvelleVendorId, kVelmoraProductId, &logView);
    updateButton.setEnabled (true);
}

void MainComponent::ListOrvelleDevices()
{
    for (const auto& line : OrvelleListing())
        appendToLog (logView, line);
}

std::vector<std::string> MainComponent::OrvelleListing()
{
    libusb_device** list = nullptr;
    const auto count = libusb_get_device_list (nullptr, &list);
    std::vector<std::string> lines{"Detected Orvelle devices:\n"};

    for (ssize_t i = 0; i < count; ++i)
    {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor (list[i], &d) != 0 || d.idVendor != kOrvelleVendorId)
            continue;

        libusb_device_handle* handle = nullptr;
        if (libusb_open (list[i], &handle) != 0)
            continue;

        unsigned char product[kStringBufferSize], manufacturer[kStringBufferSize], serial[kStringBufferSize];
        const bool hasProduct = ReadString (handle, d.iProduct, product);
        const bool hasManufacturer = ReadString (handle, d.iManufacturer, manufacturer);
        const bool hasSerial = ReadString (handle, d.iSerialNumber, serial);
        lines.push_back (FormatDeviceLine (d, AsText (product, hasProduct), AsText (manufacturer, hasManufacturer),
                                           AsText (serial, hasSerial)));
        libusb_close (handle);
    }

    lines.push_back ("\n");
    if (count >= 0)
        libusb_free_device_list (list, 1);
    return lines;
}

std::optional<std::string> MainComponent::ReadSerialNumber (libusb_device_handle* handle,
                                                            const libusb_device_descriptor& descriptor)
{
    unsigned char serial[kStringBufferSize];
    if (!ReadString (handle, descriptor.iSerialNumber, serial))
        return std::nullopt;
    return Printable (reinterpret_cast<const char*> (serial));
}

std::string MainComponent::FormatDeviceLine (const libusb_device_descriptor& d, const char* product,
                                             const char* manufacturer, const char* serialNumber)
{
    std::ostringstream line;
    line << "Device ";
    if (product != nullptr)
        line << "Product :\"" << Printable (product) << "\", ";
    if (manufacturer != nullptr)
        line << "Manufacturer :\"" << Printable (manufacturer) << "\", ";
    if (serialNumber != nullptr)
        line << "Serial \"" << Printable (serialNumber) << "\", ";

    const auto hex = [&line] (unsigned value, int width) -> std::ostream&
    { return line << std::hex << std::nouppercase << std::setw (width) << std::setfill ('0') << value; };
    line << "vId = 0x";
    hex (d.idVendor, 4) << " pId = 0x";
    hex (d.idProduct, 4) << " Firmware Version = v";
    hex (static_cast<unsigned> (d.bcdDevice >> 8), 2) << ".";
    hex (static_cast<unsigned> (d.bcdDevice & 0xff), 2) << "\n";
    return line.str();
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

void MainComponent::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();
    const auto strip = std::min (kButtonStripHeight, height);
    updateButton.setBounds (0, height - strip, width, strip);
    logView.setBounds (0, 0, width, height - strip);
}

void MainComponent::buttonClicked (juce::Button* button)
{
    // Without a Velmora there is no worker, and the button stays disabled.
    if (button != &updateButton || updateThread == nullptr)
        return;

    if (updateThread->isThreadRunning())
    {
        appendToLog (logView, juce::String ("Update already in progress\n"));
        return;
    }

    juce::AlertWindow::showMessageBox (
        juce::MessageBoxIconType::WarningIcon, "Firmware Update",
        "About to start firmware update, do not disconnect usb devices until firmware update is complete", "Begin");
    // Closing the app while the warning was up ends the dialog too; the
    // person meant to quit, not to start flashing the device.
    if (juce::MessageManager::getInstance()->hasStopMessageBeenSent())
        return;
    // Where the dialog stood, the window must not keep showing it.
    getTopLevelComponent()->repaint();
    progressStrip.Start (updateThread->Progress());
    updateThread->startThread();
}
