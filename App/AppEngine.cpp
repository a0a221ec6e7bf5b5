/*
 * Runs the drum machine's processor on the chosen audio device and keeps its play head in step
 * with a sync source. On each audio callback it gathers MIDI from the JACK cycle and from the ALSA
 * queue into one buffer, picks where the transport comes from by the sync mode, renders into a
 * scratch buffer, copies that to the outputs, sends MIDI clock on JACK, and then advances the
 * transport. On the message thread, start, setSyncMode, setLeadsJackTransport, the device change
 * listener and a one-second timer decide whether the JACK device takes or releases the timebase.
 * While the app holds the timebase, writeTimebase publishes bar, beat and tick from the app's own
 * tempo anchor. The audio thread reads the device only through the atomic jackDevice, which is set
 * when the device starts and cleared when it stops.
 */
#include "AppEngine.h"

#include <algorithm>
#include <cmath>

namespace zivo::app
{
namespace
{
// Reserved in audioDeviceAboutToStart, so events added on the audio thread fit into storage that
// already exists, up to this many bytes.
constexpr int kMidiBufferBytes = 16384;

// JACK's bar, beat and tick for the app's timebase: a fine tick, so that a client
// reading them places a hit to the sample.
constexpr double kTicksPerBeat = 1920.0 * 100.0;
}

// These names are the text form of each mode, and syncModeFromName reads them back.
juce::String syncModeName (SyncMode mode)
{
    switch (mode)
    {
        case SyncMode::internal:      return "internal";
        case SyncMode::jackTransport: return "jack";
        case SyncMode::midiClock:     return "midi-clock";
    }
    // Reached only for a value outside the three enumerators.
    return "internal";
}

// Tries each mode's name in turn with an exact, case-sensitive match; an unknown or empty name
// gives nullopt, so the caller keeps whatever mode it had.
std::optional<SyncMode> syncModeFromName (const juce::String& name)
{
    for (const auto mode : { SyncMode::internal, SyncMode::jackTransport, SyncMode::midiClock })
        if (name == syncModeName (mode))
            return mode;
    return std::nullopt;
}

// The JACK type is added ahead of ALSA, so it comes first in the list the manager offers; ALSA is
// added only when JUCE returns a type for it.
void AppDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    types.add (new JackDeviceType());
    if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA())
        types.add (alsa);
}

AppEngine::AppEngine (juce::AudioProcessor& processorToPlay, AppTransport& transportToFollow)
    : processor (processorToPlay), transport (transportToFollow)
{
    // Only JACK transport is forwarded; in MIDI clock mode the request is dropped. The lambda
    // captures this, so the destructor clears it.
    transport.onPlayRequested = [this] (bool shouldPlay)
    {
        // Following JACK, play and stop are JACK's transport's; MIDI clock is started
        // and stopped where it comes from.
        if (auto* jack = getEffectiveSyncMode() == SyncMode::jackTransport ? getJackDevice() : nullptr)
            shouldPlay ? jack->startTransport() : jack->stopTransport();
    };
}

// The timer and the pending async update are stopped first, so no message-thread callback runs on
// a half-torn-down engine. Every callback is then detached before the device closes.
AppEngine::~AppEngine()
{
    stopTimer();
    cancelPendingUpdate();
    deviceManager.removeChangeListener (this);
    deviceManager.removeMidiInputDeviceCallback ({}, this);
    deviceManager.removeAudioCallback (this);
    deviceManager.closeAudioDevice();
    transport.onPlayRequested = nullptr;
}

// The callbacks are registered before initialise, so the device it opens already reaches this
// engine. The call asks for 0 inputs and 2 outputs and falls back to a default device when the
// saved state fails; updateTimebase then acts on whatever device was opened.
void AppEngine::start (const juce::XmlElement* savedDeviceState)
{
    deviceManager.addAudioCallback (this);
    deviceManager.addMidiInputDeviceCallback ({}, this);
    deviceManager.addChangeListener (this);
    deviceManager.initialise (0, 2, savedDeviceState, true);
    updateTimebase();
    // Another timebase master may leave: the app takes the role then.
    startTimer (1000);
}

