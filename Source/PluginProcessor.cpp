#include "PluginProcessor.h"

#include "PluginEditor.h"

#include "Presets.h"
#include "StateGuard.h"
#include "dsp/Mix.h"

namespace
{
constexpr double kRampSeconds = 0.02;

// The voice each MIDI key plays; -1 for keys that play nothing.
constexpr std::array<int, 128> makeNoteMap()
{
    std::array<int, 128> map {};
    for (auto& voice : map)
        voice = -1;
    for (int v = 0; v < kNumVoices; ++v)
        map[(size_t) Drum::midiKey[v]] = v;
    return map;
}

constexpr auto kNoteMap = makeNoteMap();

// The saved state's record of the chosen program (a property of the parameter tree).
const juce::Identifier kProgramProperty { "program" };

}

ZivoProcessor::ZivoProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "PARAMETERS", Params::createLayout())
{
    outputGain.setCurrentAndTargetValue (1.0f);

    driveParam = { apvts, "drive" };
    volumeParam = { apvts, "volume" };

    for (int v = 0; v < kNumVoices; ++v)
    {
        levelParam[(size_t) v] = { apvts, Params::levelId (v) };
        tuneParam[(size_t) v] = { apvts, Params::tuneId (v) };
        decayParam[(size_t) v] = { apvts, Params::decayId (v) };

        for (int k = 0; k < kNumSteps; ++k)
            stepParam[(size_t) v][(size_t) k] = { apvts, Params::stepId (v, k) };
    }

    seqOnParam = { apvts, "seqon" };
    swingParam = { apvts, "swing" };
}

ZivoProcessor::~ZivoProcessor() = default;

// ------------------------------------------------------------------ identity and flags
const juce::String ZivoProcessor::getName() const { return "QEL ZIVO"; }
double ZivoProcessor::getTailLengthSeconds() const { return 2.0; }
bool ZivoProcessor::acceptsMidi() const { return true; }
bool ZivoProcessor::producesMidi() const { return false; }
bool ZivoProcessor::isMidiEffect() const { return false; }
bool ZivoProcessor::hasEditor() const { return true; }

juce::AudioProcessorEditor* ZivoProcessor::createEditor()
{
    return new ZivoEditor (*this);
}

bool ZivoProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mainOutput = layouts.getMainOutputChannelSet();
    return mainOutput == juce::AudioChannelSet::mono() || mainOutput == juce::AudioChannelSet::stereo();
}

// ------------------------------------------------------------------ playback
bool ZivoProcessor::isSupportedSampleRate (double sampleRate) noexcept
{
    return sampleRate >= 8000.0 && sampleRate <= 384000.0;
}

void ZivoProcessor::prepareToPlay (double sampleRate, int)
{
    // A rate the sound is not made for (or not a rate at all) never reaches the
    // voices: the processor stays silent until it is prepared with a supported one.
    sampleRateSupported = isSupportedSampleRate (sampleRate);
    if (! sampleRateSupported)
        return;

    preparedSampleRate = sampleRate;
    forEachVoice ([sampleRate] (int, auto& voice) { voice.prepare (sampleRate); });
    // The drive and the volume start where their parameters are; later changes glide.
    driveStage.prepare (sampleRate, driveParam.load());
    outputGain.reset (sampleRate, kRampSeconds);
    outputGain.setCurrentAndTargetValue (juce::Decibels::decibelsToGain (volumeParam.load()));
}

void ZivoProcessor::releaseResources() {}

void ZivoProcessor::processBlock (juce::AudioBuffer<float>& hostBuffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;

    const int numChannels = std::min (getTotalNumOutputChannels(), hostBuffer.getNumChannels());
    const int numSamples = hostBuffer.getNumSamples();
    hostBuffer.clear();

    // Work on the processor's own output channels only, through a view (no copy).
    // Taking the write pointers after clear() marks the host's buffer as written.
    juce::AudioBuffer<float> buffer (hostBuffer.getArrayOfWritePointers(), numChannels, numSamples);

    reportRestoredValuesIfNeeded();
    if (! sampleRateSupported)
    {
        meterLevels.output.store (0.0f, std::memory_order_relaxed);
        return;
    }

    recoverFromNonFiniteState();
    updateVoices();
    const auto clock = runSequencer (numSamples);
    takeAuditionRequests();

    // Sequencer steps and MIDI events start their voices at their own sample: render
    // up to each one, handle it, go on. A step that begins at an event's sample is
    // entered first. Events at or past the block's end are never handled.
    int rendered = 0;
    int nextStep = clock.has_value() ? clock->nextStepChange (0) : numSamples;
    const auto enterStepsUpTo = [&] (int sample)
    {
        while (nextStep <= sample)
        {
            renderVoices (buffer, rendered, nextStep);
            rendered = nextStep;
            enterStep (clock->stepCountAt (nextStep));
            nextStep = clock->nextStepChange (nextStep);
        }
    };

    for (const auto event : midi)
    {
        // Events before the block's start play at its first sample.
        const int eventSample = std::max (event.samplePosition, 0);
        if (eventSample >= numSamples)
            break;
        enterStepsUpTo (eventSample);
        renderVoices (buffer, rendered, eventSample);
        rendered = std::max (rendered, eventSample);
        handleMidiEvent (event);
    }
    enterStepsUpTo (numSamples - 1);
    renderVoices (buffer, rendered, numSamples);

    driveStage.process (buffer, driveParam.load());
    applyVolume (buffer);

    meterLevels.output.store (buffer.getMagnitude (0, numSamples), std::memory_order_relaxed);
}

