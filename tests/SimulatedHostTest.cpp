// The step sequencer's clock against a simulated host: songs on true tempo maps, told the
// way real hosts tell them, and every sixteenth checked to fire once, with its step, as
// close to its true sample as what the host tells allows. The simulation itself is
// checked first: its tempo map against closed forms, its hits against hand-counted
// grids, and its check against a clock that knows the song and against fires moved past
// their tolerance.
//
// ZIVO_SIMULATED_SONGS sets how many random songs to play (3000 by default);
// ZIVO_SIMULATED_SEED plays the one song of that seed and prints what happened.
#include "SimulatedHost.h"

#include "dsp/StepSequencer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>

namespace sim = zivo::simulated;

namespace
{
// Fires what the song does, found from the true position of every sample: an independent
// count of the hits the simulation expects, through the same block loop a clock runs in.
class TruthSequencer
{
public:
    // Returned by startBlock when no step begins on the block's first sample.
    static constexpr int kNoStep = -1;

    explicit TruthSequencer (const sim::Playback& toFollow) : playback (toFollow) {}

    // Must be called once per block, in the playback's order. It takes the next block, rebuilds
    // that block's fires from every stretch the block overlaps, and enters the first fire at once
    // if it lies on sample 0. The report gives only the block's length; positions come from the
    // playback itself.
    int startBlock (const zivo::clock::HostReport& report, float swing) noexcept
    {
        // nextBlock advances on every call, so each call moves to the following block and none is
        // visited twice.
        const auto& block = playback.blocks()[nextBlock++];
        fires.clear();
        nextFire = 0;
        const auto& stretches = playback.stretches();
        // With a negative stretch index no stretch is followed and the block fires nothing.
        // Otherwise stretches are walked from that index, and the walk stops at the first one that
        // starts at or after the block's end.
        if (block.stretch >= 0)
            for (auto s = static_cast<size_t> (block.stretch); s < stretches.size() && stretches[s].first < block.start + report.numSamples; ++s)
                follow (stretches[s], block.start, block.start + report.numSamples, static_cast<double> (swing));
        // nextStepSample reads 0 only when follow fired on the block's first sample. That step is
        // entered here; the caller takes the rest through nextStepSample and enterNextStep.
        return nextStepSample() == 0 ? enterNextStep() : kNoStep;
    }

    // Block-relative sample of the next pending fire, or int max once all are taken, so a caller
    // comparing it with the block length never reaches it.
    int nextStepSample() const noexcept { return nextFire < fires.size() ? fires[nextFire].first : std::numeric_limits<int>::max(); }
    // Hands out pending fires in order; call it only while nextStepSample lies inside the block.
    int enterNextStep() noexcept { return fires[nextFire++].second; }

private:
    const sim::Playback& playback;
    size_t nextBlock = 0;
    // Each call of follow appends in rising sample order.
    std::vector<std::pair<int, int>> fires; // sample of the block, step
    size_t nextFire = 0;
    // Last step fired, kept across blocks and stretches. Its start value of -1 matches no step, so
    // the first sample of the first stretch always fires.
    int entered = -1;

