#include "PluginProcessor.h"

#include "PluginEditor.h"

#include "Presets.h"
#include "services/ResidentPages.h"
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
}

// The main output, then (if asked for) one output per voice, off until switched on.
juce::AudioProcessor::BusesProperties ZivoProcessor::busesProperties (OutputBuses buses)
{
    auto properties = BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true);
    if (buses == OutputBuses::mainAndVoices)
        for (const auto* name : Drum::outputName)
            properties = properties.withOutput (name, juce::AudioChannelSet::stereo(), false);
    return properties;
}

ZivoProcessor::ZivoProcessor (OutputBuses buses)
    : juce::AudioProcessor (busesProperties (buses)),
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

    for (const auto& preset : Presets::getFactoryPresets())
    {
        auto& writes = programWrites.emplace_back();
        // A pair naming no parameter is skipped.
        for (const auto& [id, value] : preset.values)
            if (auto* parameter = apvts.getParameter (id))
                writes.push_back ({ parameter, apvts.getRawParameterValue (id), parameter->convertTo0to1 (value) });
    }

    startProgramReportsOnTheMessageThread();
}

ZivoProcessor::~ZivoProcessor() = default;

// ------------------------------------------------------------------ identity and flags
const juce::String ZivoProcessor::getName() const { return JucePlugin_Name; }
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
    // The main output decides. A voice output takes any layout a host gives it: its
    // first channel carries the voice's left, its second the right, any further ones
    // nothing.
    const auto mainOutput = layouts.getMainOutputChannelSet();
    return mainOutput == juce::AudioChannelSet::mono() || mainOutput == juce::AudioChannelSet::stereo();
}

// ------------------------------------------------------------------ playback
bool ZivoProcessor::isSupportedSampleRate (double sampleRate) noexcept
{
    return sampleRate >= 8000.0 && sampleRate <= 384000.0;
}

void ZivoProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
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
    zivo::bringOwnPagesIntoMemory();
    rehearseBlocks (maximumExpectedSamplesPerBlock);
}

// The first block after a host starts processing would run the sound's code for the
// first time in this process: fetching it and its data from memory, faulting its pages
// in, costing the audio thread several blocks' worth at once. Here, before the host's
// first block, every part of a block runs once on copies of the voices, the drive and
// the sequencer, writing a buffer of its own; then the instance is put back exactly as
// it was, so its sound is untouched.
void ZivoProcessor::rehearseBlocks (int maximumExpectedSamplesPerBlock)
{
    const int numSamples = std::clamp (maximumExpectedSamplesPerBlock, 1, 4096);
    juce::AudioBuffer<float> scratch (2 + 2 * kNumVoices, numSamples);
    scratch.clear();

    const auto voicesBefore = std::make_tuple (kick, snare, clap, closedHat, openHat, tom, rim);
    const auto driveBefore = driveStage;
    const auto gainBefore = outputGain;
    const auto outputsBefore = voiceOutputs;
    const bool anyOutputBefore = anyVoiceOutput;

    for (int v = 0; v < kNumVoices; ++v)
        voiceOutputs[(size_t) v] = { scratch.getWritePointer (2 + 2 * v), scratch.getWritePointer (3 + 2 * v) };
    anyVoiceOutput = true;

    auto sequencerCopy = sequencer;
    zivo::clock::HostReport now;
    now.playing = true;
    now.ppq = 0.0;
    now.bpm = 120.0;
    now.sampleRate = preparedSampleRate;
    now.numSamples = numSamples;
    now.frame = 0;
    juce::AudioBuffer<float> mainOutput (scratch.getArrayOfWritePointers(), 2, numSamples);
    for (int block = 0; block < 2; ++block)
    {
        recoverFromNonFiniteState();
        updateVoices();
        sequencerCopy.startBlock (now, 0.0f);
        while (sequencerCopy.nextStepSample() < numSamples)
            sequencerCopy.enterNextStep();
        for (int v = 0; v < kNumVoices; ++v)
            triggerVoice (v, 1.0f);
        renderVoices (mainOutput, 0, numSamples);
        driveStage.process (mainOutput, driveParam.load());
        applyVolume (mainOutput);
        juce::ignoreUnused (mainOutput.getMagnitude (0, numSamples));
        *now.ppq += numSamples / preparedSampleRate * 2.0;
        *now.frame += numSamples;
    }

    std::tie (kick, snare, clap, closedHat, openHat, tom, rim) = voicesBefore;
    driveStage = driveBefore;
    outputGain = gainBefore;
    voiceOutputs = outputsBefore;
    anyVoiceOutput = anyOutputBefore;
}

