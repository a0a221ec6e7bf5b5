// zivo-render: plays ZIVO's sequencer offline and writes the loop to a WAV file.
//
// It drives the real plug-in processor block by block with its own transport
// (playing, a fixed tempo, the position advancing by each block's length).

#include "PluginProcessor.h"
#include "Presets.h"
#include "DemoBeat.h"
#include "MidiDrumTrack.h"
#include "StateGuard.h"
#include "kit/KitTransfer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <csignal>
#include <iostream>
#include <unistd.h>
#include <limits>
#include <map>
#include <optional>

namespace
{
struct Options
{
    double tempo = 120.0;
    int bars = 4;
    std::optional<int> preset;
    std::map<int, juce::String> patterns; // voice index -> sixteen steps of 'x' and '.'
    std::optional<float> swing, drive, volume;
    double sampleRate = 48000.0;
    int blockSize = 512;
    juce::File stateFile;
    juce::File kitFile;        // a kit, a VST 3 preset or the app's settings to start from
    juce::File saveKitFile;    // where to write the kit the options describe, instead of rendering
    juce::File midiFile;       // a drum track to render instead of (or along with) the patterns
    juce::File exportMidiFile; // where to write the pattern as MIDI, instead of rendering
    juce::File oneShotsFolder; // where to write one hit of each voice, instead of rendering
    juce::File stemsFolder;    // where to write each voice's output and the mix, instead of --out
    int velocity = 127;        // of those hits
    bool quiet = false;        // no progress bar
    int bits = 24; // 16 (dithered), 24 or 32 (float)
    juce::File output = juce::File::getCurrentWorkingDirectory().getChildFile ("demo.wav");
    juce::StringArray given; // the options on the command line
};

// The slowest tempo and the most bars the options take: together the longest render
// (256 bars of four beats at 20 BPM, 3072 s). A MIDI file plays no longer than that.
constexpr double kSlowestTempo = 20.0;
constexpr int kMostBars = 256;
constexpr double kLongestPlaySeconds = kMostBars * 4 * 60.0 / kSlowestTempo;

// Bad usage (an unknown option, a value out of range): exit 2.
struct UsageError
{
    juce::String message;
};

// A failure while working (unreadable input, unwritable output, a full disk): exit 1.
struct Failure
{
    juce::String message;
};

// SIGINT or SIGTERM arrived while a file was being written: the file's temporary
// goes and the tool exits with 128 + the signal's number.
struct Interrupted
{
    int signal;
    juce::File unwritten;
};

// The signal received, or 0. Set by the handler, read where the tool writes files.
volatile std::sig_atomic_t receivedSignal = 0;

extern "C" void noteSignal (int signal)
{
    // A second signal stops the tool at once, for a moment when it cannot stop cleanly.
    if (receivedSignal != 0)
    {
        std::signal (signal, SIG_DFL);
        std::raise (signal);
        return;
    }
    receivedSignal = signal;
}

// Lets SIGINT and SIGTERM end the work at the next block written, so that every
// temporary file's destructor runs. SA_RESTART keeps a write that the signal
// interrupts from failing as if the disk had. A signal the tool was started with
// ignored (nohup, a shell's background job) stays ignored.
void stopCleanlyOnSignals()
{
    struct sigaction action {};
    action.sa_handler = noteSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset (&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM })
    {
        struct sigaction inherited {};
        if (sigaction (signal, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
            sigaction (signal, &action, nullptr);
    }
}

void throwIfInterrupted (const juce::File& beingWritten)
{
    if (receivedSignal != 0)
        throw Interrupted { (int) receivedSignal, beingWritten };
}

const char* const kUsage =
    "usage: zivo-render [options]\n"
    "  --version            print the version and exit\n"
    "  --tempo BPM          tempo, 20 to 400 (120)\n"
    "  --bars N             length in bars of four beats, 1 to 256 (4)\n"
    "  --preset NAME|N      factory preset by name or number 1 to 4 (none: the default kit)\n"
    "  --pattern VOICE=STEPS  sixteen steps of 'x' (on) and '.' (off) for one voice,\n"
    "                       e.g. kick=x...x...x...x...; voices: kick snare clap chat ohat tom rim\n"
    "                       (without any pattern a built-in demo beat plays)\n"
    "  --swing S            0 to 1 (0)\n"
    "  --drive D            0 to 1 (0.12)\n"
    "  --volume DB          -60 to 6 (-6)\n"
    "  --rate HZ            sample rate, 8000 to 384000 (48000)\n"
    "  --block N            block size, 1 to 65536 (512)\n"
    "  --state FILE         a saved plug-in state to start from (none)\n"
    "  --kit FILE           a kit to start from: a .zivokit, a VST 3 preset of ZIVO (.vstpreset)\n"
    "                       or the app's settings file (~/.config/QEL ZIVO.settings) (none)\n"
    "  --save-kit FILE      write the kit the other options describe as a .zivokit, instead of\n"
    "                       rendering (none)\n"
    "  --midi FILE.mid      render a Standard MIDI File's drum notes (keys 36 37 38 39 42 45 46,\n"
    "                       any channel) with the file's tempo map, until the kit's tail dies away;\n"
    "                       the sequencer plays along only if --pattern is given; notes up to\n"
    "                       3072 s; not with --tempo or --bars, which the file sets (none)\n"
    "  --export-midi FILE.mid  write the pattern (from --pattern, --state or the demo beat) as a\n"
    "                       MIDI file on channel 10, --bars bars at --tempo with the swing,\n"
    "                       instead of rendering audio (none)\n"
    "  --one-shots DIR      write one hit of each voice of the kit (Kick.wav ... Rim.wav) into DIR,\n"
    "                       with the kit's levels, drive and volume, ending where it falls below\n"
    "                       -90 dBFS, instead of rendering (none)\n"
    "  --velocity V         the one-shots' velocity, 1 to 127 (127)\n"
    "  --stems DIR          write the render as stems into DIR instead of --out: each voice's own\n"
    "                       output (Kick.wav ... Rim.wav) and the main output (Mix.wav), all of\n"
    "                       the same length and sample-aligned, in the format --out names. A stem\n"
    "                       is its voice after its level and the volume, before the drive; the\n"
    "                       drive shapes the sum of the voices, so the mix is the stems' sum\n"
    "                       driven, not their plain sum (none)\n"
    "  --bits N             16 (with TPDF dither), 24 or 32 (float); FLAC takes 16 or 24 (24)\n"
    "  --float              the same as --bits 32\n"
    "  --quiet              no progress bar (one shows on a terminal for renders over a second)\n"
    "  --out FILE           the file to write: WAV, or FLAC when it ends in .flac (demo.wav)\n";

double parseNumber (const juce::String& option, const juce::String& text, double low, double high)
{
    const auto trimmed = text.trim();
    const bool looksNumeric = trimmed.isNotEmpty()
                              && trimmed.containsOnly ("0123456789.-+eE");
    const double value = trimmed.getDoubleValue();
    if (! looksNumeric || ! std::isfinite (value) || value < low || value > high)
        throw UsageError { option + " takes a number from " + juce::String (low) + " to " + juce::String (high)
                           + ", not '" + text + "'" };
    return value;
}

int parseWhole (const juce::String& option, const juce::String& text, int low, int high)
{
    const double value = parseNumber (option, text, low, high);
    if (! juce::exactlyEqual (value, std::floor (value)))
        throw UsageError { option + " takes a whole number, not '" + text + "'" };
    return (int) value;
}

int voiceIndex (const juce::String& name)
{
    for (int v = 0; v < kNumVoices; ++v)
        if (name == Drum::idStem[v])
            return v;
    throw UsageError { "unknown voice '" + name + "' (voices: kick snare clap chat ohat tom rim)" };
}

void parsePattern (const juce::String& text, Options& options)
{
    if (! text.contains ("="))
        throw UsageError { "--pattern takes VOICE=STEPS, not '" + text + "'" };

    const auto voice = voiceIndex (text.upToFirstOccurrenceOf ("=", false, false));
    const auto steps = text.fromFirstOccurrenceOf ("=", false, false);
    if (steps.length() != kNumSteps || ! steps.containsOnly ("x."))
        throw UsageError { "the pattern for " + juce::String (Drum::idStem[voice])
                           + " must be sixteen steps of 'x' and '.', not '" + steps + "'" };
    options.patterns[voice] = steps;
}

int presetIndex (const juce::String& text)
{
    const auto& presets = Presets::getFactoryPresets();
    for (size_t i = 0; i < presets.size(); ++i)
        if (presets[i].name.equalsIgnoreCase (text))
            return (int) i;

    if (text.containsOnly ("0123456789") && text.isNotEmpty())
    {
        const int number = text.getIntValue();
        if (number >= 1 && number <= (int) presets.size())
            return number - 1;
    }

    juce::StringArray names;
    for (const auto& preset : presets)
        names.add ("\"" + preset.name + "\"");
    throw UsageError { "unknown preset '" + text + "' (presets: " + names.joinIntoString (", ") + ", or 1 to "
                       + juce::String ((int) presets.size()) + ")" };
}

// Options of which one would be ignored beside the other: the MIDI export and the
// one-shots write files of their own and play neither a MIDI file, nor to --out, nor
// stems; and a MIDI file brings its own tempo map and length.
void checkOptionsGoTogether (const juce::StringArray& given)
{
    static constexpr std::pair<const char*, const char*> conflicts[] {
        { "--midi", "--export-midi" }, { "--midi", "--one-shots" }, { "--one-shots", "--export-midi" },
        { "--out", "--export-midi" },  { "--out", "--one-shots" },  { "--midi", "--tempo" },
        { "--midi", "--bars" },        { "--stems", "--export-midi" }, { "--stems", "--one-shots" },
    };
    for (const auto& [first, second] : conflicts)
        if (given.contains (first) && given.contains (second))
            throw UsageError { juce::String (first) + " and " + second + " cannot go together" };
}

Options parseArguments (const juce::StringArray& args)
{
    Options options;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& option = args[i];
        const auto value = [&]() -> juce::String
        {
            if (i + 1 >= args.size())
                throw UsageError { option + " needs a value" };
            return args[++i];
        };

        options.given.addIfNotAlreadyThere (option);
        if (option == "--tempo")        options.tempo = parseNumber (option, value(), kSlowestTempo, 400.0);
        else if (option == "--bars")    options.bars = parseWhole (option, value(), 1, kMostBars);
        else if (option == "--preset")  options.preset = presetIndex (value());
        else if (option == "--pattern") parsePattern (value(), options);
        else if (option == "--swing")   options.swing = (float) parseNumber (option, value(), 0.0, 1.0);
        else if (option == "--drive")   options.drive = (float) parseNumber (option, value(), 0.0, 1.0);
        else if (option == "--volume")  options.volume = (float) parseNumber (option, value(), -60.0, 6.0);
        else if (option == "--rate")    options.sampleRate = parseNumber (option, value(), 8000.0, 384000.0);
        else if (option == "--block")   options.blockSize = parseWhole (option, value(), 1, 65536);
        else if (option == "--float")   options.bits = 32;
        else if (option == "--bits")
        {
            options.bits = parseWhole (option, value(), 16, 32);
            if (options.bits != 16 && options.bits != 24 && options.bits != 32)
                throw UsageError { "--bits takes 16, 24 or 32, not " + juce::String (options.bits) };
        }
        else if (option == "--state")
        {
            options.stateFile = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        }
        else if (option == "--kit")
        {
            options.kitFile = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        }
        else if (option == "--save-kit")
        {
            const auto path = value();
            if (path.isEmpty())
                throw UsageError { "--save-kit needs a file name" };
            options.saveKitFile = juce::File::getCurrentWorkingDirectory().getChildFile (path);
        }
        else if (option == "--midi")
        {
            options.midiFile = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        }
        else if (option == "--export-midi")
        {
            const auto path = value();
            if (path.isEmpty())
                throw UsageError { "--export-midi needs a file name" };
            options.exportMidiFile = juce::File::getCurrentWorkingDirectory().getChildFile (path);
        }
        else if (option == "--one-shots")
        {
            const auto path = value();
            if (path.isEmpty())
                throw UsageError { "--one-shots needs a folder" };
            options.oneShotsFolder = juce::File::getCurrentWorkingDirectory().getChildFile (path);
        }
        else if (option == "--stems")
        {
            const auto path = value();
            if (path.isEmpty())
                throw UsageError { "--stems needs a folder" };
            options.stemsFolder = juce::File::getCurrentWorkingDirectory().getChildFile (path);
        }
        else if (option == "--velocity") options.velocity = parseWhole (option, value(), 1, 127);
        else if (option == "--quiet")    options.quiet = true;
        else if (option == "--out")
        {
            const auto path = value();
            if (path.isEmpty())
                throw UsageError { "--out needs a file name" };
            options.output = juce::File::getCurrentWorkingDirectory().getChildFile (path);
        }
        else
            throw UsageError { "unknown option '" + option + "'" };
    }
    checkOptionsGoTogether (options.given);
    return options;
}

// A transport that plays from position 0 at a fixed tempo, or with a MIDI file's
// tempo map.
class RenderPlayHead final : public juce::AudioPlayHead
{
public:
    RenderPlayHead (double bpm, double rate, const zivo::tools::MidiDrumTrack* tempoMap)
        : tempo (bpm), sampleRate (rate), track (tempoMap) {}

