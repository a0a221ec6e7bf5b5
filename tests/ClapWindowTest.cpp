// The CLAP plug-in's window in the test CLAP host, worked with the X server's own
// input as a user works it (the window runs the plug-in's copy of JUCE): a control
// changed there reaches the host as a gesture around its values; a kit saved from
// the preset menu opens whole from the menu of another instance; and "Open kit..."
// opens a preset a VST 3 host saved. Named "...HostedKits" to run with those, on an
// X server of their own.
#include "ClapHost.h"
#include "KitMenuInput.h"
#include "LoadBundle.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr std::uint32_t kBlockSize = 512;
constexpr int kNumPluginParameters = 137;

// The host's main loop: its timers (the plug-in's messages, X events and repaints).
void runMainLoop (clap_test::Host& host, int milliseconds)
{
    for (int elapsed = 0; elapsed < milliseconds; elapsed += 10)
    {
        host.runTimers();
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

// The plug-in's window embedded in a window of the host's at the screen's top left.
class ClapWindow
{
public:
    explicit ClapWindow (clap_test::Host& hostToUse) : host (hostToUse)
    {
        display = XOpenDisplay (nullptr);
        gui = host.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
        if (display == nullptr || ! gui->create (host.plugin, CLAP_WINDOW_API_X11, false))
            return;
        std::uint32_t width = 0, height = 0;
        gui->get_size (host.plugin, &width, &height);
        parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, width, height, 0, 0, 0);
        XMapWindow (display, parent);
        XSync (display, False);
        clap_window_t window { CLAP_WINDOW_API_X11, {} };
        window.x11 = parent;
        open = gui->set_parent (host.plugin, &window) && gui->show (host.plugin);
        runMainLoop (host, 500);
        // An embedded window may ignore the first click it gets (seen on an X server
        // without a window manager): a click on the painted title first.
        x11input::clickAt (200, 40);
        runMainLoop (host, 200);
    }
    ~ClapWindow()
    {
        if (gui != nullptr)
            gui->destroy (host.plugin);
        runMainLoop (host, 50);
        if (parent != 0)
            XDestroyWindow (display, parent);
        if (display != nullptr)
            XCloseDisplay (display);
    }
    bool isOpen() const { return open; }

private:
    clap_test::Host& host;
    const clap_plugin_gui_t* gui = nullptr;
    Display* display = nullptr;
    Window parent = 0;
    bool open = false;
};

clap_id parameterId (clap_test::Host& host, int index)
{
    clap_param_info_t info {};
    host.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS)->get_info (host.plugin, (std::uint32_t) index, &info);
    return info.id;
}

double parameterValue (clap_test::Host& host, clap_id id)
{
    double value = 0.0;
    host.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS)->get_value (host.plugin, id, &value);
    return value;
}

// The events of one parameter the plug-in has sent the host, by type, in order.
std::vector<std::uint16_t> eventsAbout (const clap_test::EventList& sent, clap_id id, double* lastValue = nullptr)
{
    std::vector<std::uint16_t> types;
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        const auto* event = sent.at (i);
        if (event->type == CLAP_EVENT_PARAM_VALUE && reinterpret_cast<const clap_event_param_value_t*> (event)->param_id == id)
        {
            types.push_back (event->type);
            if (lastValue != nullptr)
                *lastValue = reinterpret_cast<const clap_event_param_value_t*> (event)->value;
        }
        else if ((event->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || event->type == CLAP_EVENT_PARAM_GESTURE_END)
                 && reinterpret_cast<const clap_event_param_gesture_t*> (event)->param_id == id)
            types.push_back (event->type);
    }
    return types;
}

// How many gestures the plug-in began and ended.
std::pair<int, int> gesturesIn (const clap_test::EventList& sent)
{
    std::pair<int, int> count;
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        count.first += sent.at (i)->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? 1 : 0;
        count.second += sent.at (i)->type == CLAP_EVENT_PARAM_GESTURE_END ? 1 : 0;
    }
    return count;
}