    // Adds the fires of one stretch's share of the block, at block-relative samples. countAt gives
    // how many step starts a sample's true position has passed, swing included, so each rise in it
    // marks a new step.
    void follow (const sim::Playback::Stretch& stretch, std::int64_t blockStart, std::int64_t blockEnd, double swing)
    {
        // Clip the stretch to the block; an empty overlap fires nothing.
        const auto from = std::max (blockStart, stretch.first);
        const auto to = std::min (blockEnd, stretch.end);
        if (from >= to)
            return;
        const auto countAt = [&] (std::int64_t sample) { return sim::stepCount (playback.positionAt (stretch, static_cast<double> (sample)), swing); };
        const auto fire = [&] (std::int64_t sample, int step) { fires.push_back ({ static_cast<int> (sample - blockStart), step }); };

        // Positions only grow within a stretch: bisect for each sample where the count grows,
        // from the sample before the block (a step may begin on its first sample).
        auto count = countAt (from - 1);
        // The stretch begins inside this block. Its first sample fires if a step starts exactly
        // there, or if the position lands inside a step other than the last one fired. It stays
        // silent when play resumes inside the step last entered.
        if (from == stretch.first)
        {
            const int step = sim::stepOf (countAt (from));
            if (countAt (from) > count || step != entered)
                fire (from, step);
            entered = step;
            count = countAt (from);
        }
        // Each pass finds the next sample where the count rises, until the count at the stretch's
        // last sample in the block is reached. When the stretch began before this block, the
        // search starts one sample before the block, so a step starting on sample 0 is still
        // found.
        for (auto at = from == stretch.first ? from : from - 1; at < to - 1 && countAt (to - 1) > count;)
        {
            // Bisection keeps countAt(low) <= count < countAt(high); this holds at the start
            // because the loop test checked the last sample. It ends with high on the first rising
            // sample. A sample that passes two step starts at once fires only the later step.
            auto low = at, high = to - 1;
            while (high - low > 1)
            {
                const auto middle = low + (high - low) / 2;
                (countAt (middle) > count ? high : low) = middle;
            }
            // The rise at high becomes the baseline, and the next search starts from there.
            count = countAt (high);
            entered = sim::stepOf (count);
            fire (high, entered);
            at = high;
        }
    }
};

// A pass or fail, with the text to print for it.
struct Outcome
{
    bool passed;
    std::string report;
};

// Fails outright when the play reported trouble, without checking any hit; otherwise sim::check
// compares the playback's hits with what fired. Either way the report opens with the case
// description and the playback's notes.
Outcome judge (const sim::Case& c, const sim::Playback& playback, const sim::Played& played)
{
    std::string context = c.describe();
    for (const auto& note : playback.notes())
        context += "\n  " + note;
    if (! played.trouble.empty())
        return { false, context + "\n  " + played.trouble };
    const auto verdict = sim::check (playback.hits(), played.fired);
    return { verdict.passed(), context + "\n  " + sim::explain (verdict, playback.hits(), played.fired) };
}

// Plays the case through the real StepSequencer.
Outcome withTheClock (const sim::Case& c)
{
    const auto playback = c.playback();
    zivo::dsp::StepSequencer sequencer;
    return judge (c, playback, sim::play (playback, sequencer));
}

// TruthSequencer keeps a reference to playback, which is declared first, so the playback outlives
// the sequencer and the play.
Outcome withTheTruth (const sim::Case& c)
{
    const auto playback = c.playback();
    TruthSequencer sequencer (playback);
    return judge (c, playback, sim::play (playback, sequencer));
}

// Every block of the case has one fixed size; tells is a set of sim::tells flags OR-ed together,
// as in the tests below.
sim::Case handMade (sim::Song song, unsigned tells, int blockSize)
{
    sim::Case c;
    c.song = std::move (song);
    c.tells = tells;
    c.sizing.kind = sim::BlockSizing::Kind::fixed;
    c.sizing.size = blockSize;
    return c;
}

// Defaults to no swing at 48 kHz.
sim::Song songOf (sim::TempoMap map, double seconds, float swing = 0.0f, double sampleRate = 48000.0)
{
    sim::Song song;
    song.map = std::move (map);
    song.sampleRate = sampleRate;
    song.swing = swing;
    // Length in samples, truncated: 1.25 s at 48 kHz gives 60000.
    song.length = static_cast<std::int64_t> (seconds * sampleRate);
    return song;
}

// Unset or empty gives no value. strtoull reads text that is not a number as 0, which means seed
// 0, or zero songs.
std::optional<std::uint64_t> fromEnvironment (const char* name)
{
    if (const char* text = std::getenv (name); text != nullptr && *text != '\0')
        return std::strtoull (text, nullptr, 10);
    return std::nullopt;
}
}

