// The standalone app as a user runs it: its own process, audio through a real JACK
// server (the dummy driver needs no sound card), recorded by a JACK client of ours.
#include "AppTransport.h"
#include "AppWindow.h"
#include "Parameters.h"
#include "PluginProcessor.h"

#include "JackServer.h"
#include "TransportBar.h"
#include "X11Screen.h"

#include <jack/jack.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using testprocess::Process;
using testprocess::waitUntil;

constexpr int kJackRate = 48000;
constexpr int kJackPeriod = 256;
const juce::String kAppClient = "QEL ZIVO";

// A JACK client of ours that records the app's two output ports.
class Recorder
{
public:
    explicit Recorder (const std::string& serverName)
    {
        jack_status_t status {};
        client = jack_client_open ("zivo-test-recorder", static_cast<jack_options_t> (JackNoStartServer | JackServerName),
                                   &status, serverName.c_str());
        if (client == nullptr)
            return;
        for (int channel = 0; channel < 2; ++channel)
            ports[(size_t) channel] = jack_port_register (client, ("in_" + std::to_string (channel + 1)).c_str(),
                                                          JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback (client, &Recorder::process, this);
        jack_activate (client);
    }

    ~Recorder()
    {
        if (client != nullptr)
            jack_client_close (client);
    }

    bool isOpen() const { return client != nullptr; }
    double getSampleRate() const { return jack_get_sample_rate (client); }

    bool appPortsExist() const
    {
        return jack_port_by_name (client, (kAppClient + ":out_1").toRawUTF8()) != nullptr
            && jack_port_by_name (client, (kAppClient + ":out_2").toRawUTF8()) != nullptr;
    }

    // Connects to the app's outputs, records numSamples from the next period on.
    juce::AudioBuffer<float> record (int numSamples)
    {
        recording.setSize (2, numSamples);
        recording.clear();
        for (int channel = 0; channel < 2; ++channel)
            jack_connect (client, (kAppClient + ":out_" + juce::String (channel + 1)).toRawUTF8(),
                          jack_port_name (ports[(size_t) channel]));
        std::this_thread::sleep_for (100ms);

        recorded = 0;
        wanted.store (numSamples);
        waitUntil ([this, numSamples] { return recorded.load() >= numSamples; }, 30s);
        wanted.store (0);
        return recording;
    }

private:
    static int process (jack_nframes_t numFrames, void* self)
    {
        auto& recorder = *static_cast<Recorder*> (self);
        const int wanted = recorder.wanted.load();
        const int done = recorder.recorded.load();
        const int toCopy = std::min (wanted - done, (int) numFrames);
        if (toCopy <= 0)
            return 0;
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto* source = static_cast<const float*> (jack_port_get_buffer (recorder.ports[(size_t) channel], numFrames));
            recorder.recording.copyFrom (channel, done, source, toCopy);
        }
        recorder.recorded.store (done + toCopy);
        return 0;
    }

    jack_client_t* client = nullptr;
    std::array<jack_port_t*, 2> ports {};
    juce::AudioBuffer<float> recording;
    std::atomic<int> wanted { 0 }, recorded { 0 };
};

// The state the tests give the app: a pattern of their own, swung. Kick and tom only:
// the noise of the other voices runs on from the moment the app starts, so their
// sound depends on how long the app ran before it played.
juce::MemoryBlock patternState()
{
    ZivoProcessor processor;
    auto& state = processor.apvts;
    const std::map<int, std::vector<int>> pattern { { Drum::kick, { 0, 6, 11 } }, { Drum::tom, { 3, 9, 14 } } };
    for (int v = 0; v < kNumVoices; ++v)
        for (int s = 0; s < kNumSteps; ++s)
            Params::setValueNotifyingHost (state, Params::stepId (v, s), 0.0f);
    for (const auto& [voice, steps] : pattern)
        for (const int step : steps)
            Params::setValueNotifyingHost (state, Params::stepId (voice, step), 1.0f);
    Params::setValueNotifyingHost (state, "swing", 0.3f);

    juce::MemoryBlock data;
    processor.getStateInformation (data);
    return data;
}

