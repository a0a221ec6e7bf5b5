/*
 * Checks the processor's host-visible parameter layout against a list written out by hand: the ID,
 * name, type, range, skew and default of all 137 parameters, in order. It then checks the text
 * shown for values, snapping to each interval, and how typed text is parsed back into values. Each
 * test uses ProcessorFixture's processor together with its setParameter and parameterValue
 * helpers.
 */
#include "ProcessorFixture.h"

namespace
{
// One row of the expected layout. Range, interval and skew are compared only for non-switch rows,
// and defaultValue is in the parameter's own units (decibels for volume), not normalised.
struct ExpectedParameter
{
    juce::String id, name;
    bool isSwitch;
    float start, end, interval, skew, defaultValue;
};

// The host-visible parameter list, written out independently of the layout code.
std::vector<ExpectedParameter> expectedParameters()
{
    // Parallel arrays where index v pairs a stem with its display label, for example "chat" with
    // "C.HAT".
    const char* stems[] { "kick", "snare", "clap", "chat", "ohat", "tom", "rim" };
    const char* labels[] { "KICK", "SNARE", "CLAP", "C.HAT", "O.HAT", "TOM", "RIM" };
    std::vector<ExpectedParameter> list;

    // The first 21 entries are 7 voices times level, tune and decay, grouped by voice, so
    // kick_level is index 0, kick_tune 1, kick_decay 2 and snare_level 3.
    for (int v = 0; v < 7; ++v)
        for (auto [suffix, title, def] : { std::tuple { "_level", " Level", 0.8f },
                                           std::tuple { "_tune", " Tune", 0.5f },
                                           std::tuple { "_decay", " Decay", 0.5f } })
            list.push_back ({ juce::String (stems[v]) + suffix, juce::String (labels[v]) + title, false, 0, 1, 0.001f, 1, def });

    // Next come the 112 step switches at indices 21 to 132; IDs count from "_s0" but names count
    // from "S1".
    for (int v = 0; v < 7; ++v)
        for (int i = 0; i < 16; ++i)
            list.push_back ({ juce::String (stems[v]) + "_s" + juce::String (i), juce::String (labels[v]) + " S" + juce::String (i + 1),
                              true, 0, 1, 1, 1, 0 });

    // The four global parameters close the list at indices 133 to 136, giving 21 + 112 + 4 = 137.
    list.push_back ({ "seqon", "Seq On", true, 0, 1, 1, 1, 1 });
    list.push_back ({ "swing", "Swing", false, 0, 1, 0.001f, 1, 0 });
    list.push_back ({ "drive", "Drive", false, 0, 1, 0.001f, 1, 0.12f });
    // Volume spans -60 to +6 dB with skew 2.5, so the lower part of the dB range gets less of the
    // normalised travel.
    list.push_back ({ "volume", "Volume", false, -60, 6, 0.1f, 2.5f, -6 });
    return list;
}

using ParameterLayoutTest = ProcessorFixture;
}

TEST_F (ParameterLayoutTest, HostSeesAll137ParametersInOrderWithTheirRangesAndDefaults)
{
    const auto expected = expectedParameters();
    const auto& parameters = processor->getParameters();
    // Both sizes are asserted first, so expected[index] below cannot run past the end of the list.
    ASSERT_EQ (parameters.size(), 137);
    ASSERT_EQ (expected.size(), 137u);

    for (int index = 0; index < parameters.size(); ++index)
    {
        const auto& want = expected[(size_t) index];
        SCOPED_TRACE (want.id);
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameters[index]);
        ASSERT_NE (ranged, nullptr);
        EXPECT_EQ (ranged->getParameterID(), want.id);
        // A length of 100 is enough to keep every name untruncated.
        EXPECT_EQ (ranged->getName (100), want.name);
        EXPECT_TRUE (ranged->getLabel().isEmpty());
        EXPECT_TRUE (ranged->isAutomatable());
        EXPECT_FALSE (ranged->isMetaParameter());
        EXPECT_EQ (ranged->getVersionHint(), 1);

        if (want.isSwitch)
        {
            // Switches are checked only for their type; their range is not compared.
            EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (ranged), nullptr);
        }
        else
        {
            auto* continuous = dynamic_cast<juce::AudioParameterFloat*> (ranged);
            ASSERT_NE (continuous, nullptr);
            const auto& range = continuous->getNormalisableRange();
            EXPECT_EQ (range.start, want.start);
            EXPECT_EQ (range.end, want.end);
            EXPECT_FLOAT_EQ (range.interval, want.interval);
            EXPECT_FLOAT_EQ (range.skew, want.skew);
            EXPECT_FALSE (range.symmetricSkew);
        }

        // The raw value of an untouched processor must be the default, in the parameter's own
        // units.
        EXPECT_FLOAT_EQ (processor->apvts.getRawParameterValue (want.id)->load(), want.defaultValue);
    }
}