void ZivoProcessor::releaseResources() {}

void ZivoProcessor::processBlock (juce::AudioBuffer<float>& hostBuffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;

    const int numChannels = std::min (getMainBusNumOutputChannels(), hostBuffer.getNumChannels());
    const int numSamples = hostBuffer.getNumSamples();
    hostBuffer.clear();

    // Work on the main output's channels, through a view (no copy); the voice outputs
    // follow them in the host's buffer. Taking the write pointers after clear() marks
    // the host's buffer as written.
    juce::AudioBuffer<float> buffer (hostBuffer.getArrayOfWritePointers(), numChannels, numSamples);
    findVoiceOutputs (hostBuffer);

    advanceProgramReport();
    if (! sampleRateSupported)
    {
        meterLevels.output.store (0.0f, std::memory_order_relaxed);
        return;
    }

    recoverFromNonFiniteState();
    updateVoices();
    runSequencer (numSamples);
    takeAuditionRequests();

    // Sequencer steps and MIDI events start their voices at their own sample: render
    // up to each one, handle it, go on. A step that begins at an event's sample is
    // entered first. Events at or past the block's end are never handled.
    int rendered = 0;
    const auto enterStepsUpTo = [&] (int sample)
    {
        while (sequencer.nextStepSample() <= sample)
        {
            const int stepStart = sequencer.nextStepSample();
            renderVoices (buffer, rendered, stepStart);
            rendered = stepStart;
            fireStep (sequencer.enterNextStep());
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

// Bypassed, the instrument is silent but the song goes on: the sequencer follows the
// transport and enters its steps without playing them, so the pattern is on the grid
// again the moment the bypass ends. MIDI notes and auditions play nothing; voices
// already sounding die away unheard.
void ZivoProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedValueSetter<bool> whileBypassed (bypassed, true);
    juce::MidiBuffer noNotes;
    processBlock (buffer, noNotes);
    buffer.clear();
    meterLevels.output.store (0.0f, std::memory_order_relaxed);
}

// A program chosen from a thread of the host's own (Ardour chooses the project's
// program so, just before it restores the project's state, and a host's automation
// may choose one on the audio thread) sets the parameters' values, and the values the
// audio thread and the saved state read, without telling anyone at once. Told from
// that thread, the host would hear the values only with its next block, as edits, and
// send them back over a state restored meanwhile; and telling takes locks, and so does
// posting a message. The message thread, which looks for a report to make every few
// milliseconds, tells the host and the plug-in's own listeners instead, after the next
// block (or half a second without one), the values the parameters hold then: the
// program's, or those of a state restored since. The audio thread only moves the
// report on.
void ZivoProcessor::advanceProgramReport() noexcept
{
    auto stage = ProgramReport::awaitingBlock;
    programReport.compare_exchange_strong (stage, ProgramReport::due, std::memory_order_relaxed);
}

// Hosts make plug-ins on their own thread, not always JUCE's message thread (LV2 hosts
// on Linux do): the timer then starts on the message thread, soon after.
void ZivoProcessor::startProgramReportsOnTheMessageThread()
{
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
        return;
    if (messageManager->isThisTheMessageThread())
        handleAsyncUpdate();
    else
        triggerAsyncUpdate();
}

void ZivoProcessor::handleAsyncUpdate()
{
    messageThread = juce::Thread::getCurrentThreadId();
    startTimer (kProgramReportTickMs);
}

bool ZivoProcessor::isOnTheMessageThread() const
{
    if (const auto known = messageThread.load(); known != nullptr)
        return juce::Thread::getCurrentThreadId() == known;
    // Not known yet (made off the message thread a moment ago), or no message thread.
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager == nullptr || messageManager->isThisTheMessageThread();
}

void ZivoProcessor::timerCallback()
{
    auto stage = programReport.load();
    if (stage == ProgramReport::none)
    {
        ticksAwaitingReport = 0;
        return;
    }
    const bool waitedLongEnough = ++ticksAwaitingReport * kProgramReportTickMs >= kProgramReportWaitMs;
    if (stage == ProgramReport::awaitingBlock && ! waitedLongEnough)
        return;

    ticksAwaitingReport = 0;
    // A program chosen again meanwhile waits for its own block.
    if (! programReport.compare_exchange_strong (stage, ProgramReport::none))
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

// Starts the sequencer's block: fires the step that begins at the block's first
// sample, when one does.
void ZivoProcessor::runSequencer (int numSamples)
{
    // The song is followed while the sequencer is off too: a host that tells its
    // position only now and then may tell nothing when the sequencer is switched back on.
    fireStep (sequencer.startBlock (hostReport (numSamples), swingParam.load(), seqOnParam.isOn()));
}

// What the host tells of its transport for this block. A host without a play head
// plays nothing; a play head that gives no position has told nothing new (LV2 hosts
// tell it only when it changes, or once a beat).
zivo::clock::HostReport ZivoProcessor::hostReport (int numSamples) const
{
    zivo::clock::HostReport report;
    report.sampleRate = preparedSampleRate;
    report.numSamples = numSamples;

    auto* const hostPlayHead = getPlayHead();
    if (hostPlayHead == nullptr)
        return report;

    const auto position = hostPlayHead->getPosition();
    report.told = position.hasValue();
    if (! report.told)
        return report;

    report.playing = position->getIsPlaying();
    if (const auto ppq = position->getPpqPosition())
        report.ppq = *ppq;
    report.bpm = position->getBpm().orFallback (0.0);
    if (const auto samples = position->getTimeInSamples())
        report.frame = *samples;
    if (const auto loop = position->getLoopPoints(); loop.hasValue() && position->getIsLooping())
        report.loop = std::pair { loop->ppqStart, loop->ppqEnd };
    return report;
}

// Fires the voices whose switch for a step is on. While bypassed, steps are entered
// but sound not.
void ZivoProcessor::fireStep (int step)
{
    if (step == zivo::dsp::StepSequencer::kNoStep || bypassed)
        return;

    for (int v = 0; v < kNumVoices; ++v)
        if (stepParam[(size_t) v][(size_t) step].isOn())
            triggerVoice (v, kSequencerVelocity);
}

void ZivoProcessor::takeAuditionRequests()
{
    for (int v = 0; v < kNumVoices; ++v)
    {
        const int velocity = pendingTrigger[(size_t) v].exchange (0);
        if (velocity >= 1 && ! bypassed)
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

// The voice outputs the host has switched on, in its buffer after the main output's
// channels.
void ZivoProcessor::findVoiceOutputs (juce::AudioBuffer<float>& hostBuffer) noexcept
{
    anyVoiceOutput = false;
    const int numBuses = std::min (getBusCount (false), 1 + kNumVoices);
    const int hostChannels = hostBuffer.getNumChannels();
    int channel = getChannelCountOfBus (false, 0);
    for (int bus = 1; bus < numBuses; ++bus)
    {
        const int busChannels = getChannelCountOfBus (false, bus);
        auto& output = voiceOutputs[(size_t) bus - 1];
        output.left = busChannels > 0 && channel < hostChannels ? hostBuffer.getWritePointer (channel) : nullptr;
        output.right = busChannels > 1 && channel + 1 < hostChannels ? hostBuffer.getWritePointer (channel + 1) : nullptr;
        anyVoiceOutput = anyVoiceOutput || output.left != nullptr;
        channel += busChannels;
    }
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
        if (anyVoiceOutput)
            for (int v = 0; v < kNumVoices; ++v)
                writeVoiceOutputs (run[(size_t) v].data(), v, level[(size_t) v], start, length);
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

// A voice's run, after its level, on its own output: as it enters the mix, before the
// drive (which shapes the sum).
void ZivoProcessor::writeVoiceOutputs (const float* run, int v, float level, int startSample, int length) noexcept
{
    const auto& output = voiceOutputs[(size_t) v];
    if (output.left == nullptr)
        return;

    for (int i = 0; i < length; ++i)
    {
        const auto panned = zivo::dsp::panVoice (v, run[i] * level);
        output.left[startSample + i] = panned.left;
        if (output.right != nullptr)
            output.right[startSample + i] = panned.right;
    }
}

// The volume, on the main output and on every voice output alike.
void ZivoProcessor::applyVolume (juce::AudioBuffer<float>& buffer)
{
    // The main output's channels, then the voice outputs' (none while they are off).
    std::array<float*, 2 + 2 * kNumVoices> channels {};
    const int mainChannels = std::min (buffer.getNumChannels(), 2);
    int numChannels = 0;
    for (int ch = 0; ch < mainChannels; ++ch)
        channels[(size_t) numChannels++] = buffer.getWritePointer (ch);
    if (anyVoiceOutput)
        for (const auto& output : voiceOutputs)
            for (auto* channel : { output.left, output.right })
                if (channel != nullptr)
                    channels[(size_t) numChannels++] = channel;

    outputGain.setTargetValue (juce::Decibels::decibelsToGain (volumeParam.load()));

    const int numSamples = buffer.getNumSamples();
    if (! outputGain.isSmoothing())
    {
        // A steady gain: the same multiplication, done channel by channel.
        const float k = outputGain.getTargetValue();
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::multiply (channels[(size_t) ch], k, numSamples);
        return;
    }

    for (int i = 0; i < numSamples; ++i)
    {
        const float k = outputGain.getNextValue();
        for (int ch = 0; ch < numChannels; ++ch)
            channels[(size_t) ch][i] *= k;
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
    if (index < 0 || index >= getNumPrograms() || index >= (int) programWrites.size())
        return;

    currentProgram = index;
    const bool tellNow = isOnTheMessageThread();
    for (const auto& write : programWrites[(size_t) index])
    {
        if (tellNow)
        {
            write.parameter->setValueNotifyingHost (write.normalised);
            continue;
        }
        write.parameter->setValue (write.normalised);
        // Heard from the next block on, and saved; the same value the parameter tree
        // takes when it hears of the change.
        write.value->store (write.parameter->convertFrom0to1 (write.parameter->getValue()));
    }

    if (! tellNow)
        programReport = ProgramReport::awaitingBlock;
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

    // A program chosen off the message thread has not reached the tree yet: save the
    // values the audio thread plays.
    for (auto child : state)
        if (const auto* value = apvts.getRawParameterValue (child.getProperty ("id").toString()))
            if (! juce::approximatelyEqual ((float) child.getProperty ("value"), value->load()))
                child.setProperty ("value", value->load(), nullptr);

    state.setProperty (zivo::kProgramProperty, currentProgram.load(), nullptr);

    juce::MemoryOutputStream stream (destData, false);
    state.writeToStream (stream);
}

void ZivoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto tree = zivo::readSavedState (data, sizeInBytes);
    if (! tree.isValid())
        return;

    const auto savedProgram = tree.getProperty (zivo::kProgramProperty);
    tree.removeProperty (zivo::kProgramProperty, nullptr);
    apvts.replaceState (tree);
    if (programReport.load() != ProgramReport::none)
        alignParametersWithRestoredState();

    // States saved before the program was recorded leave it as it is.
    const bool isProgramNumber = savedProgram.isInt() || savedProgram.isInt64();
    if (isProgramNumber && juce::isPositiveAndBelow ((juce::int64) savedProgram, (juce::int64) getNumPrograms()))
    {
        currentProgram = (int) savedProgram;
        updateHostDisplay (ChangeDetails().withProgramChanged (true));
    }
}

// A program chosen off the message thread left values in the parameters that nothing
// has heard of yet; the restored state replaces them, so its values are what the
// coming report tells.
void ZivoProcessor::alignParametersWithRestoredState()
{
    for (auto* parameter : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            if (const auto* restored = apvts.getRawParameterValue (ranged->getParameterID()))
                ranged->setValue (ranged->convertTo0to1 (restored->load()));
}

// ------------------------------------------------------------------
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
   #if ZIVO_VOICE_OUTPUTS
    // QEL ZIVO Multi: the main output, then an output for every voice.
    return new ZivoProcessor (ZivoProcessor::OutputBuses::mainAndVoices);
   #else
    // QEL ZIVO and the app: the one stereo output.
    return new ZivoProcessor (ZivoProcessor::OutputBuses::mainOnly);
   #endif
}
