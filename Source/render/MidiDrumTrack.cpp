#include "MidiDrumTrack.h"

#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cmath>

namespace zivo::render
{
namespace
{
bool isKitKey (int key)
{
    return std::find (std::begin (Drum::midiKey), std::end (Drum::midiKey), key) != std::end (Drum::midiKey);
}

// Fine enough that every swing on the parameter's 0.001 grid puts the odd steps on a
// whole tick: a step is 6000 ticks and the swing's delay swing x 3000 ticks.
constexpr int kTicksPerQuarterNote = 24000;

// A Standard MIDI File's bytes, read as JUCE's MidiFile reads them (its header rules,
// its event parsing through juce::MidiMessage) but in one pass that keeps only what a
// drum track needs: the note-ons of the kit's keys and the tempo events of every
// track, each track up to its End of Track (the file format ends a track there, so
// anything after it is not part of the music). Time and memory grow with the file's
// size alone: JUCE's reader also sorts every track and matches notes in it, which for
// some files takes time that grows with the square of the notes.
class SmfScanner
{
public:
    SmfScanner (const void* data, size_t size) : next (static_cast<const juce::uint8*> (data)), left (size) {}

    int fileType = -1;
    int timeFormat = 0;
    std::vector<MidiDrumTrack::Hit> notes;  // the kit's note-ons, in ticks (or SMPTE ticks), not yet seconds
    std::vector<juce::MidiMessage> tempos; // time stamps in ticks

    bool scan()
    {
        if (! readHeader())
            return false;
        for (int track = 0; track < numTracks; ++track)
        {
            juce::uint32 type = 0, size = 0;
            if (! read (type) || ! read (size) || size > left)
                return false;
            if (type == (juce::uint32) juce::ByteOrder::bigEndianInt ("MTrk"))
                scanTrack (next, (int) size);
            next += size;
            left -= size;
        }
        return left == 0;
    }

private:
    const juce::uint8* next;
    size_t left;
    int numTracks = 0;

    template <typename Integral>
    bool read (Integral& value)
    {
        if (left < sizeof (Integral))
            return false;
        value = sizeof (Integral) == 4 ? (Integral) juce::ByteOrder::bigEndianInt (next) : (Integral) juce::ByteOrder::bigEndianShort (next);
        next += sizeof (Integral);
        left -= sizeof (Integral);
        return true;
    }

    // "MThd" (or a RIFF wrapper with it among its first words), the header's length,
    // the file type (0 to 2), the number of tracks (one for type 0), the time format.
    bool readHeader()
    {
        const auto mthd = (juce::uint32) juce::ByteOrder::bigEndianInt ("MThd");
        juce::uint32 chunk = 0;
        if (! read (chunk))
            return false;
        if (chunk != mthd)
        {
            bool found = false;
            if (chunk == (juce::uint32) juce::ByteOrder::bigEndianInt ("RIFF"))
                for (int i = 0; i < 8 && ! found; ++i)
                    found = read (chunk) && chunk == mthd;
            if (! found)
                return false;
        }
        juce::uint32 headerSize = 0;
        juce::uint16 type = 0, tracks = 0, division = 0;
        if (! read (headerSize) || headerSize > left || ! read (type) || type > 2 || ! read (tracks) || (type == 0 && tracks != 1)
            || ! read (division))
            return false;
        fileType = type;
        numTracks = (short) tracks;
        timeFormat = (short) division;
        return true;
    }

