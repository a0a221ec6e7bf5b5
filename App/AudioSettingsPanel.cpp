/*
 * Builds the Audio / MIDI dialog: JUCE's device selector on top and a sync section below that sets
 * the engine's sync mode, JACK timebase leading and MIDI clock output. Widget callbacks call the
 * engine's setters, and refresh() then reads the engine back into the widgets and the status line.
 * A half-second timer repeats refresh() so the sync section follows device changes made in the
 * selector.
 */
#include "AudioSettingsPanel.h"

#include "ui/Theme.h"

namespace zivo::app
{
namespace
{
// The selector takes the top 330 px and the sync section the 170 px below it, so the panel is 560
// by 500.
constexpr int kWidth = 560;
constexpr int kSelectorHeight = 330;
constexpr int kSyncHeight = 170;
}

// Selector arguments: no input channels, exactly two output channels, MIDI inputs shown, no MIDI
// output selector, channels shown as stereo pairs, advanced options not hidden behind a button.
AudioSettingsPanel::AudioSettingsPanel (AppEngine& engineToSet)
    : engine (engineToSet),
      deviceSelector (engine.getDeviceManager(), 0, 0, 2, 2, true, false, true, false)
{
    const auto& t = qel::ui::mutableTheme();
    lookAndFeel.setColour (juce::ToggleButton::textColourId, t.text);
    lookAndFeel.setColour (juce::ToggleButton::tickColourId, t.accent);
    lookAndFeel.setColour (juce::ToggleButton::tickDisabledColourId, t.textFaint);
    lookAndFeel.setColour (juce::ListBox::backgroundColourId, t.panel);
    lookAndFeel.setColour (juce::ListBox::outlineColourId, t.outline);
    lookAndFeel.setColour (juce::ListBox::textColourId, t.text);
    lookAndFeel.setColour (juce::TextButton::textColourOffId, t.text);
    lookAndFeel.setColour (juce::ScrollBar::thumbColourId, t.accentDeep);
    setLookAndFeel (&lookAndFeel);

    addAndMakeVisible (deviceSelector);

    syncHeading.setText ("SYNC", juce::dontSendNotification);
    syncHeading.setFont (qel::ui::monoFont (t.smallSize + 2.0f));
    syncHeading.setColour (juce::Label::textColourId, t.accent);
    addAndMakeVisible (syncHeading);

    syncLabel.setText ("Transport:", juce::dontSendNotification);
    syncLabel.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (syncLabel);

    // Item ids are the enum value plus one, since a combo box item id of 0 is not allowed;
    // onChange subtracts the one back.
    syncBox.addItem ("Internal", 1 + (int) SyncMode::internal);
    syncBox.addItem ("JACK transport", 1 + (int) SyncMode::jackTransport);
    syncBox.addItem ("MIDI clock", 1 + (int) SyncMode::midiClock);
    syncBox.onChange = [this]
    {
        engine.setSyncMode (static_cast<SyncMode> (syncBox.getSelectedId() - 1));
        // Refreshes at once so the lead button's enabled state and the status line follow the new
        // mode.
        refresh();
    };
    addAndMakeVisible (syncBox);

    leadButton.onClick = [this]
    {
        engine.setLeadsJackTransport (leadButton.getToggleState());
        refresh();
    };
    addAndMakeVisible (leadButton);

    clockOutButton.onClick = [this] { engine.setClockOutput (clockOutButton.getToggleState()); };
    addAndMakeVisible (clockOutButton);

    syncStatus.setFont (qel::ui::sansFont (t.smallSize + 1.0f));
    syncStatus.setColour (juce::Label::textColourId, t.textDim);
    addAndMakeVisible (syncStatus);

    setSize (kWidth, kSelectorHeight + kSyncHeight);
    refresh();
    // Polls every 500 ms, so that choosing a device in the selector above, such as switching to or
    // from JACK, updates what the sync section allows.
    startTimer (500);
}

AudioSettingsPanel::~AudioSettingsPanel()
{
    // Detaches the member look and feel before the members are destroyed, so no component is left
    // referring to it.
    setLookAndFeel (nullptr);
}

void AudioSettingsPanel::show (AppEngine& engine, juce::Component* centreAround)
{
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = "Audio / MIDI";
    options.dialogBackgroundColour = qel::ui::mutableTheme().background;
    // The dialog window owns the panel and deletes it when closed; launchAsync returns at once.
    options.content.setOwned (new AudioSettingsPanel (engine));
    options.componentToCentreAround = centreAround;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.launchAsync();
}

// Says what the sync does on the device in use (JACK's transport needs JACK).
void AudioSettingsPanel::refresh()
{
    // Every setter here uses dontSendNotification, so refreshing never fires onChange or onClick
    // and never writes back to the engine.
    syncBox.setSelectedId (1 + (int) engine.getSyncMode(), juce::dontSendNotification);
    leadButton.setToggleState (engine.getLeadsJackTransport(), juce::dontSendNotification);
    clockOutButton.setToggleState (engine.getClockOutput(), juce::dontSendNotification);

    const bool onJack = engine.getJackDevice() != nullptr;
    // Leading JACK's transport needs both a JACK device and JACK transport chosen; MIDI clock
    // output needs only the JACK device.
    leadButton.setEnabled (onJack && engine.getSyncMode() == SyncMode::jackTransport);
    clockOutButton.setEnabled (onJack);

    juce::String text;
    switch (engine.getEffectiveSyncMode())
    {
        case SyncMode::internal:
            // The effective mode can differ from the chosen one: with JACK transport chosen on a
            // device that is not JACK, the app plays internally, and the status line says so.
            text = engine.getSyncMode() == SyncMode::jackTransport ? "Not on JACK: the app plays its own transport."
                                                                  : "The app plays its own transport.";
            break;
        case SyncMode::jackTransport:
            text = engine.isJackTimebaseMaster() ? "Follows JACK's transport and leads it: the app is timebase master."
                                                 : "Follows JACK's transport: play, stop, position and tempo.";
            break;
        case SyncMode::midiClock:
            text = onJack ? "Follows MIDI clock on the app's JACK MIDI input." : "Follows MIDI clock on the MIDI inputs.";
            break;
    }
    if (! onJack)
        text << " MIDI clock out needs JACK.";
    syncStatus.setText (text, juce::dontSendNotification);
}

void AudioSettingsPanel::paint (juce::Graphics& g)
{
    const auto& t = qel::ui::mutableTheme();
    g.fillAll (t.background);
    g.setColour (t.outline);
    // A one-pixel divider along the selector's bottom edge, inset 16 px on each side.
    g.fillRect (16, kSelectorHeight, getWidth() - 32, 1);
}

void AudioSettingsPanel::resized()
{
    auto area = getLocalBounds();
    deviceSelector.setBounds (area.removeFromTop (kSelectorHeight));
    area = area.reduced (20, 10);
    syncHeading.setBounds (area.removeFromTop (24));
    auto row = area.removeFromTop (28);
    syncLabel.setBounds (row.removeFromLeft (120));
    row.removeFromLeft (8);
    syncBox.setBounds (row.removeFromLeft (200));
    area.removeFromTop (6);
    // Trimmed by 128 px, the label's 120 plus the 8 px gap, so the toggles line up under the combo
    // box.
    leadButton.setBounds (area.removeFromTop (24).withTrimmedLeft (128));
    clockOutButton.setBounds (area.removeFromTop (24).withTrimmedLeft (128));
    area.removeFromTop (4);
    syncStatus.setBounds (area.removeFromTop (24));
}
}