    bool playing = false;

    juce::Optional<PositionInfo> getPosition() const override
    {
        const double seconds = (double) samplePosition / sampleRate;
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setBpm (track != nullptr ? track->bpmAt (seconds) : tempo);
        info.setTimeInSamples (samplePosition);
        info.setTimeInSeconds (seconds);
        info.setPpqPosition (track != nullptr ? track->quarterNotesAt (seconds) : seconds * tempo / 60.0);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        return info;
    }

    void advance (int numSamples) { samplePosition += numSamples; }

private:
    double tempo, sampleRate;
    const zivo::tools::MidiDrumTrack* track;
    juce::int64 samplePosition = 0;
};

// A kit, a VST 3 preset or the app's settings, told apart by their content; what was
// read other than as written is reported on standard error.
void loadKit (ZivoProcessor& processor, const juce::File& file)
{
    const auto result = zivo::kit::loadKitSource (processor, file);
    if (! result.loaded)
        throw Failure { "cannot use '" + file.getFullPathName() + "' as a kit: " + result.error };
    for (const auto& note : result.notes)
        std::cerr << "zivo-render: " << file.getFileName() << ": " << note << std::endl;
}

void configure (ZivoProcessor& processor, const Options& options)
{
    if (options.stateFile != juce::File())
    {
        const auto path = options.stateFile.getFullPathName();
        juce::MemoryBlock state;
        if (! options.stateFile.loadFileAsData (state))
            throw Failure { "cannot read the state file '" + path + "'" };
        if (state.getSize() > (size_t) std::numeric_limits<int>::max()
            || zivo::readSavedState (state.getData(), (int) state.getSize()).getType() != processor.apvts.state.getType())
            throw Failure { "the state file '" + path + "' does not hold a saved ZIVO state" };
        processor.setStateInformation (state.getData(), (int) state.getSize());
    }

    if (options.kitFile != juce::File())
        loadKit (processor, options.kitFile);

    if (options.preset.has_value())
        processor.setCurrentProgram (*options.preset);

    const bool demo = options.patterns.empty() && options.stateFile == juce::File() && options.kitFile == juce::File()
                      && options.midiFile == juce::File();
    std::map<int, juce::String> patterns = options.patterns;
    if (demo)
        for (const auto& [voice, steps] : kDemoBeat)
            patterns[voice] = steps;

    for (const auto& [voice, steps] : patterns)
        for (int step = 0; step < kNumSteps; ++step)
            Params::setValueNotifyingHost (processor.apvts, Params::stepId (voice, step), steps[step] == 'x' ? 1.0f : 0.0f);

    if (! patterns.empty())
        Params::setValueNotifyingHost (processor.apvts, "seqon", 1.0f);
    else if (options.midiFile != juce::File())
        Params::setValueNotifyingHost (processor.apvts, "seqon", 0.0f); // the file alone plays
    if (options.swing) Params::setValueNotifyingHost (processor.apvts, "swing", *options.swing);
    if (options.drive) Params::setValueNotifyingHost (processor.apvts, "drive", *options.drive);
    if (options.volume) Params::setValueNotifyingHost (processor.apvts, "volume", *options.volume);
}

bool isFlac (const juce::File& file) { return file.hasFileExtension ("flac"); }

// Hands a format writer (which deletes the stream it is given) a stream that writes
// through to a file stream kept here, whose state can then be checked after the
// writer has finished the file.
class StreamForWriter final : public juce::OutputStream
{
public:
    explicit StreamForWriter (juce::FileOutputStream& fileStream) : target (fileStream) {}