// Every parameter away from its default, as a host's automation sets it.
void setEveryParameter (clap_test::Host& host, juce::Random& random)
{
    const auto* params = host.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    clap_test::EventList changes;
    for (std::uint32_t i = 0; i < params->count (host.plugin); ++i)
    {
        clap_param_info_t info {};
        params->get_info (host.plugin, i, &info);
        const double span = info.max_value - info.min_value;
        const double value = (info.flags & CLAP_PARAM_IS_STEPPED) != 0 ? info.min_value + random.nextInt ((int) span + 1)
                                                                       : info.min_value + random.nextDouble() * span;
        changes.add (clap_test::paramValue (0, info.id, value));
    }
    params->flush (host.plugin, changes.input(), host.sent.output());
}

// Two states that hold the same values (a kit opened from a file stores some of its
// numbers as another type than the plug-in that saved it did).
bool sameValues (const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    return juce::ValueTree::readFromData (a.data(), a.size()).toXmlString()
        == juce::ValueTree::readFromData (b.data(), b.size()).toXmlString();
}

class ClapHostedKits : public ::testing::Test
{
protected:
    kitmenu::PrivateKitFolder home;
    juce::File kitFolder;
    clap_test::Bundle bundle { ZIVO_CLAP_BUNDLE };

    void SetUp() override
    {
        if (const auto why = home.setUp())
            GTEST_SKIP() << *why;
        kitFolder = home.kits;
        ASSERT_NE (bundle.factory, nullptr);
    }

    void TearDown() override { home.tearDown(); }

    std::unique_ptr<clap_test::Host> load()
    {
        auto host = std::make_unique<clap_test::Host> (bundle);
        if (host->plugin == nullptr || ! host->activate (kSampleRate, kBlockSize))
            return nullptr;
        return host;
    }

    // The host's main loop, with a block now and then, as a playing host runs.
    static kitmenu::Pump pumpOf (clap_test::Host& host)
    {
        return [&host] (int milliseconds)
        {
            clap_test::EventList none;
            host.process (kBlockSize, none);
            runMainLoop (host, milliseconds);
        };
    }
};
}

// A step clicked and a knob dragged in the window: the host hears of each as the
// gesture's start, the values it passes through and its end, in that order, and the
// value it last heard is the one the plug-in holds.
TEST_F (ClapHostedKits, AControlChangedInTheWindowReachesTheHostAsAGesture)
{
    auto host = load();
    ASSERT_NE (host, nullptr);
    ClapWindow window (*host);
    ASSERT_TRUE (window.isOpen());

    struct Edit
    {
        const char* what;
        int parameterIndex;
        std::function<void (const kitmenu::Pump&)> make;
    };
    // The kick's first step button and its level knob, in the 980 x 760 window.
    const Edit edits[] {
        { "the kick's first step clicked", 21, [] (const kitmenu::Pump&) { x11input::clickAt (371, 120); } },
        { "the kick's level dragged up", 0, [] (const kitmenu::Pump& pump)
          {
              x11input::pressAt (139, 119);
              pump (100);
              for (int y = 114; y >= 84; y -= 10)
              {
                  x11input::moveTo (139, y);
                  pump (50);
              }
              x11input::releaseAt (139, 84);
          } },
    };
    const auto pump = pumpOf (*host);
    for (const auto& edit : edits)
    {
        SCOPED_TRACE (edit.what);
        const auto id = parameterId (*host, edit.parameterIndex);
        const double before = parameterValue (*host, id);
        host->sent.clear();
        edit.make (pump);
        double told = before;
        kitmenu::pumpUntil (pump, [&] { return ! eventsAbout (host->sent, id).empty()
                                               && eventsAbout (host->sent, id).back() == CLAP_EVENT_PARAM_GESTURE_END; });
        const auto events = eventsAbout (host->sent, id, &told);
        ASSERT_GE (events.size(), 3u);
        EXPECT_EQ (events.front(), CLAP_EVENT_PARAM_GESTURE_BEGIN);
        EXPECT_EQ (events.back(), CLAP_EVENT_PARAM_GESTURE_END);
        EXPECT_TRUE (std::all_of (events.begin() + 1, events.end() - 1, [] (auto type) { return type == CLAP_EVENT_PARAM_VALUE; }));
        EXPECT_NE (told, before);
        EXPECT_DOUBLE_EQ (told, parameterValue (*host, id));
    }
}

