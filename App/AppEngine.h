#pragma once

#include "AppTransport.h"
#include "JackDevice.h"
#include "MidiClock.h"
#include "TimedMidiQueue.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace zivo::app
{
// Where the app's transport takes play, stop, position and tempo from.
enum class SyncMode
{
    internal,      // its own transport bar
    jackTransport, // JACK's transport (on JACK only; elsewhere it plays as internal)
    midiClock      // MIDI clock on its MIDI input
};

juce::String syncModeName (SyncMode mode);              // "internal", "jack", "midi-clock"
std::optional<SyncMode> syncModeFromName (const juce::String& name);

// The audio devices the app offers: its own JACK client first (chosen when a JACK
// server runs), then JUCE's ALSA devices.
class AppDeviceManager final : public juce::AudioDeviceManager
{
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
};

// Plays the drum machine on the audio device: in one callback it takes the MIDI that
// came in (JACK's port on its frames, ALSA's inputs), follows the transport the sync
// mode says, renders the block, sends MIDI clock and moves the transport on. As JACK's
// timebase master it publishes the app's bar, beat and tick.
class AppEngine final : private juce::AudioIODeviceCallback,
                        private juce::MidiInputCallback,
                        private JackTimebaseWriter,
                        private juce::ChangeListener,
                        private juce::Timer,
                        private juce::AsyncUpdater
{
public:
    AppEngine (juce::AudioProcessor& processor, AppTransport& transport);
    ~AppEngine() override;

    // Opens the audio device (the one saved, else JACK when it runs, else ALSA's
    // default) and starts playing.
    void start (const juce::XmlElement* savedDeviceState);

    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }

    // ---- message thread
    void setSyncMode (SyncMode mode);
    SyncMode getSyncMode() const noexcept { return syncMode.load(); }
    // The mode that is in force: JACK transport falls back to internal on ALSA.
    SyncMode getEffectiveSyncMode() const noexcept;
    void setClockOutput (bool shouldSend) { clockOutput.store (shouldSend); }
    bool getClockOutput() const noexcept { return clockOutput.load(); }
    // Be JACK's timebase master whenever no other client is (with JACK transport sync).
    void setLeadsJackTransport (bool shouldLead);
    bool getLeadsJackTransport() const noexcept { return leadsJackTransport; }
    bool isJackTimebaseMaster() const noexcept;
    // What the transport bar says the app follows or leads: "JACK", "LEADS JACK",
    // "MIDI CLOCK", or nothing for its own transport.
    juce::String describeSync() const;
    // The app's JACK client, or null on another device.
    JackDevice* getJackDevice() const noexcept;

private:
    // ---- audio thread
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String&) override;
    void writeTimebase (jack_transport_state_t state, jack_position_t& position, bool isNewPosition) noexcept override;

    void takeJackMidi (const JackCycle& cycle);
    void takeAlsaMidi (int numSamples);
    void takeMidiMessage (const std::uint8_t* data, int size, int frame);
    void followJackTransport (const JackCycle& cycle);
    void followMidiClock();
    void sendClock (const JackCycle& cycle, int numSamples);
    double ownPpqAtFrame (double frame) const noexcept;
    void takeOwnTempo (jack_nframes_t frame, bool rolling) noexcept;

    // ---- MIDI input thread (ALSA)
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override;

    // ---- message thread
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;
    void handleAsyncUpdate() override;
    void updateTimebase();

    juce::AudioProcessor& processor;
    AppTransport& transport;
    AppDeviceManager deviceManager;

    std::atomic<SyncMode> syncMode { SyncMode::jackTransport };
    std::atomic<bool> clockOutput { false };
    bool leadsJackTransport = false;
    std::atomic<JackDevice*> jackDevice { nullptr };
    std::atomic<bool> playing { false };

    // ALSA MIDI, from the MIDI input thread to the audio thread.
    TimedMidiQueue alsaMidi;

    // Audio thread only.
    double sampleRate = 48000.0;
    juce::AudioBuffer<float> scratch;
    juce::MidiBuffer midi;
    std::int64_t framesPlayed = 0;         // the app's running frame count, for the clock
    ClockFollower clockIn;
    ClockSender clockOut;
    // The app's own tempo as JACK frames: quarter notes at an anchor frame, counted on.
    double ownTempo = AppTransport::kDefaultTempo;
    double anchorFrame = 0.0, anchorPpq = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppEngine)
};
}
