#pragma once

#include "dsp/VoiceOrder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cmath>

constexpr int kNumSteps = 16;

namespace Drum
{
    // Prefixes of the voices' parameter identifiers.
    constexpr const char* const idStem[kNumVoices] { "kick", "snare", "clap", "chat", "ohat", "tom", "rim" };
    // Labels shown to the user and in the parameters' display names.
    constexpr const char* const shortName[kNumVoices] { "KICK", "SNARE", "CLAP", "C.HAT", "O.HAT", "TOM", "RIM" };
    // The voices' names where they stand alone: the processor's voice outputs, the stems
    // and one-shots in files.
    constexpr const char* const outputName[kNumVoices] { "Kick", "Snare", "Clap", "Closed Hat", "Open Hat", "Tom", "Rim" };
}

namespace Params
{
    // The 137 host parameters in host order: per voice level, tune and decay;
    // then every voice's sixteen step switches; then "seqon", "swing", "drive", "volume".
    juce::AudioProcessorValueTreeState::ParameterLayout createLayout();
    // The same parameters, on their own: for code that needs their identifiers,
    // ranges and defaults without a processor (the kit file's reader).
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> createParameters();

    // Value texts: "80 %" (value × 100, truncated) and "-6.0 dB".
    juce::String percentText (float value, int maximumLength);
    juce::String decibelText (float value, int maximumLength);
    // What a person types, read back: "45", "45 %" and "45%" are 0.45; "-6", "-6 dB"
    // and "-6.0dB" are -6 dB. NaN for text that does not start with a number.
    float percentValue (const juce::String& text);
    float decibelValue (const juce::String& text);

    // Identifiers built from a voice index and, for steps, a step index (0 to 15).
    juce::String levelId (int voice);
    juce::String tuneId (int voice);
    juce::String decayId (int voice);
    juce::String stepId (int voice, int step);

    // Sets a parameter from a value in its own units (dB for "volume"), telling the
    // host. Returns false, changing nothing, when no parameter has that identifier.
    bool setValueNotifyingHost (juce::AudioProcessorValueTreeState& state, const juce::String& id, float value);

    // A parameter's value as the audio thread reads it. A host can send a value that
    // is not a finite number (the parameter classes pass NaN through); it reads as the
    // parameter's default, so it never reaches the sound.
    class ValueReader
    {
    public:
        ValueReader() = default;
        // The parameter must exist.
        ValueReader (juce::AudioProcessorValueTreeState& state, const juce::String& id);

        float load() const noexcept
        {
            const float value = raw->load();
            return std::isfinite (value) ? value : defaultValue;
        }

        // Switches count as on above one half.
        bool isOn() const noexcept { return load() > 0.5f; }

    private:
        const std::atomic<float>* raw = nullptr;
        float defaultValue = 0.0f;
    };

    constexpr int kNumParameters = kNumVoices * 3 + kNumVoices * kNumSteps + 4;
}
