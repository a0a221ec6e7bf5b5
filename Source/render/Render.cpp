#include "Render.h"

#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cmath>

namespace zivo::render
{
namespace
{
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

// A transport that plays from position 0 at a fixed tempo, or with a MIDI file's
// tempo map.
class RenderPlayHead final : public juce::AudioPlayHead
{
public:
    RenderPlayHead (double bpm, double rate, const MidiDrumTrack* tempoMap)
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
    const MidiDrumTrack* track;
    juce::int64 samplePosition = 0;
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
void prepareAndSettle (ZivoProcessor& processor, const Settings& settings)
{
    processor.prepareToPlay (settings.sampleRate, settings.blockSize);
    const int numChannels = processor.getTotalNumOutputChannels();
    juce::AudioBuffer<float> block (numChannels, settings.blockSize);
    juce::MidiBuffer noMidi;
    const int settleSamples = (int) (0.1 * settings.sampleRate);
    for (int start = 0; start < settleSamples; start += settings.blockSize)
    {
        block.setSize (numChannels, std::min (settings.blockSize, settleSamples - start), false, false, true);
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

// Progress through a part of the whole: one-shot number `index` of `count`.
class PartOfProgress final : public Progress
{
public:
    PartOfProgress (Progress& wholeWork, int partIndex, int numParts) : whole (wholeWork), index (partIndex), count (numParts) {}
    bool shouldStop() override { return whole.shouldStop(); }
    void update (double fraction) override { whole.update ((index + fraction) / count); }

private:
    Progress& whole;
    int index, count;
};
}

bool isFlac (const juce::File& file) { return file.hasFileExtension ("flac"); }

AudioDestination::AudioDestination (const juce::File& destinationFile, double sampleRate, int bitDepth, Progress& progressToAsk,
                                    juce::int64 ditherSeed)
    : destination (destinationFile), temporary (destination, juce::TemporaryFile::useHiddenFile), bits (bitDepth),
      progress (progressToAsk), random (ditherSeed)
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

AudioDestination::~AudioDestination() = default;

void AudioDestination::throwIfStopped()
{
    if (progress.shouldStop())
        throw Stopped { destination };
}

void AudioDestination::write (const juce::AudioBuffer<float>& block)
{
    throwIfStopped();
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

void AudioDestination::commit()
{
    finish();
    if (! temporary.overwriteTargetFileWithTemporary())
        throw Failure { "cannot write to '" + destination.getFullPathName() + "'" };
}

void AudioDestination::finish()
{
    throwIfStopped();
    writer.reset(); // finishes the file and its header
    if (file == nullptr)
        return;
    file->flush();
    if (file->getStatus().failed())
        fail();
    file.reset();
}

// Two uniform values of one 16-bit step each, summed: a triangular density over
// two steps, which decorrelates the rounding error from the signal.
void AudioDestination::addDither (juce::AudioBuffer<float>& buffer)
{
    constexpr float step = 1.0f / 32768.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (auto& sample : juce::Span (buffer.getWritePointer (ch), (size_t) buffer.getNumSamples()))
            sample += (random.nextFloat() - random.nextFloat()) * step;
}

void AudioDestination::fail() const
{
    throw Failure { "cannot write the file '" + destination.getFullPathName() + "'"
                    + (file != nullptr && file->getStatus().failed() ? ": " + file->getStatus().getErrorMessage() : juce::String()) };
}

void checkPlaysInTime (const MidiDrumTrack& track, const juce::File& file)
{
    const auto& hits = track.getHits();
    const auto late = std::find_if (hits.begin(), hits.end(), [] (const auto& hit) { return ! (hit.seconds <= kLongestPlaySeconds); });
    if (late != hits.end())
        throw Failure { "'" + file.getFullPathName() + "' has a note at " + juce::String (late->seconds, 1)
                        + " s; a render lasts at most " + juce::String (kLongestPlaySeconds, 0) + " s" };
}

// Renders block by block straight into the destinations: memory stays the same
// whatever the length. Without a MIDI track, the loop plays for its bars; with one,
// its notes play at their own samples until the last one's tail dies away in the main
// output (only that tail, at most kLongestTailSeconds, waits in memory to be trimmed;
// every file is trimmed there). Blocks end where the file's tempo changes, so the play
// head tells every block one tempo throughout and its position is exactly where the
// tempo map puts the notes, whatever the block size.
RenderSummary render (ZivoProcessor& processor, const Settings& settings, const std::vector<RenderOutput>& outputs,
                      const MidiDrumTrack* track, Progress& progress)
{
    juce::int64 playedSamples = (juce::int64) std::llround (settings.bars * 4 * 60.0 / settings.tempo * settings.sampleRate);
    juce::int64 tailSamples = 0;
    std::vector<juce::int64> tempoChanges; // samples, while the transport plays
    if (track != nullptr)
    {
        playedSamples = sampleAt (track->getHits().back().seconds, settings.sampleRate) + 1;
        tailSamples = (juce::int64) (kLongestTailSeconds * settings.sampleRate);
        for (const double seconds : track->getTempoChanges())
            if (seconds * settings.sampleRate < (double) playedSamples)
                tempoChanges.push_back (firstSampleFrom (seconds, settings.sampleRate));
    }

    // Cleared, so that no sample written can come from memory the render never reached.
    const int numChannels = processor.getTotalNumOutputChannels();
    juce::AudioBuffer<float> block (numChannels, settings.blockSize);
    juce::AudioBuffer<float> tail (numChannels, (int) std::max ((juce::int64) 1, tailSamples));
    block.clear();
    tail.clear();
    juce::MidiBuffer midi;
    RenderPlayHead head (settings.tempo, settings.sampleRate, track);
    const auto writeTo = [&outputs] (juce::AudioBuffer<float>& audio, int length)
    {
        for (const auto& output : outputs)
            output.file.write (juce::AudioBuffer<float> (audio.getArrayOfWritePointers() + output.firstChannel, 2, length));
    };

    processor.setPlayHead (&head);
    prepareAndSettle (processor, settings);
    head.playing = true;

    // The processor lets go of the play head however the render ends.
    const juce::ScopeGuard release { [&processor]
    {
        processor.releaseResources();
        processor.setPlayHead (nullptr);
    } };

    RenderSummary summary;
    size_t nextHit = 0, nextTempoChange = 0;
    const juce::int64 totalSamples = playedSamples + tailSamples;
    for (juce::int64 start = 0, length = 0; start < totalSamples; start += length)
    {
        while (nextTempoChange < tempoChanges.size() && tempoChanges[nextTempoChange] <= start)
            ++nextTempoChange;
        const auto nextBoundary = nextTempoChange < tempoChanges.size() ? tempoChanges[nextTempoChange] : totalSamples;

        // The transport stops with the last note: the tail is the kit's alone.
        length = std::min ({ (juce::int64) settings.blockSize, totalSamples - start, nextBoundary - start,
                             start < playedSamples ? playedSamples - start : totalSamples - start });
        head.playing = start < playedSamples;

        midi.clear();
        for (; track != nullptr && nextHit < track->getHits().size(); ++nextHit)
        {
            const auto& hit = track->getHits()[nextHit];
            const auto at = sampleAt (hit.seconds, settings.sampleRate);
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
    return summary;
}

RenderSummary renderToFile (ZivoProcessor& processor, const Settings& settings, const juce::File& file,
                            const MidiDrumTrack* track, Progress& progress)
{
    AudioDestination destination (file, settings.sampleRate, settings.bits, progress);
    const auto summary = render (processor, settings, { { destination, 0 } }, track, progress);
    destination.commit();
    return summary;
}

namespace
{
// Moves finished files into their places one by one, keeping each file it replaces
// beside it until all are in place, so that a stop or a failure part-way puts every
// destination back as it was.
class SetMover
{
public:
    ~SetMover()
    {
        if (! complete)
            rollBack();
    }

    void move (const AudioDestination& file)
    {
        const auto& destination = file.getDestination();
        if (destination.isDirectory())
            throw Failure { "'" + destination.getFullPathName() + "' is a folder" };
        Placed placed { destination, {} };
        if (destination.existsAsFile())
        {
            placed.previous = destination.getSiblingFile ("." + destination.getFileName() + ".previous");
            if (! destination.moveFileTo (placed.previous))
                throw Failure { "cannot replace '" + destination.getFullPathName() + "'" };
        }
        placedFiles.push_back (placed);
        if (! file.getTemporaryFile().moveFileTo (destination))
            throw Failure { "cannot write to '" + destination.getFullPathName() + "'" };
    }

    // Every file is in place: the files they replaced go.
    void completed()
    {
        complete = true;
        for (const auto& placed : placedFiles)
            if (placed.previous != juce::File())
                placed.previous.deleteFile();
    }

private:
    struct Placed
    {
        juce::File destination, previous;
    };
    std::vector<Placed> placedFiles;
    bool complete = false;

    void rollBack()
    {
        for (auto placed = placedFiles.rbegin(); placed != placedFiles.rend(); ++placed)
        {
            placed->destination.deleteFile();
            if (placed->previous != juce::File())
                placed->previous.moveFileTo (placed->destination);
        }
    }
};

// Stems into an existing folder: their temporaries are deleted however this ends.
RenderSummary renderStemsInto (ZivoProcessor& processor, const Settings& settings, const juce::File& folder, bool flac,
                               const MidiDrumTrack* track, Progress& progress)
{
    // The main output first, then each voice's.
    const auto extension = flac ? ".flac" : ".wav";
    std::vector<std::unique_ptr<AudioDestination>> files;
    files.push_back (std::make_unique<AudioDestination> (folder.getChildFile (juce::String ("Mix") + extension),
                                                         settings.sampleRate, settings.bits, progress));
    for (int v = 0; v < kNumVoices; ++v)
        files.push_back (std::make_unique<AudioDestination> (folder.getChildFile (juce::String (Drum::outputName[v]) + extension),
                                                             settings.sampleRate, settings.bits, progress, 0x5A1D + 1 + v));
    std::vector<RenderOutput> outputs;
    for (size_t f = 0; f < files.size(); ++f)
        outputs.push_back ({ *files[f], 2 * (int) f });

    const auto summary = render (processor, settings, outputs, track, progress);
    commitTogether (files, progress);
    return summary;
}
}

void commitTogether (const std::vector<std::unique_ptr<AudioDestination>>& files, Progress& progress)
{
    for (const auto& file : files)
        file->finish();

    SetMover mover;
    for (const auto& file : files)
    {
        if (progress.shouldStop())
            throw Stopped { file->getDestination() };
        mover.move (*file);
    }
    mover.completed();
}

RenderSummary renderStems (ZivoProcessor& processor, const Settings& settings, const juce::File& folder, bool flac,
                           const MidiDrumTrack* track, Progress& progress)
{
    if (! processor.enableAllBuses())
        throw Failure { "the voice outputs cannot be switched on" };
    const bool makesFolder = ! folder.exists();
    if (folder.existsAsFile() || ! folder.createDirectory())
        throw Failure { "cannot make the folder '" + folder.getFullPathName() + "'" };

    // A folder made for the stems goes again if they are not written, unless something
    // else has been put in it meanwhile.
    const auto removeMadeFolder = [&folder, makesFolder]
    {
        if (makesFolder)
            folder.deleteFile();
    };
    try
    {
        return renderStemsInto (processor, settings, folder, flac, track, progress);
    }
    catch (const Stopped&)
    {
        removeMadeFolder();
        throw Stopped { folder, true };
    }
    catch (const Failure& failure)
    {
        removeMadeFolder();
        throw Failure { "the stems were not written into '" + folder.getFullPathName() + "': " + failure.message };
    }
}

juce::AudioBuffer<float> renderOneShot (ZivoProcessor& processor, const Settings& settings, int voice)
{
    prepareAndSettle (processor, settings);
    juce::AudioBuffer<float> block (2, settings.blockSize);
    juce::MidiBuffer midi;

    const int longest = (int) (kLongestTailSeconds * settings.sampleRate);
    juce::AudioBuffer<float> hit (2, longest);
    hit.clear();
    midi.addEvent (juce::MidiMessage::noteOn (10, Drum::midiKey[voice], (juce::uint8) settings.velocity), 0);
    for (int start = 0; start < longest; start += settings.blockSize)
    {
        const int length = std::min (settings.blockSize, longest - start);
        block.setSize (2, length, false, false, true);
        processor.processBlock (block, midi);
        midi.clear();
        for (int ch = 0; ch < 2; ++ch)
            hit.copyFrom (ch, start, block, ch, 0, length);
    }
    processor.releaseResources();

    const int kept = lengthBeforeSilence (hit, 1);
    hit.setSize (2, kept, true, false, true);
    const int fade = std::min (kept, (int) (0.005 * settings.sampleRate));
    hit.applyGainRamp (kept - fade, fade, 1.0f, 0.0f);
    return hit;
}

void writeOneShots (const juce::File& folder, const Settings& settings,
                    const std::function<ZivoProcessor& (int)>& processorFor, Progress& progress,
                    const std::function<void (const juce::File&, double)>& written)
{
    if (folder.existsAsFile() || ! folder.createDirectory())
        throw Failure { "cannot make the folder '" + folder.getFullPathName() + "'" };

    for (int v = 0; v < kNumVoices; ++v)
    {
        auto& processor = processorFor (v);
        Params::setValueNotifyingHost (processor.apvts, "seqon", 0.0f);
        const auto hit = renderOneShot (processor, settings, v);

        const auto file = folder.getChildFile (juce::String (Drum::outputName[v]) + ".wav");
        PartOfProgress part (progress, v, kNumVoices);
        AudioDestination destination (file, settings.sampleRate, settings.bits, part);
        destination.write (hit);
        destination.commit();
        part.update (1.0);
        if (written != nullptr)
            written (file, hit.getNumSamples() / settings.sampleRate);
    }
}

std::array<juce::String, kNumVoices> patternsOf (ZivoProcessor& processor)
{
    std::array<juce::String, kNumVoices> patterns;
    for (int v = 0; v < kNumVoices; ++v)
        for (int step = 0; step < kNumSteps; ++step)
            patterns[(size_t) v] << (processor.apvts.getRawParameterValue (Params::stepId (v, step))->load() > 0.5f ? "x" : ".");
    return patterns;
}

void exportPattern (ZivoProcessor& processor, const Settings& settings, const juce::File& destination, Progress& progress)
{
    if (destination.isDirectory())
        throw Failure { "'" + destination.getFullPathName() + "' is a folder" };

    const auto swing = processor.apvts.getRawParameterValue ("swing")->load();
    const auto midi = patternAsMidiFile (patternsOf (processor), settings.tempo, swing, settings.bars);

    const juce::TemporaryFile temporary (destination, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream stream (temporary.getFile());
        if (! stream.openedOk() || ! midi.writeTo (stream) || (stream.flush(), stream.getStatus().failed()))
            throw Failure { "cannot write the MIDI file '" + destination.getFullPathName() + "'" };
    }
    if (progress.shouldStop())
        throw Stopped { destination };
    if (! temporary.overwriteTargetFileWithTemporary())
        throw Failure { "cannot write to '" + destination.getFullPathName() + "'" };
}
}