    void flush() override { target.flush(); }
    bool setPosition (juce::int64 position) override { return target.setPosition (position); }
    juce::int64 getPosition() override { return target.getPosition(); }
    bool write (const void* data, size_t numBytes) override { return target.write (data, numBytes); }

private:
    juce::FileOutputStream& target;
};

// The destination's audio file (WAV, or FLAC by its extension), written block by
// block into a temporary file beside it and moved over the destination only when
// every sample has been written, so that a failure never leaves a partial file
// under the destination's name. 16-bit files get triangular (TPDF) dither.
class AudioDestination
{
public:
    // Files written side by side (stems) take different dither seeds, so that their
    // dither does not add up coherently when they are mixed.
    AudioDestination (const juce::File& destinationFile, double sampleRate, int bitDepth, juce::int64 ditherSeed = 0x5A1D)
        : destination (destinationFile), temporary (destination, juce::TemporaryFile::useHiddenFile), bits (bitDepth),
          random (ditherSeed)
    {
        if (destination.isDirectory())
            throw Failure { "'" + destination.getFullPathName() + "' is a folder" };

        file = temporary.getFile().createOutputStream();
        if (file == nullptr)
            throw Failure { "cannot write to '" + destination.getFullPathName() + "'" };
        auto stream = std::make_unique<StreamForWriter> (*file);

        // JUCE writes 32-bit WAV files as floating point.
        std::unique_ptr<juce::AudioFormat> format;
        if (isFlac (destination))
            format = std::make_unique<juce::FlacAudioFormat>();
        else
            format = std::make_unique<juce::WavAudioFormat>();
        writer.reset (format->createWriterFor (stream.get(), sampleRate, 2, bits, {}, 0));
        if (writer == nullptr)
            fail();
        stream.release(); // the writer owns it now
    }

