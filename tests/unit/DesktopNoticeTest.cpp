/*
 * Checks the text of the notification shown when an update ends, and the pacing of progress values
 * by change and by time. The first half feeds whole run texts with their endings to
 * EndNotification::For and compares title and body. The second plays timed offers to a
 * LauncherPacing and checks which are due. Times are passed in as numbers, so no test waits on a
 * clock.
 */
#include "DesktopNotice.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// This text and kBlockFailed end without a newline, while kNeverBack and kGood end with one. Rows
// that join several units therefore add "\n" after the first two, or the next heading would not
// start a line of its own.
const std::string kLostImage = "New Firmware Version = v01.00\nThe device did not take the new firmware.\n"
                               "Firmware update failed.";
const std::string kBlockFailed =
    "... Downloading image to device\nDownload failed at block 5: the device reports errWRITE in state dfuERROR\n"
    "Firmware update failed.";
const std::string kNeverBack = "Returning device to application mode.\nCould not find/re-open device after firmware "
                               "update.\n";
const std::string kGood = "Returning device to application mode.\nNew Firmware Version = v01.02\n"
                          "Device firmware update complete.\n";

// Heading (2, 3, "serial \"VLM-000124\"") gives: Velmora 2 of 3: serial "VLM-000124" at bus 1 port
// 2. The expected bodies keep only VLM-000124 of that, but the words "no serial number" in full.
std::string Heading (int number, int of, const std::string& name)
{
    return "Velmora " + std::to_string (number) + " of " + std::to_string (of) + ": " + name + " at bus 1 port " +
           std::to_string (number) + "\n";
}

struct BodyCase
{
    // Also the suffix of the generated test's name, so it must be unique within the suite and hold
    // just letters, digits and underscores.
    const char* name;
    UpdateEnding ending;
    std::string runText;
    std::string body;
};

// GoogleTest finds this by the argument's namespace and prints the name in place of the struct's
// raw bytes.
void PrintTo (const BodyCase& c, std::ostream* os) { *os << c.name; }

class EndNotificationTest : public ::testing::TestWithParam<BodyCase>
{
};

TEST_P (EndNotificationTest, SaysTheDialogsTitleAndTheLineTheRunEndedWith)
{
    const auto& c = GetParam();
    const auto notification = EndNotification::For (c.ending, c.runText);
    EXPECT_EQ (notification.summary, "Firmware Update");
    EXPECT_EQ (notification.body, c.body);
}

INSTANTIATE_TEST_SUITE_P (
    Runs, EndNotificationTest,
    ::testing::Values (
        BodyCase{"updated", UpdateEnding::Updated, kGood, "Firmware update completed"},
        BodyCase{"image_lost", UpdateEnding::NotBackInAppMode, kLostImage, "The device did not take the new firmware."},
        BodyCase{"block_failed_line_left_open", UpdateEnding::DownloadFailed, kBlockFailed,
                 "Download failed at block 5: the device reports errWRITE in state dfuERROR"},
        BodyCase{"no_failed_line", UpdateEnding::NotBackInAppMode, kNeverBack,
                 "Could not find/re-open device after firmware update."},
        BodyCase{"nothing_said", UpdateEnding::NoVelmora, "", "Firmware update failed."},
        // Several: the first unit that failed, by its serial, whatever came after it.
        BodyCase{"second_of_three_failed", UpdateEnding::DownloadFailed,
                 Heading (1, 3, "serial \"VLM-000123\"") + kGood + Heading (2, 3, "serial \"VLM-000124\"") +
                     kBlockFailed + "\n" + Heading (3, 3, "serial \"VLM-000125\"") + kLostImage +
                     "\nUpdated 1 of 3 Velmoras.\n",
                 "VLM-000124: Download failed at block 5: the device reports errWRITE in state dfuERROR"},
        BodyCase{"last_failed_without_failed_line", UpdateEnding::NotBackInAppMode,
                 Heading (1, 2, "serial \"VLM-000123\"") + kGood + Heading (2, 2, "serial \"VLM-000124\"") +
                     kNeverBack + "Updated 1 of 2 Velmoras.\n",
                 "VLM-000124: Could not find/re-open device after firmware update."},
        BodyCase{"unit_without_serial", UpdateEnding::NotBackInAppMode,
                 Heading (1, 2, "no serial number") + kLostImage + "\n" + Heading (2, 2, "serial \"VLM-000124\"") +
                     kGood + "Updated 1 of 2 Velmoras.\n",
                 "no serial number: The device did not take the new firmware."}),
    [] (const auto& info) { return std::string (info.param.name); });

// One value offered to the pacing, and whether it is to be sent.
struct Offer
{
    int percent;
    bool visible;
    uint32_t atMs;
    bool due;
};

struct PacingCase
{
    const char* name;
    std::vector<Offer> offers;
};

void PrintTo (const PacingCase& c, std::ostream* os) { *os << c.name; }

class LauncherPacingTest : public ::testing::TestWithParam<PacingCase>
{
};

TEST_P (LauncherPacingTest, SendsOnlyAChangeAndNeverTooSoon)
{
    // One object takes all the offers of a row in order, so each answer depends on the ones
    // before. An offer that is due counts as sent; a refused one does not move the next slot.
    LauncherPacing pacing;
    pacing.Restart();
    const auto& offers = GetParam().offers;
    for (size_t i = 0; i < offers.size(); ++i)
    {
        const auto& o = offers[i];
        EXPECT_EQ (pacing.Due ({o.percent, o.visible}, o.atMs), o.due) << "offer " << i;
    }
}

// Taken from the class, so the rows follow a changed gap. It has to stay above 16 ms, or the
// refused offer in the wrapping row would be due.
constexpr uint32_t kGap = LauncherPacing::kMinimumGapMs;
constexpr uint32_t kStart = 1000;

// The first row spaces its offers by at least a whole gap, so only the unchanged value can hold
// one back. In "the_end_waits_too" the percent stays at 5 and the visibility alone makes the
// change. Across the wrap, unsigned subtraction gives 5 - (UINT32_MAX - 10) = 16 ms, too soon,
// while the offer at kGap comes kGap + 11 ms after the last one sent.
INSTANTIATE_TEST_SUITE_P (
    Sequences, LauncherPacingTest,
    ::testing::Values (
        PacingCase{"same_percent_never_again",
                   {{0, true, kStart, true}, {0, true, kStart + 2 * kGap, false}, {1, true, kStart + 3 * kGap, true}}},
        PacingCase{"a_change_waits_for_its_slot",
                   {{0, true, kStart, true},
                    {1, true, kStart + kGap - 1, false},
                    {2, true, kStart + kGap, true},
                    {3, true, kStart + kGap + 1, false}}},
        PacingCase{"the_end_waits_too",
                   {{5, true, kStart, true}, {5, false, kStart + 10, false}, {5, false, kStart + kGap, true}}},
        // The clock wraps after 49 days; a gap across it is a gap all the same.
        PacingCase{"across_the_clock_wrapping",
                   {{1, true, UINT32_MAX - 10, true}, {2, true, 5, false}, {2, true, kGap, true}}}),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (LauncherPacingTest, ANewRunStartsAfreshButKeepsTheGap)
{
    LauncherPacing pacing;
    ASSERT_TRUE (pacing.Due ({100, false}, kStart));
    // Restart forgets the last value but not when it was sent.
    pacing.Restart();
    EXPECT_FALSE (pacing.Due ({100, false}, kStart + 1)) << "sooner than the gap after the last run's end";
    EXPECT_TRUE (pacing.Due ({100, false}, kStart + kGap)) << "the same value is a change for a new run";
}
} // namespace
