#pragma once

#include "MidiDrumTrack.h"
#include "plugin/Parameters.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <functional>
#include <memory>

class ZivoProcessor;

// Offline rendering and export: the loop or a MIDI file's drum track played through
// the real processor into WAV or FLAC files (the main output, or stems: every output
// of the processor), the pattern as a MIDI file, one hit of each voice. zivo-render and the app both export through it. Every file is written
// into a temporary beside its destination and moved into place only when complete.
namespace zivo::render
{
// The slowest tempo and the most bars a render takes: together the longest render
// (256 bars of four beats at 20 BPM, 3072 s). A MIDI file plays no longer than that.
constexpr double kSlowestTempo = 20.0;
constexpr double kFastestTempo = 400.0;
constexpr int kMostBars = 256;
constexpr double kLongestPlaySeconds = kMostBars * 4 * 60.0 / kSlowestTempo;

// A failure while working (unreadable input, unwritable output, a full disk).
struct Failure
{
    juce::String message;
};

// The work was asked to stop: the file being written was not (its temporary is gone),
// or, for stems, none of the set in the folder `unwritten`.
struct Stopped
{
    juce::File unwritten;
    bool isSetOfStems = false;
};

// What long work asks between blocks (whether to stop) and tells (how far it is).
// Called on the thread that does the work.
class Progress
{
public:
    virtual ~Progress() = default;
    virtual bool shouldStop() { return false; }
    virtual void update (double /*fraction*/) {}
};

struct Settings
{
    double tempo = 120.0;      // BPM
    int bars = 4;              // of four beats
    double sampleRate = 48000.0;
    int blockSize = 512;
    int bits = 24;             // 16 (dithered), 24 or 32 (float); FLAC takes 16 or 24
    int velocity = 127;        // of the one-shots
};

// FLAC by the file's extension, WAV otherwise.
bool isFlac (const juce::File& file);

// The destination's audio file (WAV, or FLAC by its extension), written block by
// block into a temporary file beside it and moved over the destination only when
// every sample has been written, so that a failure never leaves a partial file
// under the destination's name. 16-bit files get triangular (TPDF) dither.
class AudioDestination
{
public:
    // Files written side by side (stems) take different dither seeds, so that their
    // dither does not add up coherently when they are mixed.
    AudioDestination (const juce::File& destination, double sampleRate, int bitDepth, Progress& progress,
                      juce::int64 ditherSeed = 0x5A1D);
    ~AudioDestination();

    void write (const juce::AudioBuffer<float>& block);
    // Completes the file (its header included) and puts it in the destination's place.
    void commit();

    // The two halves of commit(), for files that appear together (see commitTogether).
    // Completes the temporary file, its header included.
    void finish();
    const juce::File& getDestination() const noexcept { return destination; }
    const juce::File& getTemporaryFile() const noexcept { return temporary.getFile(); }

private:
    void throwIfStopped();
    void addDither (juce::AudioBuffer<float>& buffer);
    [[noreturn]] void fail() const;

    juce::File destination;
    juce::TemporaryFile temporary;
    int bits;
    Progress& progress;
    std::unique_ptr<juce::FileOutputStream> file;
    std::unique_ptr<juce::AudioFormatWriter> writer; // declared after the file: goes first
    juce::AudioBuffer<float> dithered;
    juce::Random random;
};

struct RenderSummary
{
    juce::int64 numSamples = 0;
    float peak = 0.0f;
};

// A file the render writes, and the first of the two processor output channels it
// takes: 0 for the main output, then two for each voice output.
struct RenderOutput
{
    AudioDestination& file;
    int firstChannel;
};

// Plays the processor's loop for the settings' bars, or, given a track, its notes
// until the last one's tail dies away, into the outputs' files. The processor is
// prepared, played with a transport of its own and released. The summary's peak is
// the main output's.
RenderSummary render (ZivoProcessor& processor, const Settings& settings, const std::vector<RenderOutput>& outputs,
                      const MidiDrumTrack* track, Progress& progress);

// The main output into a new file, which appears only when complete.
RenderSummary renderToFile (ZivoProcessor& processor, const Settings& settings, const juce::File& file,
                            const MidiDrumTrack* track, Progress& progress);

// Finishes the files and moves them into place as one set: stopped or failing at any
// point, none of them has replaced its destination (what was there before is back).
void commitTogether (const std::vector<std::unique_ptr<AudioDestination>>& files, Progress& progress);

// Stems into `folder`: each voice's own output (Kick ... Rim) and the main output
// (Mix), all of the same length and sample-aligned, as FLAC or WAV files. The
// processor must have been made with its voice outputs (OutputBuses::mainAndVoices).
// The stems appear as one whole set or not at all: stopped or failing, nothing is left
// in the folder, and a folder made for them is removed again (Stopped and Failure
// then name the folder).
RenderSummary renderStems (ZivoProcessor& processor, const Settings& settings, const juce::File& folder, bool flac,
                           const MidiDrumTrack* track, Progress& progress);

// Every note of the track within the longest render allowed, or a Failure.
void checkPlaysInTime (const MidiDrumTrack& track, const juce::File& file);

// One hit of a voice from its first sample until it falls below -90 dBFS for good,
// with a 5 ms fade where it is cut.
juce::AudioBuffer<float> renderOneShot (ZivoProcessor& processor, const Settings& settings, int voice);

// One hit of each voice into `folder` (Kick.wav ... Rim.wav). `processorFor (voice)`
// gives a processor holding the kit that has not played yet (one that has rings on),
// a fresh one for each voice; `written` hears of every file written.
void writeOneShots (const juce::File& folder, const Settings& settings,
                    const std::function<ZivoProcessor& (int voice)>& processorFor, Progress& progress,
                    const std::function<void (const juce::File&, double seconds)>& written = {});

// The pattern the processor holds, voice by voice, as sixteen steps of 'x' and '.'.
std::array<juce::String, kNumVoices> patternsOf (ZivoProcessor& processor);

// Writes the processor's pattern (with its swing) as a MIDI file, the settings' bars
// at their tempo, through a temporary file beside it.
void exportPattern (ZivoProcessor& processor, const Settings& settings, const juce::File& destination, Progress& progress);
}
