// What ZIVO costs: processBlock in three situations and three block sizes (and busy
// with every voice output on, next to the main output alone), the
// sequencer's step look-up, the floor of transcendental calls the sound needs per
// sample, the editor's painting, instance and editor lifetimes, and reading a 10 MB
// MIDI drum track as zivo-render --midi reads it, and opening the preset menu with the
// factory kits and hundreds of the user's. Prints time per
// second of audio and the real-time factor, then the ratio of each processBlock run
// to the floor.

#include "kit/FactoryKits.h"
#include "plugin/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "render/MidiDrumTrack.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <map>

namespace
{
constexpr double kSampleRate = 48000.0;

struct Transport final : juce::AudioPlayHead
{
    double ppq = 0.0;
    double bpm = 140.0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (bpm);
        info.setPpqPosition (ppq);
        return info;
    }
};

void reportAudioRate (benchmark::State& state, int blockSize)
{
    const double audioSeconds = (double) state.iterations() * blockSize / kSampleRate;
    state.counters["rt_factor"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate);
    state.counters["s_per_audio_s"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

enum class Load { idle, busy, ramps };
enum class Outputs { main, every };

void processBlock (benchmark::State& state, Load load, Outputs outputs = Outputs::main)
{
    const int blockSize = (int) state.range (0);
    ZivoProcessor processor (outputs == Outputs::every ? ZivoProcessor::OutputBuses::mainAndVoices
                                                       : ZivoProcessor::OutputBuses::mainOnly);
    if (outputs == Outputs::every && ! processor.enableAllBuses())
        state.SkipWithError ("the voice outputs cannot be switched on");
    Transport transport;
    processor.setPlayHead (&transport);
    processor.prepareToPlay (kSampleRate, blockSize);

    if (load == Load::busy)
        for (int v = 0; v < kNumVoices; ++v)
            for (int s = 0; s < kNumSteps; ++s)
                Params::setValueNotifyingHost (processor.apvts, Params::stepId (v, s), 1.0f);

    juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), blockSize);
    juce::MidiBuffer midi;
    const double ppqPerBlock = blockSize / kSampleRate * transport.bpm / 60.0;
    auto* drive = processor.apvts.getParameter ("drive");
    auto* volume = processor.apvts.getParameter ("volume");
    int block = 0;

    for (auto _ : state)
    {
        if (load == Load::ramps && (block % 4) == 0)
        {
            // New targets every few blocks keep both ramps moving.
            drive->setValueNotifyingHost ((block / 4) % 2 == 0 ? 0.9f : 0.1f);
            volume->setValueNotifyingHost ((block / 4) % 2 == 0 ? 0.9f : 0.5f);
            processor.pendingTrigger[(size_t) (block % kNumVoices)].store (100);
        }
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        transport.ppq += ppqPerBlock;
        ++block;
    }
    reportAudioRate (state, blockSize);
    processor.setPlayHead (nullptr);
}

// The transcendental calls the sound needs per sample and nothing else: the sines
// of the kick, the tom and the snare's two tones, and the drive's log and cosh on
// each of two channels.
void floorOfTranscendentals (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    double phase = 0.0;
    double x = 0.3;
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int i = 0; i < blockSize; ++i)
        {
            phase += 0.0123;
            if (phase >= 1.0)
                phase -= 1.0;
            x = x * 0.999 + 0.0001;
            sum += std::sin (6.283185307179586 * phase) + std::sin (6.283185307179586 * (phase + 0.1))
                 + std::sin (6.283185307179586 * (phase + 0.2)) + std::sin (6.283185307179586 * (phase + 0.3));
            sum += std::log (std::cosh (x)) + std::log (std::cosh (x + 0.01));
        }
        benchmark::DoNotOptimize (sum);
    }
    reportAudioRate (state, blockSize);
}

// The sequencer's own share of a block: locating the steps that begin inside it, sample
// by sample, against one look-up at the block's start.
enum class Lookup { blockStart, everySample };