TEST (SimulatedTempoMap, PositionAndTimeAreInversesThroughStepsAndRamps)
{
    for (std::uint64_t seed = 1; seed <= 300; ++seed)
    {
        sim::Dice dice (seed);
        const auto map = sim::randomMap (dice);
        double before = -1.0;
        // Random strides of up to half a beat land positions inside ramps and on both sides of
        // piece boundaries, not on a fixed grid.
        for (double ppq = 0.0; ppq < 80.0; ppq += dice.real (0.0, 0.5))
        {
            const double seconds = map.secondsAt (ppq);
            ASSERT_GT (seconds, before) << map.describe() << " at " << ppq;
            // The tolerance is relative above one beat and absolute below it.
            ASSERT_NEAR (map.ppqAt (seconds), ppq, 1e-9 * std::max (1.0, ppq)) << map.describe();
            before = seconds;
        }
        // No jump in time where one piece meets the next.
        for (const auto& piece : map.all())
            ASSERT_NEAR (map.secondsAt (std::nextafter (piece.fromPpq, -1.0)), piece.fromSeconds, 1e-9) << map.describe();
    }
}

TEST (SimulatedTempoMap, RampsTakeTheTimeTheirTempoCurveGives)
{
    struct Case { const char* what; sim::TempoMap map; double ppq, seconds; };
    // Ramps are linear in beats: the tempo moves k BPM per quarter, so a ramp takes 60/k
    // ln(end/start) seconds. For 90 -> 150 over 8 beats, k = 7.5 and the ramp takes 8 ln(150/90) s
    // after the 4 beats at 90 before it.
    const Case cases[] {
        { "four beats at 120", sim::TempoMap (120.0), 4.0, 2.0 },
        { "120 -> 100 over 8, halfway: t = 60/k ln (110/120), k = -2.5", sim::TempoMap (120.0).ramp (0.0, 120.0, 100.0, 8.0), 4.0, 24.0 * std::log (12.0 / 11.0) },
        { "120 -> 100 over 8, whole", sim::TempoMap (120.0).ramp (0.0, 120.0, 100.0, 8.0), 8.0, 24.0 * std::log (1.2) },
        { "90, then 90 -> 150 over 8", sim::TempoMap (90.0).ramp (4.0, 90.0, 150.0, 8.0), 12.0, 4.0 * 60.0 / 90.0 + 8.0 * std::log (150.0 / 90.0) },
        { "and 150 held after it", sim::TempoMap (90.0).ramp (4.0, 90.0, 150.0, 8.0), 16.0, 4.0 * 60.0 / 90.0 + 8.0 * std::log (150.0 / 90.0) + 1.6 },
        { "240 -> 60 over 4", sim::TempoMap (240.0).ramp (0.0, 240.0, 60.0, 4.0), 4.0, 60.0 / 45.0 * std::log (4.0) },
        { "a step from 120 to 60 at 2", sim::TempoMap (120.0).steady (2.0, 60.0), 3.0, 2.0 },
    };
    // Both directions must hold to 1e-12, so neither function may use a numeric approximation.
    for (const auto& c : cases)
    {
        EXPECT_NEAR (c.map.secondsAt (c.ppq), c.seconds, 1e-12) << c.what;
        EXPECT_NEAR (c.map.ppqAt (c.seconds), c.ppq, 1e-12) << c.what;
    }
}

