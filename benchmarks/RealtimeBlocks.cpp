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
//
// "machine" is the control: QEL ZIVO loaded, its window as the state says, but the
// audio thread does a fixed amount of plain arithmetic in place of each block, about
// as long as QEL ZIVO's median block (its meter then stays still: nothing plays).
// What it shows beyond its median is what the machine itself adds to a block
// (interrupts, a virtual machine's processor taken away), which no plug-in can remove.
// Besides each run's figures come all runs' blocks together, whose rare blocks a
// single run has too few of to tell apart, and the same blocks' time on the clock:
// a block that waits (for a lock the message thread holds, say) costs no CPU time
// but is as late.
//   zivo_realtime [--seconds S] [--runs N] [--blocks 64,128] [--plugins zivo,multi,machine]
//                 [--states closed,open,automated]
//                 [--zivo-bundle PATH] [--multi-bundle PATH]   (another build's, to compare)
//                 [--trace FOLDER]   (every block's CPU time, a file per run)
//                 [--audio-cpu N]    (the audio thread alone on processor N, every other
//                                     thread of the benchmark on the others; start it
//                                     under taskset for the X server to stay away too)

#include "../tests/DesktopSessionAtoms.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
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
    juce::StringArray plugins { "zivo", "multi", "machine" };
    juce::StringArray states { "closed", "open", "automated" };
    // The bundles measured: this build's, or others (an earlier build, to compare).
    std::map<juce::String, juce::String> bundles { { "zivo", ZIVO_VST3_BUNDLE }, { "multi", ZIVO_MULTI_VST3_BUNDLE } };
    juce::File traceFolder;
};

// The control's fixed work: a chain of dependent multiply-adds the compiler cannot
// shorten, the same instructions every time.
float __attribute__ ((noinline)) fixedWork (int iterations)
{
    volatile float seed = 1.0f;
    float x = seed;
    for (int i = 0; i < iterations; ++i)
        x = x * 0.999999f + 1.0e-7f;
    return x;
}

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

double microsecondsOn (clockid_t clock)
{
    timespec now {};
    clock_gettime (clock, &now);
    return (double) now.tv_sec * 1.0e6 + (double) now.tv_nsec * 1.0e-3;
}

double threadCpuMicroseconds() { return microsecondsOn (CLOCK_THREAD_CPUTIME_ID); }
double wallMicrosecondsNow() { return microsecondsOn (CLOCK_MONOTONIC); }

long pageFaultsOfThisThread()
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Asks for the real-time scheduling hosts give their audio threads; without the
// right to it the thread runs at normal priority (said in the report).
bool makeRealtime()
{
    sched_param parameters {};
    parameters.sched_priority = 70;
    return pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters) == 0;
}

// The processor the audio thread keeps to itself, when asked (--audio-cpu): passed to
// each run's process in the environment.
constexpr const char* kAudioCpuVariable = "ZIVO_REALTIME_AUDIO_CPU";

int audioCpu()
{
    const char* value = std::getenv (kAudioCpuVariable);
    return value != nullptr ? juce::String (value).getIntValue() : -1;
}

// Keeps the calling thread, and the threads it starts later, on the given processor
// alone, or off it.
void keepThread (int cpu, bool onIt)
{
    cpu_set_t set;
    CPU_ZERO (&set);
    const int count = std::max (1, juce::SystemStats::getNumCpus());
    for (int i = 0; i < count; ++i)
        if ((i == cpu) == onIt)
            CPU_SET (i, &set);
    pthread_setaffinity_np (pthread_self(), sizeof (set), &set);
}

// The audio thread: one block every block's duration, on absolute deadlines, each
// block's CPU time recorded (into memory allocated before it starts).
class PacedAudioThread
{
public:
    // With fixedWorkIterations above 0 the thread does the control's fixed work in
    // place of the plug-in's blocks.
    PacedAudioThread (juce::AudioPluginInstance& pluginToPlay, int blockSizeToUse, int numBlocks, int fixedWorkIterations)
        : plugin (pluginToPlay), blockSize (blockSizeToUse), workIterations (fixedWorkIterations),
          buffer (plugin.getTotalNumOutputChannels(), blockSizeToUse)
    {
        cpuMicroseconds.resize ((size_t) numBlocks);
        wallMicroseconds.resize ((size_t) numBlocks);
        midi.ensureSize (256);
        plugin.setPlayHead (&transport);
    }

