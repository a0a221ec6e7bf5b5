#include "PluginProcessor.h"

#include "PluginEditor.h"

#include "Presets.h"
#include "StateGuard.h"
#include "dsp/Mix.h"
#include "dsp/StepClock.h"

namespace
{
constexpr double kRampSeconds = 0.02;
constexpr float kSequencerVelocity = 0.9f;

// General MIDI percussion keys of the seven voices; -1 for keys that play nothing.
constexpr std::array<int, 128> makeNoteMap()
{
    std::array<int, 128> map {};
    for (auto& voice : map)
        voice = -1;
    map[36] = 0; // kick
    map[37] = 6; // rim
    map[38] = 1; // snare
    map[39] = 2; // clap
    map[42] = 3; // closed hat
    map[45] = 5; // tom
    map[46] = 4; // open hat
    return map;
}

constexpr auto kNoteMap = makeNoteMap();

bool isOn (const std::atomic<float>* switchParam) noexcept
{
    return switchParam->load() > 0.5f;
}
}

ZivoProcessor::ZivoProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "PARAMETERS", Params::createLayout())
{
    outputGain.setCurrentAndTargetValue (1.0f);

    driveParam = apvts.getRawParameterValue ("drive");
    volumeParam = apvts.getRawParameterValue ("volume");

    for (int v = 0; v < kNumVoices; ++v)
    {
        levelParam[(size_t) v] = apvts.getRawParameterValue (Params::levelId (v));
        tuneParam[(size_t) v] = apvts.getRawParameterValue (Params::tuneId (v));
        decayParam[(size_t) v] = apvts.getRawParameterValue (Params::decayId (v));

        for (int k = 0; k < kNumSteps; ++k)
            stepParam[(size_t) v][(size_t) k] = apvts.getRawParameterValue (Params::stepId (v, k));
    }

    seqOnParam = apvts.getRawParameterValue ("seqon");
    swingParam = apvts.getRawParameterValue ("swing");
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
void ZivoProcessor::prepareToPlay (double sampleRate, int)
{
    kick.prepare (sampleRate);
    snare.prepare (sampleRate);
    clap.prepare (sampleRate);
    closedHat.prepare (sampleRate);
    openHat.prepare (sampleRate);
    tom.prepare (sampleRate);
    rim.prepare (sampleRate);
    driveStage.prepare (sampleRate);
    outputGain.reset (sampleRate, kRampSeconds);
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

    updateVoices();
    runSequencer();
    takeAuditionRequests();

    // MIDI events start their voices at their own sample: render up to each event,
    // handle it, go on. Events at or past the block's end are never handled.
    int rendered = 0;
    for (const auto event : midi)
    {
        if (event.samplePosition >= numSamples)
            break;
        const int eventSample = std::max (event.samplePosition, 0);
        renderVoices (buffer, rendered, eventSample);
        rendered = std::max (rendered, eventSample);
        handleMidiEvent (event);
    }
    renderVoices (buffer, rendered, numSamples);

    driveStage.process (buffer, driveParam->load());
    applyVolume (buffer);

    meterLevels.output.store (buffer.getMagnitude (0, numSamples), std::memory_order_relaxed);
}

void ZivoProcessor::updateVoices()
{
    const auto tune = [this] (int v) { return tuneParam[(size_t) v]->load(); };
    const auto decay = [this] (int v) { return decayParam[(size_t) v]->load(); };
    kick.update (tune (0), decay (0));
    snare.update (tune (1), decay (1));
    clap.update (tune (2), decay (2));
    closedHat.update (tune (3), decay (3));
    openHat.update (tune (4), decay (4));
    tom.update (tune (5), decay (5));
    rim.update (tune (6), decay (6));
}

void ZivoProcessor::runSequencer()
{
    if (! isOn (seqOnParam))
        return;

    auto* const head = getPlayHead();
    if (head == nullptr)
        return;

    const auto position = head->getPosition();
    if (! position.hasValue() || ! position->getIsPlaying())
        return;

    const auto ppq = position->getPpqPosition();
    if (! ppq.hasValue())
        return;

    const int step = zivo::dsp::stepAtPosition (*ppq, swingParam->load());
    if (step < 0)
    {
        // Before the song start (a count-in) no step sounds, and the loop's first step
        // fires when the position reaches 0. Positions that are not finite numbers
        // are ignored.
        if (*ppq < 0.0)
            currentStep = -1;
        return;
    }

    if (step == currentStep)
        return;

    currentStep = step;
    for (int v = 0; v < kNumVoices; ++v)
        if (isOn (stepParam[(size_t) v][(size_t) step]))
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
    // Note-ons only (any channel); velocity 0 is a note-off by MIDI convention.
    if (event.numBytes < 3 || (event.data[0] & 0xF0) != 0x90 || event.data[2] == 0)
        return;

    const int voice = kNoteMap[(size_t) (event.data[1] & 0x7F)];
    if (voice >= 0)
        triggerVoice (voice, static_cast<float> (event.data[2]) / 127.0f);
}

void ZivoProcessor::renderVoices (juce::AudioBuffer<float>& buffer, int startSample, int endSample)
{
    const int numChannels = buffer.getNumChannels();
    if (numChannels <= 0)
    {
        // No output channel to write: the voices still advance in time.
        for (int i = startSample; i < endSample; ++i)
        {
            kick.render(); snare.render(); clap.render(); closedHat.render();
            openHat.render(); tom.render(); rim.render();
        }
        return;
    }

    float* const left = buffer.getWritePointer (0);
    float* const right = numChannels > 1 ? buffer.getWritePointer (1) : nullptr;

    for (int i = startSample; i < endSample; ++i)
    {
        const std::array<float, kNumVoices> y {
            kick.render() * levelParam[0]->load(),
            snare.render() * levelParam[1]->load(),
            clap.render() * levelParam[2]->load(),
            closedHat.render() * levelParam[3]->load(),
            openHat.render() * levelParam[4]->load(),
            tom.render() * levelParam[5]->load(),
            rim.render() * levelParam[6]->load(),
        };

        const auto mixed = zivo::dsp::mixVoices (y);
        left[i] = mixed.left;
        if (right != nullptr)
            right[i] = mixed.right;
    }
}

void ZivoProcessor::applyVolume (juce::AudioBuffer<float>& buffer)
{
    const int numChannels = buffer.getNumChannels();
    outputGain.setTargetValue (juce::Decibels::decibelsToGain (volumeParam->load()));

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
    switch (v)
    {
        case 0: kick.trigger (velocity); break;
        case 1: snare.trigger (velocity); break;
        case 2: clap.trigger (velocity); break;
        case 3: closedHat.trigger (velocity); openHat.scaleEnvelope (0.25f); break;
        case 4: openHat.trigger (velocity); break;
        case 5: tom.trigger (velocity); break;
        case 6: rim.trigger (velocity); break;
        default: break;
    }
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
}

const juce::String ZivoProcessor::getProgramName (int index)
{
    const auto& presets = Presets::getFactoryPresets();
    return juce::isPositiveAndBelow (index, (int) presets.size()) ? presets[(size_t) index].name : juce::String();
}

void ZivoProcessor::changeProgramName (int, const juce::String&) {}

// ------------------------------------------------------------------ state
void ZivoProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = apvts.copyState();
    if (! state.isValid())
        return;

    juce::MemoryOutputStream stream (destData, false);
    state.writeToStream (stream);
}

void ZivoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto tree = zivo::readSavedState (data, sizeInBytes);
    if (! tree.isValid())
        return;

    apvts.replaceState (tree);
}

// ------------------------------------------------------------------
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ZivoProcessor();
}
