// Loads the built LV2 bundle through JUCE's LV2 hosting, as an LV2 host does, and
// checks it against the VST 3 bundle: the same plug-in, the same sound, state that
// survives a session.
#include "HostedEditor.h"
#include "LoadBundle.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr int kBlockSize = 512;
constexpr int kNumPluginParameters = 137;

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (juce::AudioPluginFormat& format, const juce::String& path)
{
    return loadBundle (format, path, kSampleRate, kBlockSize);
}

// The plug-in's own parameters by name (LV2 hosting lists JUCE's host-side ports too).
std::map<juce::String, juce::AudioProcessorParameter*> parametersByName (juce::AudioPluginInstance& instance)
{
    std::map<juce::String, juce::AudioProcessorParameter*> byName;
    for (auto* parameter : instance.getParameters())
        byName[parameter->getName (100)] = parameter;
    return byName;
}

// A transport that rolls on from a start position, block by block.
struct RollingTransport final : juce::AudioPlayHead
{
    double ppq = 0.0;
    double bpm = 120.0;
    bool playing = true;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setBpm (bpm);
        info.setPpqPosition (ppq);
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }
};

class Lv2Plugin : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { hideInstalledLv2Bundles(); }

    juce::LV2PluginFormat lv2Format;
    juce::VST3PluginFormat vst3Format;

    std::unique_ptr<juce::AudioPluginInstance> loadLv2() { return loadPlugin (lv2Format, ZIVO_LV2_BUNDLE); }
    std::unique_ptr<juce::AudioPluginInstance> loadVst3() { return loadPlugin (vst3Format, ZIVO_VST3_BUNDLE); }
};

// Sets a parameter by name, the value in the plug-in's 0 to 1 scale.
void setParameter (juce::AudioPluginInstance& instance, const juce::String& name, float value)
{
    const auto byName = parametersByName (instance);
    const auto found = byName.find (name);
    ASSERT_NE (found, byName.end()) << name;
    found->second->setValueNotifyingHost (value);
}

void runOneBlock (juce::AudioPluginInstance& instance)
{
    instance.prepareToPlay (kSampleRate, kBlockSize);
    juce::AudioBuffer<float> block (2, kBlockSize);
    juce::MidiBuffer midi;
    instance.processBlock (block, midi);
    instance.releaseResources();
}

// A fixed performance: a swung pattern on every voice from the sequencer, MIDI notes
// between and on the steps, the tempo changing once, in blocks of varying size.
juce::AudioBuffer<float> playPerformance (juce::AudioPluginInstance& instance)
{
    const char* voices[] { "KICK", "SNARE", "CLAP", "C.HAT", "O.HAT", "TOM", "RIM" };
    const char* patterns[] { "x.....x...x.....", "....x.......x...", "............x..x", "x.x.x.x.x.x.x...",
                             "..............x.", ".......x.....x..", "...x......x....." };
    for (int v = 0; v < 7; ++v)
        for (int s = 0; s < 16; ++s)
            setParameter (instance, juce::String (voices[v]) + " S" + juce::String (s + 1), patterns[v][s] == 'x' ? 1.0f : 0.0f);
    setParameter (instance, "Swing", 0.3f);
    setParameter (instance, "Drive", 0.4f);

    RollingTransport transport;
    instance.setPlayHead (&transport);
    instance.prepareToPlay (kSampleRate, kBlockSize);
    {
        // Hosts hand parameter changes over with a block, each hosting at its own
        // moment: a silent block first, longer than the drive's ramp, while the
        // transport stands still.
        transport.playing = false;
        juce::AudioBuffer<float> settle (2, kBlockSize);
        juce::MidiBuffer none;
        for (int i = 0; i < 2; ++i)
            instance.processBlock (settle, none);
        transport.playing = true;
    }

    const std::vector<std::pair<int, int>> notes { { 3000, 45 }, { 22500, 39 }, { 24000, 42 }, { 40001, 37 }, { 90000, 36 } };
    const int total = 6 * (int) kSampleRate;
    const int sizes[] { 512, 37, 256, 512, 100 };
    juce::AudioBuffer<float> result (2, total);
    for (int start = 0, b = 0; start < total; ++b)
    {
        const int length = std::min (sizes[b % 5], total - start);
        // 120 BPM, then 150 from the third second on: both exact in LV2's float tempo.
        transport.bpm = start < 3 * (int) kSampleRate ? 120.0 : 150.0;

        juce::MidiBuffer midi;
        for (const auto& [at, note] : notes)
            if (at >= start && at < start + length)
                midi.addEvent (juce::MidiMessage::noteOn (10, note, (juce::uint8) 100), at - start);

        juce::AudioBuffer<float> block (2, length);
        block.clear();
        instance.processBlock (block, midi);
        for (int channel = 0; channel < 2; ++channel)
            result.copyFrom (channel, start, block, channel, 0, length);

        transport.ppq += length * transport.bpm / 60.0 / kSampleRate;
        start += length;
    }
    instance.releaseResources();
    instance.setPlayHead (nullptr);
    return result;
}
}