// A host hears of parameter changes made off its message thread (a program chosen from
// the host's own thread) only when it next processes audio, and then with the values
// of the moment of the change. After a state load that followed such a change, this
// block reports the restored values once more, so they are the last the host hears.
void ZivoProcessor::reportRestoredValuesIfNeeded()
{
    programValuesUnprocessed = false;
    if (! restoredValuesToReport.exchange (false))
        return;

    for (auto* parameter : getParameters())
        parameter->sendValueChangedMessageToListeners (parameter->getValue());
}

void ZivoProcessor::recoverFromNonFiniteState() noexcept
{
    forEachVoice ([] (int, auto& voice) { voice.recoverIfNotFinite(); });
    driveStage.recoverIfNotFinite();
}

void ZivoProcessor::updateVoices()
{
    forEachVoice ([this] (int v, auto& voice) { voice.update (tuneParam[(size_t) v].load(), decayParam[(size_t) v].load()); });
}

// Enters the step current at the block's first sample and returns the clock that
// locates the steps beginning later in the block, when the host gives a tempo.
std::optional<zivo::dsp::BlockClock> ZivoProcessor::runSequencer (int numSamples)
{
    // The position is followed while the sequencer is off too: a host that tells it
    // only when it changes may tell nothing when the sequencer is switched back on.
    const auto position = heldPosition.positionFor (getPlayHead(), numSamples, preparedSampleRate);
    const auto ppq = position.hasValue() && position->getIsPlaying() ? position->getPpqPosition() : juce::Optional<double>();
    if (! seqOnParam.isOn() || ! ppq.hasValue() || ! std::isfinite (*ppq))
    {
        transport.stop();
        return {};
    }

    const auto clock = transport.clockFor (*ppq, position->getBpm().orFallback (0.0), preparedSampleRate,
                                           swingParam.load(), numSamples);
    enterStep (clock.stepCountAt (0));

    // Without a usable tempo the block's steps are taken at its start only.
    if (! clock.canLocateSteps())
        return {};
    return clock;
}

// Enters the step a step count falls on unless it is the step entered last, firing
// the voices whose switch for it is on. A position before the song start (a count-in)
// clears the entered step, so the loop's first step fires when the position reaches
// 0. A count that is not a number (a position too large to count in) changes nothing.
void ZivoProcessor::enterStep (double stepCount)
{
    if (stepCount < 0.0)
        currentStep = -1;

    const int step = zivo::dsp::stepOfCount (stepCount);
    if (step < 0 || step == currentStep)
        return;

    currentStep = step;
    for (int v = 0; v < kNumVoices; ++v)
        if (stepParam[(size_t) v][(size_t) step].isOn())
            triggerVoice (v, kSequencerVelocity);
}

void ZivoProcessor::takeAuditionRequests()
{
    for (int v = 0; v < kNumVoices; ++v)
    {
        const int velocity = pendingTrigger[(size_t) v].exchange (0);
        if (velocity >= 1)
            triggerVoice (v, static_cast<float> (velocity) / 127.0f);
    }
}

void ZivoProcessor::handleMidiEvent (const juce::MidiMessageMetadata& event)
{
    // Note-ons only (any channel); velocity 0 is a note-off by MIDI convention. Data
    // bytes carry 7 bits: a malformed one must not become a velocity above 1.
    if (event.numBytes < 3 || (event.data[0] & 0xF0) != 0x90)
        return;

    const int velocity = event.data[2] & 0x7F;
    const int voice = kNoteMap[(size_t) (event.data[1] & 0x7F)];
    if (velocity > 0 && voice >= 0)
        triggerVoice (voice, static_cast<float> (velocity) / 127.0f);
}

