/*
 * Defines every host parameter of the drum machine and the helpers around them: identifiers built
 * from the voices' stems, text shown for percent and decibel values and read back from typed text,
 * a setter that tells the host, and a reader that the audio thread polls. createParameters builds
 * floats through makeFloat, which guards the text parser, and switches through makeSwitch;
 * createLayout hands that same list to the value tree state. The identifiers built here are the
 * keys that the value tree state, ValueReader and setValueNotifyingHost look parameters up by.
 */
#include "Parameters.h"

#include <limits>

namespace Params
{
namespace
{
    using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;
    constexpr int kVersionHint = 1;

    std::unique_ptr<juce::RangedAudioParameter> makeFloat (const juce::String& id, const juce::String& name,
                                                           juce::NormalisableRange<float> range, float defaultValue,
                                                           juce::String (*toText) (float, int),
                                                           float (*fromText) (const juce::String&))
    {
        // Text that holds no number (or "nan") leaves the default rather than a value
        // the parameter cannot hold; the parameter clamps the rest to its range.
        const auto readText = [fromText, defaultValue] (const juce::String& text)
        {
            // For example a Level parameter given "loud" reads NaN through percentValue and so
            // becomes 0.8, its default.
            const float value = fromText (text);
            return std::isnan (value) ? defaultValue : value;
        };
        return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, kVersionHint }, name, range, defaultValue,
                                                            juce::AudioParameterFloatAttributes()
                                                                .withStringFromValueFunction (toText)
                                                                .withValueFromStringFunction (readText));
    }

    std::unique_ptr<juce::RangedAudioParameter> makeSwitch (const juce::String& id, const juce::String& name, bool defaultValue)
    {
        // Switches get no text functions of their own, so JUCE's built-in boolean text is shown.
        return std::make_unique<juce::AudioParameterBool> (juce::ParameterID { id, kVersionHint }, name, defaultValue,
                                                           juce::AudioParameterBoolAttributes());
    }

    // Zero to one in steps of 0.001 with a skew of 1, so the knob maps linearly.
    juce::NormalisableRange<float> unitRange() { return { 0.0f, 1.0f, 0.001f, 1.0f }; }
}

juce::String percentText (float value, int)
{
    // The cast truncates toward zero: 0.456 shows as "45 %" and 0.999 as "99 %".
    return juce::String (static_cast<int> (value * 100.0f)) + " %";
}

juce::String decibelText (float value, int)
{
    return juce::String (value, 1) + " dB";
}

namespace
{
    // The number a person typed, with or without its unit after it ("45", "45 %",
    // "-6.0dB"); NaN when the text does not start with one.
    float typedNumber (const juce::String& text)
    {
        const auto trimmed = text.trim();
        // Keeps the leading run of number characters: "-6.0dB" gives "-6.0" and "45 %" gives "45";
        // a run such as "-" or "." with no digit is refused by the next check.
        const auto number = trimmed.initialSectionContainingOnly ("+-0123456789.eE");
        if (number.isEmpty() || ! number.containsAnyOf ("0123456789"))
            return std::numeric_limits<float>::quiet_NaN();
        return number.getFloatValue();
    }
}

float percentValue (const juce::String& text)
{
    // "45 %" reads 45 and becomes 0.45; NaN stays NaN, so makeFloat's guard still sees it.
    return typedNumber (text) / 100.0f;
}

float decibelValue (const juce::String& text)
{
    return typedNumber (text);
}

// Voice 0 gives "kick_level"; step ids count from 0, so stepId (1, 15) is "snare_s15" while its
// display name reads "SNARE S16".
juce::String levelId (int voice) { return juce::String (Drum::idStem[voice]) + "_level"; }
juce::String tuneId (int voice)  { return juce::String (Drum::idStem[voice]) + "_tune"; }
juce::String decayId (int voice) { return juce::String (Drum::idStem[voice]) + "_decay"; }
juce::String stepId (int voice, int step) { return juce::String (Drum::idStem[voice]) + "_s" + juce::String (step); }

bool setValueNotifyingHost (juce::AudioProcessorValueTreeState& state, const juce::String& id, float value)
{
    auto* parameter = state.getParameter (id);
    if (parameter == nullptr)
        return false;
    // convertTo0to1 maps the parameter's own units into the host's 0 to 1 range, so "volume" takes
    // decibels here, not a normalised value.
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    return true;
}

ValueReader::ValueReader (juce::AudioProcessorValueTreeState& state, const juce::String& id)
    : raw (state.getRawParameterValue (id))
{
    const auto* parameter = state.getParameter (id);
    jassert (raw != nullptr && parameter != nullptr);
    // raw points at the state's value in the parameter's own units, so the default is converted
    // out of 0 to 1 into those same units.
    defaultValue = parameter->convertFrom0to1 (parameter->getDefaultValue());
}

std::vector<std::unique_ptr<juce::RangedAudioParameter>> createParameters()
{
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> parameters;
    parameters.reserve (kNumParameters);

    // The push order below is the host order the header describes; moving an entry shifts the
    // index of every parameter after it.
    for (int v = 0; v < kNumVoices; ++v)
    {
        const juce::String label (Drum::shortName[v]);
        parameters.push_back (makeFloat (levelId (v), label + " Level", unitRange(), 0.8f, percentText, percentValue));
        parameters.push_back (makeFloat (tuneId (v), label + " Tune", unitRange(), 0.5f, percentText, percentValue));
        parameters.push_back (makeFloat (decayId (v), label + " Decay", unitRange(), 0.5f, percentText, percentValue));
    }

    for (int v = 0; v < kNumVoices; ++v)
        for (int i = 0; i < kNumSteps; ++i)
            parameters.push_back (makeSwitch (stepId (v, i), juce::String (Drum::shortName[v]) + " S" + juce::String (i + 1), false));

    parameters.push_back (makeSwitch ("seqon", "Seq On", true));
    parameters.push_back (makeFloat ("swing", "Swing", unitRange(), 0.0f, percentText, percentValue));
    parameters.push_back (makeFloat ("drive", "Drive", unitRange(), 0.12f, percentText, percentValue));
    // Volume runs from -60 to +6 dB in 0.1 dB steps; a skew of 2.5 gives more of the knob's travel
    // to the upper end, around the -6 dB default.
    parameters.push_back (makeFloat ("volume", "Volume", { -60.0f, 6.0f, 0.1f, 2.5f }, -6.0f, decibelText, decibelValue));

    return parameters;
}

juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
{
    auto parameters = createParameters();
    // The layout takes ownership of the parameters from the list.
    return { parameters.begin(), parameters.end() };
}
}