TEST (SimulatedHost, HitsFallOnTheHandCountedGrid)
{
    // 120 BPM at 48 kHz: a sixteenth is 6000 samples; swing 0.5 starts odd steps 1500 late.
    const auto at120 = [] (double seconds, float swing = 0.0f) { return songOf (sim::TempoMap (120.0), seconds, swing); };
    // One beat is 24000 samples, so this 60000-sample song plays the beat twice and then half
    // again: steps 0 to 3 twice, then 0 and 1.
    auto oneBeatLoop = at120 (1.25);
    oneBeatLoop.loop = std::pair { 0.0, 1.0 };
    // The song is 20000 samples long. At sample 10000 it locates to ppq 2.0, the start of step 8
    // at four sixteenths a beat, after steps 0 and 1 have played.
    auto locate = at120 (20000.0 / 48000.0);
    locate.locates.push_back ({ 10000, 2.0 });
    auto stop = at120 (25000.0 / 48000.0);
    stop.stop = sim::Song::Stop { 13000, 6000, std::nullopt }; // inside step 2, played again there: step 3 comes 5000 on
    // Full swing delays odd steps by half a sixteenth, 3000 samples here, so step 1 lands at 9000.
    // The tempo holds 120 for the first half beat, then ramps toward 60; the 0.5 s song ends
    // inside the ramp.
    auto swungRamp = songOf (sim::TempoMap (120.0).ramp (0.5, 120.0, 60.0, 0.5), 0.5, 1.0f);

    using Hits = std::vector<std::pair<std::int64_t, int>>;
    struct Case { const char* what; sim::Case song; Hits hits; };
    const Case cases[] {
        { "swing 0.5", handMade (at120 (1.0, 0.5), sim::tells::exactly, 512),
          { { 0, 0 }, { 7500, 1 }, { 12000, 2 }, { 19500, 3 }, { 24000, 4 }, { 31500, 5 }, { 36000, 6 }, { 43500, 7 } } },
        { "a one-beat loop, the blocks ending at its end", handMade (oneBeatLoop, sim::tells::exactly, 1000),
          { { 0, 0 }, { 6000, 1 }, { 12000, 2 }, { 18000, 3 }, { 24000, 0 }, { 30000, 1 }, { 36000, 2 }, { 42000, 3 }, { 48000, 0 }, { 54000, 1 } } },
        { "a one-beat loop told with its points", handMade (oneBeatLoop, sim::tells::loopPoints, 1000),
          { { 0, 0 }, { 6000, 1 }, { 12000, 2 }, { 18000, 3 }, { 24000, 0 }, { 30000, 1 }, { 36000, 2 }, { 42000, 3 }, { 48000, 0 }, { 54000, 1 } } },
        { "a locate onto step 8", handMade (locate, sim::tells::exactly, 1000), { { 0, 0 }, { 6000, 1 }, { 10000, 8 }, { 16000, 9 } } },
        { "stopped inside step 2 and played on from there", handMade (stop, sim::tells::exactly, 1000), { { 0, 0 }, { 6000, 1 }, { 12000, 2 }, { 24000, 3 } } },
        // Step 3 at 0.875 qn, inside a ramp from 120 to 60 over the second eighth:
        // t = 0.25 + 60/(-120) ln (75/120) s.
        { "full swing in a ramp", handMade (swungRamp, sim::tells::exactly, 256),
          { { 0, 0 }, { 9000, 1 }, { 12000, 2 }, { static_cast<std::int64_t> (std::ceil ((0.25 - 0.5 * std::log (75.0 / 120.0)) * 48000.0)), 3 } } },
    };
    // Hits marked optional are left out; only the required ones must match the hand count.
    for (const auto& c : cases)
    {
        Hits required;
        const auto playback = c.song.playback();
        for (const auto& hit : playback.hits())
            if (! hit.optional)
                required.push_back ({ hit.sample, hit.step });
        // Sorting makes the comparison independent of the order in which the playback lists its
        // hits.
        std::sort (required.begin(), required.end());
        EXPECT_EQ (required, c.hits) << c.what;
    }
}

TEST (SimulatedHost, NothingHiddenOnASteadyTempoLeavesEveryHitItsMillisecond)
{
    // Whatever the host tells, on one steady tempo no hidden change can move a hit.
    for (std::uint64_t seed = 1; seed <= 200; ++seed)
    {
        auto c = sim::randomCase (seed);
        // The random map is swapped for one steady tempo at its opening tempo, while the host, the
        // blocks and the rest of the song stay random. Every tolerance must then be exactly 1 ms,
        // which is 48 samples at 48 kHz.
        c.song.map = sim::TempoMap (c.song.map.bpmAt (0.0));
        const auto playback = c.playback();
        for (const auto& hit : playback.hits())
            ASSERT_NEAR (hit.tolerance, 0.001 * c.song.sampleRate, 1e-6) << c.describe() << "\n  at sample " << hit.sample;
    }
}

TEST (SimulatedHost, AClockThatKnowsTheSongPasses)
{
    for (std::uint64_t seed = 1; seed <= 300; ++seed)
    {
        // TruthSequencer reads the true positions, so it must pass every random case. A failure
        // here points at the simulation or the check, not at a clock.
        const auto outcome = withTheTruth (sim::randomCase (seed));
        ASSERT_TRUE (outcome.passed) << outcome.report;
    }
}