TEST_F (Lv2Plugin, DescribesTheSameInstrumentAsTheVst3)
{
    auto lv2 = loadLv2();
    auto vst3 = loadVst3();
    ASSERT_NE (lv2, nullptr);
    ASSERT_NE (vst3, nullptr);

    const auto description = lv2->getPluginDescription();
    EXPECT_EQ (description.name, "QEL ZIVO");
    EXPECT_EQ (description.manufacturerName, "QEL Audio");
    EXPECT_EQ (description.fileOrIdentifier, "urn:qelaudio:zivo");
    EXPECT_TRUE (description.isInstrument);
    EXPECT_TRUE (lv2->acceptsMidi());
    EXPECT_EQ (lv2->getTotalNumOutputChannels(), 2);

    // Exactly one stereo output, as in the VST 3, and no further ports to switch on.
    ASSERT_EQ (lv2->getBusCount (false), 1);
    EXPECT_EQ (lv2->getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (lv2->enableAllBuses());
    EXPECT_EQ (lv2->getTotalNumOutputChannels(), 2);

    // Every parameter, by the same name. (Their ranges and defaults are checked in
    // the bundle's Turtle; LV2 has no value texts of the plug-in's own.)
    const auto lv2Parameters = parametersByName (*lv2);
    for (int i = 0; i < kNumPluginParameters; ++i)
    {
        const auto name = vst3->getParameters()[i]->getName (100);
        EXPECT_TRUE (lv2Parameters.count (name) == 1) << name;
    }

    // The factory programs, as LV2 presets.
    juce::StringArray presets;
    for (int i = 0; i < lv2->getNumPrograms(); ++i)
        presets.add (lv2->getProgramName (i));
    presets.sort (false);
    EXPECT_EQ (presets, juce::StringArray ({ "808 Kit", "909 Punch", "Deep Sub", "Tight & Dry" }));
}

TEST_F (Lv2Plugin, PlaysAPerformanceSampleForSampleAsTheVst3Does)
{
    auto lv2 = loadLv2();
    auto vst3 = loadVst3();
    ASSERT_NE (lv2, nullptr);
    ASSERT_NE (vst3, nullptr);

    const auto fromVst3 = playPerformance (*vst3);
    const auto fromLv2 = playPerformance (*lv2);
    ASSERT_GT (fromVst3.getMagnitude (0, fromVst3.getNumSamples()), 0.3f);

    int differing = 0;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < fromVst3.getNumSamples(); ++i)
            differing += fromLv2.getSample (channel, i) != fromVst3.getSample (channel, i) ? 1 : 0;
    EXPECT_EQ (differing, 0);
}

TEST_F (Lv2Plugin, StateSavedFromOneInstanceRestoresAnother)
{
    auto original = loadLv2();
    ASSERT_NE (original, nullptr);
    auto vst3 = loadVst3();
    juce::StringArray names;
    for (int i = 0; i < kNumPluginParameters; ++i)
    {
        const bool isSwitch = i >= 21 && i <= 133;
        names.add (vst3->getParameters()[i]->getName (100));
        setParameter (*original, names[i], isSwitch ? (float) (i % 3 == 0) : std::fmod (0.37f * (float) (i + 1), 1.0f));
    }

    // The host hands the changes to the plug-in as it runs.
    runOneBlock (*original);
    const auto originalParameters = parametersByName (*original);

    juce::MemoryBlock state;
    original->getStateInformation (state);
    ASSERT_GT (state.getSize(), 0u);

    auto restored = loadLv2();
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (state.getData(), (int) state.getSize());
    // The host hears the restored values from the plug-in's output as it runs.
    runOneBlock (*restored);
    const auto restoredParameters = parametersByName (*restored);
    // The plug-in snaps values to their steps (the volume to 0.1 dB), the host's own
    // copy of the original's values does not.
    for (const auto& name : names)
        EXPECT_NEAR (restoredParameters.at (name)->getValue(), originalParameters.at (name)->getValue(), 1e-3f) << name;
    EXPECT_NEAR (restoredParameters.at ("KICK Level")->getValue(), 0.37f, 1e-3f);
}

TEST_F (Lv2Plugin, EditorOpensInARealWindowAndClosesCleanly)
{
    auto plugin = loadLv2();
    ASSERT_NE (plugin, nullptr);
    openTheWindowPlayAndCloseIt (*plugin, [&] { runOneBlock (*plugin); });
}
