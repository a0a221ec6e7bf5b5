// What a host's audio thread sees of ZIVO at small blocks: the built VST 3 bundles
// (QEL ZIVO, and QEL ZIVO Multi with every output on) loaded as a DAW loads them,
// played by an audio thread paced at the block's real duration with all seven voices
// busy, and the processor time each block takes (the audio thread's CPU clock) as a
// share of the block's duration: the median, the 99.9th percentile, the worst block
// after the first 100, and the first block after the host starts processing.
//
// Each run is a process of its own, so that its first block is a first block as a
// host meets it (a plug-in inserted, a project opened). Runs come in back-to-back sets
// of the three states: the window closed, open in a real window on the X display, and
// open while the host automates one knob 50 times a second from the message thread.
//   zivo_realtime [--seconds S] [--runs N] [--blocks 64,128] [--plugins zivo,multi]
//                 [--states closed,open,automated]
//                 [--zivo-bundle PATH] [--multi-bundle PATH]   (another build's, to compare)

#include "../tests/DesktopSessionAtoms.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr double kBpm = 140.0;
constexpr int kWarmUpBlocks = 100;

struct Options
{
    double seconds = 10.0;
    int runs = 3;
    std::vector<int> blockSizes { 64, 128 };
    juce::StringArray plugins { "zivo", "multi" };
    juce::StringArray states { "closed", "open", "automated" };
    // The bundles measured: this build's, or others (an earlier build, to compare).
    std::map<juce::String, juce::String> bundles { { "zivo", ZIVO_VST3_BUNDLE }, { "multi", ZIVO_MULTI_VST3_BUNDLE } };
};

// "multi" is QEL ZIVO Multi, played with every output on.
std::unique_ptr<juce::AudioPluginInstance> load (const juce::String& plugin, const juce::String& bundle, int blockSize)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle);
    if (types.size() != 1)
        return nullptr;
    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], kSampleRate, blockSize, error);
    if (instance != nullptr && plugin == "multi" && ! instance->enableAllBuses())
        return nullptr;
    return instance;
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* parameter : plugin.getParameters())
        if (parameter->getName (100).equalsIgnoreCase (name))
            return parameter;
    return nullptr;
}

// The host's transport: playing from the top at 140 BPM, advanced by the audio thread
// (the only thread that reads it).
struct Transport final : juce::AudioPlayHead
{
    int64_t samples = 0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (kBpm);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        info.setTimeInSamples (samples);
        const double ppq = (double) samples / kSampleRate * kBpm / 60.0;
        info.setPpqPosition (ppq);
        info.setPpqPositionOfLastBarStart (std::floor (ppq / 4.0) * 4.0);
        return info;
    }
};

double threadCpuMicroseconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec * 1.0e6 + (double) now.tv_nsec * 1.0e-3;
}

// Asks for the real-time scheduling hosts give their audio threads; without the
// right to it the thread runs at normal priority (said in the report).
bool makeRealtime()
{
    sched_param parameters {};
    parameters.sched_priority = 70;
    return pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters) == 0;
}

// The audio thread: one block every block's duration, on absolute deadlines, each
// block's CPU time recorded (into memory allocated before it starts).
class PacedAudioThread
{
public:
    PacedAudioThread (juce::AudioPluginInstance& pluginToPlay, int blockSizeToUse, int numBlocks)
        : plugin (pluginToPlay), blockSize (blockSizeToUse),
          buffer (plugin.getTotalNumOutputChannels(), blockSizeToUse)
    {
        cpuMicroseconds.resize ((size_t) numBlocks);
        midi.ensureSize (256);
        plugin.setPlayHead (&transport);
    }

    ~PacedAudioThread() { plugin.setPlayHead (nullptr); }

    void start() { thread = std::thread ([this] { play(); }); }
    bool isDone() const { return done.load(); }
    void join() { thread.join(); }

