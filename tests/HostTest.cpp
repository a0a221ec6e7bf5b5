// Loads the built VST 3 bundle through JUCE's VST 3 hosting, as a DAW does, and
// checks what a host sees and hears.
#include "HostedEditor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace
{


// The built bundle, or an installed one named by ZIVO_VST3_BUNDLE (the package test
// loads the plug-in from /usr/lib/vst3 so).
const juce::File& bundleFile()
{
    // The static local is built on the first call only, so the environment variable is read once
    // per run; when it is absent, the build's bundle path is used.
    static const juce::File file { juce::SystemStats::getEnvironmentVariable ("ZIVO_VST3_BUNDLE", ZIVO_VST3_BUNDLE) };
    return file;
}

// Each test gets a fresh fixture: its own format object, the bundle's single description in
// types[0], and a new instance created at 48 kHz with 512-sample blocks.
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
        // Every test reads types[0], so the bundle must hold exactly one plug-in class.
        ASSERT_EQ (types.size(), 1);
        plugin = createInstance();
        ASSERT_NE (plugin, nullptr);
    }

    // Tests also call this for extra instances; a non-empty error fails the test without stopping
    // it, and the instance is returned anyway, possibly null.
    std::unique_ptr<juce::AudioPluginInstance> createInstance()
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription (*types[0], kSampleRate, kBlockSize, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }

    // The buffer takes its channel count from the instance's outputs and is cleared first, because
    // an instrument writes its sound into silence; midi is taken by value because processBlock may
    // change the buffer it is given.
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
    EXPECT_EQ (description.version, ZIVO_VERSION);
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
    EXPECT_EQ (plugin->getTailLengthSeconds(), 2.0);

    // Exactly one stereo output, and nothing more for a host to switch on: hosts that
    // connect every output of an instrument would otherwise hear it twice.
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (plugin->getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    // Enabling every bus must leave the channel count at two, which shows there is no hidden extra
    // bus.
    EXPECT_TRUE (plugin->enableAllBuses());
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);
}

// Hosts store the class identifiers in their projects: they must never change. Each
// is the words 0xABCDEF01, a class word, 'Qelv' and 'Qbt1', most significant byte first.
TEST_F (HostedPlugin, TheBundleDeclaresTheClassIdentifiersProjectsStore)
{
#if ZIVO_SANITIZED
    GTEST_SKIP() << "sanitized bundles come without moduleinfo.json";
#endif
    const auto moduleInfo = bundleFile().getChildFile ("Contents/Resources/moduleinfo.json").loadFileAsString();
    ASSERT_TRUE (moduleInfo.isNotEmpty());

    juce::StringArray declared;
    juce::String classId;
    // The JSON is scanned line by line, not parsed, so each "CID" line must come before the
    // "Category" line it belongs to.
    for (const auto& line : juce::StringArray::fromLines (moduleInfo))
    {
        // valueOf takes the text between the first `: "` and the last quote, so a line such as
        // `"CID": "ABC",` yields ABC.
        const auto valueOf = [&line] { return line.fromFirstOccurrenceOf (": \"", false, false).upToLastOccurrenceOf ("\"", false, false); };
        if (line.trim().startsWith ("\"CID\""))
            classId = valueOf();
        else if (line.trim().startsWith ("\"Category\""))
            declared.add (classId + " " + valueOf());
    }

    const juce::StringArray expected { "ABCDEF019182FAEB51656C7651627431 Audio Module Class",
                                       "ABCDEF011234ABCD51656C7651627431 Component Controller Class",
                                       "ABCDEF01C0DEF00D51656C7651627431 Plugin Compatibility Class" };
    // StringArray equality also checks the order of the three classes.
    EXPECT_EQ (declared, expected);
}

TEST_F (HostedPlugin, ListsTheParametersInOrderThenBypassAndProgram)
{
    const auto& parameters = plugin->getParameters();
    // The plug-in's 137 parameters, then the Bypass and Program parameters that come with VST 3
    // hosting.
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

    // The defaults as a host shows them: level at 80 %, volume at -6 dB.
    EXPECT_EQ (parameters[0]->getText (parameters[0]->getValue(), 100), "80 %");
    EXPECT_EQ (parameters[136]->getText (parameters[136]->getValue(), 100), "-6.0 dB");
}

