// libFuzzer target: the processor driven as a hostile host would drive it. Each
// input is a script of host actions: prepare at any rate (supported or not) and
// block size, set any parameter to any float (NaN and infinities included), move
// the transport anywhere (negative, huge and non-finite positions and tempos), send
// arbitrary MIDI bytes at arbitrary positions, choose programs, and process blocks
// of 0 samples and up on 0 to 2 channels. Every block's output must be finite and
// within the output stage's bound, and processBlock must not touch the heap.
#include "HostScript.h"

#include "plugin/PluginProcessor.h"

#include <sanitizer/allocator_interface.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace
{
// The drive stage never exceeds (1 + tanh 0.3) / tanh 1 = 1.696; the volume adds at
// most +6 dB (x 1.995).
constexpr float kOutputBound = 3.4f;
constexpr int kMaxBlock = 8192;
// Samples processed per input at most, so that one input stays quick under the sanitizers.
constexpr int kSamplesPerInput = 65536;

thread_local bool insideProcessBlock = false;
int heapCallsInsideProcessBlock = 0;

void noteHeapCall() { if (insideProcessBlock) ++heapCallsInsideProcessBlock; }
void onMalloc (const volatile void*, size_t) { noteHeapCall(); }
void onFree (const volatile void*) { noteHeapCall(); }

void check (bool condition)
{
    if (! condition)
        __builtin_trap();
}

struct HostileHead final : juce::AudioPlayHead
{
    bool hasPosition = false, playing = false, looping = false;
    std::optional<double> ppq, bpm, loopStart, loopEnd;
    std::optional<juce::int64> samples;

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        PositionInfo info;
        info.setIsPlaying (playing);
        if (ppq) info.setPpqPosition (*ppq);
        if (bpm) info.setBpm (*bpm);
        if (samples) info.setTimeInSamples (*samples);
        info.setIsLooping (looping);
        if (loopStart && loopEnd) info.setLoopPoints (LoopPoints { *loopStart, *loopEnd });
        return info;
    }
};

void processOneBlock (ZivoProcessor& processor, juce::AudioBuffer<float>& storage, juce::MidiBuffer& midi,
                      int numChannels, int numSamples)
{
    juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), numChannels, numSamples);
    insideProcessBlock = true;
    processor.processBlock (block, midi);
    insideProcessBlock = false;
    check (heapCallsInsideProcessBlock == 0);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
        {
            const float sample = block.getSample (ch, i);
            check (std::isfinite (sample) && std::abs (sample) <= kOutputBound);
        }
    midi.clear();
}
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Never destroyed: libFuzzer ends the process with exit(), and JUCE must not be
    // shut down from a static destructor after its own statics.
    static auto* const juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juceRuntime);
    __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    // The heap is allowed here: a host builds instances on its own thread.
    ZivoProcessor processor;
    HostileHead head;
    processor.setPlayHead (&head);
    juce::AudioBuffer<float> storage (2, kMaxBlock);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    const auto& parameters = processor.getParameters();

    zivo::HostScript script (data, size);
    int samplesLeft = kSamplesPerInput;
    for (int action = 0; action < 256 && ! script.finished(); ++action)
    {
        switch (script.nextAction())
        {
            case zivo::HostScript::prepare:
                processor.prepareToPlay (script.sampleRate(), script.take<std::uint16_t>());
                break;
            case zivo::HostScript::setParameter:
            {
                auto* parameter = parameters[script.take<std::uint8_t>() % parameters.size()];
                parameter->setValueNotifyingHost (script.anyFloat());
                break;
            }
            case zivo::HostScript::moveTransport:
            {
                const auto flags = script.take<std::uint8_t>();
                head.hasPosition = (flags & 1) != 0;
                head.playing = (flags & 2) != 0;
                head.ppq = (flags & 4) != 0 ? std::optional<double> (script.anyDouble()) : std::nullopt;
                head.bpm = (flags & 8) != 0 ? std::optional<double> (script.anyDouble()) : std::nullopt;
                // The host's sample clock and the loop it plays, as hostile as the rest.
                head.samples = (flags & 16) != 0 ? std::optional<juce::int64> (script.take<juce::int64>()) : std::nullopt;
                head.looping = (flags & 32) != 0;
                head.loopStart = head.looping ? std::optional<double> (script.anyDouble()) : std::nullopt;
                head.loopEnd = head.looping ? std::optional<double> (script.anyDouble()) : std::nullopt;
                break;
            }
            case zivo::HostScript::sendMidi:
            {
                std::uint8_t bytes[4] {};
                const int numBytes = 1 + script.take<std::uint8_t>() % 4;
                for (int i = 0; i < numBytes; ++i)
                    bytes[i] = script.take<std::uint8_t>();
                if (midi.getNumEvents() < 1000) // a host's buffer holds what it holds
                    midi.addEvent (bytes, numBytes, script.take<std::int16_t>());
                break;
            }
            case zivo::HostScript::chooseProgram:
                processor.setCurrentProgram (script.take<std::int8_t>());
                break;
            case zivo::HostScript::process:
            default:
            {
                const int numChannels = script.take<std::uint8_t>() % 3;
                const int numSamples = std::min ((int) (script.take<std::uint16_t>() % (kMaxBlock + 1)), samplesLeft);
                samplesLeft -= numSamples;
                processOneBlock (processor, storage, midi, numChannels, numSamples);
                break;
            }
        }
    }
    processor.setPlayHead (nullptr);
    return 0;
}
