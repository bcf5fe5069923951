// The log channel under a burst: what LogMessage costs the worker, whether
// the worker ever waits for the message thread, and what the message
// thread's drain into the log view costs, each against a bare
// mutex-and-deque channel measured in the same rounds. Then the log view's
// own cost: the CPU one appended line takes as lines are appended, up to and
// far past the lines the view keeps, and what a paint of its last lines takes.
#include "BenchStats.h"
#include "DeviceIds.h"
#include "LogView.h"
#include "MainComponent.h"
#include "UpdateThread.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <thread>

namespace
{
constexpr int kBurst = 100000;
constexpr int kRounds = 5;
// Backlog the message thread drains while the worker's burst runs.
constexpr int kBacklog = 500;
// Drain sizes, doubling, to show how a drain grows with what it shows. A
// drain that inserted line by line grew with the square of its length (each
// insert lays out all the text the view already holds): 100,000 lines would
// have taken hours. A drain is one insert now; the growth shows whether it
// stays linear.
constexpr int kDrainSizes[] = {1000, 2000, 4000, 8000};

// The log view's own cost: the CPU one appended line takes once this many
// lines have been appended, each a device's line as the bus's changes give
// it, long enough to wrap. The view keeps LogView::kLinesShown of them.
constexpr int kViewSizes[] = {100, 1000, 10000, 100000};
// Past its limit the view lets lines go every kLinesLetGoAtOnce + 1 appends,
// at a cost of its own: the appends measured span whole periods of it, so
// that each large view's figure has the same share of it, and the smaller
// views' none.
constexpr int kLetGoPeriods = 4;
constexpr int kAppendsPerRound = kLetGoPeriods * static_cast<int> (LogView::kLinesLetGoAtOnce + 1);
// The goal: past its limit, a line costs the view no more than twice what it
// costs with 1,000 lines in it.
constexpr int kGoalSize = 100000;
constexpr int kGoalBaseSize = 1000;
constexpr double kGoalGrowth = 2.0;
constexpr int kPaintsPerRound = 20;

// The echo to standard output is part of LogMessage; the terminal it would
// reach is not part of the channel.
class NullBuffer final : public std::streambuf
{
protected:
    int overflow (int c) override { return c; }
    std::streamsize xsputn (const char*, std::streamsize n) override { return n; }
};

std::string Line (int i) { return "Download block " + std::to_string (i) + " sent, status OK\n"; }

// What a channel needs at the least: a lock, a queue, and a drain that
// takes the whole queue under the lock and shows it outside it, in one go.
class BareChannel final
{
public:
    void Push (std::string message)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        queue.push_back (std::move (message));
    }
    void DrainInto (juce::TextEditor& view)
    {
        std::deque<std::string> taken;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            taken.swap (queue);
        }
        std::string text;
        for (const auto& m : taken)
            text += m;
        view.moveCaretToEnd();
        view.insertTextAtCaret (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
    }

private:
    std::mutex mutex;
    std::deque<std::string> queue;
};

struct Burst
{
    double seconds = 0;
    double longestCall = 0; // the slowest single call in the burst
};

template <typename Log> Burst RunBurst (int count, Log&& log)
{
    Burst result;
    const auto start = bench::Clock::now();
    for (int i = 0; i < count; ++i)
    {
        const auto before = bench::Clock::now();
        log (Line (i));
        result.longestCall = std::max (result.longestCall, bench::SecondsSince (before));
    }
    result.seconds = bench::SecondsSince (start);
    return result;
}

std::unique_ptr<LogView> MakeLogView()
{
    auto view = std::make_unique<LogView>();
    view->setSize (800, 560);
    return view;
}

std::unique_ptr<juce::TextEditor> MakeView()
{
    auto view = std::make_unique<juce::TextEditor>();
    view->setMultiLine (true, true);
    view->setReadOnly (true);
    view->setSize (800, 560);
    return view;
}

// Lets the posted update messages go, so that the next round starts clean.
void Settle (UpdateThread& channel)
{
    channel.cancelPendingUpdate();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
}

void SpinFor (double seconds)
{
    const auto start = bench::Clock::now();
    while (bench::SecondsSince (start) < seconds)
    {
    }
}

// The worker starts its burst once the message thread has begun `mainWork`.
template <typename MainWork> Burst BurstAlongside (UpdateThread& channel, MainWork&& mainWork)
{
    std::atomic<bool> begun{false};
    Burst burst;
    std::thread worker (
        [&]
        {
            while (!begun.load())
                std::this_thread::yield();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            burst = RunBurst (kBurst, [&] (std::string m) { channel.LogMessage (std::move (m)); });
        });
    begun = true;
    mainWork();
    worker.join();
    return burst;
}
std::string ChangeLine (int i)
{
    return "Disconnected: Device Product :\"Velmora\", Manufacturer :\"Orvelle\", Serial \"VLM-" + std::to_string (i) +
           "\", vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n";
}

