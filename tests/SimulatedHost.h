#pragma once

// A host simulated in full, to prove the step sequencer's clock over many songs: a true
// tempo map (steady pieces, and ramps linear in quarter notes as Ardour plays them), a
// song played on it (loops, locates, a stop), the blocks a host would hand the plug-in
// with what it tells in each, and the hits a clock that knew the song would fire, each
// with the tolerance that what the host hides allows. Plain C++ with no JUCE, so that a
// fuzz target can drive it too.

#include "clock/HostReport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zivo::simulated
{
constexpr double kTick = 1.0 / 1920.0; // Ardour's resolution, in quarter notes
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The steepest ramp a song has, in BPM per quarter note: a little steeper than 90 to 150 BPM
// over two bars.
constexpr double kSteepestRamp = 8.0;
// The steepest ramp a clock may take two changes of the told tempo for (the clock's own
// limit): 60 to 180 BPM over a bar.
constexpr double kSteepestBelievedRamp = 30.0;

// Random choices that replay alike on every standard library: only the engine's own
// output is used (the standard fixes it), none of the library's distributions.
class Dice
{
public:
    explicit Dice (std::uint64_t seed) : engine (seed) {}

    double unit() { return static_cast<double> (engine() >> 11) * 0x1.0p-53; } // [0, 1)
    double real (double low, double high) { return low + (high - low) * unit(); }
    double logReal (double low, double high) { return low * std::exp (std::log (high / low) * unit()); }
    int integer (int low, int high) { return low + static_cast<int> ((engine() >> 16) % static_cast<std::uint64_t> (high - low + 1)); }
    bool chance (double probability) { return unit() < probability; }
    std::uint64_t raw() { return engine(); }

    template <typename T, size_t N>
    T pick (const T (&choices)[N])
    {
        return choices[static_cast<size_t> (integer (0, static_cast<int> (N) - 1))];
    }

private:
    std::mt19937_64 engine;
};

//==============================================================================
// The song's tempo, exactly: time from position and position from time in closed form.
class TempoMap
{
public:
    // From fromPpq until the next piece: steady (slope 0), or a ramp whose tempo changes by
    // `slope` BPM per quarter note, bpm(q) = bpm + slope (q - fromPpq).
    struct Piece
    {
        double fromPpq, bpm, slope, fromSeconds;

        double bpmAt (double ppq) const noexcept { return bpm + slope * (ppq - fromPpq); }
        bool isRamp() const noexcept { return slope != 0.0; }
        // dt/dq = 60 / bpm(q): t = 60 / slope ln (bpm(q) / bpm), and its inverse.
        double secondsFor (double quarters) const noexcept
        {
            return isRamp() ? 60.0 / slope * std::log1p (slope * quarters / bpm) : 60.0 * quarters / bpm;
        }
        double quartersIn (double seconds) const noexcept
        {
            return isRamp() ? bpm / slope * std::expm1 (slope * seconds / 60.0) : bpm * seconds / 60.0;
        }
    };

    explicit TempoMap (double bpm = 120.0) : pieces { { 0.0, bpm, 0.0, 0.0 } } {}

    // From atPpq on, bpm held: a step where it differs from the tempo there.
    TempoMap& steady (double atPpq, double bpm) { return add (atPpq, bpm, 0.0); }

    // From atPpq on, a ramp from fromBpm to toBpm over lengthPpq, then toBpm held.
    TempoMap& ramp (double atPpq, double fromBpm, double toBpm, double lengthPpq)
    {
        add (atPpq, fromBpm, (toBpm - fromBpm) / lengthPpq);
        return add (atPpq + lengthPpq, toBpm, 0.0);
    }

    const std::vector<Piece>& all() const noexcept { return pieces; }

    const Piece& pieceAt (double ppq) const noexcept { return pieces[indexAt (ppq)]; }
    double pieceEnd (const Piece& piece) const noexcept
    {
        const auto index = static_cast<size_t> (&piece - pieces.data());
        return index + 1 < pieces.size() ? pieces[index + 1].fromPpq : kInfinity;
    }

    double secondsAt (double ppq) const noexcept
    {
        const auto& piece = pieceAt (ppq);
        return piece.fromSeconds + piece.secondsFor (ppq - piece.fromPpq);
    }

    double ppqAt (double seconds) const noexcept
    {
        const auto next = std::upper_bound (pieces.begin(), pieces.end(), seconds, [] (double t, const Piece& p) { return t < p.fromSeconds; });
        const auto& piece = next == pieces.begin() ? pieces.front() : *(next - 1);
        return piece.fromPpq + piece.quartersIn (seconds - piece.fromSeconds);
    }

    double bpmAt (double ppq) const noexcept { return pieceAt (ppq).bpmAt (ppq); }

    // True when the tempo or its slope changes at a position in (from, to].
    bool changesWithin (double from, double to) const noexcept
    {
        for (size_t i = 1; i < pieces.size(); ++i)
            if (pieces[i].fromPpq > from && pieces[i].fromPpq <= to)
                return true;
        return false;
    }

    bool isInsideRamp (double ppq) const noexcept
    {
        const auto& piece = pieceAt (ppq);
        return piece.isRamp() && ppq > piece.fromPpq && ppq < pieceEnd (piece);
    }

    std::string describe() const
    {
        std::ostringstream out;
        for (size_t i = 0; i < pieces.size(); ++i)
        {
            const auto& piece = pieces[i];
            out << (i == 0 ? "" : "; ") << "from " << piece.fromPpq << ": ";
            if (piece.isRamp())
                out << piece.bpm << " -> " << piece.bpmAt (pieceEnd (piece)) << " BPM over " << pieceEnd (piece) - piece.fromPpq;
            else
                out << piece.bpm << " BPM";
        }
        return out.str();
    }

private:
    std::vector<Piece> pieces;

    size_t indexAt (double ppq) const noexcept
    {
        const auto next = std::upper_bound (pieces.begin(), pieces.end(), ppq, [] (double q, const Piece& p) { return q < p.fromPpq; });
        return next == pieces.begin() ? 0 : static_cast<size_t> (next - pieces.begin() - 1);
    }

    TempoMap& add (double atPpq, double bpm, double slope)
    {
        auto& last = pieces.back();
        if (atPpq < last.fromPpq)
            throw std::invalid_argument ("tempo pieces go in order");
        if (atPpq == last.fromPpq)
            last = { atPpq, bpm, slope, last.fromSeconds };
        else if (slope != 0.0 || last.isRamp() || bpm != last.bpm) // holding the same tempo changes nothing
            pieces.push_back ({ atPpq, bpm, slope, last.fromSeconds + last.secondsFor (atPpq - last.fromPpq) });
        return *this;
    }
};

//==============================================================================
// The sixteen-step grid: a step per sixteenth note from position 0, the odd step of each
// eighth note's pair swing * half a sixteenth late. Steps are counted from the song's start;
// the step of the pattern is the count modulo 16.
inline double stepStart (std::int64_t count, double swing) noexcept
{
    return (static_cast<double> (count) + (count % 2 != 0 ? 0.5 * swing : 0.0)) / 4.0;
}

// The count of the step a position lies in.
inline std::int64_t stepCount (double ppq, double swing) noexcept
{
    const double u = ppq * 4.0;
    const double pair = std::floor (u * 0.5);
    const double rest = u - 2.0 * pair;
    return 2 * static_cast<std::int64_t> (pair) + (rest >= 1.0 + 0.5 * swing ? 1 : 0);
}

inline int stepOf (std::int64_t count) noexcept { return static_cast<int> (((count % 16) + 16) % 16); }

//==============================================================================
// What a host tells the clock, as flags that combine. None: the exact position and the
// tempo at each block's first sample, and the song's position in samples as its clock.
namespace tells
{
enum : unsigned
{
    exactly = 0,
    ticks = 1u << 0,      // positions rounded to Ardour's ticks
    onceABeat = 1u << 1,  // told only in the first block after a beat began, and where play starts or jumps (LV2 hosts)
    jitter = 1u << 2,     // positions up to half a millisecond off either way, uniformly in time
    startTempo = 1u << 3, // through a ramp, the ramp's first tempo told, the position following the ramp (Ardour)
    noFrame = 1u << 4,    // no sample clock
    framesOnly = 1u << 5, // a host whose musical fields are refused: the sample clock and the tempo only
    loopPoints = 1u << 6, // the loop told, blocks running on past its end; without, blocks end at the loop's end
};

inline std::string describe (unsigned flags)
{
    static constexpr std::pair<unsigned, const char*> names[] { { ticks, "ticks" },           { onceABeat, "once a beat" },
                                                                { jitter, "jitter" },         { startTempo, "start tempo" },
                                                                { noFrame, "no frame" },      { framesOnly, "frames only" },
                                                                { loopPoints, "loop points" } };
    std::string text;
    for (const auto& [flag, name] : names)
        if ((flags & flag) != 0)
            text += (text.empty() ? "" : ", ") + std::string (name);
    return text.empty() ? "exact" : text;
}

// The combinations some host makes. Jitter comes from hosts that tell the true tempo;
// the ramp's first tempo comes with ticks and the sample clock (Ardour); LV2 hosts, which
// tell once a beat, have no loop points; a host that tells only frames tells no loop
// either.
inline bool areSensible (unsigned flags) noexcept
{
    if ((flags & jitter) != 0 && (flags & (startTempo | ticks)) != 0)
        return false;
    if ((flags & startTempo) != 0 && ((flags & ticks) == 0 || (flags & noFrame) != 0))
        return false;
    if ((flags & onceABeat) != 0 && (flags & loopPoints) != 0)
        return false;
    if ((flags & framesOnly) != 0 && (flags & (ticks | jitter | startTempo | noFrame | loopPoints)) != 0)
        return false;
    return true;
}
}

//==============================================================================
// How a host sizes its blocks: one size throughout, a new size every block, or runs of
// either.
struct BlockSizing
{
    enum class Kind { fixed, random, runs };
    Kind kind = Kind::fixed;
    int size = 512;
    std::uint64_t seed = 1;

    std::string describe() const
    {
        switch (kind)
        {
            case Kind::fixed: return "blocks of " + std::to_string (size);
            case Kind::random: return "random block sizes";
            case Kind::runs: return "runs of fixed and random block sizes";
        }
        return {};
    }
};

class BlockSizer
{
public:
    static constexpr int kLargest = 8192;

    explicit BlockSizer (const BlockSizing& how) : sizing (how), dice (how.seed) {}

    int next()
    {
        if (sizing.kind == BlockSizing::Kind::fixed)
            return sizing.size;
        if (sizing.kind == BlockSizing::Kind::runs && runLeft-- <= 0)
        {
            static constexpr int fixedSizes[] { 64, 256, 1024, 2048, 4096, 8192 };
            runLeft = dice.integer (1, 64);
            runSize = dice.chance (0.5) ? dice.pick (fixedSizes) : 0;
        }
        if (runSize > 0)
            return runSize;
        // Half uniform, half spread evenly over the octaves, for plenty of small blocks too.
        return dice.chance (0.5) ? dice.integer (1, kLargest) : static_cast<int> (dice.logReal (1.0, kLargest + 1.0));
    }

private:
    BlockSizing sizing;
    Dice dice;
    int runLeft = 0;
    int runSize = 0;
};

//==============================================================================
struct Song
{
    TempoMap map;
    float swing = 0.0f;
    double sampleRate = 48000.0;
    std::int64_t length = 0; // samples the host runs for, stopped or playing
    double startPpq = 0.0;
    std::optional<std::pair<double, double>> loop; // on eighth notes, at least a beat long

    // Jumps at the first block starting at or after atSample, told at that block.
    struct Locate
    {
        std::int64_t atSample;
        double toPpq;
    };
    std::vector<Locate> locates; // in time order

    // Stopped blocks from the first block at or after atSample, for forSamples; then play
    // from playFrom, or where it stopped.
    struct Stop
    {
        std::int64_t atSample, forSamples;
        std::optional<double> playFrom;
    };
    std::optional<Stop> stop;

    std::string describe() const
    {
        std::ostringstream out;
        out << sampleRate << " Hz, swing " << swing << ", " << length << " samples, from " << startPpq;
        if (loop)
            out << ", loop " << loop->first << " to " << loop->second;
        for (const auto& locate : locates)
            out << ", locate at sample " << locate.atSample << " to " << locate.toPpq;
        if (stop)
        {
            out << ", stop at sample " << stop->atSample << " for " << stop->forSamples << ", then play from ";
            out << (stop->playFrom ? std::to_string (*stop->playFrom) : std::string ("there"));
        }
        return out.str();
    }
};

// A hit the clock should fire (or, optional, may): the step, its true sample, and how far
// off it may fire.
struct Hit
{
    enum class Kind { pass, landing, loopReturn, ghost, caughtUp };
    Kind kind;
    std::int64_t sample;
    int step;
    double tolerance; // samples
    bool optional = false;
    std::int64_t before = std::numeric_limits<std::int64_t>::max(); // matched only by a fire before this sample
    double ppq = 0.0;

    std::int64_t earliest() const noexcept { return static_cast<std::int64_t> (std::ceil (static_cast<double> (sample) - tolerance)); }
    std::int64_t latest() const noexcept
    {
        return std::min (static_cast<std::int64_t> (std::floor (static_cast<double> (sample) + tolerance)), before - 1);
    }
};

struct Fired
{
    std::int64_t sample;
    int step;
};

//==============================================================================
// The song as a host plays it and tells it, block by block, with the hits a clock should
// fire.
class Playback
{
public:
    // The song playing on along the map from a position, from a host sample on, until a
    // stop, a jump or the loop's return.
    struct Stretch
    {
        enum class Entry { start, locate, loopReturn };
        Entry entry;
        double fromSample;   // fractional where the loop returns inside a block
        double fromPpq;
        double fromSeconds;  // map time at fromPpq
        std::int64_t first;  // its first sample
        std::int64_t end;    // the sample after its last
        std::int64_t firstFrame;
        bool returnsInside = false; // begins where the loop returned inside a block (time runs on from the stretch before)
        bool endsInReturn = false;  // ends there
        bool jumpIsKnown = true;    // the host tells enough for the clock to know this is no tempo change
        std::int64_t longestTold = 0; // the longest time between told blocks in it, or to its end
    };

    struct Block
    {
        std::int64_t start;
        clock::HostReport report;
        int stretch; // the stretch at its first sample, -1 while stopped
    };

    // A playing block the host told about, with the song's true position there.
    struct Told
    {
        std::int64_t sample;
        int stretch;
        double ppq;
    };

    Playback (Song songToPlay, unsigned tellFlags, BlockSizing sizing, std::uint64_t noiseSeed)
        : song (std::move (songToPlay)), flags (tellFlags), rate (song.sampleRate)
    {
        play (sizing, noiseSeed);
        measureToldIntervals();
        findHits();
    }

    const Song& theSong() const noexcept { return song; }
    unsigned tellFlags() const noexcept { return flags; }
    const std::vector<Block>& blocks() const noexcept { return playedBlocks; }
    const std::vector<Stretch>& stretches() const noexcept { return playedStretches; }
    const std::vector<Hit>& hits() const noexcept { return expected; }
    const std::vector<std::string>& notes() const noexcept { return changes; }

    double positionAt (const Stretch& stretch, double sample) const noexcept
    {
        // Exact where the stretch starts: a round trip through time could land an ulp early,
        // in the step before.
        if (sample == stretch.fromSample)
            return stretch.fromPpq;
        const double ppq = song.map.ppqAt (stretch.fromSeconds + (sample - stretch.fromSample) / rate);
        // Nor, a hair after the start, before it.
        return sample > stretch.fromSample ? std::max (ppq, stretch.fromPpq) : ppq;
    }

    double sampleAt (const Stretch& stretch, double ppq) const noexcept
    {
        return stretch.fromSample + (song.map.secondsAt (ppq) - stretch.fromSeconds) * rate;
    }

private:
    Song song;
    unsigned flags;
    double rate;
    std::vector<Block> playedBlocks;
    std::vector<Stretch> playedStretches;
    std::vector<Told> told;
    std::vector<Hit> expected;
    std::vector<std::string> changes;
    double fastestGuess = 0.0; // BPM: the fastest tempo a clock's guess can reach within a told interval

    bool has (unsigned flag) const noexcept { return (flags & flag) != 0; }
    double millisecond() const noexcept { return 0.001 * rate; }

    //==========================================================================
    // The host.

    struct LastTold
    {
        std::int64_t sample = 0;
        double ppq = 0.0; // as told
        double bpm = 0.0;
        std::optional<std::int64_t> frame;
        double truePpq = 0.0;
    };

    void begin (Stretch::Entry entry, double fromSample, double ppq, bool returnsInside = false, bool jumpIsKnown = true)
    {
        Stretch stretch { entry, fromSample, ppq, song.map.secondsAt (ppq), static_cast<std::int64_t> (std::ceil (fromSample)), 0, 0, returnsInside, false, jumpIsKnown };
        stretch.firstFrame = std::llround ((stretch.fromSeconds + (static_cast<double> (stretch.first) - fromSample) / rate) * rate);
        stretch.end = std::numeric_limits<std::int64_t>::max();
        playedStretches.push_back (stretch);
    }

    void endAt (std::int64_t sample) { playedStretches.back().end = sample; }

    bool canReturn (const Stretch& stretch) const noexcept { return song.loop.has_value() && stretch.fromPpq < song.loop->second; }

    // The sample at which the song reaches the loop's end, or infinity.
    double returnSample (const Stretch& stretch) const noexcept { return canReturn (stretch) ? sampleAt (stretch, song.loop->second) : kInfinity; }

    // A position well inside a step: ticks and the half-sample rounding of a sample clock
    // cannot put it in the step before or after.
    bool isWellInsideAStep (double ppq) const noexcept
    {
        const auto count = stepCount (ppq, song.swing);
        return ppq - stepStart (count, song.swing) >= 0.02 && stepStart (count + 1, song.swing) - ppq >= 0.02;
    }

    double toldTempoAt (double ppq) const noexcept { return has (tells::startTempo) ? song.map.pieceAt (ppq).bpm : song.map.bpmAt (ppq); }

    double toldPosition (double ppq) const noexcept { return has (tells::ticks) ? std::round (ppq / kTick) * kTick : ppq; }

    clock::HostReport stoppedReport (double ppq, std::int64_t frame, int numSamples) const
    {
        clock::HostReport report;
        report.playing = false;
        report.sampleRate = rate;
        report.numSamples = numSamples;
        report.bpm = toldTempoAt (ppq);
        if (! has (tells::framesOnly))
            report.ppq = toldPosition (ppq);
        if (! has (tells::noFrame))
            report.frame = frame;
        return report;
    }

    // A locate the clock could take for a tempo change is not made. Without a sample clock a
    // jump back to after the last told position is what a slower tempo would do; and where
    // the told tempo is not the pace (through a ramp), so is any jump forward.
    std::optional<std::string> whyNotLocate (double target, double now, double reference) const
    {
        if (! has (tells::noFrame))
            return std::nullopt;
        const double noise = 0.002 * song.map.bpmAt (now) / 60.0 + 2.0 * kTick;
        if (target < now && target >= reference - noise)
            return std::string ("back to after the last told position");
        if (target >= now && has (tells::startTempo))
            return std::string ("forward, with the ramp's first tempo told");
        return std::nullopt;
    }

    void play (const BlockSizing& sizing, std::uint64_t noiseSeed)
    {
        BlockSizer sizer (sizing);
        Dice noise (noiseSeed);
        LastTold last;
        bool returnedSinceTold = false;
        size_t nextLocate = 0;
        bool stopped = false;
        std::int64_t n = 0;

        begin (Stretch::Entry::start, 0.0, song.startPpq);
        while (n < song.length)
        {
            if (song.stop && ! stopped && n >= song.stop->atSample)
            {
                stopped = true;
                const auto& current = playedStretches.back();
                const double at = positionAt (current, static_cast<double> (n));
                const auto frame = current.firstFrame + (n - current.first);
                endAt (n);
                for (const auto until = n + song.stop->forSamples; n < until && n < song.length;)
                {
                    const int length = static_cast<int> (std::min<std::int64_t> (sizer.next(), song.length - n));
                    playedBlocks.push_back ({ n, stoppedReport (at, frame, length), -1 });
                    n += length;
                }
                if (n >= song.length)
                    break;
                double from = song.stop->playFrom.value_or (at);
                // Played again where it stopped, the song must be well inside a step (the told
                // position could put it in the step before), and with the ramp's first tempo
                // told, not inside a ramp (nothing would tell the pace there).
                if (! song.stop->playFrom && (! isWellInsideAStep (at) || (has (tells::startTempo) && song.map.isInsideRamp (at))))
                {
                    from = 0.0;
                    changes.push_back ("played again from the top, not from " + std::to_string (at));
                }
                begin (Stretch::Entry::start, static_cast<double> (n), from);
            }

            if (nextLocate < song.locates.size() && n >= song.locates[nextLocate].atSample)
            {
                const double target = song.locates[nextLocate++].toPpq;
                const double now = positionAt (playedStretches.back(), static_cast<double> (n));
                const double reference = returnedSinceTold ? song.loop->first : last.truePpq;
                if (const auto why = whyNotLocate (target, now, reference))
                {
                    changes.push_back ("no locate at sample " + std::to_string (n) + " to " + std::to_string (target) + ": " + *why);
                }
                else
                {
                    endAt (n);
                    begin (Stretch::Entry::locate, static_cast<double> (n), target, false, ! has (tells::noFrame) || target < now);
                }
            }

            // The loop's return at this block's first sample.
            if (const double at = returnSample (playedStretches.back()); std::ceil (at) <= static_cast<double> (n))
            {
                endAt (n);
                if (has (tells::loopPoints))
                {
                    playedStretches.back().endsInReturn = true;
                    begin (Stretch::Entry::loopReturn, at, song.loop->first, true);
                    returnedSinceTold = true;
                }
                else
                {
                    begin (Stretch::Entry::loopReturn, static_cast<double> (n), song.loop->first);
                }
            }

            // Without points the host ends its block where the song reaches the loop's end.
            int length = static_cast<int> (std::min<std::int64_t> (sizer.next(), song.length - n));
            if (const double at = returnSample (playedStretches.back()); ! has (tells::loopPoints) && std::ceil (at) < static_cast<double> (n + length))
                length = static_cast<int> (static_cast<std::int64_t> (std::ceil (at)) - n);

            const int stretchIndex = static_cast<int> (playedStretches.size()) - 1;
            const auto& stretch = playedStretches.back();
            const double truePpq = positionAt (stretch, static_cast<double> (n));
            const bool startsStretch = stretch.first == n && stretch.fromSample == static_cast<double> (n);
            const bool isTold = ! has (tells::onceABeat) || startsStretch || std::floor (truePpq) > std::floor (last.truePpq);

            clock::HostReport report;
            report.told = isTold;
            report.playing = true;
            report.sampleRate = rate;
            report.numSamples = length;
            if (isTold)
            {
                double ppq = truePpq;
                // Where play starts or jumps the host tells the position it was given. Its jitter
                // never takes the song before its start (that would be a count-in), nor before
                // where this stretch of play began, at a tempo the song did not play at.
                if (has (tells::jitter) && ! startsStretch)
                    ppq = std::max (positionAt (stretch, std::max (static_cast<double> (n) + noise.real (-0.5, 0.5) * millisecond(), stretch.fromSample)), 0.0);
                last = { n, toldPosition (ppq), toldTempoAt (truePpq), stretch.firstFrame + (n - stretch.first), truePpq };
                returnedSinceTold = false;
                told.push_back ({ n, stretchIndex, truePpq });
            }
            // A block told nothing about carries the last told values on, as a plug-in
            // wrapper that keeps them would.
            const double elapsed = static_cast<double> (n - last.sample);
            report.ppq = last.ppq + elapsed * last.bpm / 60.0 / rate;
            report.bpm = last.bpm;
            report.frame = *last.frame + (n - last.sample);
            if (has (tells::loopPoints))
                report.loop = song.loop;
            if (has (tells::framesOnly))
                report.ppq.reset();
            if (has (tells::noFrame))
                report.frame.reset();

            // With points the song returns inside the block.
            for (double at = returnSample (playedStretches.back()); has (tells::loopPoints) && std::ceil (at) < static_cast<double> (n + length);
                 at = returnSample (playedStretches.back()))
            {
                endAt (static_cast<std::int64_t> (std::ceil (at)));
                playedStretches.back().endsInReturn = true;
                begin (Stretch::Entry::loopReturn, at, song.loop->first, true);
                returnedSinceTold = true;
            }

            playedBlocks.push_back ({ n, report, stretchIndex });
            n += length;
        }
        if (playedStretches.back().end > n)
            endAt (n);
    }

    //==========================================================================
    // The hits.

    void measureToldIntervals()
    {
        for (size_t i = 0; i < told.size(); ++i)
        {
            auto& stretch = playedStretches[static_cast<size_t> (told[i].stretch)];
            const auto next = i + 1 < told.size() ? std::min (told[i + 1].sample, stretch.end) : stretch.end;
            stretch.longestTold = std::max (stretch.longestTold, next - told[i].sample);
        }
        // Where the loop returned inside a block, the told interval runs on across the return.
        for (size_t i = 1; i < playedStretches.size(); ++i)
            if (playedStretches[i].returnsInside)
                playedStretches[i].longestTold = std::max ({ playedStretches[i].longestTold, playedStretches[i - 1].longestTold, std::int64_t { BlockSizer::kLargest } });

        // A guess may follow a ramp's slope on past its end; for the couple of quarter notes a
        // told interval spans at most, it stays below this.
        double fastest = 0.0;
        for (const auto& piece : song.map.all())
            fastest = std::max ({ fastest, piece.bpm, piece.isRamp() ? piece.bpmAt (song.map.pieceEnd (piece)) : 0.0 });
        fastestGuess = fastest + 2.0 * kSteepestBelievedRamp;
    }

    // Samples by which a hit may miss its true sample beyond the millisecond every hit has: no
    // more than what the host hid from the clock.
    //  - A tempo change (a step, a ramp's start or end) the clock could not know of: one after
    //    the last told block before the hit, up to the hit; or one in the two told intervals
    //    before that block, where the clock cannot yet tell a step from a ramp's start nor see
    //    a ramp's end. The hit may fire where any guess the clock could make there puts it.
    //  - Told a ramp's first tempo, the ramp's stray from the straight line at that tempo, up
    //    to two ticks or a millisecond: positions hide a stray that small (a host's jitter
    //    spreads them by a millisecond, and a clock cannot yet tell which host it has); and
    //    the pace the positions show to a tick per tenth of a second, over the told interval.
    // The hit lies at `ppq` in stretch `h`, truly at sample `at`; only told blocks before
    // `limit` count (a jump or stop there cuts the stretch off).
    double allowance (int h, double ppq, double at, std::int64_t limit) const
    {
        // The last told block start at or before the hit: where the clock last knew the song.
        const double latestStart = std::min (std::floor (at), static_cast<double> (limit - 1));
        const auto after = std::upper_bound (told.begin(), told.end(), latestStart, [] (double s, const Told& t) { return s < static_cast<double> (t.sample); });
        if (after == told.begin() || ! isOnTheWay (*(after - 1), h))
            throw std::logic_error ("a hit away from any told block");
        const auto last = static_cast<size_t> (after - told.begin()) - 1;
        double hidden = hiddenFrom (last, h, ppq, at, limit, false);

        // A clock counting ahead of a slowing it cannot know of fires the hit early, inside an
        // earlier told block, knowing only what was told there. No count covers more than
        // `reach` within one told interval.
        const double reach = fastestGuess / 60.0 * static_cast<double> (playedStretches[static_cast<size_t> (h)].longestTold) / rate;
        for (size_t earlier = last; earlier-- > 0 && isOnTheWay (told[earlier], h) && ppq - told[earlier].ppq <= reach;)
            hidden = std::max (hidden, hiddenFrom (earlier, h, ppq, at, limit, true));

        double underResolution = 0.0;
        if (has (tells::startTempo))
        {
            const auto& map = song.map;
            const auto& stretch = playedStretches[static_cast<size_t> (h)];
            const auto* ramp = &map.pieceAt (ppq);
            if (! ramp->isRamp() && told[last].stretch == h)
                ramp = &map.pieceAt (told[last].ppq);
            if (ramp->isRamp() && stretch.fromPpq <= ramp->fromPpq)
            {
                const double rampStart = sampleAt (stretch, ramp->fromPpq);
                const double when = std::min (at, sampleAt (stretch, map.pieceEnd (*ramp)));
                const double line = ramp->fromPpq + ramp->bpm / 60.0 * (when - rampStart) / rate;
                const double strayed = std::abs (positionAt (stretch, when) - line);
                // Past that, the pace shows only in positions rounded to ticks: measured over
                // the tenth of a second a clock can wait for, it is a tick per tenth of a
                // second uncertain, carried over the told interval the hit lies in.
                const double toldInterval = static_cast<double> (nextToldAfter (at, limit)) - static_cast<double> (told[last].sample);
                const double paceUnseen = kTick * toldInterval / (0.1 * rate);
                const double hiddenStray = std::max (2.0 * kTick, 0.001 * map.bpmAt (ppq) / 60.0);
                underResolution = (std::min (strayed, hiddenStray) + paceUnseen) * 60.0 / map.bpmAt (ppq) * rate;
            }
        }
        return hidden + underResolution + jitterAcrossAChange (told[last], ppq);
    }

    // A host's jitter is in time: at a change of tempo within half a millisecond of a told
    // block, the told position may lie off by half a millisecond of the faster tempo, which
    // at the hit's slower tempo is longer.
    double jitterAcrossAChange (const Told& from, double ppq) const
    {
        if (! has (tells::jitter))
            return 0.0;
        const auto& stretch = playedStretches[static_cast<size_t> (from.stretch)];
        const double at = static_cast<double> (from.sample), halfMs = 0.5 * millisecond();
        const double fastest = std::max (song.map.bpmAt (positionAt (stretch, std::max (at - halfMs, stretch.fromSample))), song.map.bpmAt (positionAt (stretch, at + halfMs)));
        return halfMs * std::max (fastest / song.map.bpmAt (ppq) - 1.0, 0.0);
    }

    // The first told block after a sample, or the limit.
    std::int64_t nextToldAfter (double sample, std::int64_t limit) const noexcept
    {
        const auto next = std::upper_bound (told.begin(), told.end(), sample, [] (double s, const Told& t) { return s < static_cast<double> (t.sample); });
        return next == told.end() ? limit : std::min (next->sample, limit);
    }

    // A told block from which the song went on to stretch h: in it, or in the one before
    // when the loop returned inside a block.
    bool isOnTheWay (const Told& from, int h) const noexcept
    {
        return from.stretch == h || (from.stretch == h - 1 && playedStretches[static_cast<size_t> (h)].returnsInside);
    }

    // How far a tempo change the clock could not know of, told last at told[index], may move
    // the hit (at `ppq` in stretch h, truly at sample `at`): the largest error of the guesses
    // the clock could make from there. With `inItsBlock`, only a guess that fires the hit
    // before the next told block counts: an early one.
    double hiddenFrom (size_t index, int h, double ppq, double at, std::int64_t limit, bool inItsBlock) const
    {
        const auto& map = song.map;
        const auto& from = told[index];

        // The song's way from there to the hit: within a stretch, or across the loop's return
        // (a change of pace the clock cannot know of, unless the tempo matches).
        double distance = ppq - from.ppq;
        bool changedAhead = true;
        if (from.stretch == h)
            changedAhead = map.changesWithin (from.ppq, ppq);
        else
            distance = (song.loop->second - from.ppq) + (ppq - song.loop->first);

        // A start, a jump or a return in the two told intervals before counts as a change: the
        // clock's history of the pace starts anew there.
        const bool hasHistory = index >= 2 && told[index - 2].stretch == from.stretch;
        const bool changedBefore = ! hasHistory || map.changesWithin (told[index - 2].ppq, from.ppq);
        if (! changedAhead && ! changedBefore)
            return 0.0;

        const double bpm = map.bpmAt (from.ppq);
        const double start = static_cast<double> (from.sample);
        // The clock learns of a hit it counted late at the next told block, at the latest.
        const double nextTold = std::min (index + 1 < told.size() ? static_cast<double> (told[index + 1].sample) : kInfinity, static_cast<double> (limit));
        // The clock counts from the position told, which rounding or jitter put off the
        // song's: a guess that reaches the hit early may reach it that much sooner still.
        const double toldOff = (has (tells::ticks) ? 1.25 * kTick * 60.0 / bpm * rate : 0.0) + (has (tells::jitter) ? 0.001 * rate : 0.0);
        double error = 0.0;
        const auto guessFrom = [&] (double pace, double slope)
        {
            const double growth = 1.0 + slope * distance / pace;
            const double when = slope == 0.0 ? start + 60.0 * distance / pace * rate
                                : growth > 0.0 ? start + 60.0 / slope * std::log (growth) * rate
                                               : kInfinity;
            if (inItsBlock)
                error = std::max (error, when - toldOff < nextTold && when < at ? at - when + toldOff : 0.0);
            else
                error = std::max (error, when >= at ? std::max (std::min (when, nextTold) - at, 0.0) : at - when);
        };
        const auto guess = [&] (double slope) { guessFrom (bpm, slope); };
        // The clock may fire the hit where the song held the pace it had at the told block, or
        // where it went on changing it as it did there.
        guess (0.0);
        guess (map.pieceAt (from.ppq).slope);
        if (changedBefore && hasHistory)
        {
            // Not yet able to see a ramp's end, it may go on changing the pace as it did at the
            // two told blocks before; not yet able to tell a step from a ramp's start, as the
            // pace changed over those two intervals, though no more steeply than a song's ramp
            // goes.
            guess (map.pieceAt (told[index - 1].ppq).slope);
            guess (map.pieceAt (told[index - 2].ppq).slope);
            const double seen = (bpm - map.bpmAt (told[index - 2].ppq)) / (from.ppq - told[index - 2].ppq);
            guess (std::clamp (seen, -kSteepestBelievedRamp, kSteepestBelievedRamp));
            // or over the last told interval alone.
            const double seenLast = (bpm - map.bpmAt (told[index - 1].ppq)) / (from.ppq - told[index - 1].ppq);
            if (std::isfinite (seenLast))
                guess (std::clamp (seenLast, -kSteepestBelievedRamp, kSteepestBelievedRamp));
        }
        if (changedBefore && has (tells::startTempo))
        {
            // Told a ramp's first tempo, the clock cannot yet know the pace itself: it may count
            // at the tempo told, or at the pace the positions moved at over the last interval.
            guessFrom (toldTempoAt (from.ppq), 0.0);
            if (index >= 1 && told[index - 1].stretch == from.stretch && from.sample > told[index - 1].sample)
                guessFrom ((from.ppq - told[index - 1].ppq) * 60.0 * rate / static_cast<double> (from.sample - told[index - 1].sample), 0.0);
        }
        return error;
    }

    void findHits()
    {
        const double swing = static_cast<double> (song.swing);
        constexpr auto never = std::numeric_limits<std::int64_t>::max();
        int enteredLast = -1;                 // the step the song was in last, kept through stops
        std::optional<std::int64_t> lastCount; // and its count
        bool unsure = false; // the clock may hold another step as entered last: one whose hit may fire late or early
        std::optional<std::int64_t> ghostReach; // the furthest count a clock counting ahead may have fired early

        for (size_t i = 0; i < playedStretches.size(); ++i)
        {
            const auto& stretch = playedStretches[i];
            const int h = static_cast<int> (i);
            if (stretch.first >= stretch.end)
                continue;

            // Landing: started or jumped, the step landed in fires on the jump's sample when the
            // song lands on its first sample, or when it is not the step entered last.
            const double landed = positionAt (stretch, static_cast<double> (stretch.first));
            auto count = stepCount (landed, swing);
            const int step = stepOf (count);
            const bool onFirstSample = count > stepCount (positionAt (stretch, static_cast<double> (stretch.first - 1)), swing);
            const bool fires = onFirstSample || step != enteredLast;
            if (stretch.returnsInside)
            {
                // The return inside a block is found by the clock's count, as a step is; one
                // whose window runs past a jump, a stop or the song's end may never come.
                const double tolerance = millisecond() + allowance (h, stretch.fromPpq, stretch.fromSample, stretch.end);
                const double latest = static_cast<double> (stretch.first) + tolerance;
                const bool cutOff = latest >= static_cast<double> (song.length) || (! stretch.endsInReturn && latest >= static_cast<double> (stretch.end));
                expected.push_back ({ Hit::Kind::loopReturn, stretch.first, step, tolerance, cutOff, never, stretch.fromPpq });
            }
            else if (unsure || ! stretch.jumpIsKnown)
            {
                // Whether it fires depends on the step the clock entered last, or (a jump forward
                // without a sample clock) on whether the clock took the jump for a faster pace.
                const bool required = unsure ? onFirstSample && stretch.jumpIsKnown : fires;
                expected.push_back ({ Hit::Kind::landing, stretch.first, step, millisecond(), ! required, never, landed });
            }
            else if (fires)
            {
                expected.push_back ({ Hit::Kind::landing, stretch.first, step, millisecond(), false, never, landed });
            }
            // Taken for a faster pace, the jump forward plays the steps it skipped, at once.
            if (! stretch.jumpIsKnown && lastCount)
                for (auto skipped = *lastCount + 1; skipped < count; ++skipped)
                    expected.push_back ({ Hit::Kind::caughtUp, stretch.first, stepOf (skipped), millisecond(), true, never, stepStart (skipped, swing) });
            enteredLast = step;
            lastCount = count;
            unsure = false;

            // Every step the song passes, at the first sample at or after its start.
            const double endPpq = stretch.endsInReturn ? song.loop->second : kInfinity;
            for (++count;; ++count)
            {
                const double ppq = stepStart (count, swing);
                const double at = sampleAt (stretch, ppq);
                const auto sample = static_cast<std::int64_t> (std::ceil (at));
                if (ppq >= endPpq || sample >= stretch.end)
                    break;
                const double tolerance = millisecond() + allowance (h, ppq, at, stretch.end);
                // A hit whose window runs past a jump or stop may never come: the clock learns
                // of it too late.
                const bool cutOff = ! stretch.endsInReturn && static_cast<double> (sample) + tolerance >= static_cast<double> (stretch.end);
                // A jump forward without a sample clock looks like a correction: to a clock that
                // counted ahead of a hidden slowing and played these steps early, a correction
                // back, which plays nothing twice.
                const bool playedEarly = ! stretch.jumpIsKnown && ghostReach && count <= *ghostReach;
                expected.push_back ({ Hit::Kind::pass, sample, stepOf (count), tolerance, cutOff || playedEarly, never, ppq });
                enteredLast = stepOf (count);
                lastCount = count;
                unsure = unsure || cutOff;
            }

            // Steps the song would have reached after a jump, a stop or the song's end, which a
            // clock counting ahead of a hidden slowing may fire before it.
            ghostReach.reset();
            if (stretch.endsInReturn)
                continue;
            for (;; ++count)
            {
                double ppq = stepStart (count, swing);
                int ghostStep = stepOf (count);
                const bool returns = canReturn (stretch) && has (tells::loopPoints) && ppq >= song.loop->second;
                if (returns)
                    ppq = song.loop->second, ghostStep = stepOf (stepCount (song.loop->first, swing));
                const double at = sampleAt (stretch, ppq);
                const double tolerance = millisecond() + allowance (h, ppq, at, stretch.end);
                const auto sample = static_cast<std::int64_t> (std::ceil (at));
                if (static_cast<double> (sample) - tolerance >= static_cast<double> (stretch.end))
                    break;
                expected.push_back ({ Hit::Kind::ghost, sample, ghostStep, tolerance, true, stretch.end, ppq });
                if (! returns)
                    ghostReach = count;
                unsure = true;
                if (returns)
                    break;
            }
        }
    }
};

//==============================================================================
// Matching what fired to what should: every hit that must fire fires once, within its
// tolerance, with its step; nothing else fires.
struct Verdict
{
    std::vector<Hit> missing;
    std::vector<Fired> extra;

    bool passed() const noexcept { return missing.empty() && extra.empty(); }
};

inline Verdict check (const std::vector<Hit>& hits, std::vector<Fired> fired)
{
    constexpr size_t none = std::numeric_limits<size_t>::max();
    std::stable_sort (fired.begin(), fired.end(), [] (const Fired& a, const Fired& b) { return a.sample < b.sample; });
    std::vector<size_t> order (hits.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort (order.begin(), order.end(), [&] (size_t a, size_t b) { return hits[a].earliest() < hits[b].earliest(); });

    // Each fire takes, of the unmatched hits of its step whose window holds it, the one whose
    // window closes first (a required one before an optional one): no other choice matches
    // more fires.
    const auto closesLater = [&] (size_t a, size_t b)
    { return std::pair (hits[a].latest(), hits[a].optional) > std::pair (hits[b].latest(), hits[b].optional); };
    using Open = std::priority_queue<size_t, std::vector<size_t>, decltype (closesLater)>;
    std::vector<Open> open (16, Open (closesLater));
    std::vector<size_t> hitOfFire (fired.size(), none), fireOfHit (hits.size(), none);
    std::vector<std::vector<size_t>> firesOfStep (16);
    size_t next = 0;
    for (size_t f = 0; f < fired.size(); ++f)
    {
        const auto& fire = fired[f];
        for (; next < order.size() && hits[order[next]].earliest() <= fire.sample; ++next)
            open[static_cast<size_t> (hits[order[next]].step)].push (order[next]);
        if (fire.step < 0 || fire.step >= 16)
            continue;
        firesOfStep[static_cast<size_t> (fire.step)].push_back (f);
        auto& candidates = open[static_cast<size_t> (fire.step)];
        while (! candidates.empty() && hits[candidates.top()].latest() < fire.sample)
            candidates.pop();
        if (! candidates.empty())
        {
            hitOfFire[f] = candidates.top();
            fireOfHit[candidates.top()] = f;
            candidates.pop();
        }
    }

    // A required hit left over takes a fire from an optional one, through a chain of required
    // hits passing their fires on where needed: as many fires matched, more required hits.
    for (size_t r = 0; r < hits.size(); ++r)
    {
        if (hits[r].optional || fireOfHit[r] != none)
            continue;
        std::vector<std::pair<size_t, size_t>> reached { { r, none } }; // hit, index in `reached` of the hit it came from
        std::vector<size_t> fireTaken;                                    // the fire each reached hit (but the first) would take
        std::vector<bool> seen (fired.size(), false);
        for (size_t at = 0; at < reached.size(); ++at)
        {
            const auto& hit = hits[reached[at].first];
            const auto& ofStep = firesOfStep[static_cast<size_t> (hit.step)];
            auto f = std::lower_bound (ofStep.begin(), ofStep.end(), hit.earliest(), [&] (size_t i, std::int64_t s) { return fired[i].sample < s; });
            for (; f != ofStep.end() && fired[*f].sample <= hit.latest(); ++f)
            {
                if (seen[*f] || hitOfFire[*f] == none)
                    continue;
                seen[*f] = true;
                const size_t holder = hitOfFire[*f];
                reached.push_back ({ holder, at });
                fireTaken.push_back (*f);
                if (! hits[holder].optional)
                    continue;
                // Pass the fires on along the chain back to r; the optional hit goes without.
                fireOfHit[holder] = none;
                for (size_t link = reached.size() - 1; reached[link].second != none; link = reached[link].second)
                {
                    const size_t fire = fireTaken[link - 1], taker = reached[reached[link].second].first;
                    hitOfFire[fire] = taker;
                    fireOfHit[taker] = fire;
                }
                at = reached.size();
                break;
            }
        }
    }

    Verdict verdict;
    for (size_t i = 0; i < hits.size(); ++i)
        if (fireOfHit[i] == none && ! hits[i].optional)
            verdict.missing.push_back (hits[i]);
    for (size_t f = 0; f < fired.size(); ++f)
        if (hitOfFire[f] == none)
            verdict.extra.push_back (fired[f]);
    std::sort (verdict.missing.begin(), verdict.missing.end(), [] (const Hit& a, const Hit& b) { return a.sample < b.sample; });
    return verdict;
}

inline const char* nameOf (Hit::Kind kind)
{
    switch (kind)
    {
        case Hit::Kind::pass: return "passed";
        case Hit::Kind::landing: return "landed on";
        case Hit::Kind::loopReturn: return "returned to";
        case Hit::Kind::ghost: return "not reached";
        case Hit::Kind::caughtUp: return "skipped";
    }
    return "";
}

// The first few mismatches, each beside its nearest counterpart of the same step.
inline std::string explain (const Verdict& verdict, const std::vector<Hit>& hits, const std::vector<Fired>& fired, size_t atMost = 6)
{
    std::ostringstream out;
    out << verdict.missing.size() << " missing, " << verdict.extra.size() << " extra, of " << hits.size() << " hits expected and " << fired.size()
        << " fired\n";
    for (size_t i = 0; i < std::min (atMost, verdict.missing.size()); ++i)
    {
        const auto& hit = verdict.missing[i];
        out << "  missing: step " << hit.step << " " << nameOf (hit.kind) << " at sample " << hit.sample << " (" << hit.ppq << " qn, within "
            << hit.tolerance << " samples)";
        const Fired* nearest = nullptr;
        for (const auto& fire : fired)
            if (fire.step == hit.step && (nearest == nullptr || std::llabs (fire.sample - hit.sample) < std::llabs (nearest->sample - hit.sample)))
                nearest = &fire;
        if (nearest != nullptr)
            out << "; nearest fire of that step at " << nearest->sample << " (" << nearest->sample - hit.sample << ")";
        out << "\n";
    }
    for (size_t i = 0; i < std::min (atMost, verdict.extra.size()); ++i)
    {
        const auto& fire = verdict.extra[i];
        out << "  extra: step " << fire.step << " at sample " << fire.sample;
        const Hit* nearest = nullptr;
        for (const auto& hit : hits)
            if (hit.step == fire.step && (nearest == nullptr || std::llabs (fire.sample - hit.sample) < std::llabs (fire.sample - nearest->sample)))
                nearest = &hit;
        if (nearest != nullptr)
            out << "; nearest hit of that step " << nameOf (nearest->kind) << " at " << nearest->sample << " (" << fire.sample - nearest->sample
                << ", within " << nearest->tolerance << ")";
        out << "\n";
    }
    return out.str();
}

//==============================================================================
// Drives a sequencer through the blocks as a plug-in's audio callback does.
struct Played
{
    std::vector<Fired> fired;
    std::string trouble; // set when the sequencer broke the block loop's contract
};

template <typename Sequencer>
Played play (const Playback& playback, Sequencer& sequencer)
{
    Played played;
    const float swing = playback.theSong().swing;
    for (const auto& block : playback.blocks())
    {
        const auto& report = block.report;
        if (const int step = sequencer.startBlock (report, swing); step >= 0)
            played.fired.push_back ({ block.start, step });
        // Steps caught up after a correction fire at one sample, but never more of them than
        // a block has samples, and never back in the block.
        int previous = 0;
        for (int calls = 0; sequencer.nextStepSample() < report.numSamples; ++calls)
        {
            const int at = sequencer.nextStepSample();
            if (at < previous || calls > report.numSamples + 64)
            {
                played.trouble = "in the block at sample " + std::to_string (block.start) + ", the next step's sample went to " + std::to_string (at)
                                 + " after " + std::to_string (calls) + " steps";
                return played;
            }
            previous = at;
            if (const int step = sequencer.enterNextStep(); step >= 0)
                played.fired.push_back ({ block.start + at, step });
        }
    }
    return played;
}

//==============================================================================
// A song and a host, made from a seed.
struct Case
{
    std::uint64_t seed = 0;
    Song song;
    unsigned tells = tells::exactly;
    BlockSizing sizing;

    Playback playback() const { return Playback (song, tells, sizing, seed ^ 0x9e3779b97f4a7c15ull); }

    std::string describe() const
    {
        return "seed " + std::to_string (seed) + " (" + tells::describe (tells) + "; " + sizing.describe() + "): " + song.describe() + "\n  map: "
               + song.map.describe();
    }
};

inline unsigned randomTells (Dice& dice)
{
    if (dice.chance (0.08))
        return tells::framesOnly | (dice.chance (0.5) ? tells::onceABeat : 0u);
    unsigned flags = 0;
    if (dice.chance (0.5))
        flags |= tells::ticks | (dice.chance (0.5) ? tells::startTempo : 0u);
    else if (dice.chance (0.3))
        flags |= tells::jitter;
    if (dice.chance (0.35))
        flags |= tells::onceABeat;
    else if (dice.chance (0.5))
        flags |= tells::loopPoints;
    if (dice.chance (0.3) && (flags & tells::startTempo) == 0)
        flags |= tells::noFrame;
    return flags;
}

inline TempoMap randomMap (Dice& dice)
{
    const auto anyTempo = [&] { return dice.chance (0.5) ? dice.logReal (20.0, 300.0) : dice.real (60.0, 180.0); };
    // A tempo audibly different from `from`, between 20 and 300.
    const auto another = [&] (double from)
    {
        for (;;)
            if (const double bpm = dice.chance (0.5) ? anyTempo() : std::clamp (from * dice.real (0.6, 1.6), 20.0, 300.0); std::abs (bpm - from) >= 1.0)
                return bpm;
    };
    double bpm = anyTempo();
    TempoMap map (bpm);
    double at = 0.0;
    for (int changes = dice.integer (0, 4), i = 0; i < changes; ++i)
    {
        if (i > 0 || dice.chance (0.8))
            at += dice.chance (0.5) ? dice.integer (1, 48) / 4.0 : dice.real (0.1, 12.0);
        if (dice.chance (0.45))
        {
            bpm = another (bpm);
            map.steady (at, bpm);
        }
        else
        {
            const double from = dice.chance (0.7) ? bpm : another (bpm);
            bpm = another (from);
            // No ramp steeper than a song has: as long as its change of tempo needs.
            const double drawn = dice.chance (0.5) ? dice.integer (1, 16) : dice.real (0.5, 16.0);
            const double length = std::max (drawn, std::abs (bpm - from) / kSteepestRamp);
            map.ramp (at, from, bpm, length);
            at += length;
        }
    }
    return map;
}

inline Case randomCase (std::uint64_t seed)
{
    Dice dice (seed);
    Case c;
    c.seed = seed;
    c.tells = randomTells (dice);
    const bool framesOnly = (c.tells & tells::framesOnly) != 0;
    const bool startTempo = (c.tells & tells::startTempo) != 0;

    auto& song = c.song;
    static constexpr double rates[] { 44100.0, 48000.0, 96000.0 };
    song.sampleRate = dice.pick (rates);
    const double swingChoice = dice.unit();
    song.swing = swingChoice < 0.4 ? 0.0f : swingChoice < 0.5 ? 1.0f : static_cast<float> (dice.unit());
    // The sample clock alone gives the position only on one steady tempo.
    song.map = framesOnly ? TempoMap (dice.logReal (20.0, 300.0)) : randomMap (dice);
    song.length = static_cast<std::int64_t> (dice.real (2.0, 14.0) * song.sampleRate);
    const double reach = song.map.ppqAt (static_cast<double> (song.length) / song.sampleRate);

    // Where play starts or jumps: on an eighth note, or well inside a step (ticks cannot
    // move it to the one before). With the ramp's first tempo told, not inside a ramp:
    // nothing would tell the pace there.
    const auto landing = [&] (double upTo)
    {
        for (int tries = 0; tries < 20; ++tries)
        {
            double ppq = 0.0;
            if (dice.chance (0.4))
            {
                ppq = dice.integer (0, static_cast<int> (upTo * 2.0)) * 0.5;
            }
            else
            {
                const auto count = static_cast<std::int64_t> (dice.integer (0, static_cast<int> (upTo * 4.0)));
                const double from = stepStart (count, song.swing) + 0.02, to = stepStart (count + 1, song.swing) - 0.02;
                ppq = dice.real (from, to);
            }
            if (! (startTempo && song.map.isInsideRamp (ppq)))
                return ppq;
        }
        return 0.0;
    };

    if (! framesOnly && dice.chance (0.4))
        song.startPpq = landing (reach * 0.8);
    if (! framesOnly && dice.chance (0.3))
    {
        for (int tries = 0; tries < 20; ++tries)
        {
            const double start = dice.integer (0, static_cast<int> (reach * 2.0 * 0.6)) * 0.5;
            if (startTempo && song.map.isInsideRamp (start))
                continue;
            song.loop = std::pair { start, start + dice.integer (2, 32) * 0.5 };
            break;
        }
    }
    if (! framesOnly && dice.chance (0.35))
    {
        for (int i = dice.integer (1, 3); i > 0; --i)
            song.locates.push_back ({ static_cast<std::int64_t> (dice.real (0.05, 1.0) * static_cast<double> (song.length)), landing (reach * 1.1) });
        std::sort (song.locates.begin(), song.locates.end(), [] (const auto& a, const auto& b) { return a.atSample < b.atSample; });
    }
    if (dice.chance (0.25))
    {
        Song::Stop stop { static_cast<std::int64_t> (dice.real (0.1, 0.8) * static_cast<double> (song.length)),
                          static_cast<std::int64_t> (dice.real (0.02, 1.5) * song.sampleRate), std::nullopt };
        const double choice = dice.unit();
        if (! framesOnly && choice < 0.2)
            stop.playFrom = 0.0;
        else if (! framesOnly && choice < 0.6)
            stop.playFrom = landing (reach);
        song.stop = stop;
    }

    static constexpr int fixedSizes[] { 64, 256, 1024, 2048, 4096, 8192 };
    const double sizing = dice.unit();
    c.sizing.seed = dice.raw();
    // Ardour, the host that tells a ramp's first tempo, plays blocks of its buffer size.
    if (sizing < 0.35 || startTempo)
    {
        c.sizing.kind = BlockSizing::Kind::fixed;
        c.sizing.size = dice.chance (0.8) ? dice.pick (fixedSizes) : static_cast<int> (dice.logReal (32.0, 8193.0));
    }
    else
    {
        c.sizing.kind = sizing < 0.7 ? BlockSizing::Kind::random : BlockSizing::Kind::runs;
    }
    return c;
}
}
