// Loads the built VST 3 bundle through JUCE's VST 3 hosting, as a DAW does, and
// checks what a host sees and hears.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace
{
const juce::File& bundleFile()
{
    static const juce::File file { juce::String (ZIVO_VST3_BUNDLE) };
    return file;
}

class HostedPlugin : public ::testing::Test
{
protected:
    static constexpr double kSampleRate = 48000.0;
    static constexpr int kBlockSize = 512;

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    std::unique_ptr<juce::AudioPluginInstance> plugin;

    void SetUp() override
    {
        ASSERT_TRUE (bundleFile().isDirectory()) << bundleFile().getFullPathName();
        format.findAllTypesForFile (types, bundleFile().getFullPathName());
        ASSERT_EQ (types.size(), 1);
        plugin = createInstance();
        ASSERT_NE (plugin, nullptr);
    }

    std::unique_ptr<juce::AudioPluginInstance> createInstance()
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription (*types[0], kSampleRate, kBlockSize, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }

    juce::AudioBuffer<float> processBlock (juce::AudioPluginInstance& instance, juce::MidiBuffer midi = {})
    {
        juce::AudioBuffer<float> buffer (instance.getTotalNumOutputChannels(), kBlockSize);
        buffer.clear();
        instance.processBlock (buffer, midi);
        return buffer;
    }
};
}

TEST_F (HostedPlugin, DescribesItselfAsAnInstrument)
{
    const auto& description = *types[0];
    EXPECT_EQ (description.name, "QEL ZIVO");
    EXPECT_EQ (description.manufacturerName, "QEL Audio");
    EXPECT_EQ (description.version, "0.1.0");
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_TRUE (description.isInstrument);
    EXPECT_TRUE (description.category.contains ("Instrument"));
    EXPECT_TRUE (description.category.contains ("Synth"));
    const auto hosted = plugin->getPluginDescription();
    EXPECT_EQ (hosted.numInputChannels, 0);
    EXPECT_EQ (hosted.numOutputChannels, 2);

    EXPECT_EQ (plugin->getName(), "QEL ZIVO");
    EXPECT_TRUE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 0);
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);
    EXPECT_EQ (plugin->getBusCount (true), 0);
    EXPECT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getTailLengthSeconds(), 2.0);
}

TEST_F (HostedPlugin, ListsTheParametersInOrderThenBypassAndProgram)
{
    const auto& parameters = plugin->getParameters();
    ASSERT_EQ (parameters.size(), 137 + 2);

    const char* labels[] { "KICK", "SNARE", "CLAP", "C.HAT", "O.HAT", "TOM", "RIM" };
    juce::StringArray expected;
    for (auto* label : labels)
        for (auto* suffix : { " Level", " Tune", " Decay" })
            expected.add (juce::String (label) + suffix);
    for (auto* label : labels)
        for (int step = 1; step <= 16; ++step)
            expected.add (juce::String (label) + " S" + juce::String (step));
    expected.addArray ({ "Seq On", "Swing", "Drive", "Volume" });

    for (int i = 0; i < 137; ++i)
        EXPECT_EQ (parameters[i]->getName (100), expected[i]) << "index " << i;

    EXPECT_EQ (parameters[137]->getName (100), "Bypass");
    EXPECT_EQ (parameters[138]->getName (100), "Program");

    EXPECT_EQ (parameters[0]->getText (parameters[0]->getValue(), 100), "80 %");
    EXPECT_EQ (parameters[136]->getText (parameters[136]->getValue(), 100), "-6.0 dB");
}

TEST_F (HostedPlugin, AcceptsMonoAndStereoButNotSurround)
{
    const auto layoutWith = [] (const juce::AudioChannelSet& set)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add (set);
        return layout;
    };
    EXPECT_TRUE (plugin->checkBusesLayoutSupported (layoutWith (juce::AudioChannelSet::stereo())));
    EXPECT_TRUE (plugin->checkBusesLayoutSupported (layoutWith (juce::AudioChannelSet::mono())));
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (layoutWith (juce::AudioChannelSet::create5point1())));
}

TEST_F (HostedPlugin, ProcessesABlock)
{
    plugin->prepareToPlay (kSampleRate, kBlockSize);
    const auto block = processBlock (*plugin);
    EXPECT_EQ (block.getNumChannels(), 2);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < kBlockSize; ++i)
            ASSERT_TRUE (std::isfinite (block.getSample (ch, i)));
    plugin->releaseResources();
}

TEST_F (HostedPlugin, KickNoteSoundsOtherNotesDoNot)
{
    const auto peakAfter = [this] (int note)
    {
        auto instance = createInstance();
        instance->prepareToPlay (kSampleRate, kBlockSize);
        processBlock (*instance);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 127), 0);
        const auto block = processBlock (*instance, midi);
        instance->releaseResources();
        return block.getMagnitude (0, kBlockSize);
    };
    EXPECT_GT (peakAfter (36), 0.2f);
    EXPECT_EQ (peakAfter (60), 0.0f);
}
