// zivo-render: plays ZIVO's sequencer offline and writes the loop to a WAV file.
//
// The command line: the rendering and the files it writes are the render library's
// (Source/render/), which the app exports through too.

#include "plugin/PluginProcessor.h"
#include "plugin/Presets.h"
#include "DemoBeat.h"
#include "plugin/StateGuard.h"
#include "kit/FactoryKits.h"
#include "kit/KitTransfer.h"
#include "render/Render.h"
#include "render/StopSignals.h"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <unistd.h>
#include <limits>
#include <map>
#include <optional>

namespace
{
using zivo::render::Failure;
using zivo::render::kMostBars;
using zivo::render::kSlowestTempo;

struct Options
{
    zivo::render::Settings render; // tempo, bars, sample rate, block size, bits, velocity
    std::optional<int> preset;
    std::map<int, juce::String> patterns; // voice index -> sixteen steps of 'x' and '.'
    std::optional<float> swing, drive, volume;
    juce::File stateFile;
    juce::File kitFile;        // a kit, a VST 3 preset or the app's settings to start from
    juce::File saveKitFile;    // where to write the kit the options describe, instead of rendering
    juce::File midiFile;       // a drum track to render instead of (or along with) the patterns
    juce::File exportMidiFile; // where to write the pattern as MIDI, instead of rendering
    juce::File oneShotsFolder; // where to write one hit of each voice, instead of rendering
    juce::File stemsFolder;    // where to write each voice's output and the mix, instead of --out
    bool quiet = false;        // no progress bar
    juce::File output = juce::File::getCurrentWorkingDirectory().getChildFile ("demo.wav");
    juce::StringArray given; // the options on the command line
};

// Bad usage (an unknown option, a value out of range): exit 2.
struct UsageError
{
    juce::String message;
};

const char* const kUsage =
    "usage: zivo-render [options]\n"
    "  --version            print the version and exit\n"
    "  --tempo BPM          tempo, 20 to 400 (the kit's own tempo, if it names one, else 120)\n"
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
    "  --kit FILE|NAME      a kit to start from: a .zivokit, a VST 3 preset of QEL ZIVO or QEL ZIVO\n"
    "                       Multi (.vstpreset), the app's settings file (~/.config/QEL ZIVO.settings),\n"
    "                       or, when no such file exists, a factory kit by its name (none)\n"
    "  --list-kits          list the factory kits (style, name, tempo) and exit\n"
    "  --save-kit FILE      write the kit that --preset, --pattern, --swing, --drive, --volume,\n"
    "                       --state and --kit describe as a .zivokit, with --tempo or the kit's\n"
    "                       tempo, instead of rendering (none)\n"
    "  --midi FILE.mid      render a Standard MIDI File's drum notes (keys 36 37 38 39 42 45 46,\n"
    "                       any channel) with the file's tempo map, until the kit's tail dies away;\n"
    "                       the sequencer plays along only if --pattern is given; notes up to\n"
    "                       3072 s, files up to 32 MB; not with --tempo or --bars, which the file\n"
    "                       sets (none)\n"
    "  --export-midi FILE.mid  write the pattern (from --pattern, --state, --kit or the demo beat)\n"
    "                       as a MIDI file on channel 10, --bars bars at --tempo with the swing,\n"
    "                       instead of rendering audio; no audio options (none)\n"
    "  --one-shots DIR      write one hit of each voice of the kit (Kick.wav ... Rim.wav) into DIR,\n"
    "                       with the kit's levels, drive and volume, ending where it falls below\n"
    "                       -90 dBFS, instead of rendering; with the kit's and the files' options,\n"
    "                       not the pattern's nor --midi, --out or --quiet (none)\n"
    "  --velocity V         the one-shots' velocity, 1 to 127; only with --one-shots (127)\n"
    "  --stems DIR          write the render as stems into DIR instead of --out: each voice's own\n"
    "                       output (Kick.wav ... Rim.wav) and the main output (Mix.wav), all of\n"
    "                       the same length and sample-aligned, in the format --out names. A stem\n"
    "                       is its voice after its level and the volume, before the drive; the\n"
    "                       drive shapes the sum of the voices, so the mix is the stems' sum\n"
    "                       driven, not their plain sum; they appear as one whole set or not at\n"
    "                       all (none)\n"
    "  --bits N             16 (with TPDF dither), 24 or 32 (float); FLAC takes 16 or 24 (24)\n"
    "  --float              the same as --bits 32\n"
    "  --quiet              no progress bar (one shows on a terminal for renders over a second)\n"
    "  --out FILE           the file to write: WAV, or FLAC when it ends in .flac (demo.wav)\n";

// Accepts only text made of digits, '.', '+', '-', 'e' and 'E' that parses to a finite value
// within [low, high]. For example, "--swing 1.5" is out of range and "--swing abc" is not numeric,
// so both throw UsageError and exit with status 2.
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
    // Range-checks first, so the int cast below cannot overflow; then refuses any fraction, so
    // "--bars 4.5" is refused and "--bars 4.0" gives 4.
    const double value = parseNumber (option, text, low, high);
    if (! juce::exactlyEqual (value, std::floor (value)))
        throw UsageError { option + " takes a whole number, not '" + text + "'" };
    return (int) value;
}

