#include "ProcessorFixture.h"

#include "dsp/StepSequencer.h"

#include <functional>
#include <limits>
#include <optional>
#include <vector>

using zivo::dsp::stepAtPosition;

TEST (StepClock, StepBoundariesWithAndWithoutSwing)
{
    struct Case { double ppq; float swing; int step; };
    const Case cases[] {
        { 0.0, 0.0f, 0 }, { 0.2499, 0.0f, 0 }, { 0.25, 0.0f, 1 }, { 0.5, 0.0f, 2 }, { 3.9, 0.0f, 15 }, { 4.0, 0.0f, 0 },
        { 0.25, 1.0f, 0 }, { 0.3749, 1.0f, 0 }, { 0.375, 1.0f, 1 }, { 0.4999, 1.0f, 1 }, { 0.5, 1.0f, 2 },
        { 0.3124, 0.5f, 0 }, { 0.3125, 0.5f, 1 },
        // The loop repeats every four quarter notes whatever the host's bars are (3/4 here).
        { 3.0, 0.0f, 12 }, { 6.0, 0.0f, 8 }, { 1000.0 + 3.75, 0.0f, 15 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (stepAtPosition (c.ppq, c.swing), c.step) << c.ppq << " swing " << c.swing;
}

TEST (StepClock, PositionsBeforeTheStartOrNotFiniteHaveNoStepAndHugeOnesStayInRange)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (const double ppq : { -0.0001, -1.0, -4.0, -1e300, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::max() })
        EXPECT_EQ (stepAtPosition (ppq, 0.5f), -1) << ppq;

    for (const double ppq : { 1e9 + 0.3, 4.0e15, 1e18, 1e300 })
    {
        const int step = stepAtPosition (ppq, 0.5f);
        EXPECT_GE (step, 0) << ppq;
        EXPECT_LT (step, 16) << ppq;
    }
    EXPECT_EQ (stepAtPosition (4.0e9 + 0.25, 0.0f), 1);
}

namespace
{
// Watches whether the sequencer fires the rim: a short sound, solo, that dies to
// exact silence in the gaps the tests leave between probes.
class SequencerTest : public ProcessorFixture
{
protected:
    TestPlayHead head;

    void SetUp() override
    {
        ProcessorFixture::SetUp();
        processor->setPlayHead (&head);
        soloVoice (Drum::rim);
        setParameter ("rim_decay", 0.0f);
        setParameter ("volume", 0.0f);
    }

    void switchStep (int voice, int step, bool on) { setParameter (Params::stepId (voice, step), on ? 1.0f : 0.0f); }

    // Lets every sound die away with the transport stopped; the sequencer keeps its place.
    void gap()
    {
        const bool wasPlaying = head.playing;
        head.playing = false;
        for (int i = 0; i < 5; ++i)
            process (4096);
        ASSERT_EQ (process (64).getMagnitude (0, 64), 0.0f);
        head.playing = wasPlaying;
    }

    // After a gap, processes one short block; true when something sounds.
    bool firesNow()
    {
        gap();
        return process (256).getMagnitude (0, 256) > 1e-3f;
    }

    bool firesAt (double ppq)
    {
        head.ppq = ppq;
        return firesNow();
    }
};
}

TEST_F (SequencerTest, EntersEachStepOnceFromTheBlockStart)
{
    switchStep (Drum::rim, 0, true);
    switchStep (Drum::rim, 15, true);

    EXPECT_TRUE (firesAt (0.0));     // the first block at position 0
    EXPECT_FALSE (firesAt (0.1));    // still step 0
    EXPECT_FALSE (firesAt (0.05));   // back inside step 0, the step entered last
    EXPECT_TRUE (firesAt (3.8));     // step 15
    EXPECT_TRUE (firesAt (0.0));     // the host loops from step 15 back to step 0
    EXPECT_FALSE (firesAt (0.5));    // step 2 is off
    EXPECT_TRUE (firesAt (4.05));    // step 0 of the next bar, entered late
}

TEST_F (SequencerTest, StartingInsideAStepFiresItAtOnce)
{
    switchStep (Drum::rim, 5, true);
    EXPECT_TRUE (firesAt (1.3)); // step 5 started at 1.25
}

TEST_F (SequencerTest, StopAndRestartInsideTheSameStepFiresNothingButFromItsStartItFires)
{
    switchStep (Drum::rim, 0, true);
    switchStep (Drum::rim, 4, true);
    EXPECT_TRUE (firesAt (0.01));
    head.playing = false;
    EXPECT_FALSE (firesAt (0.0));
    head.playing = true;
    EXPECT_FALSE (firesAt (0.02)); // restarted inside step 0
    EXPECT_TRUE (firesAt (0.0));   // restarted on step 0's first sample: play from the top
    EXPECT_TRUE (firesAt (1.0));   // restarted inside another step
}

TEST_F (SequencerTest, SeqOnSwitchedOffAndOnInsideAStep)
{
    switchStep (Drum::rim, 0, true);
    switchStep (Drum::rim, 1, true);
    EXPECT_TRUE (firesAt (0.0));
    setParameter ("seqon", 0.0f);
    EXPECT_FALSE (firesAt (0.1));
    EXPECT_FALSE (firesAt (0.3)); // step 1 while off: nothing
    setParameter ("seqon", 1.0f);
    EXPECT_FALSE (firesAt (0.05)); // back on inside step 0, the step entered last
    setParameter ("seqon", 0.0f);
    EXPECT_FALSE (firesAt (0.05));
    setParameter ("seqon", 1.0f);
    EXPECT_TRUE (firesAt (0.3)); // on again inside step 1
}

TEST_F (SequencerTest, AStepTheTransportJumpsOverNeverFires)
{
    switchStep (Drum::rim, 1, true);
    EXPECT_FALSE (firesAt (0.0));
    EXPECT_FALSE (firesAt (0.5)); // the transport went on in step 2: step 1 never fired
}

TEST_F (SequencerTest, SwingDelaysTheOddSteps)
{
    switchStep (Drum::rim, 1, true);
    setParameter ("swing", 1.0f);
    EXPECT_FALSE (firesAt (0.0));
    EXPECT_FALSE (firesAt (0.3));
    EXPECT_TRUE (firesAt (0.375));
}

TEST_F (SequencerTest, FiresNothingWithoutATransportThatPlaysAndHasAPosition)
{
    switchStep (Drum::rim, 0, true);
    switchStep (Drum::rim, 2, true);

    processor->setPlayHead (nullptr);
    EXPECT_FALSE (firesAt (0.0));
    processor->setPlayHead (&head);

    head.hasPosition = false;
    EXPECT_FALSE (firesAt (0.0));
    head.hasPosition = true;

    head.ppq.reset();
    EXPECT_FALSE (firesNow());
    head.ppq = 0.0;

    head.playing = false;
    EXPECT_FALSE (firesAt (0.0));
    head.playing = true;

    EXPECT_TRUE (firesAt (0.0));
}

TEST_F (SequencerTest, CountInIsSilentAndTheFirstStepFiresWhenTheSongStarts)
{
    switchStep (Drum::rim, 0, true);
    for (int step = 0; step < 16; ++step)
        switchStep (Drum::rim, step, true);

    EXPECT_TRUE (firesAt (0.0));
    head.playing = false;
    gap();
    head.playing = true;

    // A one-bar count-in before position 0: every step is on, yet nothing sounds.
    for (double ppq = -4.0; ppq < 0.0; ppq += 0.25)
        EXPECT_FALSE (firesAt (ppq)) << ppq;
    // The song starts: step 0 fires although it was the step entered before the count-in.
    EXPECT_TRUE (firesAt (0.0));
}

TEST_F (SequencerTest, NonFiniteAndHugePositionsAreHandledSafely)
{
    for (int step = 0; step < 16; ++step)
        switchStep (Drum::rim, step, true);

    const double inf = std::numeric_limits<double>::infinity();
    for (const double ppq : { std::numeric_limits<double>::quiet_NaN(), inf, -inf })
        EXPECT_FALSE (firesAt (ppq)) << ppq;

    EXPECT_TRUE (firesAt (1e300));
    EXPECT_FALSE (firesAt (std::numeric_limits<double>::max())); // too large to count sixteenths in
    EXPECT_TRUE (firesAt (2.0));
}

TEST_F (SequencerTest, BothHatsOnOneStepLetTheOpenHatSoundFully)
{
    ZivoProcessor twin;
    twin.prepareToPlay (kSampleRate, 512);
    twin.setPlayHead (&head);

    for (auto* p : { processor.get(), &twin })
    {
        for (int v = 0; v < kNumVoices; ++v)
            p->apvts.getParameter (Params::levelId (v))->setValueNotifyingHost (v == Drum::openHat ? 1.0f : 0.0f);
        Params::setValueNotifyingHost (p->apvts, "volume", 0.0f);
    }

    processor->apvts.getParameter ("chat_s0")->setValueNotifyingHost (1.0f);
    processor->apvts.getParameter ("ohat_s0")->setValueNotifyingHost (1.0f);
    twin.apvts.getParameter ("ohat_s0")->setValueNotifyingHost (1.0f);

    head.ppq = 0.0;
    const auto both = process (2048);
    juce::AudioBuffer<float> openOnly (2, 2048);
    juce::MidiBuffer none;
    twin.processBlock (openOnly, none);

    EXPECT_GT (both.getMagnitude (0, 2048), 0.05f);
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ (both.getSample (1, i), openOnly.getSample (1, i)) << i;
}

// ------------------------------------------------------------------ on the grid
// Steps fire at the exact sample where the host's position enters them, whatever the
// host's block size.
namespace
{
constexpr double kRate = 48000.0;
// At this tempo a quarter note lasts 16384 samples at 48 kHz: every position below is
// exact in binary, so every expected sample is exact too.
constexpr double kExactBpm = 175.78125;
constexpr int kSixteenth = 4096;

// One audio block as a host hands it over: its length and the transport at its first
// sample (no tempo: a host that gives none).
struct HostBlock
{
    int length;
    double ppq;
    std::optional<double> bpm;
    bool told = true; // false: the host tells no position for this block
    bool bypassed = false;
};

// A steady transport from a start position, cut into blocks of the given sizes (cycling).
std::vector<HostBlock> steadyTransport (double startPpq, double bpm, int totalSamples, const std::vector<int>& sizes)
{
    std::vector<HostBlock> blocks;
    for (int start = 0, b = 0; start < totalSamples; ++b)
    {
        const int length = std::min (sizes[(size_t) b % sizes.size()], totalSamples - start);
        blocks.push_back ({ length, startPpq + start * bpm / 60.0 / kRate, bpm });
        start += length;
    }
    return blocks;
}

std::vector<HostBlock> operator+ (std::vector<HostBlock> first, const std::vector<HostBlock>& then)
{
    first.insert (first.end(), then.begin(), then.end());
    return first;
}

// Plays host blocks through a processor, with MIDI notes at absolute sample positions;
// `beforeBlock` may change the processor before each block. Returns all it rendered.
juce::AudioBuffer<float> play (ZivoProcessor& processor, const std::vector<HostBlock>& blocks,
                               const std::vector<std::pair<int, int>>& notes = {},
                               const std::function<void (size_t)>& beforeBlock = {})
{
    TestPlayHead head;
    processor.setPlayHead (&head);

    int total = 0;
    for (const auto& block : blocks)
        total += block.length;

    juce::AudioBuffer<float> result (2, total);
    int start = 0;
    for (size_t b = 0; b < blocks.size(); ++b)
    {
        if (beforeBlock)
            beforeBlock (b);
        const auto& block = blocks[b];
        head.hasPosition = block.told;
        head.ppq = block.ppq;
        head.bpm = block.bpm;

        juce::MidiBuffer midi;
        for (const auto& [at, note] : notes)
            if (at >= start && at < start + block.length)
                midi.addEvent (juce::MidiMessage::noteOn (10, note, (juce::uint8) 100), at - start);

        juce::AudioBuffer<float> buffer (2, block.length);
        if (block.bypassed)
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            result.copyFrom (ch, start, buffer, ch, 0, block.length);
        start += block.length;
    }
    processor.setPlayHead (nullptr);
    return result;
}

std::unique_ptr<ZivoProcessor> preparedProcessor (float swing = 0.0f)
{
    auto processor = std::make_unique<ZivoProcessor>();
    processor->prepareToPlay (kRate, 4096);
    Params::setValueNotifyingHost (processor->apvts, "swing", swing);
    return processor;
}

int firstDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int i = 0; i < a.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            if (a.getSample (ch, i) != b.getSample (ch, i))
                return i;
    return -1;
}

// Where a kick step sounds: plays the blocks through two processors that differ only
// in that step's switch, turned on in one of them before block `armBlock`. The kick
// starts with a click, so its first sample already tells them apart.
int onsetOfKickStep (int step, const std::vector<HostBlock>& blocks, float swing = 0.0f, size_t armBlock = 0)
{
    auto withStep = preparedProcessor (swing);
    auto without = preparedProcessor (swing);
    auto* const stepSwitch = withStep->apvts.getParameter (Params::stepId (Drum::kick, step));
    const auto armed = play (*withStep, blocks, {}, [&] (size_t b) { if (b == armBlock) stepSwitch->setValueNotifyingHost (1.0f); });
    return firstDifference (armed, play (*without, blocks));
}
}

