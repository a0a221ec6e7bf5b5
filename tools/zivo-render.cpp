// zivo-render: plays ZIVO's sequencer offline and writes the loop to a WAV file.
//
// It drives the real plug-in processor block by block with its own transport
// (playing, a fixed tempo, the position advancing by each block's length).

#include "PluginProcessor.h"
#include "Presets.h"
#include "DemoBeat.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>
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
    bool floatFormat = false;
    juce::File output = juce::File::getCurrentWorkingDirectory().getChildFile ("demo.wav");
};

struct UsageError
{
    juce::String message;
};

const char* const kUsage =
    "usage: zivo-render [options]\n"
    "  --tempo BPM          tempo, 20 to 400 (120)\n"
    "  --bars N             length in bars of four beats, 1 to 256 (4)\n"
    "  --preset NAME|N      factory preset by name or number 1 to 4\n"
    "  --pattern VOICE=STEPS  sixteen steps of 'x' (on) and '.' (off) for one voice,\n"
    "                       e.g. kick=x...x...x...x...; voices: kick snare clap chat ohat tom rim\n"
    "                       (without any pattern a built-in demo beat plays)\n"
    "  --swing S            0 to 1\n"
    "  --drive D            0 to 1\n"
    "  --volume DB          -60 to 6\n"
    "  --rate HZ            sample rate, 8000 to 384000 (48000)\n"
    "  --block N            block size, 1 to 65536 (512)\n"
    "  --state FILE         a saved plug-in state to start from\n"
    "  --float              write 32-bit float samples (default 24-bit)\n"
    "  --out FILE           the WAV file to write (demo.wav)\n";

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

        if (option == "--tempo")        options.tempo = parseNumber (option, value(), 20.0, 400.0);
        else if (option == "--bars")    options.bars = parseWhole (option, value(), 1, 256);
        else if (option == "--preset")  options.preset = presetIndex (value());
        else if (option == "--pattern") parsePattern (value(), options);
        else if (option == "--swing")   options.swing = (float) parseNumber (option, value(), 0.0, 1.0);
        else if (option == "--drive")   options.drive = (float) parseNumber (option, value(), 0.0, 1.0);
        else if (option == "--volume")  options.volume = (float) parseNumber (option, value(), -60.0, 6.0);
        else if (option == "--rate")    options.sampleRate = parseNumber (option, value(), 8000.0, 384000.0);
        else if (option == "--block")   options.blockSize = parseWhole (option, value(), 1, 65536);
        else if (option == "--float")   options.floatFormat = true;
        else if (option == "--state")
        {
            options.stateFile = juce::File::getCurrentWorkingDirectory().getChildFile (value());
            if (! options.stateFile.existsAsFile())
                throw UsageError { "cannot read the state file '" + options.stateFile.getFullPathName() + "'" };
        }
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
    return options;
}

// A transport that plays from position 0 at a fixed tempo.
class RenderPlayHead final : public juce::AudioPlayHead
{
public:
    RenderPlayHead (double bpm, double rate) : tempo (bpm), sampleRate (rate) {}

    bool playing = false;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setBpm (tempo);
        info.setTimeInSamples (samplePosition);
        info.setTimeInSeconds ((double) samplePosition / sampleRate);
        info.setPpqPosition ((double) samplePosition / sampleRate * tempo / 60.0);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        return info;
    }

    void advance (int numSamples) { samplePosition += numSamples; }

private:
    double tempo, sampleRate;
    juce::int64 samplePosition = 0;
};

void configure (ZivoProcessor& processor, const Options& options)
{
    if (options.stateFile != juce::File())
    {
        juce::MemoryBlock state;
        if (! options.stateFile.loadFileAsData (state))
            throw UsageError { "cannot read the state file '" + options.stateFile.getFullPathName() + "'" };
        processor.setStateInformation (state.getData(), (int) state.getSize());
    }

    if (options.preset.has_value())
        processor.setCurrentProgram (*options.preset);

    const bool demo = options.patterns.empty() && options.stateFile == juce::File();
    std::map<int, juce::String> patterns = options.patterns;
    if (demo)
        for (const auto& [voice, steps] : kDemoBeat)
            patterns[voice] = steps;

    for (const auto& [voice, steps] : patterns)
        for (int step = 0; step < kNumSteps; ++step)
            Params::setValueNotifyingHost (processor.apvts, Params::stepId (voice, step), steps[step] == 'x' ? 1.0f : 0.0f);

    if (! patterns.empty())
        Params::setValueNotifyingHost (processor.apvts, "seqon", 1.0f);
    if (options.swing) Params::setValueNotifyingHost (processor.apvts, "swing", *options.swing);
    if (options.drive) Params::setValueNotifyingHost (processor.apvts, "drive", *options.drive);
    if (options.volume) Params::setValueNotifyingHost (processor.apvts, "volume", *options.volume);
}

