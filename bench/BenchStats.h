#pragma once

// Figures in the bench report are ratios of two things measured side by side
// in the same run, round after round, so that the machine's load (other
// builds, other benches) weighs on both alike. A ratio is reported as its
// median over the rounds, with the lowest and highest round beside it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench
{
using Clock = std::chrono::steady_clock;

inline double SecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

template <typename Body> double TimeSeconds (Body&& body)
{
    const auto start = Clock::now();
    body();
    return SecondsSince (start);
}

inline double Median (std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    const auto mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// One ratio, round by round: ours[i] / base[i].
struct Ratio
{
    std::vector<double> ours;
    std::vector<double> base;

    std::vector<double> PerRound() const
    {
        std::vector<double> r;
        for (size_t i = 0; i < ours.size() && i < base.size(); ++i)
            r.push_back (base[i] > 0.0 ? ours[i] / base[i] : 0.0);
        return r;
    }
};

// "label   1.23 (1.10-1.40, 7 rounds)" plus the goal verdict when there is one.
inline std::string FormatRatio (const std::string& label, const Ratio& ratio, double goal = 0.0)
{
    const auto rounds = ratio.PerRound();
    char line[256];
    if (rounds.empty())
    {
        std::snprintf (line, sizeof (line), "%-64s  no rounds", label.c_str());
        return line;
    }
    const auto [lo, hi] = std::minmax_element (rounds.begin(), rounds.end());
    const auto median = Median (rounds);
    int n = std::snprintf (line, sizeof (line), "%-64s %8.3f  (%.3f-%.3f, %zu rounds)", label.c_str(), median, *lo, *hi,
                           rounds.size());
    if (goal > 0.0 && n > 0 && static_cast<size_t> (n) < sizeof (line))
        std::snprintf (line + n, sizeof (line) - static_cast<size_t> (n), "  goal <= %.2f: %s", goal,
                       median <= goal ? "met" : "MISSED");
    return line;
}
} // namespace bench
