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

    // The tempo map, from the tempo events' ticks (files timed in SMPTE frames have
    // none: they play at 120 BPM).
    const int ticksPerQuarterNote = midi.getTimeFormat();
    if (ticksPerQuarterNote > 0)
    {
        juce::MidiMessageSequence tempoEvents;
        midi.findAllTempoEvents (tempoEvents);
        double lastTick = 0.0;
        for (const auto* event : tempoEvents)
        {
            const auto& message = event->message;
            const double secondsPerQuarterNote = message.getTempoSecondsPerQuarterNote();
            if (secondsPerQuarterNote <= 0.0)
                continue;
            const auto& last = track.tempo.back();
            const double tick = message.getTimeStamp();
            const double seconds = last.seconds + (tick - lastTick) / ticksPerQuarterNote * 60.0 / last.bpm;
            const TempoSegment segment { seconds, tick / ticksPerQuarterNote, 60.0 / secondsPerQuarterNote };
            if (juce::exactlyEqual (seconds, last.seconds))
                track.tempo.back() = segment;
            else
                track.tempo.push_back (segment);
            lastTick = tick;
        }
    }

    midi.convertTimestampTicksToSeconds();
    for (int t = 0; t < midi.getNumTracks(); ++t)
        for (const auto* event : *midi.getTrack (t))
        {
            const auto& message = event->message;
            if (message.isNoteOn() && isKitKey (message.getNoteNumber()))
                track.hits.push_back ({ message.getTimeStamp(), message.getNoteNumber(), (int) message.getVelocity() });
        }
    std::stable_sort (track.hits.begin(), track.hits.end(), [] (const Hit& a, const Hit& b) { return a.seconds < b.seconds; });

    if (track.hits.empty())
        error = name + " has no note the kit plays (General MIDI keys 36, 37, 38, 39, 42, 45 and 46)";
    return track;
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
