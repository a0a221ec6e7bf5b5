// QEL ZIVO Multi, loaded through JUCE's VST 3 and LV2 hosting as a DAW loads it: the
// main output first, as QEL ZIVO's, then an output for every voice, off until the
// host switches it on.
#include "LoadBundle.h"
#include "RendererTransport.h"
#include "VoiceOutputsCheck.h"

#ifdef ZIVO_RENDER_PATH
 #include <juce_audio_formats/juce_audio_formats.h>
#endif

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace
{
// Matches the renderer's --block 512 below, so the played blocks split the pattern where the
// renderer's do.
constexpr int kRendererBlock = 512;

// Every load in this file uses the sample rate and block size of the shared voice-output checks.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (juce::AudioPluginFormat& format, const juce::String& path)
{
    return loadBundle (format, path, voiceOutputs::kSampleRate, voiceOutputs::kMaxBlockSize);
}

class MultiOutputPlugin : public ::testing::Test
{
protected:
    // Runs once before any test in the suite.
    static void SetUpTestSuite() { hideInstalledLv2Bundles(); }

    juce::VST3PluginFormat vst3Format;
    std::unique_ptr<juce::AudioPluginInstance> loadVst3() { return loadPlugin (vst3Format, ZIVO_MULTI_VST3_BUNDLE); }
   #ifdef ZIVO_MULTI_LV2_BUNDLE
    // Exists only when an LV2 bundle of the multi-output plug-in is built.
    juce::LV2PluginFormat lv2Format;
    std::unique_ptr<juce::AudioPluginInstance> loadLv2() { return loadPlugin (lv2Format, ZIVO_MULTI_LV2_BUNDLE); }
   #endif
};
} // namespace

TEST_F (MultiOutputPlugin, IsAPlugInOfItsOwnWhoseVoiceOutputsAreOffUntilTheHostSwitchesThemOn)
{
    auto plugin = loadVst3();
    ASSERT_NE (plugin, nullptr);
    const auto description = plugin->getPluginDescription();
    EXPECT_EQ (description.name, "QEL ZIVO Multi");
    EXPECT_EQ (description.manufacturerName, "QEL Audio");
    EXPECT_TRUE (description.isInstrument);
    EXPECT_EQ (plugin->getParameters().size(), 137 + 2); // as QEL ZIVO: its own, then bypass and program
    // Its own identity: projects that hold QEL ZIVO keep QEL ZIVO.
    juce::VST3PluginFormat format;
    // The single-output plug-in is loaded only to compare its identity with this one's.
    auto zivo = loadPlugin (format, ZIVO_VST3_BUNDLE);
    ASSERT_NE (zivo, nullptr);
    EXPECT_NE (description.uniqueId, zivo->getPluginDescription().uniqueId);
    EXPECT_NE (description.createIdentifierString(), zivo->getPluginDescription().createIdentifierString());

    // One main bus followed by one bus per voice, in voiceOutputs order.
    ASSERT_EQ (plugin->getBusCount (false), 1 + voiceOutputs::kVoices);
    const auto* main = plugin->getBus (false, 0);
    EXPECT_EQ (main->getName(), "Output");
    EXPECT_TRUE (main->isEnabled());
    EXPECT_EQ (main->getCurrentLayout(), juce::AudioChannelSet::stereo());
    for (int v = 0; v < voiceOutputs::kVoices; ++v)
    {
        const auto* bus = plugin->getBus (false, 1 + v);
        EXPECT_EQ (bus->getName(), voiceOutputs::kOutputNames[v]);
        EXPECT_FALSE (bus->isEnabled()) << bus->getName();
        EXPECT_FALSE (bus->isEnabledByDefault()) << bus->getName();
        // Though off, each voice bus remembers stereo, so enabling it gives two channels.
        EXPECT_EQ (bus->getLastEnabledLayout(), juce::AudioChannelSet::stereo()) << bus->getName();
    }
    // With the voices off only the main bus's two channels count.
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);

    ASSERT_TRUE (plugin->enableAllBuses());
    // Each enabled bus adds two channels, so the total is two for the main bus plus two per voice.
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2 + 2 * voiceOutputs::kVoices);
    for (int bus = 0; bus < plugin->getBusCount (false); ++bus)
        EXPECT_EQ (plugin->getChannelCountOfBus (false, bus), 2);
}