int voiceIndex (const juce::String& name)
{
    // Matches the exact, case-sensitive name against each voice's id stem; the position found is
    // the voice index that Params::stepId and the pattern map use.
    for (int v = 0; v < kNumVoices; ++v)
        if (name == Drum::idStem[v])
            return v;
    throw UsageError { "unknown voice '" + name + "' (voices: kick snare clap chat ohat tom rim)" };
}

void parsePattern (const juce::String& text, Options& options)
{
    // Splits at the first '=' only, so any further '=' lands in the steps and fails the step check
    // below.
    if (! text.contains ("="))
        throw UsageError { "--pattern takes VOICE=STEPS, not '" + text + "'" };

    const auto voice = voiceIndex (text.upToFirstOccurrenceOf ("=", false, false));
    const auto steps = text.fromFirstOccurrenceOf ("=", false, false);
    // Requires exactly kNumSteps characters, all 'x' or '.'. A second --pattern for the same voice
    // replaces the first in the map.
    if (steps.length() != kNumSteps || ! steps.containsOnly ("x."))
        throw UsageError { "the pattern for " + juce::String (Drum::idStem[voice])
                           + " must be sixteen steps of 'x' and '.', not '" + steps + "'" };
    options.patterns[voice] = steps;
}

int presetIndex (const juce::String& text)
{
    const auto& presets = Presets::getFactoryPresets();
    // A case-insensitive name match is tried before the number, so a preset whose name is all
    // digits is found by name first.
    for (size_t i = 0; i < presets.size(); ++i)
        if (presets[i].name.equalsIgnoreCase (text))
            return (int) i;

    // Numbers count from 1: "--preset 1" gives index 0. "0", or a number past the list, falls
    // through to the error, which lists every name.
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

// What zivo-render does, chosen by at most one option (rendering to --out by default).
enum Mode : unsigned
{
    // The values are distinct bits, so kOptionModes can hold any set of modes as one mask, with
    // everyMode (31) as all five.
    render = 1,     // --out
    stems = 2,      // --stems
    exportMidi = 4, // --export-midi
    oneShots = 8,   // --one-shots
    saveKit = 16,   // --save-kit
    everyMode = 31,
};

// The options that choose a mode, the first given in this list winning: its message
// then names the other as an option the mode does not use.
constexpr std::pair<const char*, Mode> kModeOptions[] {
    { "--save-kit", saveKit }, { "--export-midi", exportMidi }, { "--one-shots", oneShots }, { "--stems", stems },
};

// Every option and the modes that use it. An option given for a mode that does not
// use it is refused: it would be ignored, and the user would not know.
constexpr std::pair<const char*, unsigned> kOptionModes[] {
    { "--tempo", render | stems | exportMidi | saveKit },
    { "--bars", render | stems | exportMidi },
    { "--pattern", render | stems | exportMidi | saveKit },
    { "--swing", render | stems | exportMidi | saveKit },
    { "--preset", render | stems | oneShots | saveKit },
    { "--drive", render | stems | oneShots | saveKit },
    { "--volume", render | stems | oneShots | saveKit },
    { "--state", everyMode },
    { "--kit", everyMode },
    { "--rate", render | stems | oneShots },
    { "--block", render | stems | oneShots },
    { "--bits", render | stems | oneShots },
    { "--float", render | stems | oneShots },
    { "--midi", render | stems },
    { "--quiet", render | stems },
    { "--out", render | stems }, // stems take their format from its name
    { "--velocity", oneShots },
    { "--stems", stems },
    { "--one-shots", oneShots },
    { "--export-midi", exportMidi },
    { "--save-kit", saveKit },
};

// A MIDI file brings its own tempo map and length.
constexpr std::pair<const char*, const char*> kMidiFileConflicts[] { { "--midi", "--tempo" }, { "--midi", "--bars" } };

// Refuses an option that the chosen mode would ignore, naming both.
void checkOptionsGoTogether (const juce::StringArray& given)
{
    // The mode is the first entry of kModeOptions found among the given options; with none of
    // them, it is plain rendering.
    const auto chosen = std::find_if (std::begin (kModeOptions), std::end (kModeOptions),
                                      [&given] (const auto& mode) { return given.contains (mode.first); });
    const Mode mode = chosen != std::end (kModeOptions) ? chosen->second : render;

    for (const auto& use : kOptionModes)
    {
        const auto* const option = use.first;
        const unsigned modes = use.second;
        // --state and --kit pass in every mode. An option passes when its mask shares a bit with
        // the chosen mode.
        if (! given.contains (option) || (modes & mode) != 0)
            continue;
        // In render mode, the refused option belongs only to some other mode. The message names
        // the first mode option that would use it; for example, "--velocity" gives "does nothing
        // without --one-shots".
        if (mode == render)
            throw UsageError { juce::String (option) + " does nothing without "
                               + std::find_if (std::begin (kModeOptions), std::end (kModeOptions),
                                               [modes] (const auto& m) { return (m.second & modes) != 0; })->first };
        // Also refuses a second mode option: "--save-kit" with "--stems" gives "--stems and
        // --save-kit cannot go together", because --stems's mask holds only stems.
        throw UsageError { juce::String (option) + " and " + chosen->first + " cannot go together" };
    }
    for (const auto& [first, second] : kMidiFileConflicts)
        if (given.contains (first) && given.contains (second))
            throw UsageError { juce::String (first) + " and " + second + " cannot go together" };
}

// A file by its path, or else a factory kit by its name ("Boom Bap 92" or
// "Hip-Hop/Boom Bap 92"); a path that names neither is refused when it is loaded.
juce::File kitFileNamed (const juce::String& text)
{
    // A relative path resolves against the working directory. An existing file wins over a factory
    // kit of the same name.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (text);
    if (file.exists() || text.isEmpty())
        return file;
    const auto* kit = zivo::kit::factoryKits().find (text);
    // When neither matches, the path that does not exist is returned, so loadKit reports the
    // failure and points to --list-kits.
    return kit != nullptr ? kit->file : file;
}

Options parseArguments (const juce::StringArray& args)
{
    Options options;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& option = args[i];
        // Each call takes the argument after the option and moves i past it, so the value is never
        // read as an option. An option at the end of the line throws instead.
        const auto value = [&]() -> juce::String
        {
            if (i + 1 >= args.size())
                throw UsageError { option + " needs a value" };
            return args[++i];
        };

        // Only option names are recorded, once each, whatever their order. A repeated option's
        // last value wins. checkOptionsGoTogether and configure's --tempo test read this list.
        options.given.addIfNotAlreadyThere (option);
        if (option == "--tempo")        options.render.tempo = parseNumber (option, value(), kSlowestTempo, zivo::render::kFastestTempo);
        else if (option == "--bars")    options.render.bars = parseWhole (option, value(), 1, kMostBars);
        else if (option == "--preset")  options.preset = presetIndex (value());
        else if (option == "--pattern") parsePattern (value(), options);
        else if (option == "--swing")   options.swing = (float) parseNumber (option, value(), 0.0, 1.0);
        else if (option == "--drive")   options.drive = (float) parseNumber (option, value(), 0.0, 1.0);
        else if (option == "--volume")  options.volume = (float) parseNumber (option, value(), -60.0, 6.0);
        else if (option == "--rate")    options.render.sampleRate = parseNumber (option, value(), 8000.0, 384000.0);
        else if (option == "--block")   options.render.blockSize = parseWhole (option, value(), 1, 65536);
        else if (option == "--float")   options.render.bits = 32;
        else if (option == "--bits")
        {
            // Parsed as a whole number from 16 to 32, then narrowed to the three accepted depths,
            // so 20 passes the range check but is refused here.
            options.render.bits = parseWhole (option, value(), 16, 32);
            if (options.render.bits != 16 && options.render.bits != 24 && options.render.bits != 32)
                throw UsageError { "--bits takes 16, 24 or 32, not " + juce::String (options.render.bits) };
        }
        else if (option == "--state")
        {
            options.stateFile = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        }
        else if (option == "--kit")
        {
            options.kitFile = kitFileNamed (value());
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
        else if (option == "--velocity") options.render.velocity = parseWhole (option, value(), 1, 127);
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
    // Unknown options and bad values have already thrown in the loop. This check runs once all
    // options are known, because the mode depends on the whole set.
    checkOptionsGoTogether (options.given);
    return options;
}

// A kit, a VST 3 preset or the app's settings, told apart by their content; what was
// read other than as written is reported on standard error.
// Returns the kit's tempo, if it names one.
std::optional<double> loadKit (juce::AudioProcessor& processor, const juce::File& file)
{
    // The returned notes describe parts of the file that were read differently from how they were
    // written; they are warnings, not failures.
    const auto result = zivo::kit::loadKitSource (processor, file);
    if (! result.loaded)
        throw Failure { "cannot use '" + file.getFullPathName() + "' as a kit: " + result.error
                        + (file.exists() ? "" : " (nor is it a factory kit's name: --list-kits lists them)") };
    for (const auto& note : result.notes)
        std::cerr << "zivo-render: " << file.getFileName() << ": " << note << std::endl;
    return result.tempo;
}

// Sets the processor up as the options say; returns the tempo they name: --tempo's,
// else the kit's own, if any.
std::optional<double> configure (ZivoProcessor& processor, const Options& options)
{
    // Stays empty unless a kit file is loaded and it names a tempo.
    std::optional<double> kitTempo;
    // The steps run in a fixed order, and each one overrides the last: the saved state, then the
    // kit, then the factory preset, then the patterns and the single parameters.
    if (options.stateFile != juce::File())
    {
        const auto path = options.stateFile.getFullPathName();
        juce::MemoryBlock state;
        if (! options.stateFile.loadFileAsData (state))
            throw Failure { "cannot read the state file '" + path + "'" };
        // Checks that the size fits the int the processor API takes, and that the data decodes to
        // a tree of the processor's own state type, before anything is applied.
        if (state.getSize() > (size_t) std::numeric_limits<int>::max()
            || zivo::readSavedState (state.getData(), (int) state.getSize()).getType() != processor.apvts.state.getType())
            throw Failure { "the state file '" + path + "' does not hold a saved ZIVO state" };
        processor.setStateInformation (state.getData(), (int) state.getSize());
    }

    if (options.kitFile != juce::File())
        kitTempo = loadKit (processor, options.kitFile);

    if (options.preset.has_value())
        processor.setCurrentProgram (*options.preset);

    // The demo beat plays only when nothing else supplies notes or a pattern: no --pattern,
    // --state, --kit or --midi.
    const bool demo = options.patterns.empty() && options.stateFile == juce::File() && options.kitFile == juce::File()
                      && options.midiFile == juce::File();
    std::map<int, juce::String> patterns = options.patterns;
    if (demo)
        for (const auto& [voice, steps] : kDemoBeat)
            patterns[voice] = steps;

    // Only voices in the map are written; the other voices keep whatever steps the state, kit or
    // preset left them.
    for (const auto& [voice, steps] : patterns)
        for (int step = 0; step < kNumSteps; ++step)
            Params::setValueNotifyingHost (processor.apvts, Params::stepId (voice, step), steps[step] == 'x' ? 1.0f : 0.0f);

    // With no patterns and no MIDI file, "seqon" keeps the value the state or kit gave it.
    if (! patterns.empty())
        Params::setValueNotifyingHost (processor.apvts, "seqon", 1.0f);
    else if (options.midiFile != juce::File())
        Params::setValueNotifyingHost (processor.apvts, "seqon", 0.0f); // the file alone plays
    if (options.swing) Params::setValueNotifyingHost (processor.apvts, "swing", *options.swing);
    if (options.drive) Params::setValueNotifyingHost (processor.apvts, "drive", *options.drive);
    if (options.volume) Params::setValueNotifyingHost (processor.apvts, "volume", *options.volume);

    // Tests the given list rather than the value, because render.tempo always holds a number: its
    // default when --tempo is absent.
    return options.given.contains ("--tempo") ? std::optional (options.render.tempo) : kitTempo;
}

// --list-kits: the factory library, a kit a line; files that do not read on standard error.
int listFactoryKits()
{
    const auto library = zivo::kit::factoryKits();
    // An empty folder means no library was found; the folders searched go to standard error and
    // the exit status is 1.
    if (library.folder == juce::File())
    {
        std::cerr << "zivo-render: no factory kits are installed (looked in:";
        for (const auto& folder : zivo::kit::factoryKitSearchFolders())
            std::cerr << " '" << folder.getFullPathName() << "'";
        std::cerr << ")" << std::endl;
        return 1;
    }
    // One line per kit as "style/name", plus a tab and the tempo when the kit names one; the
    // style/name form is one that kitFileNamed's example accepts.
    for (const auto& kit : library.kits)
        std::cout << kit.style << "/" << kit.name
                  << (kit.tempo.has_value() ? "\t" + zivo::kit::formatTempo (*kit.tempo) + " BPM" : juce::String()) << "\n";
    for (const auto& line : library.skipped)
        std::cerr << "zivo-render: factory kit skipped: " << line << std::endl;
    std::cout << std::flush;
    return 0;
}

// A progress bar with the time left, on standard error when it is a terminal, for
// renders that take longer than about a second.
class ProgressBar
{
public:
    // Decided once at construction: a bar is shown only when it is wanted and standard error is a
    // terminal, so redirected output stays free of control characters.
    explicit ProgressBar (bool enabled) : shown (enabled && isatty (fileno (stderr)) != 0) {}

    ~ProgressBar()
    {
        // Blanks 60 columns and returns to the line start, which erases the longest line update
        // draws. This happens only if a bar was ever drawn.
        if (drawn)
            std::cerr << "\r" << juce::String::repeatedString (" ", 60) << "\r" << std::flush;
    }

    void update (double fraction)
    {
        if (! shown)
            return;
        const double elapsed = (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
        // Draws nothing in the first second and at most every 0.1 s afterwards. A fraction of zero
        // or less is skipped, which also keeps the time-left division below from dividing by zero.
        if (elapsed < 1.0 || elapsed - lastDrawn < 0.1 || fraction <= 0.0)
            return;
        lastDrawn = elapsed;
        drawn = true;
        // There are 30 cells: a fraction of 0.5 fills 15, and the clamp keeps rounding or
        // fractions above 1 inside the bar.
        const int filled = juce::jlimit (0, 30, (int) (fraction * 30.0));
        // Assumes a steady rate: 2 s elapsed at 0.25 done gives 2 / 0.25 − 2 = 6 s left.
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

// The progress bar, and SIGINT or SIGTERM to stop.
class TerminalProgress final : public zivo::render::Progress
{
public:
    explicit TerminalProgress (bool showBar) : bar (showBar) {}
    // Polled by the render library; any SIGINT or SIGTERM received makes it report a stop.
    bool shouldStop() override { return zivo::render::receivedSignal() != 0; }
    void update (double fraction) override { bar.update (fraction); }

private:
    ProgressBar bar;
};

void writeOneShots (const Options& options)
{
    // Shows no bar, but still lets a signal stop the write.
    TerminalProgress stopOnSignals (false);
    std::unique_ptr<ZivoProcessor> processor;
    // Each call discards the previous processor and configures a new one from the options, so no
    // voice's hit inherits state left by another.
    const auto freshProcessor = [&options, &processor] (int) -> ZivoProcessor&
    {
        processor.reset();
        processor = std::make_unique<ZivoProcessor>();
        configure (*processor, options);
        return *processor;
    };
    zivo::render::writeOneShots (options.oneShotsFolder, options.render, freshProcessor,
                                 stopOnSignals,
                                 [&options] (const juce::File& file, double seconds)
                                 { std::cout << juce::String (seconds, 3) << " s, " << file.getFullPathName() << std::endl; });
}
}

int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // Help and version are looked for anywhere on the line, before any option is checked, so they
    // win over options that are bad or do not go together.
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
        if (args.contains ("--list-kits"))
        {
            // --list-kits counts as one of the arguments, so any other argument makes the size
            // exceed 1.
            if (args.size() > 1)
                throw UsageError { "--list-kits takes no other option" };
            return listFactoryKits();
        }
        auto options = parseArguments (args);
        // Checked before JUCE starts, because it depends only on the output name and the bit
        // depth; the --out default ends in ".wav", so with no --out the check passes.
        if (zivo::render::isFlac (options.output) && options.render.bits == 32)
            throw UsageError { "FLAC files hold 16 or 24 bits, not 32" };
        // The processor and the file formats below need the JUCE runtime; it lasts until main
        // returns.
        const juce::ScopedJuceInitialiser_GUI juceRuntime;
        zivo::render::stopCleanlyOnSignals();

        // The modes are tried in a fixed order: one-shots, then save-kit, then export-MIDI, then
        // rendering. checkOptionsGoTogether has already left at most one of them chosen.
        if (options.oneShotsFolder != juce::File())
        {
            writeOneShots (options);
            return 0;
        }

        const bool stems = options.stemsFolder != juce::File();
        // Stems need a processor with an output bus for each voice as well as the main one; a
        // plain render builds only the main bus.
        ZivoProcessor processor (stems ? ZivoProcessor::OutputBuses::mainAndVoices : ZivoProcessor::OutputBuses::mainOnly);
        const auto namedTempo = configure (processor, options);
        // Without --tempo or a kit tempo, the parsed default tempo is kept.
        options.render.tempo = namedTempo.value_or (options.render.tempo);

        if (options.saveKitFile != juce::File())
        {
            // A kit without a tempo stays without one.
            auto kit = zivo::kit::captureKit (processor);
            // Takes the named tempo, not render.tempo, so the parsed default is never written into
            // the kit.
            kit.tempo = namedTempo;
            const auto error = zivo::kit::writeKitFile (kit, options.saveKitFile);
            if (error.isNotEmpty())
                throw Failure { error };
            std::cout << "kit, " << options.saveKitFile.getFullPathName() << std::endl;
            return 0;
        }

        if (options.exportMidiFile != juce::File())
        {
            TerminalProgress stopOnSignals (false);
            zivo::render::exportPattern (processor, options.render, options.exportMidiFile, stopOnSignals);
            // Reports the length with "bar" or "bars" to match the count, and the tempo that was
            // used.
            std::cout << options.render.bars << (options.render.bars == 1 ? " bar" : " bars") << " at " << options.render.tempo << " BPM, "
                      << options.exportMidiFile.getFullPathName() << std::endl;
            return 0;
        }

        std::optional<zivo::render::MidiDrumTrack> track;
        if (options.midiFile != juce::File())
        {
            juce::String error;
            // A non-empty error string is the sign of failure, and it is checked before the track
            // is used.
            track = zivo::render::MidiDrumTrack::read (options.midiFile, error);
            if (error.isNotEmpty())
                throw Failure { error };
            zivo::render::checkPlaysInTime (*track, options.midiFile);
        }

        // Stems: every output of the processor, each into its own file. The progress
        // bar clears its line before the summary is printed.
        const auto* const played = track.has_value() ? &*track : nullptr;
        const auto summary = [&]
        {
            TerminalProgress progress (! options.quiet);
            if (stems)
                return zivo::render::renderStems (processor, options.render, options.stemsFolder,
                                                  zivo::render::isFlac (options.output), played, progress);
            return zivo::render::renderToFile (processor, options.render, options.output, played, progress);
        }();
        const auto& written = stems ? options.stemsFolder : options.output;

        // Only integer formats clip; 32-bit float keeps samples above full scale, so a peak above
        // 1 is not reported as clipping there.
        const bool clipped = summary.peak > 1.0f && options.render.bits != 32;
        // The length is samples over the sample rate: 96000 samples at 48000 Hz print as "2.00 s".
        // A silent render's peak reads -200 dBFS rather than minus infinity.
        std::cout << juce::String ((double) summary.numSamples / options.render.sampleRate, 2) << " s, peak "
                  << juce::String (juce::Decibels::gainToDecibels (summary.peak, -200.0f), 1) << " dBFS"
                  << (clipped ? " (clipped: lower --volume or use --bits 32)" : "") << ", "
                  << written.getFullPathName() << std::endl;
        return 0;
    }
    catch (const UsageError& error)
    {
        // Usage errors point to --help and exit with status 2; other failures below exit with
        // status 1.
        std::cerr << "zivo-render: " << error.message << "\n(zivo-render --help lists the options)" << std::endl;
        return 2;
    }
    catch (const Failure& failure)
    {
        std::cerr << "zivo-render: " << failure.message << std::endl;
        return 1;
    }
    catch (const zivo::render::Stopped& stopped)
    {
        const int signal = zivo::render::receivedSignal();
        // Any signal other than SIGINT is reported as SIGTERM, the only other signal that stops a
        // render.
        std::cerr << "zivo-render: stopped by " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << "; "
                  << (stopped.isSetOfStems ? "no stem was written into '" + stopped.unwritten.getFullPathName() + "'"
                                           : "'" + stopped.unwritten.getFullPathName() + "' was not written")
                  << std::endl;
        // Follows the shell convention: SIGINT (2) gives status 130.
        return 128 + signal;
    }
    catch (const std::exception& error)
    {
        std::cerr << "zivo-render: " << error.what() << std::endl;
        return 1;
    }
}
