/*
 * Shows the transport's state in a bar of controls and sends the user's clicks and tempo changes
 * to AppTransport. refresh reads whether it plays, updates the button, the tempo and the sync
 * text, then sets the timer's rate and runs one tick at once. Each tick compares the transport
 * with shownPlaying to catch starts and stops made elsewhere, updates a followed tempo, and works
 * out which beat light to show from the position in the bar, repainting only the lights that
 * changed. resized sets beatArea, which beatLightBounds uses both for painting and for the regions
 * it repaints, so the two agree.
 */
#include "TransportBar.h"

#include "ui/Theme.h"

#include <cmath>

namespace zivo::app
{
namespace
{
// How often the beat lights look at the transport while it plays.
constexpr int kLightsRefreshHz = 30;
// How often the bar looks for a change made elsewhere while stopped (JACK's transport
// started by another client, MIDI clock starting).
constexpr int kIdleRefreshHz = 4;
}

TransportBar::TransportBar (AppTransport& transportToControl) : transport (transportToControl)
{
    const auto& t = qel::ui::mutableTheme();
    // The destructor sets this back to null, so the component holds no pointer to its own member
    // once that member is gone.
    setLookAndFeel (&lookAndFeel);
    setOpaque (true);

    // The bar's controls never take the keyboard: the space bar belongs to the transport.
    playButton.setWantsKeyboardFocus (false);
    playButton.setColour (juce::TextButton::buttonOnColourId, t.accent);
    playButton.setColour (juce::TextButton::textColourOnId, t.background);
    playButton.onClick = [this]
    {
        transport.togglePlaying();
        // Refreshes at once, so the button text and the timer's rate change without waiting for
        // the next tick.
        refresh();
    };
    addAndMakeVisible (playButton);

    tempoLabel.setText ("TEMPO", juce::dontSendNotification);
    tempoLabel.setFont (qel::ui::monoFont (t.smallSize + 1.0f));
    tempoLabel.setColour (juce::Label::textColourId, t.textDim);
    tempoLabel.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (tempoLabel);

    tempoSlider.setRange (AppTransport::kMinimumTempo, AppTransport::kMaximumTempo, 0.1);
    tempoSlider.setTextValueSuffix (" BPM");
    tempoSlider.setNumDecimalPlacesToDisplay (1);
    tempoSlider.setDoubleClickReturnValue (true, AppTransport::kDefaultTempo);
    tempoSlider.setColour (juce::Slider::trackColourId, t.accentDeep);
    tempoSlider.setColour (juce::Slider::textBoxTextColourId, t.text);
    tempoSlider.setColour (juce::Slider::textBoxOutlineColourId, t.outline);
    // Fires only for the user's changes: the bar sets the value with dontSendNotification, so a
    // followed tempo shown here is not written back.
    tempoSlider.onValueChange = [this] { transport.setTempo (tempoSlider.getValue()); };
    addAndMakeVisible (tempoSlider);

    syncLabel.setFont (qel::ui::monoFont (t.smallSize));
    syncLabel.setColour (juce::Label::textColourId, t.teal);
    syncLabel.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (syncLabel);

    settingsButton.setWantsKeyboardFocus (false);
    settingsButton.onClick = [this]
    {
        if (onShowAudioSettings)
            onShowAudioSettings();
    };
    addAndMakeVisible (settingsButton);

    status.setFont (qel::ui::sansFont (t.smallSize + 1.0f));
    status.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (status);

    // Also starts the timer for the first time.
    refresh();
}

TransportBar::~TransportBar()
{
    setLookAndFeel (nullptr);
}

void TransportBar::setStatus (const juce::String& text, bool isProblem)
{
    const auto& t = qel::ui::mutableTheme();
    // A problem is shown in the hot colour, any other status in the faint one.
    status.setColour (juce::Label::textColourId, isProblem ? t.hot : t.textFaint);
    status.setText (text, juce::dontSendNotification);
}

void TransportBar::refresh()
{
    const bool playing = transport.isPlaying();
    shownPlaying = playing;
    playButton.setButtonText (playing ? "STOP" : "PLAY");
    playButton.setToggleState (playing, juce::dontSendNotification);
    showTempoAndSync();

    // The lights move only while playing; stopped, the bar only looks now and then for
    // a start from elsewhere.
    startTimerHz (playing ? kLightsRefreshHz : kIdleRefreshHz);
    // shownPlaying was set just above, so this tick lights the current beat without normally
    // calling refresh again.
    timerCallback();
}

// The tempo is read-only while it comes from elsewhere, and shows that tempo in the
// colour of the sync it comes from.
void TransportBar::showTempoAndSync()
{
    const auto& t = qel::ui::mutableTheme();
    const bool followed = transport.isTempoFollowed();
    tempoSlider.setEnabled (! followed);
    tempoSlider.setColour (juce::Slider::trackColourId, followed ? t.teal.withAlpha (0.45f) : t.accentDeep);
    // Leaves the value alone while it is dragged, so the slider does not jump under the mouse.
    if (! tempoSlider.isMouseButtonDown())
        tempoSlider.setValue (transport.getShownTempo(), juce::dontSendNotification);
    // With describeSync unset the label is empty.
    syncLabel.setText (describeSync != nullptr ? describeSync() : juce::String(), juce::dontSendNotification);
}

void TransportBar::timerCallback()
{
    // A start or stop from a key, JACK or MIDI clock goes through a full refresh, which also
    // changes the timer's rate.
    if (transport.isPlaying() != shownPlaying)
        return refresh();
    if (transport.isFollowing())
        showTempoAndSync();

    const double position = transport.getPositionInBar();
    // A negative position lights nothing (-1); otherwise, for example, 2.7 lights beat 2, and
    // anything past the bar is held at its last light.
    showLitBeat (position >= 0.0 ? juce::jlimit (0, AppTransport::kBeatsPerBar - 1, (int) std::floor (position)) : -1);
}

void TransportBar::showLitBeat (int beat)
{
    if (beat == litBeat)
        return;

    // Repaints only the old and new lights, with a pixel of margin around each; -1 is skipped.
    for (const int changed : { litBeat, beat })
        if (changed >= 0)
            repaint (beatLightBounds (changed).getSmallestIntegerContainer().expanded (1));
    litBeat = beat;
}

juce::Rectangle<float> TransportBar::beatLightBounds (int beat) const
{
    const float size = 10.0f;
    const float gap = 8.0f;
    // Lights are 10 px squares 18 px apart: beat 2 starts at beatArea.getX() + 36, centred
    // vertically on the area.
    return { (float) beatArea.getX() + (float) beat * (size + gap), (float) beatArea.getCentreY() - size * 0.5f, size, size };
}

void TransportBar::paint (juce::Graphics& g)
{
    const auto& t = qel::ui::mutableTheme();
    g.fillAll (t.panel);
    g.setColour (t.outline);
    g.fillRect (getLocalBounds().removeFromBottom (1));

    for (int beat = 0; beat < AppTransport::kBeatsPerBar; ++beat)
    {
        const bool lit = beat == litBeat;
        // A lit first beat of the bar shows brighter than the other beats.
        g.setColour (lit ? (beat == 0 ? t.accentBright : t.accent) : t.track);
        g.fillRoundedRectangle (beatLightBounds (beat), 2.0f);
    }
}

void TransportBar::resized()
{
    auto area = getLocalBounds().reduced (18, 8);
    playButton.setBounds (area.removeFromLeft (72));
    area.removeFromLeft (16);
    tempoLabel.setBounds (area.removeFromLeft (56));
    area.removeFromLeft (6);
    tempoSlider.setBounds (area.removeFromLeft (150));
    area.removeFromLeft (18);
    // 72 px holds the four lights: the last one starts at 54 and ends at 64.
    beatArea = area.removeFromLeft (4 * 18);
    syncLabel.setBounds (area.removeFromLeft (90));
    // The settings button is placed from the right, and the status takes whatever width is left
    // between it and the sync label.
    settingsButton.setBounds (area.removeFromRight (110));
    area.removeFromRight (12);
    status.setBounds (area);
}
}