    void write (const juce::AudioBuffer<float>& block)
    {
        throwIfInterrupted (destination);
        const juce::AudioBuffer<float>* toWrite = &block;
        if (bits == 16)
        {
            dithered.makeCopyOf (block, true);
            addDither (dithered);
            toWrite = &dithered;
        }
        if (! writer->writeFromAudioSampleBuffer (*toWrite, 0, toWrite->getNumSamples()) || file->getStatus().failed())
            fail();
    }

    // Completes the file (its header included) and puts it in the destination's place.
    void commit()
    {
        throwIfInterrupted (destination);
        writer.reset(); // finishes the file and its header
        file->flush();
        if (file->getStatus().failed())
            fail();
        file.reset();
        if (! temporary.overwriteTargetFileWithTemporary())
            throw Failure { "cannot write to '" + destination.getFullPathName() + "'" };
    }

private:
    // Two uniform values of one 16-bit step each, summed: a triangular density over
    // two steps, which decorrelates the rounding error from the signal.
    void addDither (juce::AudioBuffer<float>& buffer)
    {
        constexpr float step = 1.0f / 32768.0f;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (auto& sample : juce::Span (buffer.getWritePointer (ch), (size_t) buffer.getNumSamples()))
                sample += (random.nextFloat() - random.nextFloat()) * step;
    }