TEST_F (MultiOutputPlugin, TheMainOutputIsMonoOrStereoWhateverTheVoiceOutputsAre)
{
    auto plugin = loadVst3();
    ASSERT_NE (plugin, nullptr);
    // Keeps the current bus count and sets the main bus and every voice bus to the given sets.
    const auto layoutWith = [&plugin] (const juce::AudioChannelSet& main, const juce::AudioChannelSet& voices)
    {
        auto layout = plugin->getBusesLayout();
        layout.outputBuses.getReference (0) = main;
        for (int bus = 1; bus < layout.outputBuses.size(); ++bus)
            layout.outputBuses.getReference (bus) = voices;
        return layout;
    };
    const auto stereo = juce::AudioChannelSet::stereo(), mono = juce::AudioChannelSet::mono(),
               surround = juce::AudioChannelSet::create5point1(), off = juce::AudioChannelSet::disabled();
    struct Case { juce::AudioChannelSet main, voices; bool supported; };
    // The main bus is accepted mono or stereo with the voices off or stereo, and 5.1 is refused
    // either way.
    const Case cases[] { { stereo, off, true },    { mono, off, true },    { surround, off, false },
                         { stereo, stereo, true }, { mono, stereo, true }, { surround, stereo, false } };
    for (const auto& c : cases)
        EXPECT_EQ (plugin->checkBusesLayoutSupported (layoutWith (c.main, c.voices)), c.supported)
            << c.main.getDescription() << ", voices " << c.voices.getDescription();
}

TEST_F (MultiOutputPlugin, EachVoiceOutputCarriesItsVoiceAndTheMainOutputStaysTheSame)
{
    // The main output as QEL ZIVO's, sample for sample.
    juce::VST3PluginFormat format;
    // The first factory builds the multi-output plug-in and the second the single-output one,
    // whose main output the multi's must match; format outlives both calls because the check
    // returns before this test does.
    voiceOutputs::checkVoiceOutputs ([this] { return loadVst3(); },
                                     [&format] { return loadPlugin (format, ZIVO_VST3_BUNDLE); });
}

#ifdef ZIVO_MULTI_LV2_BUNDLE
TEST_F (MultiOutputPlugin, TheLv2HasTheSameOutputsByTheSameNames)
{
    auto lv2 = loadLv2();
    auto vst3 = loadVst3();
    ASSERT_NE (lv2, nullptr);
    ASSERT_NE (vst3, nullptr);
    EXPECT_EQ (lv2->getPluginDescription().name, "QEL ZIVO Multi");
    // The main output on, the voices' off until the host connects them.
    ASSERT_EQ (lv2->getBusCount (false), vst3->getBusCount (false));
    for (int bus = 0; bus < lv2->getBusCount (false); ++bus)
    {
        EXPECT_EQ (lv2->getBus (false, bus)->getName(), vst3->getBus (false, bus)->getName());
        // Only bus 0 starts enabled; every bus's name matches the VST 3's at the same index.
        EXPECT_EQ (lv2->getBus (false, bus)->isEnabled(), bus == 0);
        EXPECT_EQ (lv2->getBus (false, bus)->getLastEnabledLayout(), juce::AudioChannelSet::stereo());
    }
}

TEST_F (MultiOutputPlugin, EachLv2VoiceOutputCarriesItsVoiceAndTheMainOutputStaysTheSame)
{
    // Both loads share the fixture's lv2Format.
    voiceOutputs::checkVoiceOutputs ([this] { return loadLv2(); },
                                     [this] { return loadPlugin (lv2Format, ZIVO_LV2_BUNDLE); });
}
#endif