    // The track's events through its End of Track; running status as JUCE keeps it.
    void scanTrack (const juce::uint8* data, int size)
    {
        double tick = 0.0;
        juce::uint8 lastStatusByte = 0;
        while (size > 0)
        {
            const auto delay = juce::MidiMessage::readVariableLengthValue (data, size);
            if (! delay.isValid())
                return;
            data += delay.bytesUsed;
            size -= delay.bytesUsed;
            tick += delay.value;
            if (size <= 0)
                return;

            int used = 0;
            const juce::MidiMessage message (data, size, used, lastStatusByte, tick);
            if (used <= 0)
                return;
            data += used;
            size -= used;
            if ((message.getRawData()[0] & 0xf0) != 0xf0)
                lastStatusByte = message.getRawData()[0];

            if (message.isEndOfTrackMetaEvent())
                return;
            if (message.isTempoMetaEvent())
                tempos.push_back (message);
            else if (message.isNoteOn() && isKitKey (message.getNoteNumber()))
                notes.push_back ({ tick, message.getNoteNumber(), (int) message.getVelocity() });
        }
    }
};

// Ticks per second of a file timed in SMPTE frames: frames per second (its time
// format's upper byte, negated) times ticks per frame (its lower byte). 29 stands for
// 30 frames per second drop-frame, which run at 30000/1001 frames per second.
double smpteTicksPerSecond (int timeFormat)
{
    const int framesCode = -(timeFormat >> 8);
    const double framesPerSecond = framesCode == 29 ? 30000.0 / 1001.0 : (double) framesCode;
    return framesPerSecond * (timeFormat & 0xff);
}
}

MidiDrumTrack MidiDrumTrack::read (const juce::File& file, juce::String& error)
{
    const auto name = "'" + file.getFullPathName() + "'";
    juce::FileInputStream stream (file);
    if (file.isDirectory() || ! stream.openedOk())
    {
        error = "cannot read the MIDI file " + name;
        return {};
    }
    // Told before a byte is read.
    if (stream.getTotalLength() > kMaxFileBytes)
    {
        error = name + " is " + juce::File::descriptionOfSizeInBytes (stream.getTotalLength()) + ", larger than any drum track ("
                + juce::String (kMaxFileBytes >> 20) + " MB at most)";
        return {};
    }

    juce::MemoryBlock bytes;
    if (stream.readIntoMemoryBlock (bytes) != stream.getTotalLength() || stream.getStatus().failed())
    {
        error = "cannot read the MIDI file " + name;
        return {};
    }
    return fromBytes (bytes.getData(), bytes.getSize(), name, error);
}

MidiDrumTrack MidiDrumTrack::fromBytes (const void* data, size_t size, const juce::String& name, juce::String& error)
{
    MidiDrumTrack track;
    SmfScanner scanner (data, size);
    if (size > (size_t) kMaxFileBytes || ! scanner.scan())
    {
        error = name + " is not a Standard MIDI File";
        return track;
    }
    if (scanner.fileType != 0 && scanner.fileType != 1)
    {
        error = name + " is a type " + juce::String (scanner.fileType) + " MIDI file; types 0 and 1 can be rendered";
        return track;
    }

    // Files that count time in ticks of a quarter note follow their tempo map; files
    // timed in SMPTE frames count in seconds (and play at 120 BPM).
    const int timeFormat = scanner.timeFormat;
    if (timeFormat == 0)
    {
        error = name + " has a division of 0 ticks per quarter note";
        return track;
    }
    if (timeFormat < 0 && (timeFormat & 0xff) == 0)
    {
        error = name + " is timed in SMPTE frames with 0 ticks per frame";
        return track;
    }

    if (! track.readTempoMap (scanner.tempos, timeFormat, name, error))
        return track;

    // Every note is placed by the same tempo map that gives the play head its position.
    const double ticksPerSecond = timeFormat < 0 ? smpteTicksPerSecond (timeFormat) : 0.0;
    track.hits = std::move (scanner.notes);
    for (auto& hit : track.hits)
    {
        const double tick = hit.seconds;
        hit.seconds = timeFormat > 0 ? track.secondsAt (tick / timeFormat) : tick / ticksPerSecond;
    }
    // Type 0 files (and type 1 files with one track of notes) are in order already.
    const auto earlier = [] (const Hit& a, const Hit& b) { return a.seconds < b.seconds; };
    if (! std::is_sorted (track.hits.begin(), track.hits.end(), earlier))
        std::stable_sort (track.hits.begin(), track.hits.end(), earlier);

    if (track.hits.empty())
        error = name + " has no note the kit plays (General MIDI keys 36, 37, 38, 39, 42, 45 and 46)";
    return track;
}

bool MidiDrumTrack::readTempoMap (std::vector<juce::MidiMessage> tempoEvents, int timeFormat, const juce::String& name,
                                  juce::String& error)
{
    std::stable_sort (tempoEvents.begin(), tempoEvents.end(), [] (const juce::MidiMessage& a, const juce::MidiMessage& b)
                      { return a.getTimeStamp() < b.getTimeStamp(); });

    for (const auto& message : tempoEvents)
    {
        const auto tick = juce::String ((juce::int64) message.getTimeStamp());
        if (message.getMetaEventLength() < 3)
        {
            error = name + " has a tempo event without its three data bytes at tick " + tick;
            return false;
        }
        const double secondsPerQuarterNote = message.getTempoSecondsPerQuarterNote();
        if (secondsPerQuarterNote <= 0.0)
        {
            error = name + " has a tempo of 0 at tick " + tick;
            return false;
        }

        // Files timed in SMPTE frames count in seconds: their tempo events move nothing.
        if (timeFormat <= 0)
            continue;
        const double quarterNotes = message.getTimeStamp() / timeFormat;
        const TempoSegment segment { secondsAt (quarterNotes), quarterNotes, 60.0 / secondsPerQuarterNote };
        if (juce::exactlyEqual (quarterNotes, tempo.back().quarterNotes))
            tempo.back() = segment; // the last of several at one tick holds
        else
            tempo.push_back (segment);
    }
    return true;
}

double MidiDrumTrack::secondsAt (double quarterNotes) const noexcept
{
    const auto after = std::upper_bound (tempo.begin(), tempo.end(), quarterNotes,
                                         [] (double q, const TempoSegment& segment) { return q < segment.quarterNotes; });
    const auto& segment = after == tempo.begin() ? tempo.front() : *(after - 1);
    return segment.seconds + (quarterNotes - segment.quarterNotes) * 60.0 / segment.bpm;
}

std::vector<double> MidiDrumTrack::getTempoChanges() const
{
    std::vector<double> changes;
    for (size_t i = 1; i < tempo.size(); ++i)
        changes.push_back (tempo[i].seconds);
    return changes;
}

const MidiDrumTrack::TempoSegment& MidiDrumTrack::segmentAt (double seconds) const noexcept
{
    const auto after = std::upper_bound (tempo.begin(), tempo.end(), seconds,
                                         [] (double s, const TempoSegment& segment) { return s < segment.seconds; });
    return after == tempo.begin() ? tempo.front() : *(after - 1);
}

double MidiDrumTrack::quarterNotesAt (double seconds) const noexcept
{
    const auto& segment = segmentAt (seconds);
    return segment.quarterNotes + (seconds - segment.seconds) * segment.bpm / 60.0;
}

double MidiDrumTrack::bpmAt (double seconds) const noexcept
{
    return segmentAt (seconds).bpm;
}

juce::MidiFile patternAsMidiFile (const std::array<juce::String, kNumVoices>& patterns, double bpm, float swing, int bars)
{
    constexpr int channel = 10;
    juce::MidiMessageSequence sequence;
    sequence.addEvent (juce::MidiMessage::tempoMetaEvent (juce::roundToInt (60.0e6 / bpm)), 0.0);
    sequence.addEvent (juce::MidiMessage::timeSignatureMetaEvent (4, 4), 0.0);

    // Where a step begins, in quarter notes: the sequencer's own step boundaries.
    const auto stepStart = [swing] (int step)
    {
        const double sixteenths = step % 2 == 0 ? (double) step : (double) step + static_cast<double> (swing) * 0.5;
        return sixteenths / 4.0;
    };

    for (int bar = 0; bar < bars; ++bar)
        for (int step = 0; step < kNumSteps; ++step)
        {
            const double start = bar * 4.0 + stepStart (step);
            const double tick = std::round (start * kTicksPerQuarterNote);
            for (int v = 0; v < kNumVoices; ++v)
                if (patterns[(size_t) v].length() == kNumSteps && patterns[(size_t) v][step] == 'x')
                {
                    sequence.addEvent (juce::MidiMessage::noteOn (channel, Drum::midiKey[v], ZivoProcessor::kSequencerVelocity), tick);
                    sequence.addEvent (juce::MidiMessage::noteOff (channel, Drum::midiKey[v]), tick + kTicksPerQuarterNote / 8);
                }
        }
    sequence.updateMatchedPairs();
    sequence.addEvent (juce::MidiMessage::endOfTrack(), bars * 4.0 * kTicksPerQuarterNote);

    juce::MidiFile file;
    file.setTicksPerQuarterNote (kTicksPerQuarterNote);
    file.addTrack (sequence);
    return file;
}
}