// What the app plays from a state at a tempo, counted from the first block it plays:
// the same processor, driven by the same transport, offline.
juce::AudioBuffer<float> offlineRender (const juce::MemoryBlock& state, double bpm, int numSamples)
{
    ZivoProcessor processor;
    zivo::app::AppTransport transport;
    processor.setPlayHead (&transport);
    processor.prepareToPlay (kJackRate, kJackPeriod);
    processor.setStateInformation (state.getData(), (int) state.getSize());
    transport.prepare (kJackRate);
    transport.setTempo (bpm);

    juce::AudioBuffer<float> block (2, kJackPeriod);
    juce::MidiBuffer midi;
    // Stopped blocks first, as the app runs before its transport starts.
    for (int i = 0; i < 200; ++i)
    {
        processor.processBlock (block, midi);
        transport.advance (kJackPeriod);
    }
    transport.setPlaying (true);
    transport.advance (0);

    juce::AudioBuffer<float> result (2, numSamples);
    for (int start = 0; start < numSamples; start += kJackPeriod)
    {
        processor.processBlock (block, midi);
        transport.advance (kJackPeriod);
        for (int channel = 0; channel < 2; ++channel)
            result.copyFrom (channel, start, block, channel, 0, std::min (kJackPeriod, numSamples - start));
    }
    processor.setPlayHead (nullptr);
    return result;
}

bool samplesEqual (const juce::AudioBuffer<float>& a, int startInA, const juce::AudioBuffer<float>& b, int length)
{
    for (int channel = 0; channel < 2; ++channel)
        if (! std::equal (b.getReadPointer (channel), b.getReadPointer (channel) + length, a.getReadPointer (channel, startInA)))
            return false;
    return true;
}

// Where in the offline render the recording begins (a whole number of periods after the
// transport started), or -1 when it matches nowhere sample for sample.
int offsetOfRecordingIn (const juce::AudioBuffer<float>& offline, const juce::AudioBuffer<float>& recording)
{
    for (int offset = 0; offset + recording.getNumSamples() <= offline.getNumSamples(); offset += kJackPeriod)
        if (samplesEqual (offline, offset, recording, recording.getNumSamples()))
            return offset;
    return -1;
}

class AppWithJack : public ::testing::Test
{
protected:
    const std::string serverName = "zivo-test-" + std::to_string (::getpid());
    juce::TemporaryFile home { ".home" };
    std::unique_ptr<JackServer> server;

    void SetUp() override
    {
        ASSERT_TRUE (home.getFile().createDirectory());
        ASSERT_TRUE (juce::File (ZIVO_APP_PATH).existsAsFile());
    }

    void TearDown() override { home.getFile().deleteRecursively(); }

    juce::File settingsFile() const { return home.getFile().getChildFile (".config/QEL ZIVO.settings"); }

    bool startServer()
    {
        server = std::make_unique<JackServer> (serverName, kJackRate, kJackPeriod);
        return server->waitUntilReady();
    }

    std::unique_ptr<Process> startApp (const std::vector<std::string>& arguments,
                                       std::map<std::string, std::string> environment = {})
    {
        std::vector<std::string> argv { ZIVO_APP_PATH };
        argv.insert (argv.end(), arguments.begin(), arguments.end());
        environment["HOME"] = home.getFile().getFullPathName().toStdString();
        environment["JACK_DEFAULT_SERVER"] = serverName;
       #if ZIVO_SANITIZED
        // JUCE loads libjack and ALSA's plug-ins and unloads them before the app
        // exits, so the leak checker cannot name what they keep: it would fail every
        // run on them. The address checks stay on.
        environment["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
       #endif
        return std::make_unique<Process> (argv, environment);
    }

    std::unique_ptr<juce::PropertiesFile> readSettings() const
    {
        return std::make_unique<juce::PropertiesFile> (settingsFile(), juce::PropertiesFile::Options {});
    }

    void writeState (const juce::MemoryBlock& state) const
    {
        ASSERT_TRUE (settingsFile().getParentDirectory().createDirectory());
        auto settings = readSettings();
        settings->setValue ("filterState", state.toBase64Encoding());
        ASSERT_TRUE (settings->save());
    }

    // Runs the app until its ports appear, records it, quits it with SIGTERM.
    juce::AudioBuffer<float> recordApp (const std::vector<std::string>& arguments, int numSamples)
    {
        auto app = startApp (arguments);
        Recorder recorder (serverName);
        EXPECT_TRUE (recorder.isOpen());
        EXPECT_TRUE (waitUntil ([&] { return recorder.appPortsExist(); }, 20s)) << "the app never opened its JACK ports";
        auto recording = recorder.record (numSamples);

        if (const auto* path = std::getenv ("ZIVO_APP_SCREENSHOT"))
            saveScreenshot (juce::File (path));

        app->signal (SIGTERM);
        EXPECT_EQ (app->waitForExit (15s), std::optional<int> (0)) << "quitting must be clean";
        return recording;
    }

    // For the README: the app's window (centred on the screen, no window manager's frame)
    // as the X server shows it.
    static void saveScreenshot (const juce::File& file)
    {
        const auto picture = grabCentreOfScreen (980, zivo::app::AppWindow::kMenuBarHeight + zivo::app::TransportBar::kHeight + 760);
        ASSERT_TRUE (picture.isValid());
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat().writeImageToStream (picture, out);
    }
};
}

