#include "ProgressStrip.h"
#include "UpdateProgress.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{
using Phase = UpdateProgress::Phase;
using Outcome = UpdateProgress::Outcome;
using State = ProgressDisplay::State;

constexpr size_t kRequests = 982; // the built-in image's DNLOADs, the end included
constexpr double kTotal = 0.5 + 20.0 + 10.0 + 2.0 + 0.5;

UpdateProgress::Snapshot At (Phase phase, uint32_t startMs, uint16_t blocks = 0)
{
    return {phase, Outcome::Running, blocks, startMs, 1};
}

// A whole update as the worker publishes it, ticked as the window reads it:
// the 20 s wait, the download at `msPerBlock`, the 2 s wait, the lookup.
// `failAt` ends it there, as a failure.
struct Played
{
    std::vector<double> shown;
    State end;
};

Played PlayUpdate (double msPerBlock, int failAtTick = -1)
{
    UpdateProgress progress;
    ProgressDisplay display;
    display.Restart (progress.NextRun());
    Played played;
    uint32_t now = 1000;
    int tick = 0;
    const auto read = [&]
    {
        display.Update (progress.Read(), now, kRequests);
        played.shown.push_back (display.Fraction());
        if (tick++ == failAtTick)
            progress.End (Outcome::Failed);
    };
    const auto wait = [&] (uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 50, now += 50)
            read();
    };
    progress.Begin (now);
    wait (100);
    progress.EnterPhase (Phase::WaitingForDfu, now);
    wait (20000);
    progress.EnterPhase (Phase::Downloading, now);
    double due = 0;
    for (size_t block = 0; block < kRequests && progress.Read().outcome == Outcome::Running; ++block)
    {
        progress.BlockAcknowledged();
        due += msPerBlock;
        for (; due >= 50; due -= 50, now += 50)
            read();
    }
    if (progress.Read().outcome == Outcome::Running)
    {
        progress.EnterPhase (Phase::WaitingForApp, now);
        wait (2000);
        progress.EnterPhase (Phase::Verifying, now);
        wait (100);
        progress.End (Outcome::Succeeded);
    }
    for (int i = 0; i < 40; ++i, now += 50) // the window keeps reading after the end
        read();
    played.end = display.GetState();
    return played;
}
} // namespace

