#include "ProcessorFixture.h"

#include "dsp/StepClock.h"

#include <limits>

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
        soloVoice (6);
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
    switchStep (6, 0, true);
    switchStep (6, 15, true);

    EXPECT_TRUE (firesAt (0.0));     // the first block at position 0
    EXPECT_FALSE (firesAt (0.1));    // still step 0
    EXPECT_FALSE (firesAt (0.0));    // a loop shorter than a step fires it only once
    EXPECT_TRUE (firesAt (3.8));     // step 15
    EXPECT_TRUE (firesAt (0.0));     // the host loops from step 15 back to step 0
    EXPECT_FALSE (firesAt (0.5));    // step 2 is off
    EXPECT_TRUE (firesAt (4.05));    // step 0 of the next bar, entered late
}

TEST_F (SequencerTest, StartingInsideAStepFiresItAtOnce)
{
    switchStep (6, 5, true);
    EXPECT_TRUE (firesAt (1.3)); // step 5 started at 1.25
}

TEST_F (SequencerTest, StopAndRestartInsideTheSameStepFiresNothing)
{
    switchStep (6, 0, true);
    switchStep (6, 4, true);
    EXPECT_TRUE (firesAt (0.01));
    head.playing = false;
    EXPECT_FALSE (firesAt (0.0));
    head.playing = true;
    EXPECT_FALSE (firesAt (0.0)); // restarted inside step 0
    EXPECT_TRUE (firesAt (1.0));  // restarted inside another step
}

TEST_F (SequencerTest, SeqOnSwitchedOffAndOnInsideAStep)
{
    switchStep (6, 0, true);
    switchStep (6, 1, true);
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

TEST_F (SequencerTest, ABlockLongerThanASixteenthCanPassOverAStep)
{
    switchStep (6, 1, true);
    EXPECT_FALSE (firesAt (0.0));
    EXPECT_FALSE (firesAt (0.5)); // the next block starts in step 2: step 1 never fired
}

TEST_F (SequencerTest, SwingDelaysTheOddSteps)
{
    switchStep (6, 1, true);
    setParameter ("swing", 1.0f);
    EXPECT_FALSE (firesAt (0.0));
    EXPECT_FALSE (firesAt (0.3));
    EXPECT_TRUE (firesAt (0.375));
}

TEST_F (SequencerTest, FiresNothingWithoutATransportThatPlaysAndHasAPosition)
{
    switchStep (6, 0, true);
    switchStep (6, 2, true);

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
    switchStep (6, 0, true);
    for (int step = 0; step < 16; ++step)
        switchStep (6, step, true);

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
        switchStep (6, step, true);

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
            p->apvts.getParameter (Params::levelId (v))->setValueNotifyingHost (v == 4 ? 1.0f : 0.0f);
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