void stepLookup (benchmark::State& state, Lookup lookup)
{
    const int blockSize = (int) state.range (0);
    constexpr double bpm = 140.0;
    constexpr float swing = 0.3f;
    const double ppqPerBlock = blockSize / kSampleRate * bpm / 60.0;
    zivo::dsp::StepSequencer sequencer;
    double ppq = 0.0;
    int steps = 0;

    for (auto _ : state)
    {
        if (lookup == Lookup::blockStart)
        {
            steps += zivo::dsp::stepAtPosition (ppq, swing);
        }
        else
        {
            zivo::clock::HostReport report;
            report.playing = true;
            report.ppq = ppq;
            report.bpm = bpm;
            report.sampleRate = kSampleRate;
            report.numSamples = blockSize;
            steps += sequencer.startBlock (report, swing);
            while (sequencer.nextStepSample() < blockSize)
                steps += sequencer.enterNextStep();
        }
        benchmark::DoNotOptimize (steps);
        ppq += ppqPerBlock;
    }
    reportAudioRate (state, blockSize);
}

void editorRepaint (benchmark::State& state)
{
    ZivoProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        editor->paintEntireComponent (g, true);
    }
}

void meterTick (benchmark::State& state)
{
    ZivoProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    auto& meter = dynamic_cast<ZivoEditor&> (*editor).getMeter();
    juce::Image image (juce::Image::ARGB, meter.getWidth(), meter.getHeight(), true);
    float level = 0.0f;
    for (auto _ : state)
    {
        level = level > 1.0f ? 0.0f : level + 0.05f;
        processor.meterLevels.output = level;
        meter.timerCallback();
        juce::Graphics g (image);
        meter.paintEntireComponent (g, true);
    }
}

void instanceLifetime (benchmark::State& state)
{
    for (auto _ : state)
    {
        ZivoProcessor processor;
        processor.prepareToPlay (kSampleRate, 512);
        benchmark::DoNotOptimize (&processor);
    }
}

void editorOpenAndClose (benchmark::State& state)
{
    ZivoProcessor processor;
    for (auto _ : state)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
        benchmark::DoNotOptimize (editor.get());
    }
}

// Collects each run's time per iteration so the summary can relate them.
class RatioReporter final : public benchmark::ConsoleReporter
{
public:
    RatioReporter() : ConsoleReporter (OO_Tabular) {}

    std::map<std::string, double> secondsPerAudioSecond;

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            const auto found = run.counters.find ("s_per_audio_s");
            if (found != run.counters.end() && run.run_type == Run::RT_Iteration)
                secondsPerAudioSecond[run.benchmark_name()] = found->second.value;
        }
    }
};
}