// The audio thread reads the new mode at its next callback; updateTimebase takes or releases the
// JACK timebase to match.
void AppEngine::setSyncMode (SyncMode mode)
{
    syncMode.store (mode);
    updateTimebase();
}

// Example: with jackTransport chosen while an ALSA device is open, this returns internal. The
// audio callback reaches the same result, because it stops following when there is no JACK cycle.
SyncMode AppEngine::getEffectiveSyncMode() const noexcept
{
    const auto mode = syncMode.load();
    return mode == SyncMode::jackTransport && getJackDevice() == nullptr ? SyncMode::internal : mode;
}

// A plain bool, because only the message thread reads or writes it.
void AppEngine::setLeadsJackTransport (bool shouldLead)
{
    leadsJackTransport = shouldLead;
    updateTimebase();
}

bool AppEngine::isJackTimebaseMaster() const noexcept
{
    auto* jack = getJackDevice();
    return jack != nullptr && jack->isTimebaseMaster();
}

// Internal mode gives an empty string, so the bar shows no sync label.
juce::String AppEngine::describeSync() const
{
    switch (getEffectiveSyncMode())
    {
        case SyncMode::jackTransport: return isJackTimebaseMaster() ? "LEADS JACK" : "JACK";
        case SyncMode::midiClock:     return "MIDI CLOCK";
        case SyncMode::internal:      break;
    }
    return {};
}

// This is the message thread's view; the audio thread uses the atomic jackDevice instead.
JackDevice* AppEngine::getJackDevice() const noexcept
{
    return dynamic_cast<JackDevice*> (deviceManager.getCurrentAudioDevice());
}

// The timebase is taken only when leading is on and the chosen mode is JACK transport; in every
// other case it is released. With no JACK device open, nothing happens.
void AppEngine::updateTimebase()
{
    auto* jack = getJackDevice();
    if (jack == nullptr)
        return;
    if (leadsJackTransport && syncMode.load() == SyncMode::jackTransport)
        jack->takeTimebase (*this);
    else
        jack->releaseTimebase();
}

void AppEngine::changeListenerCallback (juce::ChangeBroadcaster*)
{
    updateTimebase();
}

// Once a second, while the app is not master, the take or release is tried again, so the app takes
// the role once another master leaves.
void AppEngine::timerCallback()
{
    if (! isJackTimebaseMaster())
        updateTimebase();
}

// The rate and block size are set before prepareToPlay. The block size is held to at least 1, and
// scratch has at least 2 channels because the output copy reads channels 0 and 1.
void AppEngine::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    sampleRate = device->getCurrentSampleRate();
    const int blockSize = std::max (1, device->getCurrentBufferSizeSamples());
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);
    scratch.setSize (std::max (2, processor.getTotalNumOutputChannels()), blockSize);
    midi.ensureSize (kMidiBufferBytes);
    transport.prepare (sampleRate);
    // MIDI clock following and the app's own tempo both restart from the currently requested
    // tempo.
    clockIn.prepare (sampleRate, transport.getTempo());
    ownTempo = transport.getTempo();
    jackDevice.store (dynamic_cast<JackDevice*> (device));
}

void AppEngine::audioDeviceStopped()
{
    // Cleared first, so callbacks after the stop no longer read JACK cycles.
    jackDevice.store (nullptr);
    processor.releaseResources();
}

// The error may arrive off the message thread, so closing is deferred through the AsyncUpdater.
void AppEngine::audioDeviceError (const juce::String&)
{
    // The JACK server went away: the device closes on the message thread, and the
    // window says there is none.
    triggerAsyncUpdate();
}

