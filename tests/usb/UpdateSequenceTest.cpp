// Whole updates on a simulated bus: what the worker puts on the wire, and how
// it ends when the person quits at some point of the sequence. The faults are
// in the fault table (tests/faults).
#include "SimulatedUpdate.h"
#include "UpdateLines.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using velmora::sim::Bytes;
using velmora::sim::TraceRecord;
using velmora::sim::VelmoraMode;
using velmora::sim::VelmoraOptions;

namespace
{
constexpr uint16_t kAppModeDfuInterface = 2; // the standard Velmora's layout

Bytes ShippedImage()
{
    std::ifstream in (VELMORA_FIRMWARE_IMAGE, std::ios::binary);
    return {std::istreambuf_iterator<char> (in), {}};
}

void ExpectRequest (const TraceRecord& r, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                    uint16_t length, int result)
{
    EXPECT_EQ (r.bmRequestType, type);
    EXPECT_EQ (r.bRequest, request);
    EXPECT_EQ (r.wValue, value);
    EXPECT_EQ (r.wIndex, index);
    EXPECT_EQ (r.wLength, length);
    EXPECT_EQ (r.result, result);
}

class UpdateSequenceTest : public OnSimulatedBus<>
{
};
} // namespace

TEST_F (UpdateSequenceTest, GoodUpdatePutsExactlyTheImageOnTheWire)
{
    const auto o = RunUpdate (VelmoraOptions{});
    const auto image = ShippedImage();
    ASSERT_EQ (image.size(), 62740u);

    ASSERT_EQ (o.requests.size(), 1u + 2 * 982 + 1);
    ExpectRequest (o.requests.front(), kClassOut, kResetIntoDfu, 0, kAppModeDfuInterface, 0, 0);
    Bytes sent;
    for (uint16_t block = 0; block <= 981; ++block)
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        const bool end = block == 981;
        const uint16_t length = end ? 0 : block == 980 ? 20 : 64;
        const auto& dnload = o.requests[1 + 2 * block];
        ExpectRequest (dnload, kClassOut, kDfuDnload, end ? 0 : block, 0, length, length);
        ExpectRequest (o.requests[2 + 2 * block], kClassIn, kDfuGetStatus, 0, 0, 6, 6);
        sent.insert (sent.end(), dnload.outData.begin(), dnload.outData.end());
    }
    ExpectRequest (o.requests.back(), kClassOut, kResetFromDfu, 0, 0, 0, 0);
    EXPECT_TRUE (sent == image) << "the blocks carry the image, in order, and nothing else";
    EXPECT_TRUE (o.received == image);

    EXPECT_EQ (o.mode, VelmoraMode::Application);
    EXPECT_EQ (o.version, kShippedVersion);
    EXPECT_EQ (o.sleeps, (std::vector<std::string>{"20", "2"}));
    EXPECT_EQ (o.out, Echoed (Concat (kDownloadedLines, {"New Firmware Version = v01.02\n", kCompletedLine})));
    EXPECT_EQ (o.libusbWarnings, "");
}

TEST_F (UpdateSequenceTest, BusyDeviceIsPolledAndWaitedFor)
{
    VelmoraOptions options;
    options.timing.pollTimeoutMs = 1;
    options.timing.busyPolls = 2;
    options.timing.manifestPolls = 3;
    const auto o = RunUpdate (options);

    size_t dnloads = 0, statuses = 0;
    for (const auto& r : o.requests)
    {
        dnloads += r.bRequest == kDfuDnload;
        statuses += r.bRequest == kDfuGetStatus;
    }
    EXPECT_EQ (dnloads, 982u);
    EXPECT_EQ (statuses, 981u * (2 + 1) + (3 + 1))
        << "each block polled until no longer busy, the end until manifested";
    EXPECT_TRUE (o.received == ShippedImage());
    EXPECT_EQ (o.version, kShippedVersion);
    EXPECT_NE (o.out.find ("New Firmware Version = v01.02\n"), std::string::npos) << o.out;
}

namespace
{
class UpdateLifecycleTest : public OnSimulatedBus<>
{
};
} // namespace

TEST_F (UpdateLifecycleTest, DestroyingTheWorkerWaitsForTheSequenceToEnd)
{
    VelmoraOptions options;
    // Long enough for the quit below to land while the worker waits.
    options.faults.dfuReturnDelay = std::chrono::milliseconds (1500);
    const auto o =
        RunUpdate (options,
                   [] (RunningUpdate& running)
                   {
                       const auto waiting = [&]
                       { return running.out.Contains ("Waiting for device to restart and enter DFU mode...\n"); };
                       ASSERT_TRUE (WaitFor (waiting));
                   });
    EXPECT_EQ (o.version, kShippedVersion) << "the update ran to its end";
    const auto destructor = o.out.find ("UpdateThread destructor\n");
    ASSERT_NE (destructor, std::string::npos);
    EXPECT_LT (destructor, o.out.find ("Device discovered.")) << o.out;
    EXPECT_LT (destructor, o.out.find (kCompletedLine)) << o.out;
}

namespace
{
class CompletionDialogTest : public OnSimulatedBus<>
{
};

const std::string kEndsCompleted = "UpdateThread :" + kCompletedLine + "UpdateThread destructor\n";
} // namespace

TEST_F (CompletionDialogTest, QuitWhileItsRequestIsQueuedEndsTheWait)
{
    const auto o = RunUpdate (VelmoraOptions{},
                              [] (RunningUpdate& running)
                              {
                                  ASSERT_TRUE (WaitFor ([&] { return running.out.Contains (kCompletedLine); }));
                                  juce::Thread::sleep (300);
                                  EXPECT_TRUE (running.worker.isThreadRunning())
                                      << "the worker waits for the dialog it asked for";
                                  // The request stays queued: a stopped message loop delivers nothing.
                                  juce::MessageManager::getInstance()->stopDispatchLoop();
                              });
    EXPECT_TRUE (o.out.ends_with (kEndsCompleted)) << o.out;
}

TEST_F (CompletionDialogTest, RequestMadeAfterQuittingBeganIsRefused)
{
    const auto o = RunUpdate (VelmoraOptions{},
                              [] (RunningUpdate& running)
                              {
                                  juce::MessageManager::getInstance()->stopDispatchLoop();
                                  // With no dialog to wait for, the worker ends by itself.
                                  EXPECT_TRUE (WaitFor ([&] { return !running.worker.isThreadRunning(); }));
                              });
    EXPECT_TRUE (o.out.ends_with (kEndsCompleted)) << o.out;
}
