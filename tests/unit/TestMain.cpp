#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // Message manager and default look-and-feel, without a display.
    juce::ScopedJuceInitialiser_GUI juce;
    const PrivateTestEnvironment environment;
    return RUN_ALL_TESTS();
}