void AppEngine::handleAsyncUpdate()
{
    deviceManager.closeAudioDevice();
}

void AppEngine::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputChannelData,
                                                  int numOutputChannels, int numSamples,
                                                  const juce::AudioIODeviceCallbackContext&)
{
    // Loaded once per callback; cycle is null on ALSA, or when the JACK device has no current
    // cycle.
    auto* const jack = jackDevice.load();
    const JackCycle* const cycle = jack != nullptr ? jack->getCurrentCycle() : nullptr;

    // Cleared each block; JACK events go in first, then ALSA's, and the MidiBuffer keeps them
    // ordered by sample position.
    midi.clear();
    if (cycle != nullptr)
        takeJackMidi (*cycle);
    takeAlsaMidi (numSamples);

    // This reads the raw mode: JACK transport without a cycle falls through to stopFollowing.
    const auto mode = syncMode.load();
    if (mode == SyncMode::jackTransport && cycle != nullptr)
        followJackTransport (*cycle);
    else if (mode == SyncMode::midiClock)
        followMidiClock();
    else
        transport.stopFollowing();

    // A callback longer than scratch gives silence instead of overrunning it. Example: with
    // scratch at 256 samples and a 512-sample callback, the else branch runs.
    if (numSamples <= scratch.getNumSamples())
    {
        // Wraps scratch's own channel pointers at this block's length, so nothing is allocated
        // here.
        juce::AudioBuffer<float> block (scratch.getArrayOfWritePointers(), scratch.getNumChannels(), numSamples);
        block.clear();
        processor.processBlock (block, midi);
        // Output 0 gets channel 0 and every other output gets channel 1; for example, 4 outputs
        // read 0, 1, 1, 1.
        for (int channel = 0; channel < numOutputChannels; ++channel)
            if (outputChannelData[channel] != nullptr)
                juce::FloatVectorOperations::copy (outputChannelData[channel], block.getReadPointer (std::min (channel, 1)),
                                                   numSamples);
    }
    else
    {
        for (int channel = 0; channel < numOutputChannels; ++channel)
            if (outputChannelData[channel] != nullptr)
                juce::FloatVectorOperations::clear (outputChannelData[channel], numSamples);
    }

    // MIDI clock goes out only through a JACK cycle's MIDI port.
    if (cycle != nullptr)
        sendClock (*cycle, numSamples);

    // The transport advances after the block is rendered. framesPlayed is the absolute frame count
    // behind the clock timestamps.
    transport.advance (numSamples);
    framesPlayed += numSamples;
}

// Notes play the voices on their frame; clock messages go to the clock follower.
void AppEngine::takeMidiMessage (const std::uint8_t* data, int size, int frame)
{
    // Status bytes 0xF0 and above (clock, start, stop and other system messages) go to the clock
    // follower at an absolute frame. Everything else becomes an event at its offset in the block.
    if (size <= 0)
        return;
    if (data[0] >= 0xF0)
        clockIn.handle (data, size, framesPlayed + frame);
    else
        midi.addEvent (data, size, frame);
}

void AppEngine::takeJackMidi (const JackCycle& cycle)
{
    // An event whose fetch fails is skipped. A time at or past the block's end is clamped to its
    // last frame: with 256 frames, a time of 300 lands on 255.
    const auto count = cycle.jack.jack_midi_get_event_count (cycle.midiIn);
    for (jack_nframes_t i = 0; i < count; ++i)
    {
        jack_midi_event_t event {};
        if (cycle.jack.jack_midi_event_get (&event, cycle.midiIn, i) == 0)
            takeMidiMessage (event.buffer, static_cast<int> (event.size),
                             static_cast<int> (std::min (event.time, cycle.numFrames - 1)));
    }
}

void AppEngine::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    // Runs on the ALSA input thread. SysEx is dropped, and each other message is queued with its
    // arrival time in milliseconds.
    if (! message.isSysEx())
        alsaMidi.push (message.getRawData(), message.getRawDataSize(), juce::Time::getMillisecondCounterHiRes());
}

