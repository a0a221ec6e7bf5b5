#include "DesktopSessionAtoms.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // Before JUCE looks the atoms up, for the tests that open real windows.
    ensureDesktopSessionAtoms();
    // Parameter attachments, timers and components need JUCE's message manager.
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