double ThreadCpuSeconds()
{
    timespec t{};
    ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_nsec) / 1e9;
}

// A view, as the window's, that `lines` lines have been appended to.
std::unique_ptr<LogView> ViewAfter (int lines)
{
    auto view = MakeLogView();
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += ChangeLine (i);
    appendToLog (*view, text);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    return view;
}

// CPU seconds per line appended, one at a time as the window appends them,
// once `lines` lines have been; the message loop is given the time to handle
// what each append posts.
double CpuPerAppendedLine (int lines)
{
    auto view = ViewAfter (lines);
    double cpu = 0;
    for (int i = 0; i < kAppendsPerRound; ++i)
    {
        const auto before = ThreadCpuSeconds();
        appendToLog (*view, ChangeLine (lines + i));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        cpu += ThreadCpuSeconds() - before;
    }
    return cpu / kAppendsPerRound;
}

// CPU seconds per paint of the view at its end, as the window paints it
// after an append, once `lines` lines have been appended.
double CpuPerPaint (int lines)
{
    auto view = ViewAfter (lines);
    juce::Image image (juce::Image::RGB, view->getWidth(), view->getHeight(), true);
    double cpu = 0;
    for (int i = 0; i < kPaintsPerRound; ++i)
    {
        juce::Graphics g (image);
        const auto before = ThreadCpuSeconds();
        view->paintEntireComponent (g, false);
        cpu += ThreadCpuSeconds() - before;
    }
    return cpu / kPaintsPerRound;
}

size_t SizeIndex (int lines)
{
    return static_cast<size_t> (std::find (std::begin (kViewSizes), std::end (kViewSizes), lines) - kViewSizes);
}