// ALSA's messages go where JACK's do, on frames that keep their spacing.
void AppEngine::takeAlsaMidi (int numSamples)
{
    // The queue gets the current time, the rate and the block length, and calls back once per
    // message with a frame inside this block.
    alsaMidi.takeAll (juce::Time::getMillisecondCounterHiRes(), sampleRate, numSamples,
                      [this] (const std::uint8_t* data, int size, int frame) { takeMidiMessage (data, size, frame); });
}

// The anchor's position plus the quarters elapsed at ownTempo; for example, at 120 bpm and 48 kHz,
// 48000 frames past the anchor add 2 quarters.
double AppEngine::ownPpqAtFrame (double frame) const noexcept
{
    return anchorPpq + clock::quartersIn (frame - anchorFrame, ownTempo, sampleRate);
}

// The app's own tempo, counted in JACK's frames: a change while rolling goes on from
// where the song is; one while stopped counts from frame 0, the top of the song.
void AppEngine::takeOwnTempo (jack_nframes_t frame, bool rolling) noexcept
{
    const double tempo = transport.getTempo();
    // Returns early only when rolling and the tempo is unchanged. While stopped it re-anchors at 0
    // on every call, so frame 0 stays the top of the song.
    if (tempo == ownTempo && rolling)
        return;
    if (rolling)
    {
        // Computed before ownTempo changes, so the old tempo counts up to this frame. Example:
        // anchor 0 at frame 0, 120 bpm, rolling at frame 96000 → anchorPpq 4; the new tempo counts
        // on from there.
        anchorPpq = ownPpqAtFrame (frame);
        anchorFrame = frame;
    }
    else
    {
        anchorPpq = 0.0;
        anchorFrame = 0.0;
    }
    ownTempo = tempo;
}

void AppEngine::followJackTransport (const JackCycle& cycle)
{
    const auto& position = cycle.position;
    const bool rolling = cycle.transportState == JackTransportRolling;
    takeOwnTempo (position.frame, rolling);

    AppTransport::FollowedBlock block;
    block.playing = rolling;

    // Every divisor used below is checked to be positive before the bar, beat and tick are
    // trusted.
    const bool hasBarAndBeat = (position.valid & JackPositionBBT) != 0 && position.beats_per_bar > 0.0f
                               && position.beat_type > 0.0f && position.ticks_per_beat > 0.0 && position.beats_per_minute > 0.0;
    // As master, the app's own count is exact; the bar, beat and tick it published say
    // the same, rounded.
    if (hasBarAndBeat && ! jackDevice.load()->isTimebaseMaster())
    {
        // Quarters in one JACK beat: a beat_type of 8 gives 0.5.
        const double quartersPerBeat = 4.0 / position.beat_type;
        // Bar and beat are 1-based. Example in 4/4: bar 3, beat 2, tick 960 of 1920 → 2·4 + 1 +
        // 0.5 = 9.5 beats, which is 9.5 quarters.
        const double beats = (position.bar - 1) * static_cast<double> (position.beats_per_bar) + (position.beat - 1)
                             + position.tick / position.ticks_per_beat;
        // Converts to quarter-note bpm: 6/8 at 120 eighths per minute gives 60.
        block.bpm = position.beats_per_minute * quartersPerBeat;
        block.ppq = beats * quartersPerBeat;
        // Subtracts the quarters spanned by bbt_offset frames from the position.
        if ((position.valid & JackBBTFrameOffset) != 0)
            block.ppq -= clock::quartersIn (position.bbt_offset, block.bpm, sampleRate);

        // Rounded, because the play head's time signature takes integers.
        block.beatsPerBar = juce::roundToInt (position.beats_per_bar);
        block.beatType = juce::roundToInt (position.beat_type);
        block.barStartPpq = (position.bar - 1) * static_cast<double> (position.beats_per_bar) * quartersPerBeat;
        block.tempoIsOwn = false;
    }
    else
    {
        // Used when JACK gives no valid bar and beat, or when the app is master; either way the
        // position is the app's own count.
        block.ppq = ownPpqAtFrame (position.frame);
        block.bpm = ownTempo;
        // The app's own count is always in 4/4: ppq 9.5 gives a bar start of 8.
        block.barStartPpq = std::floor (block.ppq / AppTransport::kBeatsPerBar) * AppTransport::kBeatsPerBar;
        block.tempoIsOwn = true;
    }
    // The master rounds its position down to a tick (a dozen samples at 1920 ticks to the
    // beat); the plug-in's clock keeps its own count while JACK's frames run on and the
    // master's position stays within its resolution of it.
    block.frame = static_cast<std::int64_t> (position.frame);
    transport.follow (block);
}