    ~PacedAudioThread() { plugin.setPlayHead (nullptr); }

    void start() { thread = std::thread ([this] { play(); }); }
    void join() { thread.join(); }

    bool realtime = false;
    std::vector<double> cpuMicroseconds;
    // The block's time on the clock: beyond its CPU time, what it waited (for a lock,
    // say) or lost to other threads.
    std::vector<double> wallMicroseconds;
    long firstBlockPageFaults = 0; // memory the first block touched for the first time
    float loudest = 0.0f; // a run that played nothing measured nothing

private:
    void play()
    {
        realtime = makeRealtime();
        if (audioCpu() >= 0)
            keepThread (audioCpu(), true);
        beLikeARunningHostsThread();
        const auto period = (int64_t) std::llround ((double) blockSize / kSampleRate * 1.0e9);
        timespec deadline {};
        clock_gettime (CLOCK_MONOTONIC, &deadline);
        for (size_t block = 0; block < cpuMicroseconds.size(); ++block)
        {
            const bool first = block == 0;
            const long faultsBefore = first ? pageFaultsOfThisThread() : 0;
            const double wallBefore = wallMicrosecondsNow();
            const double before = threadCpuMicroseconds();
            if (workIterations > 0)
                buffer.setSample (0, 0, fixedWork (workIterations));
            else
                plugin.processBlock (buffer, midi);
            cpuMicroseconds[block] = threadCpuMicroseconds() - before;
            wallMicroseconds[block] = wallMicrosecondsNow() - wallBefore;
            if (first)
                firstBlockPageFaults = pageFaultsOfThisThread() - faultsBefore;
            loudest = std::max (loudest, buffer.getMagnitude (0, blockSize));
            midi.clear();
            transport.samples += blockSize;

            advance (deadline, period);
            clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        }
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    // A host's audio thread has run before a plug-in is inserted: its stack has been
    // as deep as plug-ins go, and the buffers it hands over have been written. Without
    // this the first block would also pay for the benchmark's own new thread.
    void beLikeARunningHostsThread()
    {
        touchStack();
        buffer.clear();
        std::fill (cpuMicroseconds.begin(), cpuMicroseconds.end(), 0.0);
        std::fill (wallMicroseconds.begin(), wallMicroseconds.end(), 0.0);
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
    const int workIterations;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    Transport transport;
    std::thread thread;
};

struct Figures
{
    double first = 0, median = 0, p999 = 0, worst = 0; // % of the block's duration
    double over5 = 0; // blocks over 5 % of the block's duration, per 10,000
    double firstBlockPageFaults = 0;
};

// The share of blocks over which a host at 64 samples starts to worry.
constexpr double kWorryingShare = 5.0;

double blocksOverPer10000 (const std::vector<double>& sortedShares)
{
    const auto over = sortedShares.end() - std::upper_bound (sortedShares.begin(), sortedShares.end(), kWorryingShare);
    return (double) over * 10000.0 / (double) sortedShares.size();
}

double percentileOf (const std::vector<double>& sorted, double fraction)
{
    return sorted[std::min (sorted.size() - 1, (size_t) std::floor (fraction * (double) (sorted.size() - 1)))];
}

// The blocks after the warm-up, as shares of the block's duration, in order.
std::vector<double> steadySharesOf (const std::vector<double>& costs, double blockMicroseconds)
{
    std::vector<double> steady;
    for (size_t i = std::min<size_t> (kWarmUpBlocks, costs.size() - 1); i < costs.size(); ++i)
        steady.push_back (costs[i] / blockMicroseconds * 100.0);
    std::sort (steady.begin(), steady.end());
    return steady;
}

Figures figuresOf (const std::vector<double>& costs, double blockMicroseconds)
{
    Figures figures;
    figures.first = costs.front() / blockMicroseconds * 100.0;
    const auto steady = steadySharesOf (costs, blockMicroseconds);
    figures.median = percentileOf (steady, 0.5);
    figures.p999 = percentileOf (steady, 0.999);
    figures.worst = steady.back();
    figures.over5 = blocksOverPer10000 (steady);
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

struct Run
{
    juce::String plugin, bundle, state;
    int blockSize = 64;
    double seconds = 10.0;
    juce::File stateFile;
    int workIterations = 0; // the control's
    juce::File trace;       // every block's CPU time, in microseconds

    juce::StringArray toArguments() const
    {
        return { plugin, bundle, juce::String (blockSize), state, juce::String (seconds), stateFile.getFullPathName(),
                 juce::String (workIterations), trace.getFullPathName() };
    }

    static Run fromArguments (const juce::StringArray& a)
    {
        return { a[0], a[1], a[3], a[2].getIntValue(), a[4].getDoubleValue(), juce::File (a[5]), a[6].getIntValue(), juce::File (a[7]) };
    }
};

// A line a block: its CPU time and its time on the clock, in microseconds.
void writeTrace (const std::vector<double>& cpuMicroseconds, const std::vector<double>& wallMicroseconds, const juce::File& file)
{
    juce::String text;
    text.preallocateBytes (cpuMicroseconds.size() * 16);
    for (size_t i = 0; i < cpuMicroseconds.size(); ++i)
        text << juce::String (cpuMicroseconds[i], 2) << ' ' << juce::String (wallMicroseconds[i], 2) << "\n";
    file.replaceWithText (text);
}

// One run, in a process of its own: prints "first median p999 worst over5 realtime
// firstBlockPageFaults".
int runOnce (const Run& run)
{
    const auto& [plugin, bundle, state, blockSize, seconds, stateFile, workIterations, trace] = run;
    if (audioCpu() >= 0)
        keepThread (audioCpu(), false); // before JUCE starts its threads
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
    PacedAudioThread audio (*instance, blockSize, numBlocks, workIterations);
    // The message thread sleeps until its next message, as a host's does (a loop that
    // looked for messages every millisecond would wake a processor a thousand times a
    // second); the audio thread ends the loop after its last block.
    audio.start();
    messages.runDispatchLoop();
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
    writeTrace (audio.cpuMicroseconds, audio.wallMicroseconds, trace);
    const auto figures = figuresOf (audio.cpuMicroseconds, blockSize / kSampleRate * 1.0e6);
    std::cout << figures.first << ' ' << figures.median << ' ' << figures.p999 << ' ' << figures.worst << ' ' << figures.over5 << ' '
              << (audio.realtime ? 1 : 0) << ' ' << audio.firstBlockPageFaults << std::endl;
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

juce::String runChild (const Run& run)
{
    juce::ChildProcess child;
    juce::StringArray arguments { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(), "--one-run" };
    arguments.addArray (run.toArguments());
    if (! child.start (arguments, juce::ChildProcess::wantStdOut))
        return {};
    const auto output = child.readAllProcessOutput().trim();
    return child.getExitCode() == 0 ? output.fromLastOccurrenceOf ("\n", false, false) : juce::String();
}

// The control's work per block: as many iterations as take the given time here (the
// quickest of many tries, so that the machine's own interruptions are left out).
int fixedWorkIterationsFor (double microseconds)
{
    constexpr int tryIterations = 100000;
    double quickest = 1.0e9;
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        const double before = threadCpuMicroseconds();
        // Kept, or the compiler drops the work whose result nobody uses.
        volatile float result = fixedWork (tryIterations);
        juce::ignoreUnused (result);
        quickest = std::min (quickest, threadCpuMicroseconds() - before);
    }
    return std::max (1, (int) std::lround (microseconds / quickest * tryIterations));
}

juce::String percent (double value) { return juce::String (value, value < 10.0 ? 2 : 1) + " %"; }

// The median of the runs' figures and their spread.
juce::String medianAndSpread (std::vector<double> values, bool asPercent = true)
{
    std::sort (values.begin(), values.end());
    const double median = values.size() % 2 == 1 ? values[values.size() / 2]
                                                 : 0.5 * (values[values.size() / 2 - 1] + values[values.size() / 2]);
    return (asPercent ? percent (median) : juce::String (median, 1)) + " (" + juce::String (values.front(), 2) + "-" + juce::String (values.back(), 2) + ")";
}

juce::String ratioText (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return juce::String (values[values.size() / 2], 2) + " (" + juce::String (values.front(), 2) + "-"
         + juce::String (values.back(), 2) + ")";
}

// The plug-in a run loads: the control runs beside QEL ZIVO.
juce::String loadedPlugin (const juce::String& plugin)
{
    return plugin == "machine" ? juce::String ("zivo") : plugin;
}

juce::String nameOf (const juce::String& plugin, double controlShare)
{
    if (plugin == "multi")
        return "QEL ZIVO Multi, every output";
    if (plugin == "machine")
        return "The machine alone (" + juce::String (controlShare) + " % of fixed arithmetic in place of QEL ZIVO's blocks, its window as the state says)";
    return "QEL ZIVO";
}

// Every state's runs: their figures, and all their blocks after the warm-up together
// (shares of the block's duration), whose rare blocks a single run has too few of.
struct Measured
{
    std::vector<Figures> runs;
    std::vector<double> pooledShares, pooledWallShares;
};

// A run's trace: its blocks' CPU times and their times on the clock.
struct Trace
{
    std::vector<double> cpuMicroseconds, wallMicroseconds;
};

Trace readTrace (const juce::File& file)
{
    Trace trace;
    juce::StringArray lines;
    file.readLines (lines);
    for (const auto& line : lines)
    {
        if (line.isEmpty())
            continue;
        trace.cpuMicroseconds.push_back (line.upToFirstOccurrenceOf (" ", false, false).getDoubleValue());
        trace.wallMicroseconds.push_back (line.fromFirstOccurrenceOf (" ", false, false).getDoubleValue());
    }
    return trace;
}

juce::String pooledLine (std::vector<double>& pooled)
{
    std::sort (pooled.begin(), pooled.end());
    return juce::String (pooled.size()) + " blocks: median " + percent (percentileOf (pooled, 0.5)) + ", 99th "
         + percent (percentileOf (pooled, 0.99)) + ", 99.9th " + percent (percentileOf (pooled, 0.999)) + ", 99.99th "
         + percent (percentileOf (pooled, 0.9999)) + ", worst " + percent (pooled.back()) + ", over 5 % "
         + juce::String (blocksOverPer10000 (pooled), 1) + " in 10,000";
}

void printSummary (const juce::String& name, const juce::StringArray& states, std::map<juce::String, Measured>& byState)
{
    std::cout << "  " << name << ", median of the runs (spread):" << std::endl;
    for (const auto& state : states)
    {
        const auto& runs = byState[state].runs;
        if (runs.empty())
            continue;
        const auto column = [&] (double Figures::*figure)
        {
            std::vector<double> values;
            for (const auto& f : runs)
                values.push_back (f.*figure);
            return medianAndSpread (values, figure != &Figures::over5 && figure != &Figures::firstBlockPageFaults);
        };
        std::cout << "    " << state.paddedRight (' ', 10) << "median " << column (&Figures::median) << ", 99.9th "
                  << column (&Figures::p999) << ", worst " << column (&Figures::worst) << ", over 5 % (in 10,000) "
                  << column (&Figures::over5) << ", first " << column (&Figures::first) << " with "
                  << column (&Figures::firstBlockPageFaults) << " page faults" << std::endl;
    }
    std::cout << "  " << name << ", all runs' blocks together:" << std::endl;
    for (const auto& state : states)
    {
        auto& measured = byState[state];
        if (measured.pooledShares.empty())
            continue;
        std::cout << "    " << state.paddedRight (' ', 10) << "CPU   " << pooledLine (measured.pooledShares) << std::endl
                  << "    " << juce::String().paddedRight (' ', 10) << "clock " << pooledLine (measured.pooledWallShares) << std::endl;
    }
    // Ratios within each back-to-back set, which a shared machine blurs less than the
    // figures themselves.
    const auto& closed = byState["closed"].runs;
    for (const auto& state : states)
    {
        const auto& other = byState[state].runs;
        if (state == "closed" || closed.empty() || other.size() != closed.size())
            continue;
        std::vector<double> p999, worst;
        for (size_t i = 0; i < closed.size(); ++i)
        {
            p999.push_back (other[i].p999 / closed[i].p999);
            worst.push_back (other[i].worst / closed[i].worst);
        }
        std::cout << "    " << state << " / closed, set by set: 99.9th " << ratioText (p999) << ", worst " << ratioText (worst)
                  << std::endl;
    }
}

void measureAll (const Options& options)
{
    std::map<juce::String, juce::File> stateFiles;
    {
        ensureDesktopSessionAtoms();
        const juce::ScopedJuceInitialiser_GUI juceRuntime;
        for (const auto& plugin : options.plugins)
            if (const auto loaded = loadedPlugin (plugin); stateFiles.count (loaded) == 0)
                stateFiles[loaded] = writeBusyState (loaded, options.bundles.at (loaded));
    }
    // Each run's blocks come back through a file: kept where asked, else in a folder
    // that goes with the benchmark.
    const juce::TemporaryFile temporaryTraces;
    const auto traceFolder = options.traceFolder != juce::File() ? options.traceFolder : temporaryTraces.getFile();
    traceFolder.createDirectory();

    std::cout << "CPU time per block as a share of the block's duration, 48 kHz, all seven voices busy, "
              << options.seconds << " s a run; percentiles and worst over the blocks after the first "
              << kWarmUpBlocks << std::endl;
    bool allRealtime = true;
    for (const int blockSize : options.blockSizes)
    {
        std::cout << std::endl << blockSize << " samples (" << juce::String (blockSize / kSampleRate * 1000.0, 2) << " ms):" << std::endl;
        // The control's block: fixed arithmetic about as long as QEL ZIVO's median block.
        const double controlShare = 0.6;
        const int workIterations = fixedWorkIterationsFor (controlShare / 100.0 * blockSize / kSampleRate * 1.0e6);

        // Every plug-in's runs interleaved, set by set, so that a machine that grows
        // busier or quieter meets them all alike.
        std::map<juce::String, std::map<juce::String, Measured>> byPlugin;
        for (int run = 0; run < options.runs; ++run)
            for (const auto& plugin : options.plugins)
                for (const auto& state : options.states)
                {
                    const auto loaded = loadedPlugin (plugin);
                    Run child { loaded, options.bundles.at (loaded), state, blockSize, options.seconds, stateFiles[loaded],
                                plugin == "machine" ? workIterations : 0 };
                    child.trace = traceFolder.getChildFile (plugin + "-" + juce::String (blockSize) + "-" + state + "-"
                                                            + juce::String (run + 1) + ".txt");
                    const auto numbers = juce::StringArray::fromTokens (runChild (child), " ", "");
                    const auto label = "  run " + juce::String (run + 1) + ", " + plugin.paddedRight (' ', 8) + state.paddedRight (' ', 10);
                    if (numbers.size() != 7)
                    {
                        std::cout << label << "failed" << std::endl;
                        continue;
                    }
                    const Figures figures { numbers[0].getDoubleValue(), numbers[1].getDoubleValue(), numbers[2].getDoubleValue(),
                                            numbers[3].getDoubleValue(), numbers[4].getDoubleValue(), numbers[6].getDoubleValue() };
                    allRealtime = allRealtime && numbers[5] == "1";
                    auto& measured = byPlugin[plugin][state];
                    measured.runs.push_back (figures);
                    const double blockMicroseconds = blockSize / kSampleRate * 1.0e6;
                    const auto trace = readTrace (child.trace);
                    const auto shares = steadySharesOf (trace.cpuMicroseconds, blockMicroseconds);
                    measured.pooledShares.insert (measured.pooledShares.end(), shares.begin(), shares.end());
                    const auto wallShares = steadySharesOf (trace.wallMicroseconds, blockMicroseconds);
                    measured.pooledWallShares.insert (measured.pooledWallShares.end(), wallShares.begin(), wallShares.end());
                    std::cout << label << "median " << percent (figures.median) << ", 99.9th " << percent (figures.p999)
                              << ", worst " << percent (figures.worst) << ", over 5 % " << juce::String (figures.over5, 1)
                              << " in 10,000, first " << percent (figures.first) << " ("
                              << (int) figures.firstBlockPageFaults << " page faults)" << std::endl;
                }

        for (const auto& plugin : options.plugins)
            printSummary (nameOf (plugin, controlShare), options.states, byPlugin[plugin]);
    }
    std::cout << std::endl
              << (allRealtime ? "The audio thread ran with real-time scheduling (SCHED_FIFO)."
                              : "The audio thread did not always get real-time scheduling: figures at normal priority.")
              << std::endl;
    for (auto& [plugin, file] : stateFiles)
        file.deleteFile();
    if (options.traceFolder == juce::File())
        traceFolder.deleteRecursively();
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
        else if (arguments[i] == "--audio-cpu")
            setenv (kAudioCpuVariable, value.toRawUTF8(), 1);
        else if (arguments[i] == "--trace")
            options.traceFolder = juce::File::getCurrentWorkingDirectory().getChildFile (value);
    }
    return options;
}
}

int main (int argc, char* argv[])
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (argv[i]);

    if (arguments.size() == 9 && arguments[0] == "--one-run")
    {
        arguments.remove (0);
        return runOnce (Run::fromArguments (arguments));
    }

    measureAll (parseOptions (arguments));
    return 0;
}