// A host asks the plug-in to convert what its user typed.
TEST_F (HostedPlugin, ConvertsTypedTextAsTheValueBoxesShowIt)
{
    const auto& parameters = plugin->getParameters();
    ASSERT_GE (parameters.size(), 137);
    auto* level = parameters[0];
    auto* volume = parameters[136];
    // The unit may be left out or written with or without a space; 45 % must map to 0.45, so the
    // level is linear in its percentage.
    for (const char* text : { "45", "45 %", "45%" })
        EXPECT_NEAR (level->getValueForText (text), 0.45f, 1e-4f) << text;
    for (const char* text : { "-6", "-6 dB", "-6.0dB" })
        EXPECT_NEAR (volume->getValueForText (text), volume->getDefaultValue(), 1e-4f) << text;
    // Step switches accept the word "On" and map it to full scale.
    EXPECT_EQ (parameters[21]->getValueForText ("On"), 1.0f);
}

TEST_F (HostedPlugin, AcceptsMonoAndStereoButNotSurround)
{
    // The layout has an output bus only, as an instrument without inputs asks for.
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

// The pages of this process's readable mappings of a file that are not in memory: the
// ones whose first touch would fault (the kernel's page map tells, page by page).
static int pagesNotInMemory (const juce::String& mappedFile)
{
    // In the kernel's page map, each virtual page has an 8-byte entry at offset page number × 8,
    // whose top bit says the page is present in memory.
    const auto pageSize = (std::uint64_t) sysconf (_SC_PAGESIZE);
    const int pageMap = open ("/proc/self/pagemap", O_RDONLY);
    // -1 tells the caller that the page map could not be opened, as distinct from a count.
    if (pageMap < 0)
        return -1;
    int absent = 0;
    std::ifstream maps ("/proc/self/maps");
    for (std::string line; std::getline (maps, line);)
    {
        // Only mappings whose path ends with the given file are counted.
        if (! juce::String (line).endsWith (mappedFile))
            continue;
        std::uint64_t start = 0, end = 0;
        std::string permissions;
        char dash = 0;
        // A maps line begins "start-end permissions" in hex; the char read swallows the dash.
        std::istringstream (line) >> std::hex >> start >> dash >> end >> permissions;
        if (permissions.empty() || permissions[0] != 'r')
            continue; // the loader's gaps between segments
        for (std::uint64_t page = start; page < end; page += pageSize)
        {
            std::uint64_t entry = 0;
            const auto offset = (off_t) (page / pageSize * sizeof (entry));
            // A short read counts the page as absent, so a failure cannot pass for zero.
            if (pread (pageMap, &entry, sizeof (entry), offset) != (ssize_t) sizeof (entry) || (entry >> 63) == 0)
                ++absent;
        }
    }
    close (pageMap);
    return absent;
}

// A page the audio thread touches first costs it a fault (about 12 µs on a virtual
// machine, almost 1 % of a 64-sample block at once): the plug-in's code and data are in
// memory once the host has prepared it.
TEST_F (HostedPlugin, ItsCodeAndDataAreInMemoryOnceTheHostHasPreparedIt)
{
    // Only the x86_64 Linux binary in the bundle is checked.
    const auto binary = bundleFile().getChildFile ("Contents/x86_64-linux")
                            .getChildFile (bundleFile().getFileNameWithoutExtension() + ".so");
    if (! binary.existsAsFile())
        GTEST_SKIP() << "no x86_64 binary in the bundle";

    plugin->prepareToPlay (kSampleRate, kBlockSize);
    // Zero absent pages means that anything the plug-in does to bring its code and data into
    // memory has been done by the time prepareToPlay returns.
    EXPECT_EQ (pagesNotInMemory (binary.getFullPathName()), 0);
    plugin->releaseResources();
}

TEST_F (HostedPlugin, SilentFromTheFirstSampleAfterEveryActivation)
{
    // Hosts deactivate and activate a plug-in when its bypass is switched (Ardour),
    // its buffer size or rate changes, or a project loads: silence stays silence.
    for (const double rate : { kSampleRate, 44100.0, kSampleRate })
    {
        // The rates go 48 kHz, 44.1 kHz, then 48 kHz again, so preparing back at the first rate
        // after a change is covered as well.
        plugin->prepareToPlay (rate, kBlockSize);
        for (int block = 0; block < 3; ++block)
        {
            const auto silent = processBlock (*plugin);
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ (silent.getMagnitude (ch, 0, kBlockSize), 0.0f) << rate << " Hz, block " << block;
        }
        plugin->releaseResources();
    }
}

TEST_F (HostedPlugin, KickNoteSoundsOtherNotesDoNot)
{
    // Each note gets a fresh instance, so no earlier note's tail can reach the measurement; one
    // block is rendered first and the note starts at sample 0 of the second.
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

namespace
{
// Always playing at 120 BPM in 4/4, with the position the test writes into ppq before each block.
struct PlayingTransport final : juce::AudioPlayHead
{
    double ppq = 0.0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (120.0);
        info.setPpqPosition (ppq);
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }
};
}

TEST_F (HostedPlugin, TheSequencerPlaysWithTheHostsTransport)
{
    // Index 21 is the first kick step, checked by name so the test fails clearly if the order of
    // parameters changes.
    auto& kickStep0 = *plugin->getParameters()[21];
    ASSERT_EQ (kickStep0.getName (100), "KICK S1");

    PlayingTransport transport;
    plugin->setPlayHead (&transport);
    plugin->prepareToPlay (kSampleRate, kBlockSize);

    // With every step off, the transport is first placed away from the bar's start, then a block
    // at 0.75 ppq must be silent.
    transport.ppq = 0.5; // step 2: nothing on
    processBlock (*plugin);
    transport.ppq = 0.75;
    EXPECT_EQ (processBlock (*plugin).getMagnitude (0, kBlockSize), 0.0f);

    kickStep0.setValueNotifyingHost (1.0f);
    transport.ppq = 0.0;
    // Once the first kick step is switched on and the transport jumps back to the bar's start, the
    // kick must sound within that same block.
    EXPECT_GT (processBlock (*plugin).getMagnitude (0, kBlockSize), 0.2f);

    plugin->releaseResources();
    plugin->setPlayHead (nullptr);
}

TEST_F (HostedPlugin, ListsTheFourFactoryPrograms)
{
    ASSERT_EQ (plugin->getNumPrograms(), 4);
    const char* names[] { "808 Kit", "909 Punch", "Deep Sub", "Tight & Dry" };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (plugin->getProgramName (i), names[i]);

    plugin->setCurrentProgram (2);
    // Program 2 sets KICK Tune (index 1) to 10 % and Drive (index 135) to 20 %.
    EXPECT_EQ (plugin->getParameters()[1]->getText (plugin->getParameters()[1]->getValue(), 100), "10 %");
    EXPECT_EQ (plugin->getParameters()[135]->getText (plugin->getParameters()[135]->getValue(), 100), "20 %");
}

TEST_F (HostedPlugin, StateSavedFromOneInstanceRestoresAnother)
{
    auto& parameters = plugin->getParameters();
    for (int i = 0; i < 137; ++i)
    {
        // Indices 21 to 133 are the step switches and Seq On, set on where i is a multiple of 3;
        // the rest get fmod (0.37 × (i + 1), 1), so i = 0, 1 and 2 give 0.37, 0.74 and 0.11.
        const bool isSwitch = i >= 21 && i <= 133;
        parameters[i]->setValueNotifyingHost (isSwitch ? (float) (i % 3 == 0) : std::fmod (0.37f * (float) (i + 1), 1.0f));
    }

    std::vector<float> saved;
    // The values are read back after setting, since the plug-in may have snapped them to its
    // steps.
    for (int i = 0; i < 137; ++i)
        saved.push_back (parameters[i]->getValue());

    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    ASSERT_GT (state.getSize(), 0u);

    auto restored = createInstance();
    restored->setStateInformation (state.getData(), (int) state.getSize());
    // The plug-in snaps values to their steps, so compare what it shows.
    for (int i = 0; i < 137; ++i)
    {
        auto& restoredParameter = *restored->getParameters()[i];
        EXPECT_EQ (restoredParameter.getText (restoredParameter.getValue(), 100), parameters[i]->getText (saved[(size_t) i], 100))
            << parameters[i]->getName (100);
        // The 2e-3 tolerance allows for the snapping and for the state's own rounding.
        EXPECT_NEAR (restoredParameter.getValue(), saved[(size_t) i], 2e-3f) << parameters[i]->getName (100);
    }

    // Damaged state from a project file changes nothing and keeps the host running.
    auto untouched = createInstance();
    // The first half of a valid state; the fresh instance must keep its default level of 0.8.
    juce::MemoryBlock truncated (state.getData(), state.getSize() / 2);
    untouched->setStateInformation (truncated.getData(), (int) truncated.getSize());
    EXPECT_NEAR (untouched->getParameters()[0]->getValue(), 0.8f, 1e-6f);
}

TEST_F (HostedPlugin, EditsMadeAfterChoosingAProgramSurviveReopeningTheProject)
{
    // What a DAW does with a project: save the plug-in's state (and its own record of
    // the program), then on reopening restore the state and send the program again,
    // before or after the state. Only a program other than the saved one applies.
    // Ardour sends the program just before the state, from a thread of its own.
    constexpr int kickTune = 1;
    enum class Order { programAfterState, programBeforeState, programBeforeStateFromHostThread };
    // chosenBeforeSaving is -1 when no program is chosen; kickTune is the value the reopened
    // instance must end with.
    struct Case { const char* what; int chosenBeforeSaving; int sentOnReopening; Order order; float kickTune; };
    const Case cases[] {
        { "program sent again after the restore", 2, 2, Order::programAfterState, 0.8f },
        { "program sent before the restore", 2, 2, Order::programBeforeState, 0.8f },
        { "program sent before the restore, from the host's thread", 2, 2, Order::programBeforeStateFromHostThread, 0.8f },
        { "no program chosen", -1, 0, Order::programAfterState, 0.8f },
        { "another program sent after the restore", 2, 1, Order::programAfterState, 0.4f }, // "909 Punch" sets KICK Tune to 0.4
    };

    auto& messageManager = *juce::MessageManager::getInstance();
    // One block is rendered on a thread of its own, standing in for the host's audio thread, then
    // the message loop runs for 50 ms so work posted to the message thread gets delivered.
    const auto process = [&] (juce::AudioPluginInstance& instance)
    {
        instance.prepareToPlay (kSampleRate, kBlockSize);
        juce::AudioBuffer<float> buffer (2, kBlockSize);
        juce::MidiBuffer midi;
        std::thread audioThread ([&] { instance.processBlock (buffer, midi); });
        audioThread.join();
        messageManager.runDispatchLoopUntil (50);
    };
    // Programs are sent from the message thread, followed by 50 ms of the message loop.
    const auto sendProgram = [&] (juce::AudioPluginInstance& instance, int program)
    {
        instance.setCurrentProgram (program);
        messageManager.runDispatchLoopUntil (50);
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto original = createInstance();
        // With no program chosen, sending program 0 on reopening must keep the edit, so program 0
        // counts as the one saved.
        if (c.chosenBeforeSaving >= 0)
            sendProgram (*original, c.chosenBeforeSaving);
        process (*original);
        // The edit is made after the program and processed before saving, so the audio side has
        // seen it when the state is written.
        original->getParameters()[kickTune]->setValueNotifyingHost (0.8f);
        process (*original);
        juce::MemoryBlock state;
        original->getStateInformation (state);

        auto reopened = createInstance();
        const auto restore = [&] { reopened->setStateInformation (state.getData(), (int) state.getSize()); };
        switch (c.order)
        {
            case Order::programAfterState: restore(); sendProgram (*reopened, c.sentOnReopening); break;
            case Order::programBeforeState: sendProgram (*reopened, c.sentOnReopening); restore(); break;
            case Order::programBeforeStateFromHostThread:
            {
                // The host's state call hands the program to the plug-in first.
                std::atomic<bool> done { false };
                // The program and the restore run on a second thread, while the main thread keeps
                // the message loop going so that whatever those calls post to the message thread
                // runs while they are in progress.
                std::thread hostThread ([&] { reopened->setCurrentProgram (c.sentOnReopening); restore(); done = true; });
                while (! done)
                    messageManager.runDispatchLoopUntil (10);
                hostThread.join();
                break;
            }
        }
        // Two blocks after reopening, so any change handed to the audio side has been applied
        // before the check.
        process (*reopened);
        process (*reopened);

        EXPECT_NEAR (reopened->getParameters()[kickTune]->getValue(), c.kickTune, 1e-6f);
        EXPECT_EQ (reopened->getCurrentProgram(), c.sentOnReopening);
    }
}

TEST_F (HostedPlugin, EditorOpensInARealWindowAndClosesCleanly)
{
    // The callback passed here prepares the plug-in and renders one block.
    openTheWindowPlayAndCloseIt (*plugin, [this]
    {
        plugin->prepareToPlay (kSampleRate, kBlockSize);
        processBlock (*plugin);
    });
    plugin->releaseResources();
}

// ------------------------------------------------------------------ hosts' habits
namespace
{
// Plays a fixed list of notes (absolute sample positions) through the hosted plug-in
// in blocks of the given sizes, cycling, and returns everything it rendered.
juce::AudioBuffer<float> playNotes (juce::AudioPluginInstance& instance, const std::vector<int>& blockSizes, int totalSamples)
{
    // Each pair is an absolute sample position and a note number; notes at 3000 and 3001 fall one
    // sample apart.
    const std::vector<std::pair<int, int>> notes { { 0, 36 }, { 100, 42 }, { 700, 38 }, { 1500, 46 }, { 2222, 39 },
                                                   { 3000, 45 }, { 3001, 37 }, { 4500, 42 }, { 4600, 36 } };
    juce::AudioBuffer<float> result (2, totalSamples);
    int position = 0;
    // Block sizes repeat in a cycle, and the last block is cut short to end at totalSamples.
    for (size_t b = 0; position < totalSamples; ++b)
    {
        const int length = std::min (blockSizes[b % blockSizes.size()], totalSamples - position);
        juce::AudioBuffer<float> block (2, length);
        block.clear();
        juce::MidiBuffer midi;
        for (const auto& [at, note] : notes)
            if (at >= position && at < position + length)
                midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 110), at - position);
        instance.processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            result.copyFrom (ch, position, block, ch, 0, length);
        position += length;
    }
    return result;
}

