#include "DesktopSessionAtoms.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <csignal>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // A write to a peer that has gone (the X server, a child process, JUCE's message
    // socket while it shuts down) fails with EPIPE instead of ending the run, as in
    // hosts, which ignore SIGPIPE too.
    std::signal (SIGPIPE, SIG_IGN);
    // Before JUCE looks the atoms up, for the tests that open real windows.
    ensureDesktopSessionAtoms();
    // Parameter attachments, timers and components need JUCE's message manager.
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