void ZivoProcessor::renderVoices (juce::AudioBuffer<float>& buffer, int startSample, int endSample)
{
    // Without an output channel to write, the voices still advance in time.
    const int numChannels = buffer.getNumChannels();
    float* const left = numChannels > 0 ? buffer.getWritePointer (0) : nullptr;
    float* const right = numChannels > 1 ? buffer.getWritePointer (1) : nullptr;

    // Each voice renders a run at once (the oscillators' sines together), then the
    // run is mixed sample by sample.
    for (int start = startSample; start < endSample; start += zivo::dsp::kRunLength)
    {
        const int length = std::min (zivo::dsp::kRunLength, endSample - start);
        std::array<std::array<float, zivo::dsp::kRunLength>, kNumVoices> run;
        std::array<float, kNumVoices> level;
        forEachVoice ([&] (int v, auto& voice)
        {
            voice.renderRun (run[(size_t) v].data(), length);
            level[(size_t) v] = levelParam[(size_t) v].load();
        });
        if (left == nullptr)
            continue;

        for (int i = 0; i < length; ++i)
        {
            std::array<float, kNumVoices> y;
            for (size_t v = 0; v < (size_t) kNumVoices; ++v)
                y[v] = run[v][(size_t) i] * level[v];

            const auto mixed = zivo::dsp::mixVoices (y);
            left[start + i] = mixed.left;
            if (right != nullptr)
                right[start + i] = mixed.right;
        }
    }
}

void ZivoProcessor::applyVolume (juce::AudioBuffer<float>& buffer)
{
    const int numChannels = buffer.getNumChannels();
    outputGain.setTargetValue (juce::Decibels::decibelsToGain (volumeParam.load()));

    const int numSamples = buffer.getNumSamples();
    if (! outputGain.isSmoothing())
    {
        // A steady gain: the same multiplication, done channel by channel.
        const float k = outputGain.getTargetValue();
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::multiply (buffer.getWritePointer (ch), k, numSamples);
        return;
    }

    float* const* channels = buffer.getArrayOfWritePointers();
    for (int i = 0; i < numSamples; ++i)
    {
        const float k = outputGain.getNextValue();
        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][i] *= k;
    }
}

void ZivoProcessor::triggerVoice (int v, float velocity)
{
    forEachVoice ([v, velocity] (int index, auto& voice)
    {
        if (index == v)
            voice.trigger (velocity);
    });

    // A closed hat chokes the ringing open hat, as on the classic machines.
    if (v == Drum::closedHat)
        openHat.scaleEnvelope (0.25f);
}

// ------------------------------------------------------------------ programs
int ZivoProcessor::getNumPrograms()
{
    return static_cast<int> (Presets::getFactoryPresets().size());
}

int ZivoProcessor::getCurrentProgram()
{
    return currentProgram;
}

void ZivoProcessor::setCurrentProgram (int index)
{
    if (index < 0 || index >= getNumPrograms())
        return;

    currentProgram = index;
    // A pair naming no parameter is skipped.
    for (const auto& [id, value] : Presets::getFactoryPresets()[(size_t) index].values)
        Params::setValueNotifyingHost (apvts, id, value);
    programValuesUnprocessed = true;
}

const juce::String ZivoProcessor::getProgramName (int index)
{
    const auto& presets = Presets::getFactoryPresets();
    return juce::isPositiveAndBelow (index, (int) presets.size()) ? presets[(size_t) index].name : juce::String();
}

void ZivoProcessor::changeProgramName (int, const juce::String&) {}

// ------------------------------------------------------------------ state
// The saved state is the parameter tree, plus the chosen program as a property of its
// root. Hosts send the project's program again after restoring a state; knowing it
// already, the plug-in does not reapply it over the restored edits.
void ZivoProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto state = apvts.copyState();
    if (! state.isValid())
        return;

    state.setProperty (kProgramProperty, currentProgram.load(), nullptr);

    juce::MemoryOutputStream stream (destData, false);
    state.writeToStream (stream);
}

void ZivoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto tree = zivo::readSavedState (data, sizeInBytes);
    if (! tree.isValid())
        return;

    const auto savedProgram = tree.getProperty (kProgramProperty);
    tree.removeProperty (kProgramProperty, nullptr);
    apvts.replaceState (tree);

    // States saved before the program was recorded leave it as it is.
    // A host may choose the project's program just before restoring the state (Ardour
    // does). The program's values are then still on their way to the host, which
    // would take them as edits and send them back over the restored ones: have the
    // restored values reported after them.
    if (programValuesUnprocessed)
        restoredValuesToReport = true;

    const bool isProgramNumber = savedProgram.isInt() || savedProgram.isInt64();
    if (isProgramNumber && juce::isPositiveAndBelow ((juce::int64) savedProgram, (juce::int64) getNumPrograms()))
    {
        currentProgram = (int) savedProgram;
        updateHostDisplay (ChangeDetails().withProgramChanged (true));
    }
}

// ------------------------------------------------------------------
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ZivoProcessor();
}