TEST_F (AppWithJack, PlaysItsBeatOnTheGridAndRemembersStateAndTempo)
{
    ASSERT_TRUE (startServer()) << "jackd did not start";
    const auto state = patternState();
    writeState (state);

    // 150 BPM at 48 kHz: a sixteenth is 4800 samples, so every step begins on a sample
    // of its own and a swung one 720 samples later.
    const int length = 3 * kJackRate;
    const auto offline = offlineRender (state, 150.0, 30 * kJackRate);
    const auto first = recordApp ({ "--play", "--tempo", "150" }, length);
    EXPECT_GT (first.getMagnitude (0, length), 0.1f);
    const int offset = offsetOfRecordingIn (offline, first);
    EXPECT_GE (offset, 0) << "the app's output is not the pattern at 150 BPM, sample for sample";

    // Quitting saved the tempo and the state.
    auto settings = readSettings();
    EXPECT_EQ (settings->getDoubleValue ("tempo"), 150.0);
    juce::MemoryBlock saved;
    ASSERT_TRUE (saved.fromBase64Encoding (settings->getValue ("filterState")));
    ZivoProcessor savedProcessor, expectedProcessor;
    savedProcessor.setStateInformation (saved.getData(), (int) saved.getSize());
    expectedProcessor.setStateInformation (state.getData(), (int) state.getSize());
    for (auto* parameter : savedProcessor.getParameters())
        EXPECT_EQ (parameter->getValue(), expectedProcessor.getParameters()[parameter->getParameterIndex()]->getValue())
            << parameter->getName (64);

    // Started again without a tempo, it plays the same at the tempo it remembered.
    const auto second = recordApp ({ "--play" }, 2 * kJackRate);
    EXPECT_GE (offsetOfRecordingIn (offline, second), 0) << "the second run did not restore the state and tempo";
}

TEST_F (AppWithJack, StartsWithoutAnAudioDeviceShowsNoDialogAndQuitsCleanly)
{
    // No JACK server of this name runs, and ALSA is given a configuration without a
    // single device, whatever sound cards the machine has.
    const juce::TemporaryFile emptyAlsaConfiguration;
    ASSERT_TRUE (emptyAlsaConfiguration.getFile().create());
    auto app = startApp ({}, { { "ALSA_CONFIG_PATH", emptyAlsaConfiguration.getFile().getFullPathName().toStdString() } });
    std::this_thread::sleep_for (4s);
    ASSERT_TRUE (app->isRunning()) << "the app did not survive starting without an audio device";
    EXPECT_EQ (countShownWindowsOf (app->getPid()), 1) << "only its main window: no dialog";

    app->signal (SIGTERM);
    EXPECT_EQ (app->waitForExit (15s), std::optional<int> (0));
    EXPECT_TRUE (settingsFile().existsAsFile());
}


TEST_F (AppWithJack, WithoutADisplayItSaysSoAndExits)
{
    auto app = startApp ({}, { { "DISPLAY", "" } });
    EXPECT_EQ (app->waitForExit (15s), std::optional<int> (1));
    EXPECT_FALSE (settingsFile().existsAsFile()) << "nothing to save from a run that never started";
}