    [[noreturn]] void fail() const
    {
        throw Failure { "cannot write the file '" + destination.getFullPathName() + "'"
                        + (file != nullptr && file->getStatus().failed() ? ": " + file->getStatus().getErrorMessage() : juce::String()) };
    }

    juce::File destination;
    juce::TemporaryFile temporary;
    int bits;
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

// A progress bar with the time left, on standard error when it is a terminal, for
// renders that take longer than about a second.
class ProgressBar
{
public:
    explicit ProgressBar (bool enabled) : shown (enabled && isatty (fileno (stderr)) != 0) {}

    ~ProgressBar()
    {
        if (drawn)
            std::cerr << "\r" << juce::String::repeatedString (" ", 60) << "\r" << std::flush;
    }

    void update (double fraction)
    {
        if (! shown)
            return;
        const double elapsed = (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
        if (elapsed < 1.0 || elapsed - lastDrawn < 0.1 || fraction <= 0.0)
            return;
        lastDrawn = elapsed;
        drawn = true;
        const int filled = juce::jlimit (0, 30, (int) (fraction * 30.0));
        const double left = elapsed / fraction - elapsed;
        std::cerr << "\r[" << juce::String::repeatedString ("#", filled) << juce::String::repeatedString (".", 30 - filled) << "] "
                  << (int) (fraction * 100.0) << " %, " << juce::roundToInt (left) << " s left  " << std::flush;
    }

private:
    const bool shown;
    const double startMs = juce::Time::getMillisecondCounterHiRes();
    double lastDrawn = 0.0;
    bool drawn = false;
};

// After a MIDI file's last note the render goes on while the kit rings, and ends
// where the output stays below this level (-90 dBFS) for good.
constexpr float kSilenceLevel = 3.1622776e-5f;
// Longer than any voice rings above that level.
constexpr double kLongestTailSeconds = 4.0;

// Prepares the processor and lets it run a moment with the transport stopped, so the
// drive and volume settle from their start-up ramps, as they would in a host before
// the user presses play. The moment lasts the same number of samples at every block
// size, so the output does not depend on the block size.
void prepareAndSettle (ZivoProcessor& processor, const Options& options)
{
    processor.prepareToPlay (options.sampleRate, options.blockSize);
    const int numChannels = processor.getTotalNumOutputChannels();
    juce::AudioBuffer<float> block (numChannels, options.blockSize);
    juce::MidiBuffer noMidi;
    const int settleSamples = (int) (0.1 * options.sampleRate);
    for (int start = 0; start < settleSamples; start += options.blockSize)
    {
        block.setSize (numChannels, std::min (options.blockSize, settleSamples - start), false, false, true);
        processor.processBlock (block, noMidi);
    }
}

// How many of the stereo buffer's samples come before it stays below -90 dBFS for
// good, keeping at least `minimum`.
int lengthBeforeSilence (const juce::AudioBuffer<float>& audio, int minimum)
{
    int length = audio.getNumSamples();
    while (length > minimum && std::abs (audio.getSample (0, length - 1)) < kSilenceLevel
           && std::abs (audio.getSample (1, length - 1)) < kSilenceLevel)
        --length;
    return length;
}

// The sample a MIDI note at this time plays at: the first at or after it.
juce::int64 sampleAt (double seconds, double sampleRate)
{
    return (juce::int64) std::ceil (seconds * sampleRate - 1.0e-6);
}

// Every note of the file within the longest render the options allow, before a
// sample is written: a file with notes hours or years away is a mistake.
void checkPlaysInTime (const zivo::tools::MidiDrumTrack& track, const juce::File& file)
{
    const auto& hits = track.getHits();
    const auto late = std::find_if (hits.begin(), hits.end(), [] (const auto& hit) { return ! (hit.seconds <= kLongestPlaySeconds); });
    if (late != hits.end())
        throw Failure { "'" + file.getFullPathName() + "' has a note at " + juce::String (late->seconds, 1)
                        + " s; a render lasts at most " + juce::String (kLongestPlaySeconds, 0) + " s" };
}

// The first sample the play head puts at or after this moment (it counts
// sample / rate seconds): where a tempo change takes effect.
juce::int64 firstSampleFrom (double seconds, double sampleRate)
{
    auto sample = (juce::int64) std::ceil (seconds * sampleRate);
    while (sample > 0 && (double) (sample - 1) / sampleRate >= seconds)
        --sample;
    while ((double) sample / sampleRate < seconds)
        ++sample;
    return sample;
}

// A file the render writes, and the first of the two processor output channels it
// takes: 0 for the main output, then two for each voice output.
struct RenderOutput
{
    AudioDestination& file;
    int firstChannel;
};

// Renders block by block straight into the destinations: memory stays the same
// whatever the length. Without a MIDI track, the loop plays for its bars; with one,
// its notes play at their own samples until the last one's tail dies away in the main
// output (only that tail, at most kLongestTailSeconds, waits in memory to be trimmed;
// every file is trimmed there). Blocks end where the file's tempo changes, so the play
// head tells every block one tempo throughout and its position is exactly where the
// tempo map puts the notes, whatever the block size.
RenderSummary render (ZivoProcessor& processor, const Options& options, const std::vector<RenderOutput>& outputs,
                      const zivo::tools::MidiDrumTrack* track)
{
    juce::int64 playedSamples = (juce::int64) std::llround (options.bars * 4 * 60.0 / options.tempo * options.sampleRate);
    juce::int64 tailSamples = 0;
    std::vector<juce::int64> tempoChanges; // samples, while the transport plays
    if (track != nullptr)
    {
        playedSamples = sampleAt (track->getHits().back().seconds, options.sampleRate) + 1;
        tailSamples = (juce::int64) (kLongestTailSeconds * options.sampleRate);
        for (const double seconds : track->getTempoChanges())
            if (seconds * options.sampleRate < (double) playedSamples)
                tempoChanges.push_back (firstSampleFrom (seconds, options.sampleRate));
    }

    // Cleared, so that no sample written can come from memory the render never reached.
    const int numChannels = processor.getTotalNumOutputChannels();
    juce::AudioBuffer<float> block (numChannels, options.blockSize);
    juce::AudioBuffer<float> tail (numChannels, (int) std::max ((juce::int64) 1, tailSamples));
    block.clear();
    tail.clear();
    juce::MidiBuffer midi;
    RenderPlayHead head (options.tempo, options.sampleRate, track);
    const auto writeTo = [&outputs] (juce::AudioBuffer<float>& audio, int length)
    {
        for (const auto& output : outputs)
            output.file.write (juce::AudioBuffer<float> (audio.getArrayOfWritePointers() + output.firstChannel, 2, length));
    };

    processor.setPlayHead (&head);
    prepareAndSettle (processor, options);
    head.playing = true;

    RenderSummary summary;
    size_t nextHit = 0, nextTempoChange = 0;
    const juce::int64 totalSamples = playedSamples + tailSamples;
    ProgressBar progress (! options.quiet);
    for (juce::int64 start = 0, length = 0; start < totalSamples; start += length)
    {
        while (nextTempoChange < tempoChanges.size() && tempoChanges[nextTempoChange] <= start)
            ++nextTempoChange;
        const auto nextBoundary = nextTempoChange < tempoChanges.size() ? tempoChanges[nextTempoChange] : totalSamples;

        // The transport stops with the last note: the tail is the kit's alone.
        length = std::min ({ (juce::int64) options.blockSize, totalSamples - start, nextBoundary - start,
                             start < playedSamples ? playedSamples - start : totalSamples - start });
        head.playing = start < playedSamples;

        midi.clear();
        for (; track != nullptr && nextHit < track->getHits().size(); ++nextHit)
        {
            const auto& hit = track->getHits()[nextHit];
            const auto at = sampleAt (hit.seconds, options.sampleRate);
            if (at >= start + length)
                break;
            midi.addEvent (juce::MidiMessage::noteOn (10, hit.key, (juce::uint8) hit.velocity), (int) (at - start));
        }

        block.setSize (numChannels, (int) length, false, false, true);
        processor.processBlock (block, midi);
        summary.peak = std::max ({ summary.peak, block.getMagnitude (0, 0, (int) length), block.getMagnitude (1, 0, (int) length) });
        if (start < playedSamples)
        {
            writeTo (block, (int) length);
            summary.numSamples += length;
        }
        else
        {
            for (int ch = 0; ch < numChannels; ++ch)
                tail.copyFrom (ch, (int) (start - playedSamples), block, ch, 0, (int) length);
        }
        head.advance ((int) length);
        progress.update ((double) (start + length) / (double) totalSamples);
    }

    if (tailSamples > 0)
    {
        const int kept = lengthBeforeSilence (tail, 0);
        writeTo (tail, kept);
        summary.numSamples += kept;
    }

    processor.releaseResources();
    processor.setPlayHead (nullptr);
    return summary;
}

// One hit of a voice from its first sample until it falls below -90 dBFS for good,
// with a 5 ms fade where it is cut.
juce::AudioBuffer<float> renderOneShot (ZivoProcessor& processor, const Options& options, int voice)
{
    prepareAndSettle (processor, options);
    juce::AudioBuffer<float> block (2, options.blockSize);
    juce::MidiBuffer midi;

    const int longest = (int) (kLongestTailSeconds * options.sampleRate);
    juce::AudioBuffer<float> hit (2, longest);
    hit.clear();
    midi.addEvent (juce::MidiMessage::noteOn (10, Drum::midiKey[voice], (juce::uint8) options.velocity), 0);
    for (int start = 0; start < longest; start += options.blockSize)
    {
        const int length = std::min (options.blockSize, longest - start);
        block.setSize (2, length, false, false, true);
        processor.processBlock (block, midi);
        midi.clear();
        for (int ch = 0; ch < 2; ++ch)
            hit.copyFrom (ch, start, block, ch, 0, length);
    }
    processor.releaseResources();

    const int kept = lengthBeforeSilence (hit, 1);
    hit.setSize (2, kept, true, false, true);
    const int fade = std::min (kept, (int) (0.005 * options.sampleRate));
    hit.applyGainRamp (kept - fade, fade, 1.0f, 0.0f);
    return hit;
}

void writeOneShots (const Options& options)
{
    const auto& folder = options.oneShotsFolder;
    if (folder.existsAsFile() || ! folder.createDirectory())
        throw Failure { "cannot make the folder '" + folder.getFullPathName() + "'" };

    for (int v = 0; v < kNumVoices; ++v)
    {
        ZivoProcessor processor;
        configure (processor, options);
        Params::setValueNotifyingHost (processor.apvts, "seqon", 0.0f);
        const auto hit = renderOneShot (processor, options, v);

        const auto file = folder.getChildFile (juce::String (Drum::outputName[v]) + ".wav");
        AudioDestination destination (file, options.sampleRate, options.bits);
        destination.write (hit);
        destination.commit();
        std::cout << juce::String (hit.getNumSamples() / options.sampleRate, 3) << " s, " << file.getFullPathName() << std::endl;
    }
}

// The stems' files: the main output first, then each voice's, in the format --out names.
std::vector<std::unique_ptr<AudioDestination>> stemFiles (const Options& options)
{
    const auto& folder = options.stemsFolder;
    if (folder.existsAsFile() || ! folder.createDirectory())
        throw Failure { "cannot make the folder '" + folder.getFullPathName() + "'" };

    const auto extension = isFlac (options.output) ? ".flac" : ".wav";
    std::vector<std::unique_ptr<AudioDestination>> files;
    files.push_back (std::make_unique<AudioDestination> (folder.getChildFile (juce::String ("Mix") + extension),
                                                         options.sampleRate, options.bits));
    for (int v = 0; v < kNumVoices; ++v)
        files.push_back (std::make_unique<AudioDestination> (folder.getChildFile (juce::String (Drum::outputName[v]) + extension),
                                                             options.sampleRate, options.bits, 0x5A1D + 1 + v));
    return files;
}

// The pattern the processor holds, voice by voice, as sixteen steps of 'x' and '.'.
std::array<juce::String, kNumVoices> patternsOf (ZivoProcessor& processor)
{
    std::array<juce::String, kNumVoices> patterns;
    for (int v = 0; v < kNumVoices; ++v)
        for (int step = 0; step < kNumSteps; ++step)
            patterns[(size_t) v] << (processor.apvts.getRawParameterValue (Params::stepId (v, step))->load() > 0.5f ? "x" : ".");
    return patterns;
}

// Writes the processor's pattern as a MIDI file, through a temporary file beside it.
void exportPattern (ZivoProcessor& processor, const Options& options)
{
    const auto& destination = options.exportMidiFile;
    if (destination.isDirectory())
        throw Failure { "'" + destination.getFullPathName() + "' is a folder" };

    const auto swing = processor.apvts.getRawParameterValue ("swing")->load();
    const auto midi = zivo::tools::patternAsMidiFile (patternsOf (processor), options.tempo, swing, options.bars);

    const juce::TemporaryFile temporary (destination, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream stream (temporary.getFile());
        if (! stream.openedOk() || ! midi.writeTo (stream) || (stream.flush(), stream.getStatus().failed()))
            throw Failure { "cannot write the MIDI file '" + destination.getFullPathName() + "'" };
    }
    throwIfInterrupted (destination);
    if (! temporary.overwriteTargetFileWithTemporary())
        throw Failure { "cannot write to '" + destination.getFullPathName() + "'" };
}
}

int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (args.contains ("--help") || args.contains ("-h"))
    {
        std::cout << kUsage;
        return 0;
    }
    if (args.contains ("--version"))
    {
        std::cout << "zivo-render " << JucePlugin_VersionString << std::endl;
        return 0;
    }