    bool realtime = false;
    std::vector<double> cpuMicroseconds;
    float loudest = 0.0f; // a run that played nothing measured nothing

private:
    void play()
    {
        realtime = makeRealtime();
        beLikeARunningHostsThread();
        const auto period = (int64_t) std::llround ((double) blockSize / kSampleRate * 1.0e9);
        timespec deadline {};
        clock_gettime (CLOCK_MONOTONIC, &deadline);
        for (auto& cost : cpuMicroseconds)
        {
            const double before = threadCpuMicroseconds();
            plugin.processBlock (buffer, midi);
            cost = threadCpuMicroseconds() - before;
            loudest = std::max (loudest, buffer.getMagnitude (0, blockSize));
            midi.clear();
            transport.samples += blockSize;

            advance (deadline, period);
            clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        }
        done = true;
    }

    // A host's audio thread has run before a plug-in is inserted: its stack has been
    // as deep as plug-ins go, and the buffers it hands over have been written. Without
    // this the first block would also pay for the benchmark's own new thread.
    void beLikeARunningHostsThread()
    {
        touchStack();
        buffer.clear();
        for (auto& cost : cpuMicroseconds)
            cost = 0.0;
    }

    static void __attribute__ ((noinline)) touchStack()
    {
        volatile char stack[256 * 1024];
        for (size_t i = 0; i < sizeof (stack); i += 4096)
            stack[i] = 0;
    }

    static void advance (timespec& deadline, int64_t nanoseconds)
    {
        const int64_t total = (int64_t) deadline.tv_nsec + nanoseconds;
        deadline.tv_sec += (time_t) (total / 1000000000);
        deadline.tv_nsec = (long) (total % 1000000000);
    }

    juce::AudioPluginInstance& plugin;
    const int blockSize;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    Transport transport;
    std::thread thread;
    std::atomic<bool> done { false };
};

struct Figures
{
    double first = 0, median = 0, p999 = 0, worst = 0; // % of the block's duration
};

Figures figuresOf (std::vector<double> costs, double blockMicroseconds)
{
    Figures figures;
    figures.first = costs.front() / blockMicroseconds * 100.0;
    std::vector<double> steady (costs.begin() + std::min<size_t> (kWarmUpBlocks, costs.size() - 1), costs.end());
    std::sort (steady.begin(), steady.end());
    const auto at = [&] (double fraction)
    { return steady[std::min (steady.size() - 1, (size_t) std::floor (fraction * (double) (steady.size() - 1)))]; };
    figures.median = at (0.5) / blockMicroseconds * 100.0;
    figures.p999 = at (0.999) / blockMicroseconds * 100.0;
    figures.worst = steady.back() / blockMicroseconds * 100.0;
    return figures;
}

// The host automates one knob from its message thread, 50 times a second.
class Automation final : private juce::Timer
{
public:
    explicit Automation (juce::AudioProcessorParameter& parameterToMove) : parameter (parameterToMove) { startTimer (20); }
    ~Automation() override { stopTimer(); }

private:
    void timerCallback() override
    {
        parameter.setValue (0.5f + 0.4f * std::sin ((float) tick++ * 0.1f));
    }

    juce::AudioProcessorParameter& parameter;
    int tick = 0;
};

// One run, in a process of its own: prints "first median p999 worst realtime".
int runOnce (const juce::String& plugin, const juce::String& bundle, int blockSize, const juce::String& state, double seconds, const juce::File& stateFile)
{
    ensureDesktopSessionAtoms();
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    auto& messages = *juce::MessageManager::getInstance();

    auto instance = load (plugin, bundle, blockSize);
    if (instance == nullptr)
        return 1;
    juce::MemoryBlock busyState;
    stateFile.loadFileAsData (busyState);
    instance->setStateInformation (busyState.getData(), (int) busyState.getSize());
    messages.runDispatchLoopUntil (200);

    std::unique_ptr<juce::AudioProcessorEditor> editor;
    if (state != "closed")
    {
        editor.reset (instance->createEditorIfNeeded());
        editor->setVisible (true);
        editor->addToDesktop (0);
        messages.runDispatchLoopUntil (300); // its first paint
    }
    std::unique_ptr<Automation> automation;
    if (state == "automated")
    {
        auto* tune = parameterNamed (*instance, "Kick Tune");
        if (tune == nullptr)
            return 1;
        automation = std::make_unique<Automation> (*tune);
    }

    instance->prepareToPlay (kSampleRate, blockSize);
    const int numBlocks = (int) std::lround (seconds * kSampleRate / blockSize);
    PacedAudioThread audio (*instance, blockSize, numBlocks);
    audio.start();
    while (! audio.isDone())
        messages.runDispatchLoopUntil (50);
    audio.join();
    instance->releaseResources();

    automation.reset();
    if (editor != nullptr)
    {
        instance->editorBeingDeleted (editor.get());
        editor.reset();
    }

    if (audio.loudest < 0.01f)
        return 1;
    const auto figures = figuresOf (audio.cpuMicroseconds, blockSize / kSampleRate * 1.0e6);
    std::cout << figures.first << ' ' << figures.median << ' ' << figures.p999 << ' ' << figures.worst << ' '
              << (audio.realtime ? 1 : 0) << std::endl;
    return 0;
}

