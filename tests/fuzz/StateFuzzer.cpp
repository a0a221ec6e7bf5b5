// libFuzzer target: saved state as a host hands it to the plug-in, from project
// files that may be truncated, corrupted or edited by hand.
#include "plugin/PluginProcessor.h"
#include "plugin/StateGuard.h"
#include "ThreadCpuClock.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
ZivoProcessor& sharedProcessor()
{
    // Built once (a new instance per input would spend the run constructing
    // parameters) and never destroyed: libFuzzer ends the process with exit(), and
    // JUCE must not be shut down from a static destructor after its own statics.
    static auto* const juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    static auto* const processor = []
    {
        auto* instance = new ZivoProcessor();
        instance->prepareToPlay (48000.0, 64);
        return instance;
    }();
    juce::ignoreUnused (juceRuntime);
    return *processor;
}

// The slowest input after the first (which builds the processor), reported at exit.
double slowestMilliseconds = 0.0;
bool firstInput = true;

void reportSlowest()
{
    std::fprintf (stderr, "slowest state load: %.3f ms\n", slowestMilliseconds);
}

void check (bool condition)
{
    if (! condition)
        __builtin_trap();
}
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    auto& processor = sharedProcessor();
    const auto start = ThreadCpuClock::now();

    // Whatever the guard lets through must decode into a tree.
    if (zivo::isWellFormedValueTree (data, size))
        check (juce::ValueTree::readFromData (data, size).isValid());

    processor.setStateInformation (data, (int) std::min (size, (size_t) std::numeric_limits<int>::max()));

    // Every parameter holds a value in its range, and the audio stays finite.
    for (auto* parameter : processor.getParameters())
    {
        const float value = parameter->getValue();
        check (std::isfinite (value) && value >= 0.0f && value <= 1.0f);
    }

    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 36, (juce::uint8) 127), 0);
    processor.processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            check (std::isfinite (buffer.getSample (ch, i)));

    const std::chrono::duration<double, std::milli> elapsed = ThreadCpuClock::now() - start;
    if (firstInput)
    {
        firstInput = false;
        std::atexit (reportSlowest);
    }
    else
    {
        slowestMilliseconds = std::max (slowestMilliseconds, elapsed.count());

        // A state that takes this long to load is a failure in its own right
        // (ZIVO_FUZZ_MAX_MS; the scripts use 100 ms).
        static const double limit = [] { const char* text = std::getenv ("ZIVO_FUZZ_MAX_MS"); return text != nullptr ? std::atof (text) : 0.0; }();
        if (limit > 0.0 && elapsed.count() > limit)
        {
            std::fprintf (stderr, "state load of %zu bytes took %.3f ms, over the %.0f ms limit\n", size, elapsed.count(), limit);
            __builtin_trap();
        }
    }
    return 0;
}
