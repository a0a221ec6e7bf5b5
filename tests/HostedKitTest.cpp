// A kit carried from one hosted instance to another as a user carries it: in the first
// plug-in's window, the preset menu's "Save kit as..." and the file dialog; in the
// second's, the same menu, where the saved kit is listed. Both instances are loaded
// through JUCE's hosting (VST 3, and LV2 where the build makes it) and driven with
// the X server's own input events, as their windows run the plug-in's copy of JUCE.
#include "KitMenuInput.h"
#include "LoadBundle.h"
#include "RendererTransport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>


namespace
{
constexpr double kSampleRate = 48000.0;
constexpr int kBlockSize = 512;
constexpr int kNumPluginParameters = 137;

void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Runs the message loop (the hosted windows' too) until the condition holds, for at
// most ten seconds.
template <typename Condition>
bool pumpUntil (Condition condition)
{
    return kitmenu::pumpUntil (pumpMessages, condition);
}

struct Format
{
    const char* name;
    std::function<std::unique_ptr<juce::AudioPluginFormat>()> make;
    const char* bundle;
};

std::vector<Format> formats()
{
    std::vector<Format> list { { "VST3", [] { return std::make_unique<juce::VST3PluginFormat>(); }, ZIVO_VST3_BUNDLE } };
   #ifdef ZIVO_LV2_BUNDLE
    list.push_back ({ "LV2", [] { return std::make_unique<juce::LV2PluginFormat>(); }, ZIVO_LV2_BUNDLE });
   #endif
    return list;
}

// The plug-in holds a value on its own grid (0.1 dB, a thousandth of a knob's turn),
// and a switch (LV2 hosting shows the steps as numbers from 0 to 1) on the side it was
// set to.
bool holdsWhatWasSet (float held, float set)
{
    return std::abs (held - set) <= 0.005f || held == (set >= 0.5f ? 1.0f : 0.0f);
}

// Counts the gestures a hosted instance reports, as a host that records automation does.
struct GestureCounter final : juce::AudioProcessorListener
{
    int begun = 0, ended = 0;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++begun; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++ended; }
};

class HostedKits : public ::testing::TestWithParam<Format>
{
protected:
    kitmenu::PrivateKitFolder home;
    juce::File kitFolder;
    std::unique_ptr<juce::AudioPluginFormat> format;

    void SetUp() override
    {
        // JUCE's LV2 hosting also loads the bundles in ~/.lv2: an installed copy must
        // not stand in for the one just built.
        if (const auto why = home.setUp())
            GTEST_SKIP() << *why;
        kitFolder = home.kits;
        format = GetParam().make();
    }

    void TearDown() override { home.tearDown(); }

    std::unique_ptr<juce::AudioPluginInstance> load()
    {
        auto instance = loadBundle (*format, GetParam().bundle, kSampleRate, kBlockSize);
        if (instance != nullptr)
            instance->prepareToPlay (kSampleRate, kBlockSize);
        return instance;
    }

    // Hosts hand parameter changes over (and LV2 plug-ins report theirs) with a block.
    static void play (juce::AudioPluginInstance& instance, int blocks = 4)
    {
        juce::AudioBuffer<float> block (instance.getTotalNumOutputChannels(), kBlockSize);
        juce::MidiBuffer midi;
        for (int i = 0; i < blocks; ++i)
            instance.processBlock (block, midi);
    }

    // The plug-in's own parameters (LV2 hosting adds JUCE's host-side ones).
    static juce::Array<juce::AudioProcessorParameter*> pluginParameters (juce::AudioPluginInstance& instance)
    {
        juce::Array<juce::AudioProcessorParameter*> list;
        for (auto* parameter : instance.getParameters())
            if (list.size() < kNumPluginParameters)
                list.add (parameter);
        return list;
    }

    static juce::MemoryBlock stateOf (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock state;
        instance.getStateInformation (state);
        return state;
    }

    static std::unique_ptr<juce::AudioProcessorEditor> openWindow (juce::AudioPluginInstance& instance)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance.createEditorIfNeeded());
        if (editor != nullptr)
        {
            editor->setTopLeftPosition (0, 0);
            editor->setVisible (true);
            editor->addToDesktop (0);
            pumpMessages (500);
            // The LV2's embedded window ignores the first click it gets (seen on an X
            // server without a window manager): a click on the painted title first.
            x11input::clickAt (200, 40);
            pumpMessages (200);
        }
        return editor;
    }

    static void closeWindow (juce::AudioPluginInstance& instance, std::unique_ptr<juce::AudioProcessorEditor>& editor)
    {
        instance.editorBeingDeleted (editor.get());
        editor.reset();
        pumpMessages (100);
    }

    static void chooseFromThePresetMenu (int itemsBelowTheFirst, bool firstInItsSubmenu = false)
    {
        kitmenu::chooseFromThePresetMenu (pumpMessages, itemsBelowTheFirst, firstInItsSubmenu);
    }

    static void typeTheFileName (const juce::String& name) { kitmenu::typeTheFileName (pumpMessages, name); }
};
} // namespace

