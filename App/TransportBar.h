#pragma once

#include "AppTransport.h"
#include "ui/QelLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace zivo::app
{
// The slim bar above the drum machine in the app's window: play and stop, the tempo,
// four lights that follow the beats of the bar, the audio settings and a line that
// says which audio device plays (or that there is none).
class TransportBar final : public juce::Component, private juce::Timer
{
public:
    explicit TransportBar (AppTransport& transport);
    ~TransportBar() override;

    static constexpr int kHeight = 44;

    // Called when the settings button is clicked.
    std::function<void()> onShowAudioSettings;
    // What the transport follows or leads, shown beside the tempo ("JACK", "MIDI CLOCK");
    // empty for the app's own transport.
    std::function<juce::String()> describeSync;

    void setStatus (const juce::String& text, bool isProblem);
    juce::String getStatus() const { return status.getText(); }

    // Reads the transport's state again (after a change made elsewhere, a key press).
    void refresh();

    juce::TextButton& getPlayButton() { return playButton; }
    juce::Slider& getTempoSlider() { return tempoSlider; }
    juce::String getSyncText() const { return syncLabel.getText(); }
    int getLitBeat() const { return litBeat; }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void timerCallback() override;
    void showTempoAndSync();
    void showLitBeat (int beat);
    juce::Rectangle<float> beatLightBounds (int beat) const;

    AppTransport& transport;
    qel::ui::QelLookAndFeel lookAndFeel; // outlives the widgets declared after it
    juce::TextButton playButton;
    juce::Label tempoLabel;
    juce::Slider tempoSlider { juce::Slider::LinearBar, juce::Slider::TextBoxLeft };
    juce::TextButton settingsButton { "AUDIO / MIDI" };
    juce::Label status;
    juce::Label syncLabel;
    bool shownPlaying = false;
    juce::Rectangle<int> beatArea;
    int litBeat = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TransportBar)
};
}
