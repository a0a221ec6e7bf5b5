// The standalone app as a user runs it: its own process, audio through a real JACK
// server (the dummy driver needs no sound card), recorded by a JACK client of ours.
#include "AppEngine.h"
#include "AppTransport.h"
#include "AppWindow.h"
#include "AudioSettingsPanel.h"
#include "GuiTestUtilities.h"
#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"

#include "JackServer.h"
#include "JackTestClients.h"
#include "TransportBar.h"
#include "X11Input.h"
#include "X11Screen.h"
#include "kit/KitFile.h"
#include "ui/Theme.h"

#include <jack/jack.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_osc/juce_osc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <sstream>
#include <random>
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

    // The app's ports are there and it runs: it connects its outputs to the playback
    // ports once active, which on a busy machine may come a while after the ports.
    bool appRuns() const
    {
        auto* const output = jack_port_by_name (client, (kAppClient + ":out_1").toRawUTF8());
        return output != nullptr && jack_port_connected (output) > 0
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


// A pattern of kicks alone, on the given steps, with the shortest decay: each hit dies
// away long before the next, so every hit's first sample can be found in a recording.
juce::MemoryBlock kickState (const std::vector<int>& steps)
{
    ZivoProcessor processor;
    auto& state = processor.apvts;
    for (int v = 0; v < kNumVoices; ++v)
        for (int s = 0; s < kNumSteps; ++s)
            Params::setValueNotifyingHost (state, Params::stepId (v, s), 0.0f);
    for (const int step : steps)
        Params::setValueNotifyingHost (state, Params::stepId (Drum::kick, step), 1.0f);
    Params::setValueNotifyingHost (state, Params::decayId (Drum::kick), 0.0f);

    juce::MemoryBlock data;
    processor.getStateInformation (data);
    return data;
}

// Finds the hits of a recording of kicks: where the sound rises above a threshold
// after a stretch of silence, less the samples a kick takes from its first sample to
// the threshold (measured on a kick rendered offline).
class HitFinder
{
public:
    // Measures a kick played by the sequencer, or from a MIDI note of this velocity.
    explicit HitFinder (const juce::MemoryBlock& state, int midiVelocity = 0)
    {
        ZivoProcessor processor;
        zivo::app::AppTransport transport;
        processor.setPlayHead (&transport);
        processor.prepareToPlay (kJackRate, kJackPeriod);
        processor.setStateInformation (state.getData(), (int) state.getSize());
        transport.prepare (kJackRate);
        if (midiVelocity == 0)
            transport.setPlaying (true);
        transport.advance (0);

        const int length = kJackRate / 2;
        juce::AudioBuffer<float> block (2, kJackPeriod), render (1, length);
        for (int start = 0; start < length; start += kJackPeriod)
        {
            juce::MidiBuffer midi;
            if (start == 0 && midiVelocity > 0)
                midi.addEvent (juce::MidiMessage::noteOn (10, 36, (juce::uint8) midiVelocity), 0);
            processor.processBlock (block, midi);
            transport.advance (kJackPeriod);
            render.copyFrom (0, start, block, 0, 0, std::min (kJackPeriod, length - start));
        }
        processor.setPlayHead (nullptr);

        peak = render.getMagnitude (0, 0, length);
        threshold = 0.1f * peak;
        quiet = 0.002f * peak;
        const auto* samples = render.getReadPointer (0);
        while (riseTime < length && std::abs (samples[riseTime]) < threshold)
            ++riseTime;
        for (int i = length - 1; i >= 0; --i)
            if (std::abs (samples[i]) >= quiet)
            {
                tailLength = i + 1;
                break;
            }
    }

    // The frames of the hits in a recording whose first sample is JACK frame firstFrame.
    std::vector<std::int64_t> hits (const juce::AudioBuffer<float>& recording, int numSamples, std::int64_t firstFrame) const
    {
        std::vector<std::int64_t> found;
        const auto* samples = recording.getReadPointer (0);
        int silentFor = kSilence;
        for (int i = 0; i < numSamples; ++i)
        {
            const float level = std::abs (samples[i]);
            if (silentFor >= kSilence && level >= threshold)
            {
                found.push_back (firstFrame + i - riseTime);
                silentFor = 0;
            }
            silentFor = level < quiet ? silentFor + 1 : 0;
        }
        return found;
    }

    float peak = 0.0f, threshold = 0.0f, quiet = 0.0f;
    int riseTime = 0;   // samples from a kick's first sample to the threshold
    int tailLength = 0; // samples until it has died away
    static constexpr int kSilence = 240;
};

// Offsets of found hits from the expected frames: each expected hit's nearest found
// one. Hits found where none was expected are returned apart.
struct HitComparison
{
    std::vector<std::int64_t> offsets;  // found minus expected, per expected hit
    std::vector<std::int64_t> unexpected;
};

HitComparison compareHits (const std::vector<std::int64_t>& expected, const std::vector<std::int64_t>& found,
                           std::int64_t tolerance)
{
    HitComparison result;
    std::vector<bool> matched (found.size(), false);
    for (const auto frame : expected)
    {
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        size_t bestIndex = 0;
        for (size_t i = 0; i < found.size(); ++i)
            if (std::abs (found[i] - frame) < std::abs (best))
            {
                best = found[i] - frame;
                bestIndex = i;
            }
        result.offsets.push_back (best);
        if (std::abs (best) <= tolerance)
            matched[bestIndex] = true;
    }
    for (size_t i = 0; i < found.size(); ++i)
        if (! matched[i])
            result.unexpected.push_back (found[i]);
    return result;
}

std::int64_t largestOffset (const std::vector<std::int64_t>& offsets)
{
    std::int64_t largest = 0;
    for (const auto offset : offsets)
        largest = std::max (largest, std::abs (offset));
    return largest;
}

// What the tests say in their output: the measured offsets.
void reportOffsets (const std::string& what, const std::vector<std::int64_t>& offsets)
{
    if (offsets.empty())
        return;
    const auto [smallest, largest] = std::minmax_element (offsets.begin(), offsets.end());
    double sum = 0.0;
    for (const auto offset : offsets)
        sum += (double) offset;
    std::cout << "[ offsets  ] " << what << ": " << offsets.size() << " measured, from " << *smallest << " to " << *largest
              << " samples (mean " << sum / (double) offsets.size() << "; 1 ms = " << kJackRate / 1000 << " samples)\n";
}


// ---- The app under a session manager: the test is the manager, speaking OSC on the
// loopback as the NSM protocol documents it.

// A message the manager received: its address and its string and int32 arguments.
struct OscMessage
{
    juce::String address;
    std::vector<juce::var> arguments;
};

// JUCE's OSC receiver does not say where a message came from, which a manager needs to
// answer it, so the manager reads the datagrams itself and parses these few types.
std::optional<OscMessage> parseOsc (const char* data, int size)
{
    int position = 0;
    const auto readString = [&]() -> std::optional<juce::String>
    {
        const auto length = (int) ::strnlen (data + position, (size_t) (size - position));
        if (position + length >= size)
            return std::nullopt;
        const auto text = juce::String::fromUTF8 (data + position, length);
        position += (length + 4) & ~3;
        return text;
    };
    const auto address = readString();
    const auto tags = readString();
    if (! address.has_value() || ! tags.has_value() || ! tags->startsWith (","))
        return std::nullopt;

    OscMessage message { *address, {} };
    for (const auto tag : tags->substring (1))
    {
        if (tag == 's')
        {
            const auto text = readString();
            if (! text.has_value())
                return std::nullopt;
            message.arguments.emplace_back (*text);
        }
        else if (tag == 'i' && position + 4 <= size)
        {
            message.arguments.emplace_back ((int) juce::ByteOrder::bigEndianInt (data + position));
            position += 4;
        }
        else
        {
            return std::nullopt;
        }
    }
    return message;
}

class SessionManager
{
public:
    SessionManager() { EXPECT_TRUE (socket.bindToPort (0, "127.0.0.1")); }

    std::string url() const { return "osc.udp://127.0.0.1:" + std::to_string (socket.getBoundPort()) + "/"; }

    // The next message to this address from the app, within the timeout; the app is
    // answered where it came from.
    std::optional<OscMessage> receive (const juce::StringArray& addresses, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (socket.waitUntilReady (true, 200) != 1)
                continue;
            char buffer[65536];
            juce::String senderAddress;
            int senderPort = 0;
            const int size = socket.read (buffer, (int) sizeof (buffer), false, senderAddress, senderPort);
            if (size <= 0)
                continue;
            clientPort = senderPort;
            if (auto message = parseOsc (buffer, size); message.has_value() && addresses.contains (message->address))
                return message;
        }
        return std::nullopt;
    }

    template <typename... Arguments>
    bool send (const juce::String& address, Arguments&&... arguments)
    {
        return clientPort > 0 && sender.connectToSocket (socket, "127.0.0.1", clientPort)
            && sender.send (address, std::forward<Arguments> (arguments)...);
    }

    // Answers the app's announce as a manager that welcomes it.
    bool welcome()
    {
        return send ("/reply", juce::String ("/nsm/server/announce"), juce::String ("Welcome"),
                     juce::String ("zivo test manager"), juce::String (":server-control:"));
    }

    // Sends a request and returns the app's answer to it, a /reply or an /error.
    template <typename... Arguments>
    std::optional<OscMessage> request (const juce::String& address, Arguments&&... arguments)
    {
        if (! send (address, std::forward<Arguments> (arguments)...))
            return std::nullopt;
        return receive ({ "/reply", "/error" }, 30s);
    }

private:
    juce::DatagramSocket socket;
    juce::OSCSender sender;
    int clientPort = 0;
};