bool allFiniteAndNoDenormals (const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float x = buffer.getSample (ch, i);
            // A nonzero value smaller than the smallest normal float is a denormal.
            if (! std::isfinite (x) || (x != 0.0f && std::abs (x) < std::numeric_limits<float>::min()))
                return false;
        }
    return true;
}
}

TEST_F (HostedPlugin, BlockSizesThatChangeFromBlockToBlockRenderTheSameAsOneLongBlock)
{
    // With no transport, tune and decay left alone and MIDI at fixed sample positions,
    // nothing depends on where blocks start: the output must be identical.
    constexpr int total = 1 + 17 + 64 + 511 + 4096;
    auto longBlock = createInstance();
    longBlock->prepareToPlay (kSampleRate, 8192);
    // Both instances are prepared for 8192-sample blocks, so either can take the 4689-sample
    // block.
    plugin->prepareToPlay (kSampleRate, 8192);

    const auto reference = playNotes (*longBlock, { total }, total);
    const auto varied = playNotes (*plugin, { 1, 17, 64, 511, 4096 }, total);
    EXPECT_GT (reference.getMagnitude (0, total), 0.2f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < total; ++i)
            ASSERT_EQ (varied.getSample (ch, i), reference.getSample (ch, i)) << ch << ", " << i;
}