TEST_P (HostedKits, AKitSavedInOneInstanceOpensWholeInAnother)
{
    auto first = load();
    ASSERT_NE (first, nullptr);
    ASSERT_EQ (first->getNumPrograms(), 4);
    // LV2 hosts list the presets in their own order.
    for (int i = 0; i < first->getNumPrograms(); ++i)
        if (first->getProgramName (i) == "Deep Sub")
            first->setCurrentProgram (i);
    play (*first);

    // Every value away from the program's, through the host.
    juce::Random random (1234);
    const auto parameters = pluginParameters (*first);
    ASSERT_EQ (parameters.size(), kNumPluginParameters);
    for (auto* parameter : parameters)
    {
        const int steps = parameter->getNumSteps();
        const float value = steps > 1 && steps < 1000 ? (float) random.nextInt (steps) / (float) (steps - 1)
                                                      : random.nextFloat();
        parameter->setValueNotifyingHost (value);
    }
    play (*first);

    auto firstWindow = openWindow (*first);
    ASSERT_NE (firstWindow, nullptr);
    // The four programs, "Open kit...", "Save kit as...".
    chooseFromThePresetMenu (5);
    typeTheFileName ("Hosted Groove");
    const auto saved = kitFolder.getChildFile ("Hosted Groove.zivokit");
    pumpUntil ([&] { return saved.existsAsFile(); });
    closeWindow (*first, firstWindow);
    ASSERT_TRUE (saved.existsAsFile()) << "the kit was not saved where the dialog started; the folder holds: "
                                        << [this] { juce::StringArray names; for (const auto& f : kitFolder.findChildFiles (juce::File::findFiles, false)) names.add (f.getFileName()); return names.joinIntoString (", "); }();

    auto second = load();
    ASSERT_NE (second, nullptr);
    GestureCounter gestures;
    second->addListener (&gestures);
    auto secondWindow = openWindow (*second);
    ASSERT_NE (secondWindow, nullptr);
    // The four programs, then the kits.
    chooseFromThePresetMenu (4);
    pumpUntil ([&] { play (*second); return stateOf (*second) == stateOf (*first); });
    closeWindow (*second, secondWindow);
    second->removeListener (&gestures);

    // The plug-in keeps its values on its own grid without telling the host, so the
    // first instance's values are read as a project reopened from its state shows them.
    auto reopened = load();
    ASSERT_NE (reopened, nullptr);
    const auto state = stateOf (*first);
    reopened->setStateInformation (state.getData(), (int) state.getSize());
    play (*reopened);
    pumpMessages (200);

    const auto secondParameters = pluginParameters (*second);
    const auto reopenedParameters = pluginParameters (*reopened);
    for (int i = 0; i < kNumPluginParameters; ++i)
    {
        EXPECT_PRED2 (holdsWhatWasSet, reopenedParameters[i]->getValue(), parameters[i]->getValue()) << parameters[i]->getName (100);
        EXPECT_EQ (secondParameters[i]->getValue(), reopenedParameters[i]->getValue()) << parameters[i]->getName (100);
    }
    // The whole kit, the program among it, as the plug-ins keep it in a project.
    EXPECT_EQ (stateOf (*second), stateOf (*first));
    // VST 3 hosts also see the program (LV2 has no notion of the plug-in's program).
    if (juce::String (GetParam().name) == "VST3")
        EXPECT_EQ (second->getProgramName (second->getCurrentProgram()), "Deep Sub");
    // Every change as a gesture, so that the host records it (JUCE's LV2 wrapper sends
    // no gestures: LV2 has no message for them from the plug-in's side).
    if (juce::String (GetParam().name) == "VST3")
    {
        EXPECT_GE (gestures.begun, kNumPluginParameters - 1);
        EXPECT_EQ (gestures.begun, gestures.ended);
    }
}