// The state a user's busy project holds: every voice on every step, the sequencer on.
juce::File writeBusyState (const juce::String& plugin, const juce::String& bundle)
{
    auto instance = load (plugin, bundle, 512);
    jassert (instance != nullptr);
    for (auto* parameter : instance->getParameters())
    {
        const auto name = parameter->getName (100);
        const bool isStep = name.fromLastOccurrenceOf (" S", false, false).containsOnly ("0123456789")
                         && name.contains (" S");
        if (isStep || name == "Seq On")
            parameter->setValue (1.0f);
    }
    // The values reach the plug-in through its controller and its next block.
    juce::AudioBuffer<float> buffer (instance->getTotalNumOutputChannels(), 512);
    juce::MidiBuffer midi;
    instance->prepareToPlay (kSampleRate, 512);
    instance->processBlock (buffer, midi);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    instance->releaseResources();

    juce::MemoryBlock state;
    instance->getStateInformation (state);
    auto file = juce::File::createTempFile (".zivostate");
    file.replaceWithData (state.getData(), state.getSize());
    return file;
}

juce::String runChild (const juce::String& plugin, const juce::String& bundle, int blockSize, const juce::String& state, double seconds,
                       const juce::File& stateFile)
{
    juce::ChildProcess child;
    const juce::StringArray arguments { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                        "--one-run", plugin, bundle, juce::String (blockSize), state, juce::String (seconds),
                                        stateFile.getFullPathName() };
    if (! child.start (arguments, juce::ChildProcess::wantStdOut))
        return {};
    const auto output = child.readAllProcessOutput().trim();
    return child.getExitCode() == 0 ? output.fromLastOccurrenceOf ("\n", false, false) : juce::String();
}

juce::String percent (double value) { return juce::String (value, value < 10.0 ? 2 : 1) + " %"; }

// The median of the runs' figures and their spread.
juce::String medianAndSpread (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const double median = values.size() % 2 == 1 ? values[values.size() / 2]
                                                 : 0.5 * (values[values.size() / 2 - 1] + values[values.size() / 2]);
    return percent (median) + " (" + juce::String (values.front(), 2) + "-" + juce::String (values.back(), 2) + ")";
}

juce::String ratioText (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return juce::String (values[values.size() / 2], 2) + " (" + juce::String (values.front(), 2) + "-"
         + juce::String (values.back(), 2) + ")";
}

