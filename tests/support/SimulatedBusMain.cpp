#include "MockEnvironment.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

int main (int argc, char** argv)
{
    // The simulated bus needs umockdev's preload from the very start.
    velmora::sim::EnsureUmockdevPreload (argc, argv);
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    const PrivateTestEnvironment environment;
    return RUN_ALL_TESTS();
}