TEST (ProgressTest, EachPhaseContributesItsExpectedTime)
{
    struct Case
    {
        const char* what;
        UpdateProgress::Snapshot snapshot;
        uint32_t nowMs;
        double expectedSeconds;
    };
    const Case cases[] = {
        {"start", At (Phase::Starting, 0), 0, 0.0},
        {"finding the device", At (Phase::Starting, 0), 250, 0.25},
        {"finding the device takes long", At (Phase::Starting, 0), 9000, 0.5},
        {"wait begins", At (Phase::WaitingForDfu, 5000), 5000, 0.5},
        {"half the wait", At (Phase::WaitingForDfu, 5000), 15000, 10.5},
        {"the wait runs over", At (Phase::WaitingForDfu, 5000), 60000, 20.5},
        {"the millisecond counter wraps", At (Phase::WaitingForDfu, 0xffffff00u), 0x100, 0.5 + 0.512},
        {"download begins", At (Phase::Downloading, 0), 99999, 20.5},
        {"half the blocks", At (Phase::Downloading, 0, 491), 0, 25.5},
        {"every block", At (Phase::Downloading, 0, 982), 0, 30.5},
        {"more than expected", At (Phase::Downloading, 0, 2000), 0, 30.5},
        {"second wait, 1 s in", At (Phase::WaitingForApp, 100), 1100, 31.5},
        {"lookup", At (Phase::Verifying, 0), 500, 33.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR (UpdateProgress::FractionAt (c.snapshot, c.nowMs, kRequests), c.expectedSeconds / kTotal, 1e-9)
            << c.what;
}

TEST (ProgressTest, PublishedSnapshotsReadBackWhole)
{
    UpdateProgress progress;
    EXPECT_EQ (progress.NextRun(), 1);
    progress.Begin (0xfedcba98u);
    progress.EnterPhase (Phase::Downloading, 0x89abcdefu);
    for (int i = 0; i < 981; ++i)
        progress.BlockAcknowledged();
    progress.End (Outcome::Failed);
    const auto s = progress.Read();
    EXPECT_EQ (s.phase, Phase::Downloading);
    EXPECT_EQ (s.outcome, Outcome::Failed);
    EXPECT_EQ (s.blocks, 981);
    EXPECT_EQ (s.phaseStartMs, 0x89abcdefu);
    EXPECT_EQ (s.run, 1);
    for (int run = 2; run <= UpdateProgress::kRuns + 1; ++run)
        progress.Begin (0);
    EXPECT_EQ (progress.Read().run, 1) << "the run number wraps";
    EXPECT_EQ (progress.Read().outcome, Outcome::Running);
    EXPECT_EQ (progress.Read().blocks, 0);
}

TEST (ProgressTest, NeverGoesBackAndMovesEverySecondWhileWorking)
{
    // A Velmora writing 10 ms per block (the demo's), and one as fast as the
    // simulated bus: the download then lasts about a second.
    for (const double msPerBlock : {10.0, 1.0})
    {
        const auto played = PlayUpdate (msPerBlock);
        EXPECT_EQ (played.end, State::Succeeded);
        EXPECT_DOUBLE_EQ (played.shown.back(), 1.0);
        for (size_t i = 1; i < played.shown.size(); ++i)
            ASSERT_GE (played.shown[i], played.shown[i - 1]) << "tick " << i;
        // One pixel of the 800-pixel strip in every second (20 reads) until the end.
        const auto end = std::find (played.shown.begin(), played.shown.end(), 1.0) - played.shown.begin();
        for (long i = 20; i < end; ++i)
            ASSERT_GE (played.shown[size_t (i)] - played.shown[size_t (i - 20)], 1.0 / 800) << "tick " << i;
    }
}

TEST (ProgressTest, AFailureStaysWhereItStoppedUntilTheNextPress)
{
    // During the first wait, in the download, and right at its start.
    for (const int failAt : {200, 420, 401})
    {
        const auto played = PlayUpdate (10.0, failAt);
        EXPECT_EQ (played.end, State::Failed) << failAt;
        const auto stopped = played.shown[size_t (failAt)];
        EXPECT_GT (stopped, 0.0);
        EXPECT_LT (stopped, 1.0);
        for (size_t i = size_t (failAt); i < played.shown.size(); ++i)
            ASSERT_DOUBLE_EQ (played.shown[i], stopped) << "tick " << i << " after failing at " << failAt;
        for (size_t i = 1; i < played.shown.size(); ++i)
            ASSERT_GE (played.shown[i], played.shown[i - 1]);
    }

    // The next press starts from 0 and passes over what the last run left.
    UpdateProgress progress;
    ProgressDisplay display;
    display.Restart (progress.NextRun());
    progress.Begin (0);
    progress.End (Outcome::Failed);
    display.Update (progress.Read(), 10, kRequests);
    EXPECT_EQ (display.GetState(), State::Failed);
    display.Restart (progress.NextRun());
    display.Update (progress.Read(), 20, kRequests);
    EXPECT_EQ (display.GetState(), State::Running) << "the last run's failure is not this one's";
    EXPECT_EQ (display.Fraction(), 0.0);
    progress.Begin (30);
    progress.End (Outcome::Failed);
    display.Update (progress.Read(), 40, kRequests);
    EXPECT_EQ (display.GetState(), State::Failed) << "a failure before the first read is still seen";
}

namespace
{
// The strip as drawn: the colour of the button's pixel at `share` of its width,
// halfway up and clear of the text in the middle.
juce::Colour PixelAt (juce::TextButton& button, float share)
{
    const auto image = button.createComponentSnapshot (button.getLocalBounds(), true, 1.0f);
    return image.getPixelAt (juce::roundToInt (share * float (image.getWidth() - 1)), image.getHeight() / 2);
}
} // namespace

TEST (ProgressStripTest, FillsBehindTheTextInTheSchemesColoursAndShowsFailure)
{
    // The fill is the scheme's accent (the more saturated of its default and
    // highlighted fills; red at the accent's brightness once the update has
    // failed), moved in steps of a tenth towards the button's own colour
    // until the button's text reads over it at WCAG's 3:1 for large text.
    // Worked out once, apart from the app, by a short Python script: WCAG 2's
    // relative luminance and contrast ratio, over JUCE 7.0.5's own 8-bit blend
    // (PixelARGB::tween) and HSV conversion of the schemes' colours. Each
    // fill's ratio to the text, and the steps before it, are beside it.
    const struct
    {
        const char* name;
        juce::LookAndFeel_V4::ColourScheme scheme;
        juce::uint32 running, failed;
    } schemes[] = {
        // 42a2c8 has 2.90:1 with white; 3f96b9, 3.35:1. The red c84242, 4.87:1.
        {"dark", juce::LookAndFeel_V4::getDarkColourScheme(), 0xff3f96b9, 0xffc84242},
        // Over black text, 42a2c8 has 7.23:1, c84242 4.31:1.
        {"light", juce::LookAndFeel_V4::getLightColourScheme(), 0xff42a2c8, 0xffc84242},
        // 21ba90 has 2.47:1 with white, 24ad88 2.84:1, 27a280 3.20:1. The red ba2121, 6.31:1.
        {"grey", juce::LookAndFeel_V4::getGreyColourScheme(), 0xff27a280, 0xffba2121},
    };
    for (const auto& [name, scheme, running, failed] : schemes)
    {
        SCOPED_TRACE (name);
        juce::LookAndFeel_V4 app (scheme);
        juce::LookAndFeel::setDefaultLookAndFeel (&app);
        {
            juce::TextButton button ("Update Velmora");
            button.setBounds (0, 0, 800, 40);
            ProgressStrip strip (button, kRequests);
            const auto background = PixelAt (button, 0.6f);

            UpdateProgress progress;
            strip.Start (progress);
            progress.Begin (juce::Time::getMillisecondCounter());
            progress.EnterPhase (Phase::Downloading, juce::Time::getMillisecondCounter());
            for (int i = 0; i < 491; ++i) // half the download: 25.5 s of 33
                progress.BlockAcknowledged();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (200);

            EXPECT_EQ (strip.Display().Percent(), 77);
            const auto fill = PixelAt (button, 0.6f);
            EXPECT_NE (fill, background) << "filled up to 77 %";
            EXPECT_EQ (PixelAt (button, 0.9f), background) << "not beyond";
            EXPECT_EQ (fill.toDisplayString (true), juce::Colour (running).toDisplayString (true))
                << "the text reads over the fill, and no paler fill would do";
            EXPECT_EQ (button.getButtonText(), "Update Velmora");
            EXPECT_EQ (button.getBounds(), juce::Rectangle<int> (0, 0, 800, 40));

            progress.End (Outcome::Failed);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
            const auto failedFill = PixelAt (button, 0.6f);
            EXPECT_EQ (strip.Display().GetState(), State::Failed);
            EXPECT_GT (failedFill.getFloatRed(), failedFill.getFloatBlue() + 0.2f) << "a failure reads as red";
            EXPECT_EQ (failedFill.toDisplayString (true), juce::Colour (failed).toDisplayString (true))
                << "the text reads over the red";
            EXPECT_EQ (PixelAt (button, 0.9f), background) << "the failure stays where it stopped";

            strip.Start (progress); // the next press: from 0
            progress.Begin (juce::Time::getMillisecondCounter());
            progress.EnterPhase (Phase::Verifying, juce::Time::getMillisecondCounter() - 1000);
            progress.End (Outcome::Succeeded);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
            EXPECT_EQ (strip.Display().GetState(), State::Succeeded);
            EXPECT_NE (PixelAt (button, 0.98f), background) << "complete";
        }
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }
}

// With several units, each has its equal share of the strip in turn: a unit
// starting again from its first phase never takes the strip back.
TEST (ProgressTest, SeveralUnitsShareTheStripInTurn)
{
    constexpr unsigned kUnits = 3;
    UpdateProgress progress;
    ProgressDisplay display;
    display.Restart (progress.NextRun(), kUnits);
    progress.Begin (0);
    progress.EnterPhase (UpdateProgress::Phase::WaitingForDfu, 0);
    display.Update (progress.Read(), 10'000, kRequests);
    const auto halfWayThroughTheFirstWait = display.Fraction();
    EXPECT_GT (halfWayThroughTheFirstWait, 0.0);
    EXPECT_LT (halfWayThroughTheFirstWait, 1.0 / kUnits);

    for (unsigned unit = 1; unit < kUnits; ++unit)
    {
        progress.StartUnit (unit, 20'000);
        display.Update (progress.Read(), 20'000, kRequests);
        EXPECT_NEAR (display.Fraction(), double (unit) / kUnits, 1e-9) << "unit " << unit;
    }
    progress.End (Outcome::Succeeded);
    display.Update (progress.Read(), 30'000, kRequests);
    EXPECT_EQ (display.Fraction(), 1.0);
    EXPECT_EQ (display.GetState(), State::Succeeded);
}
