#include "DeviceIds.h"
#include "TestSupport.h"
#include "UpdateThread.h"

#include <atomic>
#include <chrono>
#include <functional>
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

// Once quitting has begun no message is delivered any more: the lines still
// reach the view, and with it the support log, when the channel goes.
TEST (LogChannelTest, AfterQuittingBeganMessagesReachTheViewWhenTheChannelGoes)
{
    CoutCapture out;
    juce::TextEditor log;
    auto channel = MakeChannel (log);
    juce::MessageManager::getInstance()->stopDispatchLoop();
    LogFromWorker (*channel, {"late\n"});
    PumpMessages();
    EXPECT_EQ (log.getText(), "");
    channel = nullptr;
    EXPECT_EQ (log.getText(), "late\n");
    EXPECT_EQ (out.Text(), "UpdateThread constructor\nUpdateThread :late\nUpdateThread destructor\n");
}

// The app quits once the sequence has ended; the lines logged since the last
// delivery are the run's last ones, and the support log follows the view.
TEST (LogChannelTest, DestroyingAnIdleChannelShowsWhatItQueued)
{
    CoutCapture out;
    juce::TextEditor log;
    auto channel = MakeChannel (log);
    LogFromWorker (*channel, {"the last line\n"});
    channel = nullptr;
    EXPECT_EQ (log.getText(), "the last line\n");
    PumpMessages();
    EXPECT_EQ (log.getText(), "the last line\n");
    EXPECT_EQ (out.Text(), "UpdateThread constructor\nUpdateThread :the last line\nUpdateThread destructor\n");
}

// The display is gone while the worker logs: the lines the view had not shown
// yet, then every later one, go to the writer in order, none lost or twice;
// the view is left as it was.
TEST (LogChannelTest, WithoutItsViewTheChannelWritesEveryLineAfterWhatTheViewShowed)
{
    CoutCapture out;
    juce::TextEditor log;
    auto channel = MakeChannel (log);
    constexpr int kLines = 2000;
    const auto line = [] (int i) { return "line " + std::to_string (i) + "\n"; };
    std::string all;
    for (int i = 0; i < kLines; ++i)
        all += line (i);
    // The worker's first quarter is shown; its second is queued when the
    // view goes; the rest it logs meanwhile and after.
    std::atomic<int> stage{0};
    const auto waitFor = [&] (int wanted)
    {
        while (stage < wanted)
            std::this_thread::yield();
    };
    std::thread worker (
        [&]
        {
            for (int i = 0; i < kLines; ++i)
            {
                if (i == kLines / 4)
                {
                    stage = 1;
                    waitFor (2);
                }
                if (i == kLines / 2)
                    stage = 3;
                channel->LogMessage (line (i));
            }
        });
    waitFor (1);
    ASSERT_TRUE (PumpUntil ([&] { return log.getText().endsWith (line (kLines / 4 - 1)); }));
    stage = 2;
    waitFor (3);

    std::string written; // by whichever thread logs, under the channel's lock
    channel->LogWithoutView ([&] (const std::string& text) { written += text; });
    const auto shown = log.getText().toStdString();
    worker.join();
    PumpMessages();

    EXPECT_EQ (log.getText().toStdString(), shown) << "the view got lines after its display went";
    EXPECT_EQ (shown + written, all);
}

namespace
{
// Where a person may have left the caret, or a selection, in the log view
// before the next lines arrive.
struct CaretCase
{
    const char* name;
    std::function<void (juce::TextEditor&)> place;
};

const CaretCase kCaretCases[] = {
    {"caret at the start", [] (juce::TextEditor& v) { v.setCaretPosition (0); }},
    {"caret inside a line", [] (juce::TextEditor& v) { v.setCaretPosition (7); }},
    {"a selection within the text",
     [] (juce::TextEditor& v) {
         v.setHighlightedRegion ({3, 20});
     }},
    {"a selection up to the end",
     [] (juce::TextEditor& v) {
         v.setHighlightedRegion ({10, v.getTotalNumChars()});
     }},
    {"everything selected", [] (juce::TextEditor& v) { v.selectAll(); }},
};
} // namespace

TEST (LogChannelTest, NewLinesGoAtTheEndWhereverTheCaretOrSelectionWas)
{
    for (const auto& c : kCaretCases)
    {
        SCOPED_TRACE (c.name);
        CoutCapture out;
        juce::TextEditor log;
        auto channel = MakeChannel (log);
        // As in the window: read-only, caret hidden.
        log.setReadOnly (true);
        log.setCaretVisible (false);
        LogFromWorker (*channel, {"Starting device firmware update\n", "Detaching device from application mode.\n"});
        PumpMessages();

        c.place (log);
        LogFromWorker (*channel, {"Reset into dfu state command sent.\n", "Waiting for device to restart...\n"});
        PumpMessages();
        EXPECT_EQ (log.getText(), "Starting device firmware update\n"
                                  "Detaching device from application mode.\n"
                                  "Reset into dfu state command sent.\n"
                                  "Waiting for device to restart...\n");

        // And again, once the drain has moved the caret itself.
        c.place (log);
        LogFromWorker (*channel, {"Device discovered.\n"});
        PumpMessages();
        EXPECT_EQ (log.getText(), "Starting device firmware update\n"
                                  "Detaching device from application mode.\n"
                                  "Reset into dfu state command sent.\n"
                                  "Waiting for device to restart...\n"
                                  "Device discovered.\n");
    }
}