TEST (SimulatedHost, TheCheckAllowsAMillisecondAndNoMore)
{
    // Steady 120 at 48 kHz, told exactly: every hit has a millisecond, 48 samples.
    const auto playback = handMade (songOf (sim::TempoMap (120.0), 2.0, 0.3f), sim::tells::exactly, 512).playback();
    // Two seconds at 120 is four beats, so the truth fires 16 sixteenths. Each case alters
    // fired[5], and the one-millisecond tolerance of 48 samples is inclusive.
    TruthSequencer truth (playback);
    const auto fired = sim::play (playback, truth).fired;
    ASSERT_EQ (fired.size(), 16u);

    using Change = std::function<void (std::vector<sim::Fired>&)>;
    struct Case { const char* what; Change change; bool passes; };
    // The last case shows that steps are compared as they are, not reduced modulo the 16-step
    // pattern: step 21 is not accepted for step 5.
    const Case cases[] {
        { "as fired", [] (auto&) {}, true },
        { "one a millisecond late", [] (auto& f) { f[5].sample += 48; }, true },
        { "one a millisecond early", [] (auto& f) { f[5].sample -= 48; }, true },
        { "one a sample more than a millisecond late", [] (auto& f) { f[5].sample += 49; }, false },
        { "one a sample more than a millisecond early", [] (auto& f) { f[5].sample -= 49; }, false },
        { "one missing", [] (auto& f) { f.erase (f.begin() + 5); }, false },
        { "one twice", [] (auto& f) { f.insert (f.begin() + 5, f[5]); }, false },
        { "one with the next step", [] (auto& f) { f[5].step = (f[5].step + 1) % 16; }, false },
        { "one step past the pattern", [] (auto& f) { f[5].step += 16; }, false },
    };
    for (const auto& c : cases)
    {
        auto changed = fired;
        c.change (changed);
        EXPECT_EQ (sim::check (playback.hits(), changed).passed(), c.passes) << c.what;
    }
}

TEST (SimulatedHost, ClocksThatMissWhatTheHostTellsFail)
{
    // What a clock fires that follows another song than the one played: the hidden-change
    // allowances must not swallow a clock that is simply wrong.
    const auto firedFor = [] (const sim::Case& c)
    {
        // Plays a song through the truth to get what a clock would fire if it believed that song.
        // The check then judges those fires against the hits of the song actually played.
        const auto playback = c.playback();
        TruthSequencer truth (playback);
        return sim::play (playback, truth).fired;
    };
    using namespace sim::tells;
    // 120 for four beats, 120 to 100 over beats 4 to 12, then 100; every song here runs 20 beats.
    const auto ramp = sim::TempoMap (120.0).ramp (4.0, 120.0, 100.0, 8.0);
    const auto length = ramp.secondsAt (20.0);
    struct Case { const char* what; sim::Case played, followed; };
    // The followed songs differ from what was played. The first holds 120 until beat 12 and then
    // jumps to 100. The second drops 2.5 BPM at each of beats 5 to 8, the ramp's slope per beat,
    // and holds 110 after that. The third loses the swing of 0.6.
    const Case cases[] {
        { "Ardour's ramp counted at its first tempo throughout",
          handMade (songOf (ramp, length), ticks | startTempo | onceABeat, 64),
          handMade (songOf (sim::TempoMap (120.0).steady (12.0, 100.0), length), exactly, 64) },
        { "a ramp told every block, counted a beat at a time at the tempo the beat began at",
          handMade (songOf (ramp, length), exactly, 256),
          handMade (songOf (sim::TempoMap (120.0).steady (5.0, 117.5).steady (6.0, 115.0).steady (7.0, 112.5).steady (8.0, 110.0), length), exactly, 256) },
        { "swing ignored", handMade (songOf (sim::TempoMap (120.0), 4.0, 0.6f), onceABeat, 1024), handMade (songOf (sim::TempoMap (120.0), 4.0), exactly, 1024) },
    };
    // Every case must fail the check.
    for (const auto& c : cases)
        EXPECT_FALSE (sim::check (c.played.playback().hits(), firedFor (c.followed)).passed()) << c.what;
}