// Renders the whole loop into memory: a few seconds of audio at most minutes long.
juce::AudioBuffer<float> render (ZivoProcessor& processor, const Options& options)
{
    const auto totalSamples = (int) std::llround (options.bars * 4 * 60.0 / options.tempo * options.sampleRate);
    juce::AudioBuffer<float> result (2, totalSamples);
    juce::AudioBuffer<float> block (2, options.blockSize);
    juce::MidiBuffer midi;
    RenderPlayHead head (options.tempo, options.sampleRate);

    processor.setPlayHead (&head);
    processor.prepareToPlay (options.sampleRate, options.blockSize);

    // A moment with the transport stopped lets the drive and volume settle from their
    // start-up ramps, as they would in a host before the user presses play.
    // It lasts the same number of samples at every block size, so the output does not
    // depend on the block size.
    const int settleSamples = (int) (0.1 * options.sampleRate);
    for (int start = 0; start < settleSamples; start += options.blockSize)
    {
        block.setSize (2, std::min (options.blockSize, settleSamples - start), false, false, true);
        processor.processBlock (block, midi);
    }
    head.playing = true;

    for (int start = 0; start < totalSamples; start += options.blockSize)
    {
        const int length = std::min (options.blockSize, totalSamples - start);
        block.setSize (2, length, false, false, true);
        processor.processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            result.copyFrom (ch, start, block, ch, 0, length);
        head.advance (length);
    }

    processor.releaseResources();
    processor.setPlayHead (nullptr);
    return result;
}

// Writes next to the destination first, then renames, so a failure never leaves a
// partial file under the destination's name.
void writeWav (const juce::AudioBuffer<float>& audio, const Options& options)
{
    const auto& destination = options.output;
    if (destination.isDirectory())
        throw UsageError { "'" + destination.getFullPathName() + "' is a folder" };

    const juce::TemporaryFile temporary (destination, juce::TemporaryFile::useHiddenFile);
    {
        auto stream = temporary.getFile().createOutputStream();
        if (stream == nullptr)
            throw UsageError { "cannot write to '" + destination.getFullPathName() + "'" };

        // JUCE writes 32-bit WAV files as floating point.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), options.sampleRate, 2,
                                                                              options.floatFormat ? 32 : 24, {}, 0));
        if (writer == nullptr)
            throw UsageError { "cannot write the WAV file '" + destination.getFullPathName() + "'" };
        stream.release(); // the writer owns it now

        if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()) || ! writer->flush())
            throw UsageError { "cannot write the WAV file '" + destination.getFullPathName() + "'" };
    }

    if (! temporary.overwriteTargetFileWithTemporary())
        throw UsageError { "cannot write to '" + destination.getFullPathName() + "'" };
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

    try
    {
        const auto options = parseArguments (args);
        const juce::ScopedJuceInitialiser_GUI juceRuntime;

        ZivoProcessor processor;
        configure (processor, options);
        const auto audio = render (processor, options);
        writeWav (audio, options);

        const float peak = audio.getMagnitude (0, audio.getNumSamples());
        const bool clipped = peak > 1.0f && ! options.floatFormat;
        std::cout << juce::String (audio.getNumSamples() / options.sampleRate, 2) << " s, peak "
                  << juce::String (juce::Decibels::gainToDecibels (peak, -200.0f), 1) << " dBFS"
                  << (clipped ? " (clipped in 24-bit: lower --volume or use --float)" : "") << ", "
                  << options.output.getFullPathName() << std::endl;
        return 0;
    }
    catch (const UsageError& error)
    {
        std::cerr << "zivo-render: " << error.message << "\n(zivo-render --help lists the options)" << std::endl;
        return 2;
    }
}