// The plug-in's own menu lists the factory kits by style under the programs: the
// first style's first kit (the library's "Breakbeat/Big Beat 125"), chosen with the
// keys, loads, and its pattern plays with the host's transport.
TEST_P (HostedKits, AFactoryKitChosenFromThePresetMenuPlays)
{
    ::setenv ("ZIVO_FACTORY_KITS", ZIVO_FACTORY_KITS_DIR, 1);
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    // The kit's own tempo, from the bar line.
    RendererTransport transport (kSampleRate, 125.0);
    transport.playing = true;
    instance->setPlayHead (&transport);
    const auto peakOfABar = [&]
    {
        juce::AudioBuffer<float> block (instance->getTotalNumOutputChannels(), kBlockSize);
        float peak = 0.0f;
        transport.samplePosition = 0;
        for (; transport.samplePosition < (juce::int64) (4.0 * 60.0 / 125.0 * kSampleRate); transport.samplePosition += kBlockSize)
        {
            juce::MidiBuffer midi;
            block.clear();
            instance->processBlock (block, midi);
            peak = std::max (peak, block.getMagnitude (0, 0, kBlockSize));
        }
        return peak;
    };
    EXPECT_EQ (peakOfABar(), 0.0f) << "a fresh instance has an empty grid";

    auto window = openWindow (*instance);
    ASSERT_NE (window, nullptr);
    // The four programs, then the first style's submenu.
    chooseFromThePresetMenu (4, true);
    pumpUntil ([&] { play (*instance); return pluginParameters (*instance)[21]->getValue() > 0.5f; }); // kick_s0
    closeWindow (*instance, window);
    ::unsetenv ("ZIVO_FACTORY_KITS");

    EXPECT_GT (peakOfABar(), 0.1f) << "the kit's pattern does not play";
    instance->setPlayHead (nullptr);
}

// A VST 3 preset of either plug-in, as a host saves it, opened with "Open kit..." in
// the other plug-in's window: the two hold the same parameters and state, so the other
// takes the whole kit, every change as a gesture.
TEST_P (HostedKits, APresetOfEitherPlugInOpensInTheOther)
{
    if (juce::String (GetParam().name) != "VST3")
        GTEST_SKIP() << "VST 3 presets and states compared between VST 3 instances";

    const std::pair<const char*, const char*> directions[] { { ZIVO_VST3_BUNDLE, ZIVO_MULTI_VST3_BUNDLE },
                                                             { ZIVO_MULTI_VST3_BUNDLE, ZIVO_VST3_BUNDLE } };
    juce::Random random (4321);
    for (const auto& [from, to] : directions)
    {
        SCOPED_TRACE (juce::String (from) + " to " + to);
        auto source = loadBundle (*format, from, kSampleRate, kBlockSize);
        ASSERT_NE (source, nullptr);
        source->prepareToPlay (kSampleRate, kBlockSize);
        source->setCurrentProgram (2);
        for (auto* parameter : pluginParameters (*source))
        {
            const int steps = parameter->getNumSteps();
            parameter->setValueNotifyingHost (steps > 1 && steps < 1000 ? (float) random.nextInt (steps) / (float) (steps - 1)
                                                                        : random.nextFloat());
        }
        play (*source);
        const auto preset = vst3PresetOf (*source);
        ASSERT_GT (preset.getSize(), 48u);
        const auto presetFile = kitFolder.getChildFile ("Crossing.vstpreset");
        ASSERT_TRUE (presetFile.replaceWithData (preset.getData(), preset.getSize()));

        auto target = loadBundle (*format, to, kSampleRate, kBlockSize);
        ASSERT_NE (target, nullptr);
        target->prepareToPlay (kSampleRate, kBlockSize);
        GestureCounter gestures;
        target->addListener (&gestures);
        auto window = openWindow (*target);
        ASSERT_NE (window, nullptr);
        // The four programs, then "Open kit..." (the folder holds no kit file).
        chooseFromThePresetMenu (4);
        typeTheFileName ("Crossing.vstpreset");
        pumpUntil ([&] { play (*target); return stateOf (*target) == stateOf (*source); });
        closeWindow (*target, window);
        target->removeListener (&gestures);

        EXPECT_EQ (stateOf (*target), stateOf (*source));
        EXPECT_EQ (target->getProgramName (target->getCurrentProgram()), source->getProgramName (2));
        EXPECT_GE (gestures.begun, kNumPluginParameters - 1);
        EXPECT_EQ (gestures.begun, gestures.ended);
        presetFile.deleteFile();
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, HostedKits, ::testing::ValuesIn (formats()),
                          [] (const auto& info) { return std::string (info.param.name); });