// A JACK client that only looks at the server's ports.
struct JackProbe final : jacktest::Client
{
    using jacktest::Client::Client;
    ~JackProbe() override { close(); }
    int process (jack_nframes_t) override { return 0; } // never activated

    bool hasPort (const juce::String& name) const { return jack_port_by_name (get(), name.toRawUTF8()) != nullptr; }
};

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

    void writeSettings (const juce::MemoryBlock& state, const std::map<juce::String, juce::var>& values) const
    {
        writeState (state);
        auto settings = readSettings();
        for (const auto& [key, value] : values)
            settings->setValue (key, value);
        ASSERT_TRUE (settings->save());
    }

    // Starts the app and waits until its client runs: its ports are there, and its
    // output is connected to the playback ports, which it does once active.
    std::unique_ptr<Process> startAppOnJack (const std::vector<std::string>& arguments, const jacktest::Client& probe)
    {
        auto app = startApp (arguments);
        const bool ready = waitUntil ([&]
        {
            auto* const output = jack_port_by_name (probe.get(), (kAppClient + ":out_1").toRawUTF8());
            return output != nullptr && jack_port_connected (output) > 0
                && jack_port_by_name (probe.get(), (kAppClient + ":midi_in").toRawUTF8()) != nullptr
                && jack_port_by_name (probe.get(), (kAppClient + ":midi_out").toRawUTF8()) != nullptr;
        }, 30s);
        EXPECT_TRUE (ready) << "the app never opened its JACK ports";
        return app;
    }

    static void quit (Process& app)
    {
        app.signal (SIGTERM);
        EXPECT_EQ (app.waitForExit (15s), std::optional<int> (0)) << "quitting must be clean";
    }

    // Runs the app until its ports appear, records it, quits it with SIGTERM.
    juce::AudioBuffer<float> recordApp (const std::vector<std::string>& arguments, int numSamples)
    {
        auto app = startApp (arguments);
        Recorder recorder (serverName);
        EXPECT_TRUE (recorder.isOpen());
        EXPECT_TRUE (waitUntil ([&] { return recorder.appRuns(); }, 20s)) << "the app never ran on JACK";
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
    const auto first = recordApp ({ "--play", "--tempo", "150", "--sync", "internal" }, length);
    EXPECT_GT (first.getMagnitude (0, length), 0.1f);
    const int offset = offsetOfRecordingIn (offline, first);
    EXPECT_GE (offset, 0) << "the app's output is not the pattern at 150 BPM, sample for sample";

    // Quitting saved the tempo and the state.
    auto settings = readSettings();
    EXPECT_EQ (settings->getDoubleValue ("tempo"), 150.0);
    EXPECT_EQ (settings->getValue ("sync"), "internal") << "the second run plays its own transport again";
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

TEST_F (AppWithJack, NotesOnItsMidiPortPlayOnTheirFrames)
{
    ASSERT_TRUE (startServer()) << "jackd did not start";
    const auto state = kickState ({});
    writeState (state);
    const HitFinder finder (state, 127);

    jacktest::Recorder recorder (serverName, 4 * kJackRate);
    jacktest::MidiSender sender (serverName);
    ASSERT_TRUE (recorder.isOpen() && sender.isOpen());
    auto app = startAppOnJack ({ "--sync", "internal" }, sender);
    recorder.connectTo (kAppClient.toStdString());
    ASSERT_TRUE (sender.connect (sender.portName(), (kAppClient + ":midi_in").toStdString()));
    std::this_thread::sleep_for (200ms);
    recorder.arm();
    ASSERT_TRUE (waitUntil ([&] { return recorder.getNumRecorded() > 0; }, 5s));

    // Kicks on any channel, at frames that fall anywhere in JACK's periods.
    const std::int64_t first = recorder.getFirstFrame() + kJackRate / 2;
    std::vector<jacktest::MidiEvent> notes;
    std::vector<std::int64_t> expected;
    for (int i = 0; i < 8; ++i)
    {
        const std::int64_t frame = first + i * 12000 + i * 37;
        notes.push_back ({ frame, { (std::uint8_t) (0x90 | i), 36, 127 } });
        notes.push_back ({ frame + 2000, { (std::uint8_t) (0x80 | i), 36, 0 } });
        expected.push_back (frame);
    }
    sender.send (notes);
    ASSERT_TRUE (waitUntil ([&] { return recorder.isFull(); }, 30s));
    quit (*app);

    const auto hits = finder.hits (recorder.getRecording(), recorder.getNumRecorded(), recorder.getFirstFrame());
    const auto comparison = compareHits (expected, hits, 0);
    reportOffsets ("MIDI notes against their frames", comparison.offsets);
    EXPECT_EQ (largestOffset (comparison.offsets), 0) << "every note sounds on its frame";
    EXPECT_TRUE (comparison.unexpected.empty());
}

// A timebase master plays 120 BPM from the top, changes to 100 BPM, loops back into
// the third beat, stops, locates into a step and plays again: every hit lands on the
// master's grid of quarter notes, and the hit of a step it lands in at once.
TEST_F (AppWithJack, FollowsJacksTimebaseMasterOnItsGrid)
{
    ASSERT_TRUE (startServer()) << "jackd did not start";
    const auto state = kickState ({ 0, 4, 8, 12 });
    writeState (state);
    const HitFinder finder (state);
    ASSERT_LT (finder.tailLength + HitFinder::kSilence, 24000) << "a kick must die away before the next quarter note";

    jacktest::TimebaseMaster master (serverName, 120.0);
    jacktest::Recorder recorder (serverName, 16 * kJackRate);
    ASSERT_TRUE (master.isOpen() && recorder.isOpen());
    master.stop();
    master.locate (0);
    auto app = startAppOnJack ({}, master); // follows JACK by default
    recorder.connectTo (kAppClient.toStdString());
    std::this_thread::sleep_for (300ms);
    recorder.arm();
    std::this_thread::sleep_for (300ms);

    master.start();
    std::this_thread::sleep_for (2500ms);
    master.setTempo (100.0);
    std::this_thread::sleep_for (2500ms);
    // A loop back, rolling; late in a beat, so that the hit before has died away.
    ASSERT_TRUE (waitUntil ([&]
    {
        const double ppq = master.ppqAt (master.latest().position.frame);
        return ppq - std::floor (ppq) > 0.7 && ppq - std::floor (ppq) < 0.85;
    }, 5s));
    // Into the first step of beat 3, on a frame that is a whole number of JACK periods
    // and on a tick of the master: the second pass meets the tempo change on a period's
    // first frame again. (JACK tells one tempo a period: a change inside a period comes
    // to the app rounded to the master's tick, a dozen samples.)
    master.locate (51200);
    std::this_thread::sleep_for (2000ms);
    master.stop();
    std::this_thread::sleep_for (500ms);
    master.locate ((jack_nframes_t) master.frameOf (5.125)); // into the first step of bar 2, beat 2
    std::this_thread::sleep_for (300ms);
    master.start();
    std::this_thread::sleep_for (2000ms);
    master.stop();
    std::this_thread::sleep_for (500ms);
    quit (*app);

    // Where the master's grid puts the hits, from what its transport said in each cycle.
    // A step landed in fires at once, unless it is the step played last (as a loop that
    // keeps landing in the same step plays it once).
    std::vector<std::int64_t> expected;
    bool rolledBefore = false;
    jack_nframes_t expectedNext = 0;
    int lastStep = -1;
    const auto stepAt = [] (double ppq) { return (int) std::fmod (std::floor (ppq * 4.0 + 1e-9), 16.0); };
    for (const auto& cycle : master.read())
    {
        const bool rolling = cycle.state == JackTransportRolling;
        const auto frame = cycle.position.frame;
        if (rolling)
        {
            const double ppq = master.ppqAt (frame);
            const bool landed = ! rolledBefore || frame != expectedNext;
            if (landed && ppq != std::floor (ppq) && stepAt (ppq) % 4 == 0 && stepAt (ppq) != lastStep)
                expected.push_back (cycle.firstFrame); // it located into a step with a kick
            lastStep = stepAt (master.ppqAt (frame + kJackPeriod - 1));
            for (double quarter = std::ceil (ppq); ; quarter += 1.0)
            {
                const double at = std::ceil (master.frameOf (quarter) - 1e-6);
                if (at >= frame + kJackPeriod)
                    break;
                if (at >= frame)
                    expected.push_back (cycle.firstFrame + (std::int64_t) (at - frame));
            }
            expectedNext = frame + kJackPeriod;
        }
        rolledBefore = rolling;
    }
    ASSERT_GT (expected.size(), 15u);

    const auto hits = finder.hits (recorder.getRecording(), recorder.getNumRecorded(), recorder.getFirstFrame());
    const auto comparison = compareHits (expected, hits, 0);
    reportOffsets ("hits against a JACK master's grid", comparison.offsets);
    std::ostringstream hitsAndGrid;
    for (size_t i = 0; i < expected.size(); ++i)
        hitsAndGrid << "\n  grid " << expected[i] << ": hit " << comparison.offsets[i];
    EXPECT_EQ (largestOffset (comparison.offsets), 0) << "every hit on the master's grid, to the sample" << hitsAndGrid.str();
    EXPECT_TRUE (comparison.unexpected.empty()) << comparison.unexpected.size() << " hits off the grid, the first at "
                                                << (comparison.unexpected.empty() ? 0 : comparison.unexpected[0]);
}

// The app leads: as timebase master it publishes its tempo and bar, beat and tick, and
// sends MIDI clock on exact frames: Start, Stop, Continue, and a song position before
// going on from elsewhere. Quitting, it gives up the role.
TEST_F (AppWithJack, LeadsJacksTransportAndSendsMidiClock)
{
    ASSERT_TRUE (startServer()) << "jackd did not start";
    writeSettings (kickState ({ 0 }), { { "leadJackTransport", true } });

    jacktest::TransportReader reader (serverName);
    jacktest::MidiReceiver clock (serverName);
    ASSERT_TRUE (reader.isOpen() && clock.isOpen());
    reader.stop();
    reader.locate (0);
    auto app = startAppOnJack ({ "--sync", "jack", "--tempo", "100", "--clock-out" }, reader);
    reader.activate();
    ASSERT_TRUE (clock.connect ((kAppClient + ":midi_out").toStdString(), clock.portName()));
    ASSERT_TRUE (waitUntil ([&]
    {
        const auto cycles = reader.read();
        return ! cycles.empty() && (cycles.back().position.valid & JackPositionBBT) != 0;
    }, 10s)) << "the app never published a bar and beat";
    EXPECT_NE (jack_set_timebase_callback (reader.get(), 1, [] (jack_transport_state_t, jack_nframes_t, jack_position_t*, int, void*) {}, nullptr), 0)
        << "the app is timebase master";

    std::this_thread::sleep_for (300ms);
    reader.start();
    std::this_thread::sleep_for (2000ms);
    reader.stop();
    std::this_thread::sleep_for (400ms);
    reader.start(); // goes on where it stopped
    std::this_thread::sleep_for (1000ms);
    reader.stop();
    std::this_thread::sleep_for (400ms);
    reader.locate (4 * 28800 + 1000); // a little after beat 5
    std::this_thread::sleep_for (300ms);
    reader.start();
    std::this_thread::sleep_for (1000ms);
    reader.stop();
    std::this_thread::sleep_for (400ms);
    quit (*app);
    EXPECT_EQ (jack_set_timebase_callback (reader.get(), 1, [] (jack_transport_state_t, jack_nframes_t, jack_position_t*, int, void*) {}, nullptr), 0)
        << "the app gave up the role when it quit";
    jack_release_timebase (reader.get());

    // 100 BPM at 48 kHz: 28800 frames to the beat, 1200 to a clock tick.
    const auto cycles = reader.read();
    int rollingCycles = 0;
    for (const auto& cycle : cycles)
    {
        if (cycle.state != JackTransportRolling)
            continue;
        ++rollingCycles;
        const auto& p = cycle.position;
        ASSERT_TRUE ((p.valid & JackPositionBBT) != 0);
        EXPECT_EQ (p.beats_per_minute, 100.0);
        EXPECT_EQ (p.beats_per_bar, 4.0f);
        const double published = ((p.bar - 1) * 4 + (p.beat - 1) + p.tick / p.ticks_per_beat);
        EXPECT_NEAR (published, p.frame / 28800.0, 1.0 / p.ticks_per_beat) << "at frame " << p.frame;
        EXPECT_LE (published, p.frame / 28800.0 + 1e-9) << "a tick is published once it has begun";
    }
    EXPECT_GT (rollingCycles, 500);

    // The ideal frames of the ticks, from the transport's frames in each cycle. Going on
    // from elsewhere than where it stopped, the clock resumes at the next sixteenth.
    std::vector<std::int64_t> idealTicks;
    std::int64_t nextTick = 0;
    bool rolledBefore = false;
    for (const auto& cycle : cycles)
    {
        const bool rolling = cycle.state == JackTransportRolling;
        const std::int64_t frame = cycle.position.frame;
        if (rolling && ! rolledBefore && (frame + 1199) / 1200 != nextTick)
            nextTick = ((frame + 1199) / 1200 + 5) / 6 * 6;
        for (; rolling && nextTick * 1200 < frame + kJackPeriod; ++nextTick)
            idealTicks.push_back (cycle.firstFrame + nextTick * 1200 - frame);
        rolledBefore = rolling;
    }

    std::vector<std::int64_t> ticks, offsets;
    std::vector<std::vector<std::uint8_t>> others;
    for (const auto& event : clock.received())
        if (event.bytes[0] == 0xF8)
            ticks.push_back (event.frame);
        else
            others.push_back (event.bytes);
    ASSERT_EQ (ticks.size(), idealTicks.size());
    for (size_t i = 0; i < ticks.size(); ++i)
        offsets.push_back (ticks[i] - idealTicks[i]);
    reportOffsets ("clock ticks against their ideal frames", offsets);
    EXPECT_EQ (largestOffset (offsets), 0);

    // Start at the top; Stop; Continue where it stopped; Stop; a song position of beat
    // 5's second sixteenth (the next after the locate), Continue; Stop.
    const std::vector<std::vector<std::uint8_t>> expectedMessages { { 0xFA }, { 0xFC }, { 0xFB }, { 0xFC },
                                                                    { 0xF2, 17, 0 }, { 0xFB }, { 0xFC } };
    EXPECT_EQ (others, expectedMessages);
}

// MIDI clock in: 100 BPM, then 140, then 140 with a USB interface's jitter of up to a
// millisecond either way, then the clock stops. The quarter-note kicks land within a
// millisecond of the clock's quarter notes after the first beat of each part, and the
// app stops with the clock.
TEST_F (AppWithJack, FollowsMidiClockInWithinAMillisecond)
{
    ASSERT_TRUE (startServer()) << "jackd did not start";
    const auto state = kickState ({ 0, 4, 8, 12 });
    writeState (state);
    const HitFinder finder (state);

    jacktest::Recorder recorder (serverName, 32 * kJackRate);
    jacktest::MidiSender sender (serverName);
    ASSERT_TRUE (recorder.isOpen() && sender.isOpen());
    auto app = startAppOnJack ({ "--sync", "midi-clock", "--tempo", "120" }, sender);
    recorder.connectTo (kAppClient.toStdString());
    ASSERT_TRUE (sender.connect (sender.portName(), (kAppClient + ":midi_in").toStdString()));
    std::this_thread::sleep_for (200ms);
    recorder.arm();
    ASSERT_TRUE (waitUntil ([&] { return recorder.getNumRecorded() > 0; }, 5s));

    struct Part
    {
        const char* name;
        double bpm;
        int beats;
        bool jitter;
    };
    const std::vector<Part> parts { { "100 BPM", 100.0, 16, false }, { "140 BPM", 140.0, 16, false },
                                    { "140 BPM, +-1 ms jitter", 140.0, 24, true } };

    std::mt19937 random (32);
    std::uniform_int_distribution<int> jitter (-kJackRate / 1000, kJackRate / 1000);
    std::vector<jacktest::MidiEvent> messages;
    std::vector<std::vector<double>> quarters (parts.size()); // the ideal frames of each part's quarter notes
    double frame = (double) recorder.getFirstFrame() + kJackRate / 2;
    messages.push_back ({ (std::int64_t) frame, { 0xFA } });
    for (size_t p = 0; p < parts.size(); ++p)
    {
        const double framesPerTick = 60.0 * kJackRate / (parts[p].bpm * 24.0);
        for (int tick = 0; tick < parts[p].beats * 24; ++tick, frame += framesPerTick)
        {
            if (tick % 24 == 0)
                quarters[p].push_back (frame);
            const auto sent = (std::int64_t) std::llround (frame) + (parts[p].jitter ? jitter (random) : 0);
            messages.push_back ({ std::max (sent, messages.back().frame), { 0xF8 } });
        }
    }
    const double lastTick = frame;
    sender.send (messages); // and then no tick more, and no Stop
    ASSERT_TRUE (waitUntil ([&] { return recorder.isFull(); }, 60s));
    quit (*app);

    const auto hits = finder.hits (recorder.getRecording(), recorder.getNumRecorded(), recorder.getFirstFrame());
    for (size_t p = 0; p < parts.size(); ++p)
    {
        // After the first beat of the part.
        std::vector<std::int64_t> expected;
        for (size_t q = 1; q < quarters[p].size(); ++q)
            expected.push_back ((std::int64_t) std::llround (quarters[p][q]));
        const auto comparison = compareHits (expected, hits, kJackRate / 1000);
        reportOffsets (std::string ("hits against a MIDI clock at ") + parts[p].name, comparison.offsets);
        EXPECT_LE (largestOffset (comparison.offsets), kJackRate / 1000) << parts[p].name;
    }
    const auto beat = 60.0 * kJackRate / parts.back().bpm;
    EXPECT_FALSE (hits.empty());
    EXPECT_LT ((double) hits.back(), lastTick + beat) << "it stops when the clock stops";
}

// The AUDIO / MIDI dialog on a JACK server: it chooses the app's JACK client, and sets
// the sync, the lead and MIDI clock out, in the app's colours.
TEST_F (AppWithJack, TheAudioSettingsSetTheSyncOnJack)
{
    ASSERT_TRUE (startServer()) << "jackd did not start";
    ::setenv ("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    ZivoProcessor processor;
    zivo::app::AppTransport transport;
    processor.setPlayHead (&transport);
    {
        zivo::app::AppEngine engine (processor, transport);
        engine.start (nullptr);
        ASSERT_NE (engine.getJackDevice(), nullptr) << "a running JACK server is the device of choice";
        EXPECT_EQ (engine.getEffectiveSyncMode(), zivo::app::SyncMode::jackTransport) << "following JACK by default";

        zivo::app::AudioSettingsPanel panel (engine);
        EXPECT_EQ (panel.getSyncBox().getText(), "JACK transport");
        EXPECT_FALSE (panel.getClockOutButton().getToggleState());

        panel.getLeadButton().setToggleState (true, juce::sendNotificationSync);
        EXPECT_TRUE (engine.getLeadsJackTransport());
        EXPECT_TRUE (waitUntil ([&] { return engine.isJackTimebaseMaster(); }, 5s));
        panel.getClockOutButton().setToggleState (true, juce::sendNotificationSync);
        EXPECT_TRUE (engine.getClockOutput());

        // In the app's colours, not JUCE's: its own widgets and the device selector's.
        const auto& theme = qel::ui::mutableTheme();
        const auto picture = panel.createComponentSnapshot (panel.getLocalBounds(), true, 1.0f);
        EXPECT_EQ (picture.getPixelAt (2, 2), theme.background);
        std::function<void (juce::Component&)> expectThemed = [&] (juce::Component& component)
        {
            if (dynamic_cast<juce::ComboBox*> (&component) != nullptr)
                EXPECT_EQ (component.findColour (juce::ComboBox::backgroundColourId), theme.background) << component.getName();
            if (dynamic_cast<juce::ListBox*> (&component) != nullptr)
                EXPECT_EQ (component.findColour (juce::ListBox::backgroundColourId), theme.panel) << component.getName();
            if (dynamic_cast<juce::ToggleButton*> (&component) != nullptr)
                EXPECT_EQ (component.findColour (juce::ToggleButton::tickColourId), theme.accent) << component.getName();
            for (auto* child : component.getChildren())
                expectThemed (*child);
        };
        expectThemed (panel);

        if (const auto* path = std::getenv ("ZIVO_APP_SYNC_SCREENSHOT"))
        {
            juce::File (path).deleteFile();
            juce::FileOutputStream out { juce::File (path) };
            juce::PNGImageFormat().writeImageToStream (picture, out);
        }

        panel.getSyncBox().setSelectedId (1 + (int) zivo::app::SyncMode::midiClock, juce::sendNotificationSync);
        EXPECT_EQ (engine.getSyncMode(), zivo::app::SyncMode::midiClock);
        EXPECT_FALSE (engine.isJackTimebaseMaster()) << "leading needs JACK transport sync";
    }
    processor.setPlayHead (nullptr);
    ::unsetenv ("JACK_DEFAULT_SERVER");
}

// Following a timebase master, the transport bar shows the master's tempo, read-only,
// and its PLAY / STOP and the space bar start and stop JACK's transport, for every
// client. Without a master the tempo is the app's own again; following MIDI clock it is
// the clock's, and the bar plays and stops nothing on JACK.
TEST_F (AppWithJack, TheTransportBarShowsWhatItFollowsAndPlaysJacksTransport)
{
    ASSERT_TRUE (startServer()) << "jackd did not start";
    ::setenv ("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    jacktest::TimebaseMaster master (serverName, 96.0);
    ASSERT_TRUE (master.isOpen());
    master.stop();
    master.locate (0);

    ZivoProcessor processor;
    zivo::app::AppTransport transport;
    processor.setPlayHead (&transport);
    {
        zivo::app::AppEngine engine (processor, transport);
        engine.start (nullptr);
        ASSERT_NE (engine.getJackDevice(), nullptr);
        zivo::app::AppContent content (processor, engine.getDeviceManager(), transport, [] {});
        // On screen, as in the app: a clicked button shows itself released once painted.
        content.addToDesktop (0);
        content.setVisible (true);
        auto& bar = content.getTransportBar();
        bar.describeSync = [&engine] { return engine.describeSync(); };
        auto& tempo = bar.getTempoSlider();
        auto& play = bar.getPlayButton();
        // What the bar shows once the message thread has looked at the transport.
        const auto barShows = [&] (auto condition)
        {
            return waitUntil ([&]
            {
                dispatchPendingMessages();
                bar.refresh();
                return condition();
            }, 10s);
        };
        const auto jackRolls = [&] { return master.latest().state == JackTransportRolling; };

        ASSERT_TRUE (barShows ([&] { return ! tempo.isEnabled(); })) << "the master's tempo is read-only";
        EXPECT_EQ (tempo.getValue(), 96.0);
        EXPECT_EQ (bar.getSyncText(), "JACK");
        EXPECT_EQ (play.getButtonText(), "PLAY");

        play.triggerClick();
        EXPECT_TRUE (waitUntil ([&] { dispatchPendingMessages(); return jackRolls(); }, 10s)) << "PLAY starts JACK's transport";
        EXPECT_TRUE (barShows ([&] { return play.getButtonText() == "STOP" && bar.getLitBeat() >= 0; }));
        EXPECT_EQ (transport.getTempo(), zivo::app::AppTransport::kDefaultTempo) << "the app's own tempo is left alone";

        // For the README: the bar following JACK, one beat into the bar.
        if (const auto* path = std::getenv ("ZIVO_APP_FOLLOW_SCREENSHOT"))
        {
            EXPECT_TRUE (barShows ([&] { return bar.getLitBeat() == 1 && play.getState() == juce::Button::buttonNormal; }));
            const auto picture = bar.createComponentSnapshot (bar.getLocalBounds(), true, 1.0f);
            juce::File (path).deleteFile();
            juce::FileOutputStream out { juce::File (path) };
            juce::PNGImageFormat().writeImageToStream (picture, out);
        }

        EXPECT_TRUE (content.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)));
        EXPECT_TRUE (waitUntil ([&] { return ! jackRolls(); }, 10s)) << "the space bar stops JACK's transport";
        EXPECT_TRUE (barShows ([&] { return play.getButtonText() == "PLAY" && bar.getLitBeat() == -1; }));

        // Another client starts JACK's transport: the bar shows that the app plays.
        master.start();
        EXPECT_TRUE (barShows ([&] { return play.getButtonText() == "STOP"; }));
        play.triggerClick();
        EXPECT_TRUE (waitUntil ([&] { dispatchPendingMessages(); return ! jackRolls(); }, 10s)) << "STOP stops JACK's transport";

        // The master leaves: the tempo is the app's own, and can be set again.
        master.close();
        EXPECT_TRUE (barShows ([&] { return tempo.isEnabled(); }));
        EXPECT_EQ (tempo.getValue(), zivo::app::AppTransport::kDefaultTempo);
        EXPECT_EQ (bar.getSyncText(), "JACK");

        jacktest::TransportReader reader (serverName);
        reader.activate();
        engine.setSyncMode (zivo::app::SyncMode::midiClock);
        EXPECT_TRUE (barShows ([&] { return ! tempo.isEnabled() && bar.getSyncText() == "MIDI CLOCK"; }))
            << "the clock's tempo is read-only";
        play.triggerClick();
        dispatchPendingMessages();
        std::this_thread::sleep_for (300ms);
        EXPECT_EQ (reader.latest().state, JackTransportStopped) << "MIDI clock is started where it comes from";
        EXPECT_FALSE (transport.isPlaying());

        engine.setSyncMode (zivo::app::SyncMode::internal);
        EXPECT_TRUE (barShows ([&] { return tempo.isEnabled() && bar.getSyncText().isEmpty(); }));
        play.triggerClick();
        EXPECT_TRUE (barShows ([&] { return play.getButtonText() == "STOP"; })) << "its own transport plays";
        EXPECT_EQ (reader.latest().state, JackTransportStopped);
    }
    processor.setPlayHead (nullptr);
    ::unsetenv ("JACK_DEFAULT_SERVER");
}

// A file manager starts the app with a kit file: the app opens that kit.
TEST_F (AppWithJack, OpensTheKitFileItIsStartedWith)
{
    const auto kit = home.getFile().getChildFile ("Four On The Floor.zivokit");
    juce::ChildProcess render;
    ASSERT_TRUE (render.start (juce::StringArray { ZIVO_RENDER_PATH, "--pattern", "kick=x...x...x...x...", "--swing", "0.25",
                                                   "--save-kit", kit.getFullPathName() }));
    EXPECT_TRUE (render.waitForProcessToFinish (30000));
    ASSERT_TRUE (kit.existsAsFile()) << render.readAllProcessOutput();

    auto app = startApp ({ "--sync", "internal", kit.getFullPathName().toStdString() });
    ASSERT_TRUE (waitUntil ([&] { return countShownWindowsOf (app->getPid()) == 1; }, 20s));
    std::this_thread::sleep_for (500ms);
    app->signal (SIGTERM);
    EXPECT_EQ (app->waitForExit (15s), std::optional<int> (0));

    juce::MemoryBlock saved;
    ASSERT_TRUE (saved.fromBase64Encoding (readSettings()->getValue ("filterState")));
    ZivoProcessor processor;
    processor.setStateInformation (saved.getData(), (int) saved.getSize());
    for (int step = 0; step < kNumSteps; ++step)
        EXPECT_EQ (processor.apvts.getRawParameterValue (Params::stepId (Drum::kick, step))->load() > 0.5f, step % 4 == 0)
            << "kick step " << step;
    EXPECT_NEAR (processor.apvts.getRawParameterValue ("swing")->load(), 0.25f, 1e-6f);
}


// Under a session manager the app announces itself, waits for the session before it
// opens JACK, joins JACK under the client id it is given, keeps its kit, tempo and
// sync in the session's folder (not in the user's settings) and answers every request.
TEST_F (AppWithJack, JoinsASessionUnderItsClientIdAndKeepsItsStateInTheSession)
{
    ASSERT_TRUE (startServer()) << "jackd did not start";
    JackProbe probe (serverName, "zivo-test-probe");
    ASSERT_TRUE (probe.isOpen());

    // The session holds a kit of its own: steps and a swing no default kit has, at a
    // tempo that is not the default.
    const auto folder = home.getFile().getChildFile ("sessions/Song/ZIVO.nTEST");
    ASSERT_TRUE (folder.createDirectory());
    auto sessionKit = zivo::kit::defaultKit();
    for (const int step : { 1, 6, 13 })
        sessionKit.values[(size_t) zivo::kit::parameterIndex (Params::stepId (Drum::kick, step))] = 1.0f;
    sessionKit.values[(size_t) zivo::kit::parameterIndex ("swing")] = 0.4f;
    sessionKit.tempo = 137.0;
    ASSERT_EQ (zivo::kit::writeKitFile (sessionKit, folder.getChildFile ("kit.zivokit")), "");
    const juce::String clientId = "ZIVO.nTEST";

    // Runs the app in the session, saves it and quits it as the manager does.
    const auto runSession = [&]
    {
        SessionManager manager;
        auto app = startApp ({}, { { "NSM_URL", manager.url() } });
        const auto announce = manager.receive ({ "/nsm/server/announce" }, 30s);
        ASSERT_TRUE (announce.has_value()) << "the app did not announce itself";
        ASSERT_EQ (announce->arguments.size(), 6u);
        EXPECT_EQ (announce->arguments[0].toString(), "QEL ZIVO");
        EXPECT_TRUE (announce->arguments[1].toString().startsWith (":")) << "capabilities are written :one:two:";
        EXPECT_EQ (announce->arguments[2].toString(), "zivo");
        EXPECT_EQ (announce->arguments[3], juce::var (1)) << "API 1.1";
        EXPECT_EQ (announce->arguments[4], juce::var (1)) << "API 1.1";
        EXPECT_EQ (announce->arguments[5], juce::var ((int) app->getPid()));
        EXPECT_FALSE (probe.hasPort (kAppClient + ":out_1")) << "JACK waits for the session's client id";
        ASSERT_TRUE (manager.welcome());

        // Nothing to save before a session is open: the protocol's error, not silence.
        const auto early = manager.request ("/nsm/client/save");
        ASSERT_TRUE (early.has_value()) << "a save before the open was not answered";
        EXPECT_EQ (early->address, "/error");
        ASSERT_EQ (early->arguments.size(), 3u);
        EXPECT_EQ (early->arguments[0].toString(), "/nsm/client/save");
        EXPECT_EQ (early->arguments[1], juce::var (-6)) << "ERR_NO_SESSION_OPEN";

        const auto opened = manager.request ("/nsm/client/open", folder.getFullPathName(), juce::String ("QEL ZIVO"), clientId);
        ASSERT_TRUE (opened.has_value()) << "the open was not answered";
        EXPECT_EQ (opened->address, "/reply");
        ASSERT_GE (opened->arguments.size(), 1u);
        EXPECT_EQ (opened->arguments[0].toString(), "/nsm/client/open");
        EXPECT_TRUE (waitUntil ([&] { return probe.hasPort (clientId + ":out_1") && probe.hasPort (clientId + ":midi_in"); }, 30s))
            << "the app's JACK client is not named after its client id";
        EXPECT_FALSE (probe.hasPort (kAppClient + ":out_1"));

        const auto saved = manager.request ("/nsm/client/save");
        ASSERT_TRUE (saved.has_value()) << "the save was not answered";
        EXPECT_EQ (saved->address, "/reply");
        ASSERT_GE (saved->arguments.size(), 1u);
        EXPECT_EQ (saved->arguments[0].toString(), "/nsm/client/save");

        // The manager ends a session with SIGTERM: the app quits at once, asking nothing.
        quit (*app);
    };

    const auto expectSessionState = [&] (const char* when)
    {
        const auto read = zivo::kit::readKitFile (folder.getChildFile ("kit.zivokit"));
        ASSERT_TRUE (read.kit.has_value()) << when << ": " << read.error;
        EXPECT_EQ (read.kit->values, sessionKit.values) << when << ": the session's kit";
        EXPECT_EQ (read.kit->tempo, std::optional<double> (137.0)) << when;
        juce::PropertiesFile settings (folder.getChildFile ("session.settings"), juce::PropertiesFile::Options {});
        EXPECT_EQ (settings.getDoubleValue ("tempo"), 137.0) << when;
        EXPECT_EQ (settings.getValue ("sync"), "jack") << when;
        EXPECT_FALSE (settingsFile().exists()) << when << ": the user's own settings are not the session's";
    };

    runSession();
    expectSessionState ("saved by the first run");
    // The session's settings now say the tempo; a second run must take it from there.
    {
        juce::PropertiesFile settings (folder.getChildFile ("session.settings"), juce::PropertiesFile::Options {});
        settings.setValue ("sync", "internal");
        ASSERT_TRUE (settings.save());
    }
    runSession();
    const auto read = zivo::kit::readKitFile (folder.getChildFile ("kit.zivokit"));
    ASSERT_TRUE (read.kit.has_value());
    EXPECT_EQ (read.kit->values, sessionKit.values) << "the second run restored the session's kit";
    juce::PropertiesFile settings (folder.getChildFile ("session.settings"), juce::PropertiesFile::Options {});
    EXPECT_EQ (settings.getDoubleValue ("tempo"), 137.0) << "the second run restored the session's tempo";
    EXPECT_EQ (settings.getValue ("sync"), "internal") << "the second run restored the session's sync";
    EXPECT_FALSE (settingsFile().exists());
}

// Under a session manager the window is optional: the manager hides and shows it, and
// hears whether it is shown.
TEST_F (AppWithJack, ASessionManagerHidesAndShowsTheWindow)
{
    ASSERT_TRUE (startServer()) << "jackd did not start";
    SessionManager manager;
    auto app = startApp ({}, { { "NSM_URL", manager.url() } });
    const auto announce = manager.receive ({ "/nsm/server/announce" }, 30s);
    ASSERT_TRUE (announce.has_value()) << "the app did not announce itself";
    ASSERT_EQ (announce->arguments.size(), 6u);
    EXPECT_TRUE (announce->arguments[1].toString().contains (":optional-gui:")) << announce->arguments[1].toString();
    ASSERT_TRUE (manager.welcome());

    // A new session: an empty folder that does not exist yet.
    const auto folder = home.getFile().getChildFile ("sessions/New/ZIVO.nGUI");
    const auto opened = manager.request ("/nsm/client/open", folder.getFullPathName(), juce::String ("QEL ZIVO"),
                                         juce::String ("ZIVO.nGUI"));
    ASSERT_TRUE (opened.has_value());
    EXPECT_EQ (opened->address, "/reply");
    EXPECT_TRUE (folder.isDirectory());
    const auto stateNames = juce::StringArray { "/nsm/client/gui_is_shown", "/nsm/client/gui_is_hidden" };
    const auto first = manager.receive (stateNames, 30s);
    ASSERT_TRUE (first.has_value()) << "the app did not say whether its window is shown";
    EXPECT_EQ (first->address, "/nsm/client/gui_is_shown");
    EXPECT_TRUE (waitUntil ([&] { return countShownWindowsOf (app->getPid()) == 1; }, 20s));

    ASSERT_TRUE (manager.send ("/nsm/client/hide_optional_gui"));
    const auto hidden = manager.receive (stateNames, 30s);
    ASSERT_TRUE (hidden.has_value());
    EXPECT_EQ (hidden->address, "/nsm/client/gui_is_hidden");
    EXPECT_TRUE (waitUntil ([&] { return countShownWindowsOf (app->getPid()) == 0; }, 20s)) << "the window is still shown";
    EXPECT_TRUE (app->isRunning()) << "hiding the window must not end the app";

    ASSERT_TRUE (manager.send ("/nsm/client/show_optional_gui"));
    const auto shown = manager.receive (stateNames, 30s);
    ASSERT_TRUE (shown.has_value());
    EXPECT_EQ (shown->address, "/nsm/client/gui_is_shown");
    EXPECT_TRUE (waitUntil ([&] { return countShownWindowsOf (app->getPid()) == 1; }, 20s)) << "the window is not shown again";

    quit (*app);
}

// The manager hears when the session has changes not saved, so it can ask before it
// closes the session; a save leaves it clean.
TEST_F (AppWithJack, ASessionManagerHearsOfUnsavedChanges)
{
    ASSERT_TRUE (startServer()) << "jackd did not start";
    ASSERT_TRUE (x11input::isAvailable());
    // The app's own transport, so that its tempo control takes a click.
    const auto folder = home.getFile().getChildFile ("sessions/Dirty/ZIVO.nDIRTY");
    ASSERT_TRUE (folder.createDirectory());
    {
        juce::PropertiesFile settings (folder.getChildFile ("session.settings"), juce::PropertiesFile::Options {});
        settings.setValue ("sync", "internal");
        settings.setValue ("tempo", 120.0);
        ASSERT_TRUE (settings.save());
    }

    SessionManager manager;
    auto app = startApp ({}, { { "NSM_URL", manager.url() } });
    const auto announce = manager.receive ({ "/nsm/server/announce" }, 30s);
    ASSERT_TRUE (announce.has_value()) << "the app did not announce itself";
    ASSERT_EQ (announce->arguments.size(), 6u);
    EXPECT_TRUE (announce->arguments[1].toString().contains (":dirty:")) << announce->arguments[1].toString();
    ASSERT_TRUE (manager.welcome());
    const auto opened = manager.request ("/nsm/client/open", folder.getFullPathName(), juce::String ("QEL ZIVO"),
                                         juce::String ("ZIVO.nDIRTY"));
    ASSERT_TRUE (opened.has_value());
    EXPECT_EQ (opened->address, "/reply");
    ASSERT_TRUE (waitUntil ([&] { return countShownWindowsOf (app->getPid()) == 1; }, 20s));
    std::this_thread::sleep_for (500ms); // the window laid out and drawn

    // A new tempo typed into the tempo control: the window is centred on the screen
    // without a frame, the control in the transport bar under the menu bar; a click
    // opens its text for editing.
    const int windowWidth = 980, windowHeight = zivo::app::AppWindow::kMenuBarHeight + zivo::app::TransportBar::kHeight + 760;
    const auto& screen = *juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    const int left = (screen.totalArea.getWidth() - windowWidth) / 2, top = (screen.totalArea.getHeight() - windowHeight) / 2;
    x11input::clickAt (left + 18 + 72 + 16 + 56 + 6 + 140, top + zivo::app::AppWindow::kMenuBarHeight + zivo::app::TransportBar::kHeight / 2);
    std::this_thread::sleep_for (300ms); // the text editor shown
    x11input::typeText ("150");
    x11input::pressKey ("Return");
    const auto dirty = manager.receive ({ "/nsm/client/is_dirty", "/nsm/client/is_clean" }, 30s);
    ASSERT_TRUE (dirty.has_value()) << "the tempo changed, and the manager did not hear of it";
    EXPECT_EQ (dirty->address, "/nsm/client/is_dirty");

    const auto saved = manager.request ("/nsm/client/save");
    ASSERT_TRUE (saved.has_value());
    EXPECT_EQ (saved->address, "/reply");
    juce::PropertiesFile settings (folder.getChildFile ("session.settings"), juce::PropertiesFile::Options {});
    EXPECT_EQ (settings.getDoubleValue ("tempo"), 150.0) << "the tempo typed was saved";

    quit (*app);
}