TEST (SimulatedHost, TheClockFollowsHostsAsTheyAre)
{
    using namespace sim::tells;
    // The length is given in beats and turned into seconds on the song's own map.
    const auto songLong = [] (sim::TempoMap map, double beats, float swing = 0.0f)
    {
        const double seconds = map.secondsAt (beats);
        return songOf (std::move (map), seconds, swing);
    };
    struct Case { const char* what; sim::Case song; };
    const Case cases[] {
        { "Ardour: a ramp down 120 -> 100 over 8 beats, once a beat, blocks of 64",
          handMade (songLong (sim::TempoMap (120.0).ramp (4.0, 120.0, 100.0, 8.0), 20.0), ticks | startTempo | onceABeat, 64) },
        { "a ramp up to 140, then 140 held, once a beat",
          handMade (songLong (sim::TempoMap (100.0).ramp (4.0, 100.0, 140.0, 8.0), 24.0, 0.5f), onceABeat, 256) },
        { "steady 120 with half a millisecond of jitter, blocks of 4096, once a beat",
          handMade (songLong (sim::TempoMap (120.0), 32.0, 0.25f), jitter | onceABeat, 4096) },
        { "no sample clock, 120 -> 100, blocks of 4096",
          handMade (songLong (sim::TempoMap (120.0).ramp (4.0, 120.0, 100.0, 8.0), 20.0), noFrame, 4096) },
        { "no sample clock, 240 -> 60, blocks of 4096",
          handMade (songLong (sim::TempoMap (240.0).ramp (4.0, 240.0, 60.0, 8.0), 20.0), noFrame, 4096) },
        { "20 BPM rounded to ticks", handMade (songLong (sim::TempoMap (20.0), 6.0, 0.5f), ticks, 512) },
        { "frames only at 120, whole beats told, blocks of 1024", handMade (songLong (sim::TempoMap (120.0), 24.0), framesOnly | onceABeat, 1024) },
        { "frames only at 120, whole beats told, blocks of 64", handMade (songLong (sim::TempoMap (120.0), 24.0), framesOnly | onceABeat, 64) },
    };
    // Each hand-picked host must pass with the real clock; the what text names the host setup for
    // the failure message.
    for (const auto& c : cases)
    {
        const auto outcome = withTheClock (c.song);
        EXPECT_TRUE (outcome.passed) << c.what << "\n" << outcome.report;
    }
}

TEST (SimulatedHost, TheClockFollowsThousandsOfSongs)
{
    // With a seed set, only that one case is played, and its report is printed whether it passes
    // or not.
    if (const auto seed = fromEnvironment ("ZIVO_SIMULATED_SEED"))
    {
        const auto outcome = withTheClock (sim::randomCase (*seed));
        std::cout << outcome.report << std::endl;
        EXPECT_TRUE (outcome.passed);
        return;
    }

    // Seeds run from 1 up to the count, 3000 unless the environment sets it.
    const auto songs = fromEnvironment ("ZIVO_SIMULATED_SONGS").value_or (3000);
    std::map<std::string, int> failedByHost;
    std::vector<std::uint64_t> failedSeeds;
    std::string firstReports;
    for (std::uint64_t seed = 1; seed <= songs; ++seed)
    {
        const auto c = sim::randomCase (seed);
        const auto outcome = withTheClock (c);
        if (outcome.passed)
            continue;
        // Failures are grouped by what the host tells, so the summary shows which kinds of host
        // the clock misses.
        ++failedByHost[sim::tells::describe (c.tells)];
        failedSeeds.push_back (seed);
        // Full reports are kept only for the first three failures, to bound the output.
        if (failedSeeds.size() <= 3)
            firstReports += outcome.report + "\n";
    }
    if (failedSeeds.empty())
        return;

    std::ostringstream summary;
    summary << failedSeeds.size() << " of " << songs << " songs failed (replay one with ZIVO_SIMULATED_SEED).\nBy what the host tells:\n";
    for (const auto& [host, count] : failedByHost)
        summary << "  " << count << "  " << host << "\n";
    summary << "Seeds:";
    // At most 40 failing seeds are listed.
    for (size_t i = 0; i < std::min<size_t> (failedSeeds.size(), 40); ++i)
        summary << " " << failedSeeds[i];
    // The whole run raises one failure rather than one per song.
    ADD_FAILURE() << summary.str() << "\n\n" << firstReports;
}