TEST (SequencerOnTheGrid, SwungStepsStartOnTheirExactSampleAtAnyBlockSize)
{
    struct Case { float swing; int step; int onset; };
    const Case cases[] {
        { 0.0f, 1, kSixteenth },      { 0.0f, 6, 6 * kSixteenth },
        // Swing delays the odd steps by swing × half a sixteenth.
        { 0.5f, 1, kSixteenth + 1024 }, { 0.5f, 2, 2 * kSixteenth }, { 0.5f, 3, 3 * kSixteenth + 1024 },
        { 0.25f, 5, 5 * kSixteenth + 512 }, { 1.0f, 1, kSixteenth + 2048 }, { 1.0f, 15, 15 * kSixteenth + 2048 },
    };
    for (const int blockSize : { 1024, 37 })
        for (const auto& c : cases)
        {
            const auto blocks = steadyTransport (0.0, kExactBpm, c.onset + 64, { blockSize });
            EXPECT_EQ (onsetOfKickStep (c.step, blocks, c.swing), c.onset)
                << "step " << c.step << ", swing " << c.swing << ", blocks of " << blockSize;
        }
}

TEST (SequencerOnTheGrid, TransportEventsBetweenBlocks)
{
    const double perSample = 1.0 / 16384.0; // quarter notes per sample at the exact tempo
    struct Case { const char* what; int step; std::vector<HostBlock> blocks; size_t armBlock; int onset; };
    const Case cases[] {
        // Step 0 was entered before a count-in; the song reaches 0 at sample 1500 of the
        // third block, and step 0 fires there.
        { "count-in", 0, steadyTransport (0.0, kExactBpm, 2048, { 1024 }) + steadyTransport (-1500 * perSample, kExactBpm, 4096, { 1024 }),
          2, 2048 + 1500 },
        // Play starts inside step 5 (begun at 1.25): it fires at once ...
        { "start inside a step", 5, steadyTransport (1.3, kExactBpm, 4096, { 1024 }), 0, 0 },
        // ... and step 6 where it begins, (1.5 - 1.3) × 16384 = 3276.8 samples later.
        { "the step after it", 6, steadyTransport (1.3, kExactBpm, 4096, { 1024 }), 0, 3277 },
        // The host loops from the end of the bar back to bar 1 between two blocks.
        { "loop back to bar 1", 0, steadyTransport (3.5, kExactBpm, 4096, { 1024 }) + steadyTransport (0.0, kExactBpm, 2048, { 1024 }),
          1, 4096 },
        // The tempo doubles at position 0.125 (sample 2048): step 1 (0.25) comes 1024
        // samples later, step 2 (0.5) another 2048 on.
        { "tempo change, step 1", 1, steadyTransport (0.0, kExactBpm, 2048, { 1024 }) + steadyTransport (0.125, 2 * kExactBpm, 4096, { 1000 }),
          0, 3072 },
        { "tempo change, step 2", 2, steadyTransport (0.0, kExactBpm, 2048, { 1024 }) + steadyTransport (0.125, 2 * kExactBpm, 4096, { 1000 }),
          0, 5120 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (onsetOfKickStep (c.step, c.blocks, 0.0f, c.armBlock), c.onset) << c.what;
}

TEST (SequencerOnTheGrid, HostPositionsRoundedToTicksDoNotMoveHits)
{
    // Ardour gives each block's position to 1/1920 of a quarter note: up to six
    // samples off at 120 BPM and 48 kHz. Hits still land on the grid.
    auto blocks = steadyTransport (0.0, 120.0, 40000, { 256 });
    for (auto& block : blocks)
        block.ppq = std::round (block.ppq * 1920.0) / 1920.0;
    for (const int step : { 1, 4, 6 })
        EXPECT_EQ (onsetOfKickStep (step, blocks), step * 6000) << "step " << step;
}

TEST (SequencerOnTheGrid, WithoutATempoStepsFireAtTheNextBlockStart)
{
    auto blocks = steadyTransport (0.0, kExactBpm, 6000, { 1000 });
    for (auto& block : blocks)
        block.bpm.reset();
    // Step 1 begins at 4096, inside the block that starts at 4000.
    EXPECT_EQ (onsetOfKickStep (1, blocks), 5000);
}

TEST (SequencerOnTheGrid, AStepFiresBeforeTheMidiNotesOfItsSample)
{
    // The sequencer's closed hat and a MIDI open hat at the step's first sample: the
    // closed hat goes first, so its choke finds nothing ringing and the open hat
    // sounds fully, exactly as without the closed hat.
    const auto blocks = steadyTransport (0.0, kExactBpm, 3 * kSixteenth, { 1024 });
    const std::vector<std::pair<int, int>> openHatAtStep2 { { 2 * kSixteenth, 46 } };

    auto both = preparedProcessor();
    auto openOnly = preparedProcessor();
    for (auto* processor : { both.get(), openOnly.get() })
        for (int v = 0; v < kNumVoices; ++v)
            Params::setValueNotifyingHost (processor->apvts, Params::levelId (v), v == Drum::openHat ? 1.0f : 0.0f);
    Params::setValueNotifyingHost (both->apvts, Params::stepId (Drum::closedHat, 2), 1.0f);

    const auto withStep = play (*both, blocks, openHatAtStep2);
    const auto reference = play (*openOnly, blocks, openHatAtStep2);
    EXPECT_GT (reference.getMagnitude (2 * kSixteenth, 512), 0.05f);
    EXPECT_EQ (firstDifference (withStep, reference), -1);
}

TEST (SequencerOnTheGrid, AFixedPerformanceRendersTheSameSamplesAtEveryBlockSize)
{
    // Every voice with a pattern, swing, MIDI notes and a count-in that ends inside a
    // block, at a tempo whose positions round: hosts' block sizes must not move a hit.
    const char* patterns[] { "x.....x...x.....", "....x.......x...", "............x..x", "x.x.x.x.x.x.x...",
                             "..............x.", ".......x.....x..", "...x......x....." };
    const std::vector<std::pair<int, int>> notes { { 3000, 45 }, { 22500, 39 }, { 22500, 42 }, { 40001, 37 }, { 67500, 36 } };
    const double bpm = 128.0;
    const int total = 2 * 90000; // two bars at 128 BPM, and the count-in
    const double countIn = -0.37;

    const auto render = [&] (const std::vector<int>& sizes)
    {
        auto processor = preparedProcessor (0.3f);
        for (int v = 0; v < kNumVoices; ++v)
            for (int s = 0; s < kNumSteps; ++s)
                Params::setValueNotifyingHost (processor->apvts, Params::stepId (v, s), patterns[v][s] == 'x' ? 1.0f : 0.0f);
        return play (*processor, steadyTransport (countIn, bpm, total, sizes), notes);
    };

    const auto reference = render ({ 1 });
    EXPECT_GT (reference.getMagnitude (0, total), 0.3f);
    for (const auto& sizes : std::vector<std::vector<int>> { { 37 }, { 128 }, { 1024 }, { 4096 }, { 1, 17, 64, 511, 4096, 333, 2 } })
        EXPECT_EQ (firstDifference (render (sizes), reference), -1) << "blocks of " << sizes.front() << (sizes.size() > 1 ? " and more" : "");
}

TEST (SequencerOnTheGrid, AHostThatTellsThePositionOnlyWhenItChangesSoundsTheSame)
{
    // An LV2 host sends its position when the transport starts or its tempo changes,
    // then nothing: the blocks between continue from it. The sequencer is switched off
    // and back on in between, where no position is told.
    const auto blocks = steadyTransport (-0.37, 128.0, 90000, { 256 }) + steadyTransport (3.5, 175.0, 60000, { 256 });
    auto sparse = blocks;
    for (size_t b = 0; b < sparse.size(); ++b)
        sparse[b].told = b == 0 || sparse[b].bpm != sparse[b - 1].bpm;

    const auto render = [] (const std::vector<HostBlock>& toPlay)
    {
        auto processor = preparedProcessor (0.3f);
        for (int s = 0; s < kNumSteps; s += 3)
            Params::setValueNotifyingHost (processor->apvts, Params::stepId (Drum::rim, s), 1.0f);
        auto* const seqOn = processor->apvts.getParameter ("seqon");
        return play (*processor, toPlay, { { 5000, 36 } }, [seqOn] (size_t b)
        {
            if (b == 100 || b == 160)
                seqOn->setValueNotifyingHost (b == 100 ? 0.0f : 1.0f);
        });
    };

    const auto reference = render (blocks);
    EXPECT_GT (reference.getMagnitude (0, 85000, 65000), 0.1f);
    EXPECT_EQ (firstDifference (render (sparse), reference), -1);
}

// ------------------------------------------------------------------ transport scripts
// What a transport does to the loop, block by block: which steps fire, at which sample.
namespace
{
using zivo::dsp::StepSequencer;

// One block of a script: its length, and the transport at its first sample (no
// position: stopped). The swing may change between blocks. Hosts may tell their sample
// clock and the loop they play.
struct ScriptBlock
{
    int length;
    std::optional<double> ppq;
    double bpm = kExactBpm;
    float swing = 0.0f;
    std::optional<std::int64_t> samplePosition = std::nullopt;
    std::optional<std::pair<double, double>> loop = std::nullopt;
    bool told = true; // false: the position of the last block told, carried on
};

// Steady play from a position, in blocks of one size.
std::vector<ScriptBlock> rolling (double startPpq, int totalSamples, int blockSize, double bpm = kExactBpm, float swing = 0.0f)
{
    std::vector<ScriptBlock> blocks;
    for (int start = 0; start < totalSamples; start += blockSize)
        blocks.push_back ({ std::min (blockSize, totalSamples - start), startPpq + start * bpm / 60.0 / kRate, bpm, swing });
    return blocks;
}

std::vector<ScriptBlock> stopped (int totalSamples)
{
    return { { totalSamples, std::nullopt } };
}

std::vector<ScriptBlock> operator+ (std::vector<ScriptBlock> first, const std::vector<ScriptBlock>& then)
{
    first.insert (first.end(), then.begin(), then.end());
    return first;
}

std::vector<ScriptBlock> withSwingFrom (std::vector<ScriptBlock> blocks, size_t fromBlock, float swing)
{
    for (size_t b = fromBlock; b < blocks.size(); ++b)
        blocks[b].swing = swing;
    return blocks;
}

// The host tells its sample clock, running on from 0 through every block.
std::vector<ScriptBlock> withSampleClock (std::vector<ScriptBlock> blocks)
{
    std::int64_t clock = 0;
    for (auto& block : blocks)
    {
        block.samplePosition = clock;
        clock += block.length;
    }
    return blocks;
}

// The host tells the tempo `toldBpm` for every block while its position moves as given.
std::vector<ScriptBlock> tellingTempo (std::vector<ScriptBlock> blocks, double toldBpm)
{
    for (auto& block : blocks)
        block.bpm = toldBpm;
    return blocks;
}

// A host that loops from loopEnd back to loopStart (quarter notes) without ending its
// blocks there, and says so: play from the top at a steady tempo. Its sample clock is
// the song's position in samples.
std::vector<ScriptBlock> looping (double loopStart, double loopEnd, int totalSamples, int blockSize, double bpm)
{
    const double samplesPerQuarter = kRate * 60.0 / bpm;
    std::vector<ScriptBlock> blocks;
    double ppq = 0.0;
    for (int start = 0; start < totalSamples; start += blockSize)
    {
        const int length = std::min (blockSize, totalSamples - start);
        blocks.push_back ({ length, ppq, bpm, 0.0f, (std::int64_t) std::llround (ppq * samplesPerQuarter), std::pair { loopStart, loopEnd } });
        ppq += length / samplesPerQuarter;
        while (ppq >= loopEnd)
            ppq -= loopEnd - loopStart;
    }
    return blocks;
}

// The host tells the loop it plays with every block.
std::vector<ScriptBlock> withLoopTold (std::vector<ScriptBlock> blocks, double loopStart, double loopEnd)
{
    for (auto& block : blocks)
        block.loop = std::pair { loopStart, loopEnd };
    return blocks;
}

// The steps fired, as { sample from the script's start, step }.
using Fired = std::vector<std::pair<int, int>>;

Fired operator+ (Fired first, const Fired& then)
{
    first.insert (first.end(), then.begin(), then.end());
    return first;
}

// `count` steps from `firstStep` on, `spacing` samples apart from `firstSample`.
Fired onTheGrid (int firstSample, int firstStep, int count, int spacing)
{
    Fired fired;
    for (int i = 0; i < count; ++i)
        fired.push_back ({ firstSample + i * spacing, (firstStep + i) % 16 });
    return fired;
}

Fired playScript (const std::vector<ScriptBlock>& blocks)
{
    StepSequencer sequencer;
    Fired fired;
    int blockStart = 0;
    for (const auto& block : blocks)
    {
        zivo::clock::HostReport now;
        now.told = block.told;
        now.playing = block.ppq.has_value();
        now.sampleRate = kRate;
        now.numSamples = block.length;
        if (! now.playing)
        {
            sequencer.startBlock (now, 0.0f);
        }
        else
        {
            now.ppq = block.ppq;
            now.bpm = block.bpm;
            now.frame = block.samplePosition;
            now.loop = block.loop;
            if (const int step = sequencer.startBlock (now, block.swing); step >= 0)
                fired.push_back ({ blockStart, step });
            while (sequencer.nextStepSample() < block.length)
            {
                const int at = sequencer.nextStepSample();
                if (const int step = sequencer.enterNextStep(); step >= 0)
                    fired.push_back ({ blockStart + at, step });
            }
        }
        blockStart += block.length;
    }
    return fired;
}
}

TEST (TransportScripts, EveryStepFiresOncePerPassOnItsSample)
{
    const double perSample = 1.0 / 16384.0; // quarter notes per sample at the exact tempo
    struct Case { const char* what; std::vector<ScriptBlock> blocks; Fired fired; };
    const Case cases[] {
        { "stop inside step 0, play from the top again: the downbeat fires",
          rolling (0.0, 2048, 1024) + stopped (2048) + rolling (0.0, 4100, 1024),
          { { 0, 0 }, { 4096, 0 }, { 8192, 1 } } },
        { "stop inside step 0, play again inside it: nothing until step 1",
          rolling (0.0, 2048, 1024) + stopped (2048) + rolling (0.1, 4000, 1000),
          { { 0, 0 }, { 4096 + 2458, 1 } } }, // step 1 at 0.25: (0.25 - 0.1) x 16384 = 2457.6 samples on
        { "stop inside step 0, play again inside step 5: it fires at once",
          rolling (0.0, 2048, 1024) + stopped (2048) + rolling (1.3, 1024, 1024),
          { { 0, 0 }, { 4096, 5 } } },
        { "swing raised inside odd step 1: step 0 and step 1 do not fire again",
          withSwingFrom (rolling (0.0, 9000, 1024), 5, 0.6f),
          { { 0, 0 }, { 4096, 1 }, { 8192, 2 } } },
        { "swing raised inside even step 0: step 1 fires at its new start",
          withSwingFrom (rolling (0.0, 9000, 1024), 2, 1.0f),
          { { 0, 0 }, { 6144, 1 }, { 8192, 2 } } },
        { "swing lowered inside even step 0: step 1 fires when the song reaches its new start",
          withSwingFrom (rolling (0.0, 9000, 512, kExactBpm, 1.0f), 9, 0.5f),
          { { 0, 0 }, { 5120, 1 }, { 8192, 2 } } },
        { "swing lowered inside step 0 past the odd step's new start: it fires at once",
          withSwingFrom (rolling (0.0, 9000, 512, kExactBpm, 1.0f), 10, 0.0f),
          { { 0, 0 }, { 5120, 1 }, { 8192, 2 } } },
        { "swing lowered inside odd step 1: nothing fires again",
          withSwingFrom (rolling (0.0, 9000, 512, kExactBpm, 1.0f), 13, 0.0f),
          { { 0, 0 }, { 6144, 1 }, { 8192, 2 } } },
        { "tempo doubled between blocks",
          rolling (0.0, 2048, 1024) + rolling (0.125, 4096, 1000, 2 * kExactBpm),
          { { 0, 0 }, { 3072, 1 }, { 5120, 2 } } },
        { "a host that told 0.25 and then 0.2421875 went back: the landed step plays again",
          // The blocks up to 4096 are told at the old tempo; the tempo falls to a quarter at
          // 3584 (0.21875) and at 5120 the host tells 0.2421875, behind the 0.25 it told at
          // 4096. No tempo takes a song back: it jumped, and step 0 and step 1 play again.
          rolling (0.0, 5120, 1024) + rolling (0.21875 + 1536 * perSample / 4, 17000, 1024, kExactBpm / 4),
          { { 0, 0 }, { 4096, 1 }, { 5120, 0 }, { 5120 + 512, 1 }, { 5120 + 16896, 2 } } },
        { "a host clock that steps back by 100 samples, from step 1 into step 0",
          rolling (0.0, 4100, 4100) + rolling (4000 * perSample, 4200, 4200),
          { { 0, 0 }, { 4096, 1 }, { 8292, 2 } } },
        { "a host clock a few samples off (rounding): the count goes on",
          rolling (0.0, 4100, 4100) + rolling (4092 * perSample, 4200, 4200),
          { { 0, 0 }, { 4096, 1 }, { 8192, 2 } } },
        { "a loop from the last step back to the first",
          rolling (3.5, 8192, 1024) + rolling (0.0, 1024, 1024),
          { { 0, 14 }, { 4096, 15 }, { 8192, 0 } } },
        { "a loop shorter than a step keeps returning into step 0: it fires once",
          rolling (0.05, 2048, 1024) + rolling (0.05, 2048, 1024) + rolling (0.05, 2048, 1024),
          { { 0, 0 } } },
        { "a loop of two steps fires both on every pass",
          rolling (0.25, 8192, 1024) + rolling (0.25, 8192, 1024),
          { { 0, 1 }, { 4096, 2 }, { 8192, 1 }, { 12288, 2 } } },
        { "a count-in before the song's start, then the downbeat",
          rolling (0.0, 1024, 1024) + stopped (1024) + rolling (-1000 * perSample, 2048, 1024),
          { { 0, 0 }, { 3048, 0 } } },
        { "a host that tells half the tempo its position moves at: counted at the position's pace",
          tellingTempo (rolling (0.0, 9000, 1024), kExactBpm / 2),
          { { 0, 0 }, { 4096, 1 }, { 8192, 2 } } },
        // 200 BPM (a step every 3600 samples); the tempo halves one sample into the block
        // at 24576, which the host tells at 200. At 32768 it tells 100 BPM and the true
        // position, 57345/28800: steps 8 and 9, played early, are not played again.
        { "tempo halved inside a long block, told at the next one, the host's clock running on",
          withSampleClock (rolling (0.0, 4 * 8192, 8192, 200.0) + rolling (57345.0 / 28800.0, 2 * 8192, 8192, 100.0)),
          onTheGrid (0, 0, 10, 3600) + Fired { { 32768 + 14655, 10 } } },
        // 100 BPM (7200 samples a step), doubled one sample into the block at 24576, told
        // at the next block: step 4 was played early, step 5 plays late, at once.
        { "tempo doubled inside a long block, told at the next one, the host's clock running on",
          withSampleClock (rolling (0.0, 4 * 8192, 8192, 100.0) + rolling (40959.0 / 28800.0, 8192, 8192, 200.0)),
          onTheGrid (0, 0, 5, 7200) + Fired { { 32768, 5 }, { 32768 + 1121, 6 }, { 32768 + 4721, 7 } } },
        { "a host that loops within its blocks and says so: a one-beat loop, blocks of 512",
          looping (0.0, 1.0, 60000, 512, 120.0),
          onTheGrid (0, 0, 4, 6000) + onTheGrid (24000, 0, 4, 6000) + onTheGrid (48000, 0, 2, 6000) },
        { "a one-bar loop, blocks of 4096",
          looping (0.0, 4.0, 2 * 96000 + 10000, 4096, 120.0),
          onTheGrid (0, 0, 16, 6000) + onTheGrid (96000, 0, 16, 6000) + onTheGrid (192000, 0, 2, 6000) },
        { "a loop over the second beat, entered from the top, blocks of 4096",
          looping (1.0, 2.0, 80000, 4096, 120.0),
          onTheGrid (0, 0, 8, 6000) + onTheGrid (48000, 4, 4, 6000) + onTheGrid (72000, 4, 2, 6000) },
        { "a loop shorter than a block, from a step's start: that step on every pass",
          looping (0.5, 0.625, 30000, 4096, 120.0),
          onTheGrid (0, 0, 3, 6000) + Fired { { 15000, 2 }, { 18000, 2 }, { 21000, 2 }, { 24000, 2 }, { 27000, 2 } } },
        { "a locate to the loop's end: the song plays on from there",
          withLoopTold (rolling (0.0, 2048, 1024, 120.0) + rolling (1.0, 14000, 1024, 120.0), 0.0, 1.0),
          Fired { { 0, 0 }, { 2048, 4 }, { 2048 + 6000, 5 }, { 2048 + 12000, 6 } } },
        // At 120 BPM the count reaches the loop's end at 12000, inside the block from 4096,
        // and returns to step 0; but the tempo halved at 0.75 (sample 6000), told at 12288:
        // the song is still before the loop's end and reaches it at 18000.
        { "a slower tempo told after the count returned to the loop's start: nothing plays twice",
          withLoopTold (std::vector<ScriptBlock> { { 4096, 0.5, 120.0 },
                                                   { 8192, 0.5 + 4096.0 / 24000.0, 120.0 },
                                                   { 8192, 0.75 + 6288.0 / 48000.0, 60.0 },
                                                   { 16000, 2480.0 / 48000.0, 60.0 } },
                        0.0, 1.0),
          Fired { { 0, 2 }, { 6000, 3 }, { 12000, 0 }, { 30000, 1 } } },
        { "the loop's start told a hair before it, as the count reaches the loop's end",
          withLoopTold (rolling (1.5, 12000, 1000, 120.0) + rolling (1.0 - 0.00002, 12000, 1000, 120.0), 1.0, 2.0),
          Fired { { 0, 6 }, { 6000, 7 }, { 12000, 4 }, { 18000, 5 } } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (playScript (c.blocks), c.fired) << c.what;
}

TEST (TransportScripts, PositionsRoundedToTicksFireEveryStepOnceOnTheGrid)
{
    // Ardour gives each block's position to 1/1920 of a quarter note.
    for (const int blockSize : { 256, 1000, 1024 })
    {
        auto blocks = rolling (0.0, 4 * 24000, blockSize, 120.0);
        for (auto& block : blocks)
            block.ppq = std::round (*block.ppq * 1920.0) / 1920.0;
        Fired expected;
        for (int step = 0; step < 16; ++step)
            expected.push_back ({ step * 6000, step });
        EXPECT_EQ (playScript (blocks), expected) << "blocks of " << blockSize;
    }
}

TEST (TransportScripts, ARampToldAsItsFirstTempoPlaysEveryStepOnceOnTheGrid)
{
    // As Ardour plays a ramp: 90 BPM for four quarter notes, then linear in quarter
    // notes up to 150 BPM over eight, then 150. Through the ramp it tells 90 for every
    // block while its position, to 1/1920 of a quarter note, follows the ramp. Counted
    // at the told tempo, hits came up to a block late; at the position's pace, every
    // step is within half a millisecond of the ramp's grid (the host's rounding, and
    // in long blocks the pace of the block before).
    const double rampStart = 4.0 * 60.0 / 90.0;                // seconds
    const double rampLength = 8.0 * std::log (150.0 / 90.0);   // dt/dq = 60 / (90 + 7.5 (q - 4))
    const auto secondsAt = [&] (double ppq)
    {
        if (ppq < 4.0)
            return ppq * 60.0 / 90.0;
        if (ppq < 12.0)
            return rampStart + 8.0 * std::log ((90.0 + 7.5 * (ppq - 4.0)) / 90.0);
        return rampStart + rampLength + (ppq - 12.0) * 60.0 / 150.0;
    };
    const auto ppqAt = [&] (double seconds)
    {
        if (seconds < rampStart)
            return seconds * 90.0 / 60.0;
        if (seconds < rampStart + rampLength)
            return 4.0 + 12.0 * (std::exp ((seconds - rampStart) / 8.0) - 1.0);
        return 12.0 + (seconds - rampStart - rampLength) * 150.0 / 60.0;
    };

    // Hosts tell the position every block, or (Ardour's LV2 hosting at small blocks)
    // only in the block in which a beat has begun, the blocks between carried on.
    constexpr int kSteps = 64; // sixteen quarter notes
    const int total = (int) std::ceil (secondsAt (kSteps / 4.0) * kRate);
    for (const auto [blockSize, onceABeat] : { std::pair { 64, false }, { 256, false }, { 2048, false }, { 64, true } })
    {
        const auto what = "blocks of " + std::to_string (blockSize) + (onceABeat ? ", told once a beat" : "");
        std::vector<ScriptBlock> blocks;
        double toldPpq = 0.0;
        for (int start = 0; start < total; start += blockSize)
        {
            const double ppq = std::round (ppqAt (start / kRate) * 1920.0) / 1920.0;
            const double bpm = ppq < 12.0 ? 90.0 : 150.0;
            const bool told = ! onceABeat || start == 0 || std::floor (ppq) > std::floor (ppqAt ((start - blockSize) / kRate));
            toldPpq = told ? ppq : toldPpq + blockSize * bpm / 60.0 / kRate;
            blocks.push_back ({ std::min (blockSize, total - start), toldPpq, bpm, 0.0f, start, std::nullopt, told });
        }

        const auto fired = playScript (blocks);
        ASSERT_EQ (fired.size(), (size_t) kSteps) << what;
        for (int k = 0; k < kSteps; ++k)
        {
            const double onTheGrid = std::ceil (secondsAt (k / 4.0) * kRate);
            EXPECT_EQ (fired[(size_t) k].second, k % 16) << what;
            // Told once a beat, nothing tells the ramp's first beat from a steady one: its
            // steps come late (up to 15 ms), each once, and the beat after is on time.
            // A beat's position carries on over the whole next beat: a millisecond.
            const bool inTheRampsFirstBeat = onceABeat && k > 16 && k <= 20;
            if (! inTheRampsFirstBeat)
                EXPECT_NEAR (fired[(size_t) k].first, onTheGrid, (onceABeat ? 1e-3 : 0.5e-3) * kRate) << "step " << k << ", " << what;
        }
    }
}

TEST (SequencerOnTheGrid, BypassedBlocksFireNothingAndThePatternIsOnTheGridAfterwards)
{
    // Kick on steps 2 and 8; bypassed from sample 4000 to 10000, over step 2 (8192).
    // After the bypass step 2 must not fire late, and step 8 (32768) fires on its
    // sample: the whole render equals that of step 8 alone, unbypassed. Also for a
    // host that tells the position only when play starts.
    const auto render = [] (bool withStepTwo, bool bypass, bool toldOnce)
    {
        auto blocks = steadyTransport (0.0, kExactBpm, 40000, { 1000 });
        for (size_t b = 0; b < blocks.size(); ++b)
        {
            blocks[b].bypassed = bypass && b >= 4 && b < 10;
            blocks[b].told = ! toldOnce || b == 0;
        }
        auto processor = preparedProcessor();
        Params::setValueNotifyingHost (processor->apvts, Params::stepId (Drum::kick, 8), 1.0f);
        Params::setValueNotifyingHost (processor->apvts, Params::stepId (Drum::kick, 2), withStepTwo ? 1.0f : 0.0f);
        return play (*processor, blocks);
    };

    const auto reference = render (false, false, false);
    EXPECT_GT (reference.getMagnitude (0, 8 * kSixteenth, 100), 0.1f);
    for (const bool toldOnce : { false, true })
        EXPECT_EQ (firstDifference (render (true, true, toldOnce), reference), -1) << (toldOnce ? "told once" : "told every block");
}

TEST (SequencerOnTheGrid, RaisingTheSwingInsideAnOddStepFiresNothingAgain)
{
    // Kick on step 0 only; swing 0 -> 0.6 inside step 1 puts the song back in step 0.
    const auto render = [] (bool raiseSwing)
    {
        auto processor = preparedProcessor();
        Params::setValueNotifyingHost (processor->apvts, Params::stepId (Drum::kick, 0), 1.0f);
        auto* const swing = processor->apvts.getParameter ("swing");
        return play (*processor, steadyTransport (0.0, kExactBpm, 12000, { 1000 }), {},
                     [&] (size_t b) { if (raiseSwing && b == 5) swing->setValueNotifyingHost (0.6f); });
    };
    EXPECT_EQ (firstDifference (render (true), render (false)), -1);
}
