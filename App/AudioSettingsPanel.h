#pragma once

#include "AppEngine.h"
#include "ui/QelLookAndFeel.h"

#include <juce_audio_utils/juce_audio_utils.h>

namespace zivo::app
{
// The AUDIO / MIDI dialog, in the app's own colours: the audio device (JACK or ALSA)
// and ALSA's MIDI inputs, then where the transport syncs to, whether the app leads
// JACK's transport, and whether it sends MIDI clock.
class AudioSettingsPanel final : public juce::Component, private juce::Timer
{
public:
    explicit AudioSettingsPanel (AppEngine& engine);
    ~AudioSettingsPanel() override;

    // Shows the dialog (not modal: the app goes on playing).
    static void show (AppEngine& engine, juce::Component* centreAround);

    juce::ComboBox& getSyncBox() { return syncBox; }
    juce::ToggleButton& getLeadButton() { return leadButton; }
    juce::ToggleButton& getClockOutButton() { return clockOutButton; }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void timerCallback() override { refresh(); }
    void refresh();

    AppEngine& engine;
    qel::ui::QelLookAndFeel lookAndFeel; // outlives the widgets declared after it
    juce::AudioDeviceSelectorComponent deviceSelector;
    juce::Label syncHeading, syncLabel, syncStatus;
    juce::ComboBox syncBox;
    juce::ToggleButton leadButton { "Lead JACK's transport (timebase master) when no other client does" };
    juce::ToggleButton clockOutButton { "Send MIDI clock on the MIDI output while playing" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioSettingsPanel)
};
}
