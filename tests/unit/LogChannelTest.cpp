#include "DeviceIds.h"
#include "TestSupport.h"
#include "UpdateThread.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace
{
std::unique_ptr<UpdateThread> MakeChannel (juce::TextEditor& log)
{
    // As in the window: a single-line editor would drop the line feeds.
    log.setMultiLine (true, true);
    return std::make_unique<UpdateThread> (kOrvelleVendorId, kVelmoraProductId, &log);
}

void LogFromWorker (UpdateThread& channel, const std::vector<std::string>& messages)
{
    std::thread worker (
        [&]
        {
            for (const auto& m : messages)
                channel.LogMessage (m);
        });
    worker.join();
}

// A log view that, the first time text is inserted into it, has a worker log
// one more line while the drain is still under way.
class LogViewThatLogsDuringDrain final : public juce::TextEditor
{
public:
    void insertTextAtCaret (const juce::String& text) override
    {
        juce::TextEditor::insertTextAtCaret (text);
        if (channel == nullptr || late.joinable())
            return;
        late = std::thread ([this] { channel->LogMessage ("late\n"); });
        // Give the worker time to reach the lock the drain holds.
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    UpdateThread* channel = nullptr;
    std::thread late;
};
} // namespace

TEST (LogChannelTest, BurstArrivesInOrderUnchangedAndEchoedWithPrefix)
{
    CoutCapture out;
    juce::TextEditor log;
    auto channel = MakeChannel (log);
    std::vector<std::string> burst;
    std::string shown, echoed = "UpdateThread constructor\n";
    for (int i = 0; i < 200; ++i)
    {
        burst.push_back ("line " + std::to_string (i) + (i % 7 == 0 ? "" : "\n"));
        shown += burst.back();
        echoed += "UpdateThread :" + burst.back();
    }
    LogFromWorker (*channel, burst);

    EXPECT_EQ (log.getText(), "") << "nothing reaches the view off the message thread";
    EXPECT_TRUE (channel->isUpdatePending()) << "the whole burst waits on one pending update";
    PumpMessages();
    EXPECT_EQ (log.getText().toStdString(), shown);
    EXPECT_FALSE (channel->isUpdatePending());
    EXPECT_EQ (out.Text(), echoed);
}

TEST (LogChannelTest, EmptyAndUnterminatedMessages)
{
    CoutCapture out;
    juce::TextEditor log;
    auto channel = MakeChannel (log);
    LogFromWorker (*channel, {"", "Firmware update failed.", "Starting device firmware update\n"});
    PumpMessages();
    EXPECT_EQ (log.getText(), "Firmware update failed.Starting device firmware update\n");
    EXPECT_EQ (out.Text(), "UpdateThread constructor\n"
                           "UpdateThread :"
                           "UpdateThread :Firmware update failed."
                           "UpdateThread :Starting device firmware update\n");
}

TEST (LogChannelTest, MessageLoggedDuringADrainIsShownByTheNextUpdate)
{
    CoutCapture out;
    LogViewThatLogsDuringDrain log;
    auto channel = MakeChannel (log);
    log.channel = channel.get();
    LogFromWorker (*channel, {"first\n", "second\n"});

    EXPECT_TRUE (PumpUntil ([&] { return log.getText().endsWith ("late\n"); }));
    log.late.join();
    EXPECT_EQ (log.getText(), "first\nsecond\nlate\n");
}

TEST (LogChannelTest, DrainRequestedOffTheMessageThreadHappensOnIt)
{
    juce::TextEditor log;
    CoutCapture out;
    auto channel = MakeChannel (log);
    LogFromWorker (*channel, {"queued\n"});
    channel->cancelPendingUpdate();

    std::thread ([&] { channel->handleAsyncUpdate(); }).join();
    EXPECT_EQ (log.getText(), "");
    PumpMessages();
    EXPECT_EQ (log.getText(), "queued\n");
}

TEST (LogChannelTest, AfterQuittingBeganMessagesReachStandardOutputOnly)
{
    CoutCapture out;
    juce::TextEditor log;
    auto channel = MakeChannel (log);
    juce::MessageManager::getInstance()->stopDispatchLoop();
    LogFromWorker (*channel, {"too late\n"});
    PumpMessages();
    EXPECT_EQ (log.getText(), "");
    channel = nullptr;
    EXPECT_EQ (out.Text(), "UpdateThread constructor\nUpdateThread :too late\nUpdateThread destructor\n");
}

TEST (LogChannelTest, DestroyingAnIdleChannelDropsQueuedMessages)
{
    CoutCapture out;
    juce::TextEditor log;
    auto channel = MakeChannel (log);
    LogFromWorker (*channel, {"never shown\n"});
    channel = nullptr;
    PumpMessages();
    EXPECT_EQ (log.getText(), "");
    EXPECT_EQ (out.Text(), "UpdateThread constructor\nUpdateThread :never shown\nUpdateThread destructor\n");
}