#ifdef ZIVO_RENDER_PATH
// zivo-render's stems are the plug-in's outputs: a host that plays the pattern as the
// renderer does (its rate and block size, the transport stopped for a tenth of a
// second, then playing from the start) records the same samples from every output.
TEST_F (MultiOutputPlugin, StemsAreThePlugInsOutputsSampleForSample)
{
    // The temporary file's path serves only as the stems folder's name.
    const juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    static constexpr int bars = 1;
    static constexpr double tempo = 120.0;
    const juce::StringArray patterns { "kick=x...x...x...x...", "snare=....x.......x...", "clap=............x...",
                                       "chat=x.x.x.x.x.x.x.x.", "ohat=..............x.", "tom=.......x........",
                                       "rim=...x......x....." };
    // The renderer writes 32-bit stems at 48000 Hz in 512-sample blocks, the same settings the
    // played loop below uses.
    juce::StringArray command { ZIVO_RENDER_PATH, "--stems", folder.getFullPathName(), "--bits", "32", "--rate", "48000",
                                "--block", "512", "--bars", juce::String (bars), "--tempo", juce::String (tempo), "--quiet" };
    for (const auto& pattern : patterns)
        command.addArray ({ "--pattern", pattern });
    juce::ChildProcess renderer;
    ASSERT_TRUE (renderer.start (command));
    const auto said = renderer.readAllProcessOutput();
    // The renderer's output is printed if it fails.
    ASSERT_EQ (renderer.getExitCode(), 0u) << said;

    // The plug-in, as the renderer sets it up.
    auto plugin = loadVst3();
    ASSERT_NE (plugin, nullptr);
    for (int v = 0; v < voiceOutputs::kVoices; ++v)
    {
        // Voice v is taken to be the v-th pattern; only its first 16 steps after '=' are read.
        const auto steps = patterns[v].fromFirstOccurrenceOf ("=", false, false);
        for (int s = 0; s < 16; ++s)
            voiceOutputs::setParameter (*plugin, juce::String (voiceOutputs::kLabels[v]) + " S" + juce::String (s + 1),
                                              steps[s] == 'x' ? 1.0f : 0.0f);
    }
    // All buses on, so every stem has its own channel pair in the played buffer.
    ASSERT_TRUE (plugin->enableAllBuses());
    const int numChannels = plugin->getTotalNumOutputChannels();

    RendererTransport transport (voiceOutputs::kSampleRate, tempo);
    plugin->setPlayHead (&transport);
    plugin->prepareToPlay (voiceOutputs::kSampleRate, kRendererBlock);
    juce::MidiBuffer midi;
    // 4800 stopped samples: nine 512-sample blocks and one of 192, whose output is discarded.
    const int settle = (int) (0.1 * voiceOutputs::kSampleRate);
    for (int start = 0; start < settle; start += kRendererBlock)
    {
        juce::AudioBuffer<float> block (numChannels, std::min (kRendererBlock, settle - start));
        plugin->processBlock (block, midi);
    }
    transport.playing = true;
    // One 4-beat bar at 120 BPM is 4 * 60 / 120 * 48000 = 96000 samples; 96000 / 512 = 187.5, so
    // the last block is 256.
    const int total = (int) std::llround (bars * 4 * 60.0 / tempo * voiceOutputs::kSampleRate);
    juce::AudioBuffer<float> played (numChannels, total);
    for (int start = 0; start < total; start += kRendererBlock)
    {
        const int length = std::min (kRendererBlock, total - start);
        juce::AudioBuffer<float> block (numChannels, length);
        block.clear();
        plugin->processBlock (block, midi);
        for (int channel = 0; channel < numChannels; ++channel)
            played.copyFrom (channel, start, block, channel, 0, length);
        // Advanced after each block, so the next block's play head reads that block's start.
        transport.samplePosition += length;
    }
    plugin->releaseResources();
    // Detached before the transport, a local, goes out of scope.
    plugin->setPlayHead (nullptr);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // Stem "Mix" is the main output; stem k (from 1) is the k-th voice's output.
    juce::StringArray files { "Mix" };
    for (const auto* name : voiceOutputs::kOutputNames)
        files.add (name);
    for (int output = 0; output < files.size(); ++output)
    {
        SCOPED_TRACE (files[output]);
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (folder.getChildFile (files[output] + ".wav")));
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ (reader->numChannels, 2u);
        ASSERT_EQ (reader->lengthInSamples, (juce::int64) total);
        juce::AudioBuffer<float> stem (2, total);
        reader->read (&stem, 0, total, 0, true, true);
        // Only the left channel's peak is checked, so a silent stem cannot match a silent output.
        EXPECT_GT (voiceOutputs::peakOf (stem, 0), 0.01f);
        // The main output first, then each voice output.
        const int firstChannel = output == 0 ? 0 : 2 * output;
        EXPECT_TRUE (voiceOutputs::sameSamples (stem, 0, played, firstChannel));
    }
    folder.deleteRecursively();
}
#endif