TEST_F (ParameterLayoutTest, ValueTexts)
{
    auto& level = *processor->apvts.getParameter ("kick_level");
    auto& drive = *processor->apvts.getParameter ("drive");
    auto& volume = *processor->apvts.getParameter ("volume");

    // 0.999 must show "99 %", so the percentage text is cut down, not rounded to the nearest whole
    // percent.
    const std::pair<float, const char*> percentCases[] { { 0.8f, "80 %" }, { 0.999f, "99 %" }, { 1.0f, "100 %" }, { 0.0f, "0 %" } };
    for (const auto& [value, text] : percentCases)
        EXPECT_EQ (level.getText (level.convertTo0to1 (value), 0), text) << value;

    EXPECT_EQ (drive.getCurrentValueAsText(), "12 %");
    EXPECT_EQ (volume.getCurrentValueAsText(), "-6.0 dB");
    EXPECT_EQ (volume.getText (0.0f, 0), "-60.0 dB");
    EXPECT_EQ (volume.getText (1.0f, 0), "6.0 dB");
    // With skew 2.5, normalised 0.5 maps to -60 + 66 * 0.5^0.4 ≈ -60 + 50.02 = -9.98 dB, which is
    // shown as "-10.0 dB".
    EXPECT_EQ (volume.getText (0.5f, 0), "-10.0 dB");
    // The -6 dB default normalises to ((−6 + 60) / 66)^2.5 = 0.818^2.5 ≈ 0.6055.
    EXPECT_NEAR (volume.getDefaultValue(), 0.6055f, 0.0001f);

    // Switches use the library's own on/off text.
    auto& step = *processor->apvts.getParameter ("kick_s0");
    EXPECT_EQ (step.getText (1.0f, 0), "On");
    EXPECT_EQ (step.getText (0.0f, 0), "Off");
}

TEST_F (ParameterLayoutTest, ValuesSnapToTheirInterval)
{
    // The 0.001 interval snaps 0.1234 to 0.123, and volume's 0.1 dB interval snaps -6.04 to -6.0.
    setParameter ("kick_level", 0.1234f);
    EXPECT_NEAR (parameterValue ("kick_level"), 0.123f, 1e-6f);

    setParameter ("volume", -6.04f);
    EXPECT_NEAR (parameterValue ("volume"), -6.0f, 1e-4f);
}

// What a person types into a value box (or a host's parameter field) means what the
// box shows: percent on the percent parameters, decibels on the volume.
TEST_F (ParameterLayoutTest, TypedTextMeansWhatTheValueBoxShows)
{
    struct Case { const char* id; const char* text; float value; };
    // Percent text is accepted with or without the sign and spaces. Values past the range clamp,
    // so 250 % gives 1, -20 % gives 0 and -80 dB gives -60. Text with no number gives the default.
    const Case cases[] {
        { "kick_level", "45", 0.45f }, { "kick_level", "45 %", 0.45f }, { "kick_level", "45%", 0.45f },
        { "swing", " 12.5 % ", 0.125f }, { "drive", "100 %", 1.0f }, { "rim_decay", "0", 0.0f },
        { "tom_tune", "250 %", 1.0f }, { "tom_tune", "-20 %", 0.0f },
        { "volume", "-6", -6.0f }, { "volume", "-6 dB", -6.0f }, { "volume", "-6.0dB", -6.0f },
        { "volume", "+3.5 dB", 3.5f }, { "volume", "-80 dB", -60.0f },
        // No number: the parameter's default.
        { "kick_level", "loud", 0.8f }, { "volume", "", -6.0f }, { "volume", "nan dB", -6.0f },
    };
    for (const auto& c : cases)
    {
        auto& parameter = *processor->apvts.getParameter (c.id);
        // getValueForText returns a normalised value; convertFrom0to1 turns it back into the
        // parameter's units before comparing.
        EXPECT_NEAR (parameter.convertFrom0to1 (parameter.getValueForText (c.text)), c.value, 1e-4f) << c.id << " \"" << c.text << "\"";
    }

    // Every value's own text reads back as that value.
    for (const char* id : { "kick_level", "volume" })
    {
        auto& parameter = *processor->apvts.getParameter (id);
        // 0.6055 is close to the volume default's normalised position.
        for (const float normalised : { 0.0f, 0.25f, 0.6055f, 1.0f })
        {
            const auto text = parameter.getText (normalised, 0);
            // The check compares texts rather than values, because the text is coarser than the
            // stored value.
            EXPECT_EQ (parameter.getText (parameter.getValueForText (text), 0), text) << id;
        }
    }

    auto& step = *processor->apvts.getParameter ("kick_s0");
    // A lower-case "off" parses as well as "On".
    EXPECT_EQ (step.getValueForText ("On"), 1.0f);
    EXPECT_EQ (step.getValueForText ("off"), 0.0f);
}