TEST_F (HostedPlugin, PrepareAgainMidStreamAtAnotherRate)
{
    plugin->prepareToPlay (44100.0, 512);
    const auto first = playNotes (*plugin, { 512 }, 2048);
    // Prepared again at a new rate and block size with no releaseResources in between, as some
    // hosts do.
    plugin->prepareToPlay (96000.0, 256);
    const auto after = playNotes (*plugin, { 256 }, 4096);
    EXPECT_TRUE (allFiniteAndNoDenormals (first));
    EXPECT_TRUE (allFiniteAndNoDenormals (after));
    EXPECT_GT (after.getMagnitude (0, 4096), 0.1f);
}

TEST_F (HostedPlugin, PlaysWithoutAPlayHeadOrWithOneThatKnowsNoPosition)
{
    struct NoPosition final : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override { return {}; }
    } noPosition;

    plugin->prepareToPlay (kSampleRate, kBlockSize);
    // A step is on, but with no position to follow nothing may start it.
    plugin->getParameters()[21]->setValueNotifyingHost (1.0f); // "kick_s0" on: nothing must start it

    plugin->setPlayHead (nullptr);
    // The first block is not checked; the block after it must be silent.
    processBlock (*plugin);
    EXPECT_EQ (processBlock (*plugin).getMagnitude (0, kBlockSize), 0.0f);

    plugin->setPlayHead (&noPosition);
    EXPECT_EQ (processBlock (*plugin).getMagnitude (0, kBlockSize), 0.0f);
    // MIDI notes must still sound when the play head gives no position.
    EXPECT_GT (playNotes (*plugin, { kBlockSize }, 2048).getMagnitude (0, 2048), 0.2f);
    plugin->setPlayHead (nullptr);
}

