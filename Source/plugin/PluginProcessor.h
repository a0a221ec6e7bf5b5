#pragma once

#include "MeterLevels.h"
#include "Parameters.h"
#include "dsp/DriveStage.h"
#include "dsp/StepSequencer.h"
#include "dsp/Voices.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <optional>

class ZivoProcessor final : public juce::AudioProcessor,
                            private juce::AsyncUpdater,
                            private juce::Timer
{
public:
    // The outputs the processor has: the one stereo output the plug-ins ship with, or
    // that and a stereo output for each voice ("Kick" ... "Rim"), off until switched
    // on, for stems. Hosts that connect every output of an instrument would play each
    // voice twice, so the plug-ins keep the main output alone.
    enum class OutputBuses
    {
        mainOnly,
        mainAndVoices
    };

    explicit ZivoProcessor (OutputBuses outputBuses = OutputBuses::mainOnly);
    ~ZivoProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // The sample rates the sound is made for, 8 kHz to 384 kHz.
    static bool isSupportedSampleRate (double sampleRate) noexcept;

    // The velocity (0 to 1) of the sequencer's hits.
    static constexpr float kSequencerVelocity = 0.9f;

    // Shared with the editor.
    juce::AudioProcessorValueTreeState apvts;
    // Audition requests from the editor: a velocity 1 to 127 per voice, 0 for none.
    std::array<std::atomic<int>, kNumVoices> pendingTrigger {};
    MeterLevels meterLevels;

private:
    zivo::dsp::KickVoice kick;
    zivo::dsp::SnareVoice snare;
    zivo::dsp::ClapVoice clap;
    zivo::dsp::HatVoice closedHat = zivo::dsp::HatVoice::closed();
    zivo::dsp::HatVoice openHat = zivo::dsp::HatVoice::open();
    zivo::dsp::TomVoice tom;
    zivo::dsp::RimVoice rim;

    zivo::dsp::DriveStage driveStage;

    // A voice's own output in this block: its channels in the host's buffer, none
    // while the host keeps the output switched off.
    struct VoiceOutput
    {
        float* left = nullptr;
        float* right = nullptr;
    };
    std::array<VoiceOutput, kNumVoices> voiceOutputs {};
    bool anyVoiceOutput = false;

    // The rate the voices run at (hosts that drive the processor directly may not tell
    // the base class).
    double preparedSampleRate = 44100.0;

    // The rate is one the voices support; until a host prepares with one, the processor
    // outputs silence.
    bool sampleRateSupported = true;

    Params::ValueReader driveParam;
    Params::ValueReader volumeParam;
    std::array<Params::ValueReader, kNumVoices> levelParam {};
    std::array<std::array<Params::ValueReader, kNumSteps>, kNumVoices> stepParam {};
    Params::ValueReader seqOnParam;
    Params::ValueReader swingParam;
    zivo::dsp::StepSequencer sequencer;
    // Set while a bypassed block is processed: it plays nothing, and time goes on.
    bool bypassed = false;
    std::array<Params::ValueReader, kNumVoices> tuneParam {};
    std::array<Params::ValueReader, kNumVoices> decayParam {};
    juce::SmoothedValue<float> outputGain;
    // Written by program changes and state loads, which hosts may make from any thread.
    std::atomic<int> currentProgram { 0 };

    // What choosing a program writes, found once so that any thread (the audio thread
    // included) can choose one without looking anything up by name.
    struct ProgramWrite
    {
        juce::RangedAudioParameter* parameter;
        std::atomic<float>* value; // the value the audio thread and the saved state read
        float normalised;
    };
    std::vector<std::vector<ProgramWrite>> programWrites;

    // A program chosen off the message thread, to be reported to the host from it.
    enum class ProgramReport { none, awaitingBlock, due };
    std::atomic<ProgramReport> programReport { ProgramReport::none };
    // The message thread looks for a report to make this often; without a block, it
    // makes it after kProgramReportWaitMs.
    static constexpr int kProgramReportTickMs = 20;
    static constexpr int kProgramReportWaitMs = 500;
    int ticksAwaitingReport = 0; // message thread only
    // JUCE's message thread, once known: asking JUCE which thread is its message thread
    // takes a lock, which the audio thread must not.
    std::atomic<juce::Thread::ThreadID> messageThread { nullptr };
    bool isOnTheMessageThread() const;

    // Calls visit (index, voice) for every voice, in the voices' order. The one place
    // that lists the voice members.
    template <typename Visitor>
    void forEachVoice (Visitor&& visit)
    {
        visit (Drum::kick, kick);
        visit (Drum::snare, snare);
        visit (Drum::clap, clap);
        visit (Drum::closedHat, closedHat);
        visit (Drum::openHat, openHat);
        visit (Drum::tom, tom);
        visit (Drum::rim, rim);
    }

    void rehearseBlocks (int maximumExpectedSamplesPerBlock);
    void advanceProgramReport() noexcept;
    void alignParametersWithRestoredState();
    void startProgramReportsOnTheMessageThread();
    void handleAsyncUpdate() override;
    void timerCallback() override;
    void updateVoices();
    void recoverFromNonFiniteState() noexcept;
    void runSequencer (int numSamples);
    zivo::clock::HostReport hostReport (int numSamples) const;
    void fireStep (int step);
    void takeAuditionRequests();
    void handleMidiEvent (const juce::MidiMessageMetadata& event);
    static BusesProperties busesProperties (OutputBuses outputBuses);
    void findVoiceOutputs (juce::AudioBuffer<float>& hostBuffer) noexcept;
    void renderVoices (juce::AudioBuffer<float>& buffer, int startSample, int endSample);
    void writeVoiceOutputs (const float* run, int v, float level, int startSample, int length) noexcept;
    void applyVolume (juce::AudioBuffer<float>& buffer);
    void triggerVoice (int v, float velocity);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZivoProcessor)
};
