#pragma once

#include "plugin/Parameters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

namespace zivo::render
{
// A drum track from a Standard MIDI File (type 0 or 1): the note-ons of the keys the
// kit plays, on any channel, at their times in seconds (the file's tempo map
// applied), and the musical position the same tempo map gives any moment.
class MidiDrumTrack
{
public:
    struct Hit
    {
        double seconds;
        int key;
        int velocity; // 1 to 127
    };

    // Files larger than this are refused before they are read: a note every
    // millisecond for the longest render takes about 12 MB.
    static constexpr juce::int64 kMaxFileBytes = 32 << 20;

    // Reads the file, or returns a one-line reason why it cannot. Time and memory
    // grow in proportion to the file's size.
    static MidiDrumTrack read (const juce::File& file, juce::String& error);
    // The same from the file's bytes; `name` is how messages call the file.
    static MidiDrumTrack fromBytes (const void* data, size_t size, const juce::String& name, juce::String& error);

    const std::vector<Hit>& getHits() const noexcept { return hits; }
    double quarterNotesAt (double seconds) const noexcept;
    double bpmAt (double seconds) const noexcept;
    // The moments (seconds from the start) at which the tempo changes, in order.
    std::vector<double> getTempoChanges() const;

private:
    struct TempoSegment
    {
        double seconds, quarterNotes, bpm;
    };

    // Builds the tempo map from the file's tempo events (none for files timed in SMPTE
    // frames), or says why it cannot.
    bool readTempoMap (std::vector<juce::MidiMessage> tempoEvents, int timeFormat, const juce::String& name, juce::String& error);
    const TempoSegment& segmentAt (double seconds) const noexcept;
    double secondsAt (double quarterNotes) const noexcept;

    std::vector<Hit> hits;
    std::vector<TempoSegment> tempo { { 0.0, 0.0, 120.0 } };
};

// A step pattern as a Standard MIDI File: `bars` bars at `bpm` on channel 10, each
// hit on the kit's key at the sequencer's velocity, its odd steps swung as the
// sequencer swings them. An empty pattern string leaves a voice out.
juce::MidiFile patternAsMidiFile (const std::array<juce::String, kNumVoices>& patterns, double bpm, float swing, int bars);
}