TEST_F (HostedPlugin, ParameterChangesFromAnotherThreadDuringProcessing)
{
    plugin->prepareToPlay (kSampleRate, kBlockSize);
    PlayingTransport transport;
    plugin->setPlayHead (&transport);

    std::atomic<bool> running { true };
    std::thread automation ([&]
    {
        auto& parameters = plugin->getParameters();
        for (int round = 0; running; ++round)
        {
            // Cycles through all 137 parameters with values spread over 0 to 1: round 1 gives 919
            // / 999 ≈ 0.92.
            parameters[round % 137]->setValueNotifyingHost ((float) ((round * 7919) % 1000) / 999.0f);
            std::this_thread::yield();
        }
    });

    bool ok = true;
    for (int block = 0; block < 2000; ++block)
    {
        // The position follows the blocks at 120 BPM.
        transport.ppq = block * kBlockSize / kSampleRate * 2.0;
        ok = ok && allFiniteAndNoDenormals (processBlock (*plugin));
    }
    running = false;
    automation.join();
    EXPECT_TRUE (ok);
    plugin->setPlayHead (nullptr);
}

TEST_F (HostedPlugin, TenMinutesAtTheExtremesStayFiniteWithoutDenormals)
{
    auto& parameters = plugin->getParameters();
    // Indices 21 to 133 cover every step switch and Seq On.
    for (int step = 21; step <= 133; ++step)
        parameters[step]->setValueNotifyingHost (1.0f);            // every voice on every step
    parameters[135]->setValueNotifyingHost (1.0f);                 // drive 1
    parameters[136]->setValueNotifyingHost (1.0f);                 // volume +6 dB
    for (int v = 0; v < 7; ++v)
        parameters[3 * v]->setValueNotifyingHost (1.0f);           // levels at full

    PlayingTransport transport;
    plugin->setPlayHead (&transport);
    plugin->prepareToPlay (kSampleRate, 1024);

    constexpr int blockSize = 1024;
    // Five minutes per half: 48000 × 300 / 1024, truncated, gives 14062 blocks.
    const int blocksPerHalf = (int) (5 * 60 * kSampleRate) / blockSize;
    juce::AudioBuffer<float> buffer (2, blockSize);
    float peak = 0.0f;
    bool ok = true;
    for (const float extreme : { 0.0f, 1.0f })
    {
        for (int v = 0; v < 7; ++v)
        {
            parameters[3 * v + 1]->setValueNotifyingHost (extreme); // tune
            parameters[3 * v + 2]->setValueNotifyingHost (extreme); // decay
        }
        for (int block = 0; block < blocksPerHalf; ++block)
        {
            // Four quarter notes per second, 1024 / 48000 × 4 ppq per block.
            transport.ppq += blockSize / kSampleRate * 4.0; // 240 BPM
            juce::MidiBuffer midi;
            // Notes 36 to 46 in turn; block % blockSize stays between 0 and 1023, inside the
            // block.
            midi.addEvent (juce::MidiMessage::noteOn (1, 36 + block % 11, (juce::uint8) 127), block % blockSize);
            buffer.clear();
            plugin->processBlock (buffer, midi);
            ok = ok && allFiniteAndNoDenormals (buffer);
            peak = std::max (peak, buffer.getMagnitude (0, blockSize));
        }
    }
    EXPECT_TRUE (ok);
    // The output must sound yet stay bounded, with a peak between 0.5 and 4 across both extremes.
    EXPECT_GT (peak, 0.5f);
    EXPECT_LT (peak, 4.0f);
    plugin->setPlayHead (nullptr);
}