// "Save kit as..." in one instance's window, the kit then chosen from the menu of
// another's: the whole kit arrives, every change told to the host as a gesture.
TEST_F (ClapHostedKits, AKitSavedInOneWindowOpensWholeInAnother)
{
    auto first = load();
    ASSERT_NE (first, nullptr);
    juce::Random random (2468);
    setEveryParameter (*first, random);
    {
        ClapWindow window (*first);
        ASSERT_TRUE (window.isOpen());
        const auto pump = pumpOf (*first);
        // The four programs, "Open kit...", "Save kit as...".
        kitmenu::chooseFromThePresetMenu (pump, 5);
        kitmenu::typeTheFileName (pump, "Clap Groove");
        kitmenu::pumpUntil (pump, [&] { return kitFolder.getChildFile ("Clap Groove.zivokit").existsAsFile(); });
    }
    ASSERT_TRUE (kitFolder.getChildFile ("Clap Groove.zivokit").existsAsFile());

    auto second = load();
    ASSERT_NE (second, nullptr);
    {
        ClapWindow window (*second);
        ASSERT_TRUE (window.isOpen());
        const auto pump = pumpOf (*second);
        second->sent.clear();
        // The four programs, then the kits.
        kitmenu::chooseFromThePresetMenu (pump, 4);
        kitmenu::pumpUntil (pump, [&] { return second->saveState() == first->saveState(); });
        // The host hears of the changes with the next block.
        pump (0);
    }
    EXPECT_EQ (second->saveState(), first->saveState());
    const auto [begun, ended] = gesturesIn (second->sent);
    EXPECT_GE (begun, kNumPluginParameters - 1);
    EXPECT_EQ (begun, ended);
}

// A VST 3 preset, as a VST 3 host saves it, opened with "Open kit..." in the CLAP
// window: the CLAP instance holds the VST 3's values after, program and all.
TEST_F (ClapHostedKits, OpenKitInTheWindowReadsAPresetAVst3HostSaved)
{
    juce::VST3PluginFormat vst3Format;
    auto source = loadBundle (vst3Format, ZIVO_VST3_BUNDLE, kSampleRate, (int) kBlockSize);
    ASSERT_NE (source, nullptr);
    source->prepareToPlay (kSampleRate, (int) kBlockSize);
    source->setCurrentProgram (2);
    juce::Random random (1357);
    for (auto* parameter : source->getParameters())
    {
        const int steps = parameter->getNumSteps();
        parameter->setValueNotifyingHost (steps > 1 && steps < 1000 ? (float) random.nextInt (steps) / (float) (steps - 1)
                                                                    : random.nextFloat());
    }
    juce::AudioBuffer<float> block (2, (int) kBlockSize);
    juce::MidiBuffer midi;
    source->processBlock (block, midi);
    const auto preset = vst3PresetOf (*source);
    ASSERT_GT (preset.getSize(), 48u);
    ASSERT_TRUE (kitFolder.getChildFile ("Crossing.vstpreset").replaceWithData (preset.getData(), preset.getSize()));
    // The plug-in's own state inside the preset: the bytes the CLAP state holds too.
    const auto stateSize = (std::size_t) juce::ByteOrder::littleEndianInt64 (static_cast<const char*> (preset.getData()) + 40) - 48;
    const auto* state = static_cast<const std::uint8_t*> (preset.getData()) + 48;
    const std::vector<std::uint8_t> expected (state, state + stateSize);

    auto target = load();
    ASSERT_NE (target, nullptr);
    {
        ClapWindow window (*target);
        ASSERT_TRUE (window.isOpen());
        const auto pump = pumpOf (*target);
        // The four programs, then "Open kit..." (the folder holds no kit file).
        kitmenu::chooseFromThePresetMenu (pump, 4);
        kitmenu::typeTheFileName (pump, "Crossing.vstpreset");
        kitmenu::pumpUntil (pump, [&] { return sameValues (target->saveState(), expected); });
    }
    EXPECT_TRUE (sameValues (target->saveState(), expected));
}
