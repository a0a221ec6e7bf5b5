#include "MidiDrumTrack.h"

#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>

namespace zivo::tools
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

// The events of every track, track by track, each up to its End of Track: the file
// format ends a track there, so anything after it is not part of the music.
std::vector<juce::MidiMessage> eventsBeforeEndOfTrack (const juce::MidiFile& midi)
{
    std::vector<juce::MidiMessage> events;
    for (int t = 0; t < midi.getNumTracks(); ++t)
        for (const auto* event : *midi.getTrack (t))
        {
            if (event->message.isEndOfTrackMetaEvent())
                break;
            events.push_back (event->message);
        }
    return events;
}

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
    MidiDrumTrack track;
    const auto name = "'" + file.getFullPathName() + "'";
    juce::FileInputStream stream (file);
    if (file.isDirectory() || ! stream.openedOk())
    {
        error = "cannot read the MIDI file " + name;
        return track;
    }

    juce::MidiFile midi;
    int fileType = -1;
    if (! midi.readFrom (stream, true, &fileType))
    {
        error = name + " is not a Standard MIDI File";
        return track;
    }
    if (fileType != 0 && fileType != 1)
    {
        error = name + " is a type " + juce::String (fileType) + " MIDI file; types 0 and 1 can be rendered";
        return track;
    }

    // Files that count time in ticks of a quarter note follow their tempo map; files
    // timed in SMPTE frames count in seconds (and play at 120 BPM).
    const int timeFormat = midi.getTimeFormat();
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

    const auto events = eventsBeforeEndOfTrack (midi);
    if (! track.readTempoMap (events, timeFormat, name, error))
        return track;

    // Every note is placed by the same tempo map that gives the play head its position.
    const double ticksPerSecond = timeFormat < 0 ? smpteTicksPerSecond (timeFormat) : 0.0;
    for (const auto& message : events)
        if (message.isNoteOn() && isKitKey (message.getNoteNumber()))
        {
            const double tick = message.getTimeStamp();
            const double seconds = timeFormat > 0 ? track.secondsAt (tick / timeFormat) : tick / ticksPerSecond;
            track.hits.push_back ({ seconds, message.getNoteNumber(), (int) message.getVelocity() });
        }
    std::stable_sort (track.hits.begin(), track.hits.end(), [] (const Hit& a, const Hit& b) { return a.seconds < b.seconds; });

    if (track.hits.empty())
        error = name + " has no note the kit plays (General MIDI keys 36, 37, 38, 39, 42, 45 and 46)";
    return track;
}

bool MidiDrumTrack::readTempoMap (const std::vector<juce::MidiMessage>& events, int timeFormat, const juce::String& name,
                                  juce::String& error)
{
    std::vector<juce::MidiMessage> tempoEvents;
    std::copy_if (events.begin(), events.end(), std::back_inserter (tempoEvents),
                  [] (const juce::MidiMessage& message) { return message.isTempoMetaEvent(); });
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
