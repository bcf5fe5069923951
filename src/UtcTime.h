#pragma once

#include <juce_core/juce_core.h>

#include <string>

// A moment as text in UTC, with the Z: what the support log and --json write
// is the same whatever time zone the machine or the person is in, and keeps
// its order across a change to or from summer time. juce::Time formats only
// in local time.

// "2026-12-28T05:22:26.191Z": ISO 8601 to the millisecond.
std::string Iso8601Utc (juce::Time moment);

// "20261228-052226-191Z": fixed width, for names that sort as the moments did.
std::string CompactUtc (juce::Time moment);