void ReportViewCost()
{
    std::vector<double> perLine[std::size (kViewSizes)], perPaint[std::size (kViewSizes)];
    for (int round = 0; round < kRounds; ++round)
        for (size_t s = 0; s < std::size (kViewSizes); ++s)
        {
            perLine[s].push_back (CpuPerAppendedLine (kViewSizes[s]));
            perPaint[s].push_back (CpuPerPaint (kViewSizes[s]));
        }
    const auto print = [] (const char* what, int lines, const std::vector<double>& cpu)
    {
        const auto [lo, hi] = std::minmax_element (cpu.begin(), cpu.end());
        std::printf ("log view: CPU %-19s %6d lines appended %8.3f ms  (%.3f-%.3f, %d rounds)\n", what, lines,
                     bench::Median (cpu) * 1000, *lo * 1000, *hi * 1000, kRounds);
    };
    for (size_t s = 0; s < std::size (kViewSizes); ++s)
        print ("per appended line,", kViewSizes[s], perLine[s]);
    for (size_t s = 0; s < std::size (kViewSizes); ++s)
        print ("per paint of its end,", kViewSizes[s], perPaint[s]);
    const auto ratio = [&] (const std::vector<double> (&cpu)[std::size (kViewSizes)], const char* what, int lines,
                            int base, double goal)
    {
        const bench::Ratio growth{cpu[SizeIndex (lines)], cpu[SizeIndex (base)]};
        std::puts (bench::FormatRatio (std::string ("log view: CPU ") + what + " at " + std::to_string (lines) +
                                           " lines / at " + std::to_string (base),
                                       growth, goal)
                       .c_str());
    };
    ratio (perLine, "per line", kViewSizes[2], kViewSizes[0], 0.0);
    ratio (perLine, "per line", kGoalSize, kGoalBaseSize, kGoalGrowth);
    ratio (perPaint, "per paint", kGoalSize, kGoalBaseSize, 0.0);
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    NullBuffer sink;
    auto* const realCout = std::cout.rdbuf (&sink);
    std::printf ("(d) log channel: %d-message burst, %d rounds; ratios are median (min-max)\n", kBurst, kRounds);

    bench::Ratio burstVsBare, blockedVsIdle, drainingVsComputing, longestDrainingVsComputing,
        drainVsBatched[std::size (kDrainSizes)];
    double drainSeconds[std::size (kDrainSizes)][kRounds] = {};
    double backlogDrain = 0;

    for (int round = 0; round < kRounds; ++round)
    {
        // Worker burst on a bare channel, the message thread idle.
        BareChannel bare;
        const auto bareBurst = RunBurst (kBurst, [&] (std::string m) { bare.Push (std::move (m)); });

        // LogMessage burst, the message thread idle (in join).
        auto view = MakeView();
        Burst idle;
        {
            UpdateThread channel (kOrvelleVendorId, kVelmoraProductId, view.get());
            std::thread worker (
                [&] { idle = RunBurst (kBurst, [&] (std::string m) { channel.LogMessage (std::move (m)); }); });
            worker.join();
            Settle (channel);
        }

        // The message thread drains a backlog into the view while the worker bursts.
        auto drainView = MakeView();
        Burst draining;
        {
            UpdateThread channel (kOrvelleVendorId, kVelmoraProductId, drainView.get());
            for (int i = 0; i < kBacklog; ++i)
                channel.LogMessage (Line (i));
            draining = BurstAlongside (channel, [&]
                                       { backlogDrain = bench::TimeSeconds ([&] { channel.handleAsyncUpdate(); }); });
            Settle (channel);
        }

        // The message thread busy with something else for as long as that drain
        // took: blocked (it takes no processor from the worker), then computing
        // (it takes as much as the drain did).
        Burst blocked, computing;
        {
            auto busyView = MakeView();
            UpdateThread channel (kOrvelleVendorId, kVelmoraProductId, busyView.get());
            blocked = BurstAlongside (channel, [&]
                                      { std::this_thread::sleep_for (std::chrono::duration<double> (backlogDrain)); });
            Settle (channel);
            computing = BurstAlongside (channel, [&] { SpinFor (backlogDrain); });
            Settle (channel);
        }

        burstVsBare.ours.push_back (idle.seconds);
        burstVsBare.base.push_back (bareBurst.seconds);
        blockedVsIdle.ours.push_back (blocked.seconds);
        blockedVsIdle.base.push_back (idle.seconds);
        drainingVsComputing.ours.push_back (draining.seconds);
        drainingVsComputing.base.push_back (computing.seconds);
        longestDrainingVsComputing.ours.push_back (draining.longestCall);
        longestDrainingVsComputing.base.push_back (computing.longestCall);

        // The drain itself: N queued lines into an empty view, one handleAsyncUpdate,
        // against the bare channel showing the same N lines in one insert.
        for (size_t s = 0; s < std::size (kDrainSizes); ++s)
        {
            const int n = kDrainSizes[s];
            auto oursView = MakeView();
            UpdateThread channel (kOrvelleVendorId, kVelmoraProductId, oursView.get());
            for (int i = 0; i < n; ++i)
                channel.LogMessage (Line (i));
            const auto ours = bench::TimeSeconds ([&] { channel.handleAsyncUpdate(); });
            Settle (channel);

            auto bareView = MakeView();
            BareChannel batched;
            for (int i = 0; i < n; ++i)
                batched.Push (Line (i));
            const auto base = bench::TimeSeconds ([&] { batched.DrainInto (*bareView); });
            if (oursView->getText() != bareView->getText())
                std::fprintf (stderr, "drain of %d lines: the two views differ\n", n);
            drainVsBatched[s].ours.push_back (ours);
            drainVsBatched[s].base.push_back (base);
            drainSeconds[s][round] = ours;
        }
    }
    std::cout.rdbuf (realCout);

    std::puts (bench::FormatRatio ("worker burst: LogMessage / bare mutex+deque push", burstVsBare).c_str());
    std::puts (bench::FormatRatio ("worker burst: message thread blocked in other work / idle", blockedVsIdle).c_str());
    std::puts (
        bench::FormatRatio ("worker burst: message thread draining / computing as long", drainingVsComputing).c_str());
    std::puts (bench::FormatRatio ("slowest LogMessage: message thread draining / computing as long",
                                   longestDrainingVsComputing)
                   .c_str());
    for (size_t s = 0; s < std::size (kDrainSizes); ++s)
        std::puts (bench::FormatRatio ("drain of " + std::to_string (kDrainSizes[s]) +
                                           " lines: UpdateThread / bare channel's one insert",
                                       drainVsBatched[s])
                       .c_str());

    // How the drain grows: the time for 2N over the time for N.
    // 2 is linear; 4 is quadratic, each insert costing what the view already holds.
    bench::Ratio growth;
    for (size_t s = 1; s < std::size (kDrainSizes); ++s)
        for (int round = 0; round < kRounds; ++round)
        {
            growth.ours.push_back (drainSeconds[s][round]);
            growth.base.push_back (drainSeconds[s - 1][round]);
        }
    std::puts (bench::FormatRatio ("UpdateThread drain growth per doubling (2 = linear)", growth).c_str());
    std::vector<double> per;
    for (int round = 0; round < kRounds; ++round)
        per.push_back (drainSeconds[std::size (kDrainSizes) - 1][round]);
    const double exponent = std::log2 (bench::Median (growth.PerRound()));
    const double largest = kDrainSizes[std::size (kDrainSizes) - 1];
    std::printf ("UpdateThread drain of %d lines, extrapolated at that growth: about %.0fx the %d-line drain\n", kBurst,
                 std::pow (kBurst / largest, exponent), static_cast<int> (largest));
    ReportViewCost();
    return 0;
}