    try
    {
        const auto options = parseArguments (args);
        if (isFlac (options.output) && options.bits == 32)
            throw UsageError { "FLAC files hold 16 or 24 bits, not 32" };
        const juce::ScopedJuceInitialiser_GUI juceRuntime;
        stopCleanlyOnSignals();

        if (options.oneShotsFolder != juce::File())
        {
            writeOneShots (options);
            return 0;
        }

        const bool stems = options.stemsFolder != juce::File();
        ZivoProcessor processor (stems ? ZivoProcessor::OutputBuses::mainAndVoices : ZivoProcessor::OutputBuses::mainOnly);
        configure (processor, options);

        if (options.saveKitFile != juce::File())
        {
            const auto error = zivo::kit::writeKitFile (zivo::kit::captureKit (processor), options.saveKitFile);
            if (error.isNotEmpty())
                throw Failure { error };
            std::cout << "kit, " << options.saveKitFile.getFullPathName() << std::endl;
            return 0;
        }

        if (options.exportMidiFile != juce::File())
        {
            exportPattern (processor, options);
            std::cout << options.bars << (options.bars == 1 ? " bar" : " bars") << " at " << options.tempo << " BPM, "
                      << options.exportMidiFile.getFullPathName() << std::endl;
            return 0;
        }

        std::optional<zivo::tools::MidiDrumTrack> track;
        if (options.midiFile != juce::File())
        {
            juce::String error;
            track = zivo::tools::MidiDrumTrack::read (options.midiFile, error);
            if (error.isNotEmpty())
                throw Failure { error };
            checkPlaysInTime (*track, options.midiFile);
        }

        // Stems: every output of the processor, each into its own file.
        std::vector<std::unique_ptr<AudioDestination>> files;
        std::vector<RenderOutput> outputs;
        if (stems)
        {
            if (! processor.enableAllBuses())
                throw Failure { "the voice outputs cannot be switched on" };
            files = stemFiles (options);
            for (size_t f = 0; f < files.size(); ++f)
                outputs.push_back ({ *files[f], 2 * (int) f });
        }
        else
        {
            files.push_back (std::make_unique<AudioDestination> (options.output, options.sampleRate, options.bits));
            outputs.push_back ({ *files.front(), 0 });
        }

        const auto summary = render (processor, options, outputs, track.has_value() ? &*track : nullptr);
        for (auto& file : files)
            file->commit();
        const auto& written = stems ? options.stemsFolder : options.output;

        const bool clipped = summary.peak > 1.0f && options.bits != 32;
        std::cout << juce::String ((double) summary.numSamples / options.sampleRate, 2) << " s, peak "
                  << juce::String (juce::Decibels::gainToDecibels (summary.peak, -200.0f), 1) << " dBFS"
                  << (clipped ? " (clipped: lower --volume or use --bits 32)" : "") << ", "
                  << written.getFullPathName() << std::endl;
        return 0;
    }
    catch (const UsageError& error)
    {
        std::cerr << "zivo-render: " << error.message << "\n(zivo-render --help lists the options)" << std::endl;
        return 2;
    }
    catch (const Failure& failure)
    {
        std::cerr << "zivo-render: " << failure.message << std::endl;
        return 1;
    }
    catch (const Interrupted& interrupted)
    {
        std::cerr << "zivo-render: stopped by " << (interrupted.signal == SIGINT ? "SIGINT" : "SIGTERM") << "; '"
                  << interrupted.unwritten.getFullPathName() << "' was not written" << std::endl;
        return 128 + interrupted.signal;
    }
    catch (const std::exception& error)
    {
        std::cerr << "zivo-render: " << error.what() << std::endl;
        return 1;
    }
}