namespace
{
// A Standard MIDI File of `megabytes` MB: one track of kick, snare and hat hits, each
// note-on followed by its note-off, a sixteenth apart, with a tempo change every bar.
juce::MemoryBlock drumTrackFile (int megabytes)
{
    juce::MemoryOutputStream track;
    const int keys[] { 36, 42, 38, 42 };
    for (int note = 0; track.getDataSize() < (size_t) megabytes << 20; ++note)
    {
        if (note % 16 == 0)
        {
            const int microseconds = 500000 + (note / 16 % 8) * 1000;
            const juce::uint8 tempo[] { 0x00, 0xff, 0x51, 0x03, (juce::uint8) (microseconds >> 16), (juce::uint8) (microseconds >> 8),
                                        (juce::uint8) microseconds };
            track.write (tempo, sizeof (tempo));
        }
        // 60 ticks (a 32nd) after the last note-off, and its note-off 60 ticks later.
        const auto key = (juce::uint8) keys[note % 4];
        const juce::uint8 hit[] { 0x3c, 0x99, key, 100, 0x3c, 0x89, key, 0x00 };
        track.write (hit, sizeof (hit));
    }
    const juce::uint8 end[] { 0x00, 0xff, 0x2f, 0x00 };
    track.write (end, sizeof (end));

    juce::MemoryOutputStream file;
    file.write ("MThd", 4);
    file.writeIntBigEndian (6);
    file.writeShortBigEndian (0);
    file.writeShortBigEndian (1);
    file.writeShortBigEndian (480);
    file.write ("MTrk", 4);
    file.writeIntBigEndian ((int) track.getDataSize());
    file.write (track.getData(), track.getDataSize());
    return file.getMemoryBlock();
}

void readMidiDrumTrack (benchmark::State& state)
{
    const auto bytes = drumTrackFile ((int) state.range (0));
    const juce::TemporaryFile file (".mid");
    file.getFile().replaceWithData (bytes.getData(), bytes.getSize());
    size_t hits = 0;
    for (auto _ : state)
    {
        juce::String error;
        const auto track = zivo::render::MidiDrumTrack::read (file.getFile(), error);
        hits = track.getHits().size();
        benchmark::DoNotOptimize (hits);
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bytes.getSize());
    state.counters["notes"] = (double) hits;
}

// The preset menu as it opens (the programs, the factory kits by style, the user's
// kits): the library is the source tree's, and the user's kit folder holds this many
// kits. The library's files are read on the first opening only (see readFactoryKits).
void presetMenu (benchmark::State& state)
{
    const juce::TemporaryFile dataHome;
    const auto userKits = dataHome.getFile().getChildFile ("QEL ZIVO/Kits");
    userKits.createDirectory();
    const auto text = zivo::kit::writeKit (zivo::kit::defaultKit());
    for (int i = 0; i < state.range (0); ++i)
        userKits.getChildFile ("My Kit " + juce::String (i) + zivo::kit::kFileExtension).replaceWithText (text);
    ::setenv ("XDG_DATA_HOME", dataHome.getFile().getFullPathName().toRawUTF8(), 1);
    ::setenv ("ZIVO_FACTORY_KITS", ZIVO_FACTORY_KITS_DIR, 1);

    PresetSelector selector;
    for (int i = 0; i < 4; ++i)
        selector.addItem ("Program " + juce::String (i + 1), i + 1);
    int items = 0;
    for (auto _ : state)
    {
        auto menu = selector.buildMenu();
        items = menu.getNumItems();
        benchmark::DoNotOptimize (items);
    }
    state.counters["items"] = items;
    dataHome.getFile().deleteRecursively();
}

// What the first opening adds: every file of the library read and checked.
void readFactoryKits (benchmark::State& state)
{
    const auto files = juce::File (ZIVO_FACTORY_KITS_DIR).findChildFiles (juce::File::findFiles, true, "*.zivokit");
    for (auto _ : state)
        for (const auto& file : files)
            benchmark::DoNotOptimize (zivo::kit::readKitFile (file));
    state.counters["kits"] = files.size();
}
}

BENCHMARK (presetMenu)->Arg (0)->Arg (300)->Unit (benchmark::kMillisecond);
BENCHMARK (readFactoryKits)->Unit (benchmark::kMillisecond);
BENCHMARK (readMidiDrumTrack)->Arg (10)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (processBlock, idle, Load::idle)->Arg (32)->Arg (128)->Arg (1024);
BENCHMARK_CAPTURE (processBlock, busy, Load::busy)->Arg (32)->Arg (128)->Arg (1024);
BENCHMARK_CAPTURE (processBlock, busyEveryOutput, Load::busy, Outputs::every)->Arg (32)->Arg (128)->Arg (1024);
BENCHMARK_CAPTURE (processBlock, ramps, Load::ramps)->Arg (32)->Arg (128)->Arg (1024);
BENCHMARK_CAPTURE (stepLookup, blockStart, Lookup::blockStart)->Arg (32)->Arg (128)->Arg (1024);
BENCHMARK_CAPTURE (stepLookup, everySample, Lookup::everySample)->Arg (32)->Arg (128)->Arg (1024);
BENCHMARK (floorOfTranscendentals)->Arg (32)->Arg (128)->Arg (1024);
BENCHMARK (editorRepaint)->Unit (benchmark::kMillisecond);
BENCHMARK (meterTick)->Unit (benchmark::kMicrosecond);
BENCHMARK (instanceLifetime)->Unit (benchmark::kMicrosecond);
BENCHMARK (editorOpenAndClose)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    benchmark::Initialize (&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    std::cout << "\nprocessBlock / floor (cost per second of audio relative to the transcendental floor)\n";
    for (const auto& [name, seconds] : reporter.secondsPerAudioSecond)
    {
        if (name.rfind ("processBlock", 0) != 0)
            continue;
        const auto size = name.substr (name.rfind ('/'));
        const auto floor = reporter.secondsPerAudioSecond.find ("floorOfTranscendentals" + size);
        if (floor != reporter.secondsPerAudioSecond.end() && floor->second > 0.0)
            std::cout << "  " << name << ": " << juce::String (seconds / floor->second, 2) << "\n";
    }
    benchmark::Shutdown();
    return 0;
}