void measureAll (const Options& options)
{
    std::map<juce::String, juce::File> stateFiles;
    {
        ensureDesktopSessionAtoms();
        const juce::ScopedJuceInitialiser_GUI juceRuntime;
        for (const auto& plugin : options.plugins)
            stateFiles[plugin] = writeBusyState (plugin, options.bundles.at (plugin));
    }

    std::cout << "CPU time per block as a share of the block's duration, 48 kHz, all seven voices busy, "
              << options.seconds << " s a run; percentiles and worst over the blocks after the first "
              << kWarmUpBlocks << std::endl;
    bool allRealtime = true;
    for (const int blockSize : options.blockSizes)
        for (const auto& plugin : options.plugins)
        {
            const auto name = plugin == "multi" ? juce::String ("QEL ZIVO Multi, every output") : juce::String ("QEL ZIVO");
            std::cout << std::endl << name << ", " << blockSize << " samples ("
                      << juce::String (blockSize / kSampleRate * 1000.0, 2) << " ms):" << std::endl;
            std::map<juce::String, std::vector<Figures>> byState;
            for (int run = 0; run < options.runs; ++run)
                for (const auto& state : options.states)
                {
                    const auto line = runChild (plugin, options.bundles.at (plugin), blockSize, state, options.seconds, stateFiles[plugin]);
                    auto numbers = juce::StringArray::fromTokens (line, " ", "");
                    if (numbers.size() != 5)
                    {
                        std::cout << "  run " << run + 1 << ", " << state << ": failed" << std::endl;
                        continue;
                    }
                    Figures figures { numbers[0].getDoubleValue(), numbers[1].getDoubleValue(),
                                      numbers[2].getDoubleValue(), numbers[3].getDoubleValue() };
                    allRealtime = allRealtime && numbers[4] == "1";
                    byState[state].push_back (figures);
                    std::cout << "  run " << run + 1 << ", " << state.paddedRight (' ', 9) << "  median "
                              << percent (figures.median) << ", 99.9th " << percent (figures.p999) << ", worst "
                              << percent (figures.worst) << ", first " << percent (figures.first) << std::endl;
                }

            std::cout << "  median of the runs (spread):" << std::endl;
            for (const auto& state : options.states)
            {
                const auto& runs = byState[state];
                if (runs.empty())
                    continue;
                const auto column = [&] (double Figures::*figure)
                {
                    std::vector<double> values;
                    for (const auto& f : runs)
                        values.push_back (f.*figure);
                    return medianAndSpread (values);
                };
                std::cout << "    " << state.paddedRight (' ', 9) << "  median " << column (&Figures::median) << ", 99.9th "
                          << column (&Figures::p999) << ", worst " << column (&Figures::worst) << ", first "
                          << column (&Figures::first) << std::endl;
            }
            // Ratios within each back-to-back set, which a shared machine blurs less
            // than the figures themselves.
            const auto& closed = byState["closed"];
            for (const auto& state : options.states)
            {
                const auto& other = byState[state];
                if (state == "closed" || closed.empty() || other.size() != closed.size())
                    continue;
                std::vector<double> p999, worst;
                for (size_t i = 0; i < closed.size(); ++i)
                {
                    p999.push_back (other[i].p999 / closed[i].p999);
                    worst.push_back (other[i].worst / closed[i].worst);
                }
                std::cout << "    " << state << " / closed, set by set: 99.9th " << ratioText (p999) << ", worst "
                          << ratioText (worst) << std::endl;
            }
        }
    std::cout << std::endl
              << (allRealtime ? "The audio thread ran with real-time scheduling (SCHED_FIFO)."
                              : "The audio thread did not always get real-time scheduling: figures at normal priority.")
              << std::endl;
    for (auto& [plugin, file] : stateFiles)
        file.deleteFile();
}

Options parseOptions (const juce::StringArray& arguments)
{
    Options options;
    for (int i = 0; i + 1 < arguments.size(); i += 2)
    {
        const auto& value = arguments[i + 1];
        if (arguments[i] == "--seconds")
            options.seconds = std::max (1.0, value.getDoubleValue());
        else if (arguments[i] == "--runs")
            options.runs = std::max (1, value.getIntValue());
        else if (arguments[i] == "--blocks")
        {
            options.blockSizes.clear();
            for (const auto& size : juce::StringArray::fromTokens (value, ",", ""))
                options.blockSizes.push_back (std::clamp (size.getIntValue(), 16, 4096));
        }
        else if (arguments[i] == "--plugins")
            options.plugins = juce::StringArray::fromTokens (value, ",", "");
        else if (arguments[i] == "--states")
            options.states = juce::StringArray::fromTokens (value, ",", "");
        else if (arguments[i] == "--zivo-bundle")
            options.bundles["zivo"] = value;
        else if (arguments[i] == "--multi-bundle")
            options.bundles["multi"] = value;
    }
    return options;
}
}

int main (int argc, char* argv[])
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (argv[i]);

    if (arguments.size() == 7 && arguments[0] == "--one-run")
        return runOnce (arguments[1], arguments[2], arguments[3].getIntValue(), arguments[4], arguments[5].getDoubleValue(),
                        juce::File (arguments[6]));

    measureAll (parseOptions (arguments));
    return 0;
}