// JACK's timebase callback while the app is master. The position always goes out as 4/4 at the
// app's own tempo.
void AppEngine::writeTimebase (jack_transport_state_t, jack_position_t& position, bool) noexcept
{
    // Rounded down, after a nudge of far less than a tick: a position on a tick whose
    // arithmetic came out a hair early is that tick.
    constexpr double nudge = 1e-9;
    // Positions before the anchor are held at 0. Example: ppq 9.5 → bar index 2, inBar 1.5, beat 1
    // → published as bar 3, beat 2, tick 0.5·192000 = 96000.
    const double ppq = std::max (0.0, ownPpqAtFrame (position.frame)) + nudge;
    const double bar = std::floor (ppq / AppTransport::kBeatsPerBar);
    const double inBar = ppq - bar * AppTransport::kBeatsPerBar;
    const double beat = std::floor (inBar);

    position.valid = static_cast<jack_position_bits_t> (position.valid | JackPositionBBT);
    position.beats_per_bar = static_cast<float> (AppTransport::kBeatsPerBar);
    position.beat_type = 4.0f;
    position.ticks_per_beat = kTicksPerBeat;
    position.beats_per_minute = ownTempo;
    position.bar = static_cast<int32_t> (bar) + 1;
    position.beat = static_cast<int32_t> (beat) + 1;
    position.tick = static_cast<int32_t> (std::floor ((inBar - beat) * kTicksPerBeat));
    // Counts every tick in the bars before this one: bar index 2 → 8·192000.
    position.bar_start_tick = bar * AppTransport::kBeatsPerBar * kTicksPerBeat;
}

void AppEngine::followMidiClock()
{
    // Asks the follower for the position at this block's first frame; the frame reported to the
    // play head is the app's own count, not JACK's.
    const auto position = clockIn.positionAt (framesPlayed);
    AppTransport::FollowedBlock block;
    block.playing = position.playing;
    block.ppq = position.ppq;
    block.bpm = position.bpm;
    block.barStartPpq = std::floor (block.ppq / AppTransport::kBeatsPerBar) * AppTransport::kBeatsPerBar;
    block.tempoIsOwn = false;
    block.frame = framesPlayed;
    transport.follow (block);
}

void AppEngine::sendClock (const JackCycle& cycle, int numSamples)
{
    const auto position = transport.getPosition();
    // Without a play-head position nothing plays, and the position and tempo go in as 0. The
    // sender writes its messages into the JACK cycle at frames inside this block.
    const bool send = clockOutput.load() && position.hasValue();
    const bool blockPlays = send && position->getIsPlaying();
    clockOut.block (blockPlays, position.hasValue() ? position->getPpqPosition().orFallback (0.0) : 0.0,
                    position.hasValue() ? position->getBpm().orFallback (0.0) : 0.0, sampleRate, numSamples,
                    [&cycle] (int frame, const std::uint8_t* data, std::size_t size) { cycle.writeMidi (frame, data, size); });
}
}
