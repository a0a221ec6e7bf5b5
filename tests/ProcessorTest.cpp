/*
 * Tests the processor's fixed answers to a host, the main output layouts it accepts, silence
 * before any note and sample-accurate MIDI handling. It also tests the voice outputs, the output
 * meter, auditions and the hi-hat choke. Most tests render blocks through the fixture's instance
 * with process. Others build further ZivoProcessors, often with voice outputs, lay out their
 * buses, prepare them and compare their buffers with another render sample for sample. Several
 * tests render one silent block first and then the block under test.
 */
#include "ProcessorFixture.h"

#include "plugin/Presets.h"
#include "VoiceOutputsCheck.h"

namespace
{
using ProcessorTest = ProcessorFixture;

// The processor's layout with another main output (and the voice outputs as they are).
juce::AudioProcessor::BusesLayout outputLayout (const juce::AudioProcessor& processor, const juce::AudioChannelSet& set)
{
    // Starting from the current layout keeps the voice output buses in number and set; only bus 0,
    // the main output, is replaced.
    auto layout = processor.getBusesLayout();
    layout.outputBuses.getReference (0) = set;
    return layout;
}
}

TEST_F (ProcessorTest, IdentityAndFixedHostAnswers)
{
    EXPECT_EQ (processor->getName(), "QEL ZIVO");
    EXPECT_EQ (processor->getTailLengthSeconds(), 2.0);
    EXPECT_TRUE (processor->acceptsMidi());
    EXPECT_FALSE (processor->producesMidi());
    EXPECT_FALSE (processor->isMidiEffect());
    EXPECT_TRUE (processor->hasEditor());
    EXPECT_FALSE (processor->supportsMPE());
    EXPECT_EQ (processor->getBypassParameter(), nullptr);
    EXPECT_FALSE (processor->supportsDoublePrecisionProcessing());

    // As the plug-ins ship: the one stereo output.
    EXPECT_EQ (processor->getBusCount (true), 0);
    // ASSERT rather than EXPECT, because the getBus (false, 0) calls below would be null without
    // an output bus.
    ASSERT_EQ (processor->getBusCount (false), 1);
    EXPECT_EQ (processor->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor->getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor->getBus (false, 0)->isEnabled());
    EXPECT_EQ (processor->getTotalNumOutputChannels(), 2);

    // With voice outputs: the same main output, then an output for each voice, off
    // until switched on.
    const ZivoProcessor withVoices (ZivoProcessor::OutputBuses::mainAndVoices);
    EXPECT_EQ (withVoices.getBusCount (true), 0);
    // The loop below reads getBus (false, 1 + v) for every voice, which is only valid when this
    // count holds.
    ASSERT_EQ (withVoices.getBusCount (false), 1 + kNumVoices);
    EXPECT_EQ (withVoices.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (withVoices.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (withVoices.getBus (false, 0)->isEnabled());
    // names[v] is read for each voice, so this list must hold at least kNumVoices entries, in the
    // voices' order.
    const char* names[] { "Kick", "Snare", "Clap", "Closed Hat", "Open Hat", "Tom", "Rim" };
    for (int v = 0; v < kNumVoices; ++v)
    {
        const auto* bus = withVoices.getBus (false, 1 + v);
        EXPECT_EQ (bus->getName(), names[v]);
        EXPECT_FALSE (bus->isEnabled()) << names[v];
        EXPECT_EQ (bus->getDefaultLayout(), juce::AudioChannelSet::stereo()) << names[v];
    }
    // The voice buses start disabled and add no channels, so the total stays at the main output's
    // two.
    EXPECT_EQ (withVoices.getTotalNumOutputChannels(), 2);
}

TEST_F (ProcessorTest, AcceptsOnlyMonoOrStereoMainOutput)
{
    // Each case pairs a main output set with whether it must be accepted. Only mono and stereo
    // pass; two discrete channels are refused even though they are two channels, and so is a
    // disabled bus.
    const std::pair<juce::AudioChannelSet, bool> cases[] {
        { juce::AudioChannelSet::mono(), true },
        { juce::AudioChannelSet::stereo(), true },
        { juce::AudioChannelSet::createLCR(), false },
        { juce::AudioChannelSet::quadraphonic(), false },
        { juce::AudioChannelSet::create5point1(), false },
        { juce::AudioChannelSet::discreteChannels (2), false },
        { juce::AudioChannelSet::disabled(), false },
    };
    ZivoProcessor withVoices (ZivoProcessor::OutputBuses::mainAndVoices);
    // The same cases run on the one-bus processor and on one with voice outputs, so the rule must
    // hold whatever the further buses are.
    for (auto* instance : { static_cast<ZivoProcessor*> (processor.get()), &withVoices })
    {
        SCOPED_TRACE (instance->getBusCount (false) == 1 ? "main output only" : "with voice outputs");
        for (const auto& [set, accepted] : cases)
            EXPECT_EQ (instance->checkBusesLayoutSupported (outputLayout (*instance, set)), accepted) << set.getDescription();

        // No output bus at all.
        EXPECT_FALSE (instance->checkBusesLayoutSupported ({}));
    }

    // The main output alone decides: inputs and further outputs are not looked at.
    auto withInput = outputLayout (withVoices, juce::AudioChannelSet::stereo());
    // An input bus is added although the processor declares none, and two voice outputs get sets
    // that would be refused as a main output; the layout must still be accepted.
    withInput.inputBuses.add (juce::AudioChannelSet::create5point1());
    withInput.outputBuses.getReference (1) = juce::AudioChannelSet::create5point1();
    withInput.outputBuses.getReference (2) = juce::AudioChannelSet::mono();
    // isBusesLayoutSupported is asked directly because the added input bus does not match the
    // processor's bus count, and checkBusesLayoutSupported refuses such a layout before asking the
    // processor.
    EXPECT_TRUE (withVoices.isBusesLayoutSupported (withInput));
}

TEST_F (ProcessorTest, FreshInstanceIsSilentFromTheFirstSample)
{
    // The very first block with no MIDI must be exactly zero, not merely quiet, and it must
    // publish a zero output meter.
    const auto first = process (512);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (peakOf (first, ch), 0.0f);
    EXPECT_EQ (processor->meterLevels.output.load(), 0.0f);

    for (int block = 0; block < 4; ++block)
    {
        // getMagnitude (0, 512) covers every channel; four more blocks show that later blocks stay
        // exactly zero as well.
        const auto later = process (512);
        EXPECT_EQ (later.getMagnitude (0, 512), 0.0f);
        EXPECT_EQ (processor->meterLevels.output.load(), 0.0f);
    }
    // With nothing played, the input and reduction meters also stay at zero.
    EXPECT_EQ (processor->meterLevels.input.load(), 0.0f);
    EXPECT_EQ (processor->meterLevels.reduction.load(), 0.0f);
}

TEST_F (ProcessorTest, ZeroLengthBlockRendersNothingAndPublishesZero)
{
    process (64);
    // Storing a non-zero meter value first shows that the empty block itself wrote the zero
    // checked below.
    processor->meterLevels.output.store (0.5f);
    // The note-on at position 0 lies at the end of a block of no samples.
    const auto empty = process (0, noteOn (36, 127, 0));
    EXPECT_EQ (empty.getNumSamples(), 0);
    EXPECT_EQ (processor->meterLevels.output.load(), 0.0f);
}

TEST_F (ProcessorTest, MidiEventsAtOrPastTheBlockEndAreNeverHandled)
{
    process (64);
    juce::MidiBuffer late;
    // Position 64 equals the block length, one past the last sample; 500 is far beyond it.
    late.addEvent (juce::MidiMessage::noteOn (1, 36, (juce::uint8) 127), 64);
    late.addEvent (juce::MidiMessage::noteOn (1, 38, (juce::uint8) 127), 500);
    EXPECT_EQ (process (64, late).getMagnitude (0, 64), 0.0f);
    // The next block, with no MIDI, is silent too: the late notes are dropped, not carried over
    // into it.
    EXPECT_EQ (process (512).getMagnitude (0, 512), 0.0f);
}

// A host may put events before the block's start; they play at its first sample. A
// block of no samples has no first sample, so they are not handled at all (this
// once hung the audio thread).
TEST_F (ProcessorTest, EventsBeforeTheBlockPlayAtItsStartButNotInAnEmptyBlock)
{
    // The play head is a local, so it is detached before the test ends to leave the processor no
    // pointer to it.
    TestPlayHead head;
    processor->setPlayHead (&head);
    process (64);
    juce::MidiBuffer early;
    // Position -5 lies five samples before the block's start.
    early.addEvent (juce::MidiMessage::noteOn (1, 36, (juce::uint8) 127), -5);

    EXPECT_EQ (process (0, early).getNumSamples(), 0);
    // The empty block dropped the early note for good, so this next block without MIDI is silent.
    EXPECT_EQ (process (64).getMagnitude (0, 64), 0.0f);
    // With 64 samples, the same early note sounds from sample 0.
    EXPECT_GT (std::abs (process (64, early).getSample (0, 0)), 0.0f);
    processor->setPlayHead (nullptr);
}

TEST_F (ProcessorTest, NoteStartsAtItsOwnSamplePosition)
{
    process (512);
    const auto block = process (512, noteOn (36, 127, 100));
    // Samples 0 to 99 must be exactly zero and sample 100 must be non-zero, so the note starts
    // neither early nor late.
    EXPECT_EQ (peakOf (block, 0, 0, 100), 0.0f);
    EXPECT_GT (std::abs (block.getSample (0, 100)), 0.0f);
}

TEST_F (ProcessorTest, OnlyMappedNoteOnsOnAnyChannelPlay)
{
    struct Case { juce::MidiMessage message; bool sounds; };
    // Notes 36, 37, 38, 39, 42, 45 and 46 sound on channel 1 and on channel 16. Unmapped notes do
    // not sound, nor does a note-on of velocity 0, a note-off, controller 36 or a pitch wheel.
    const Case cases[] {
        { juce::MidiMessage::noteOn (1, 36, (juce::uint8) 100), true },
        { juce::MidiMessage::noteOn (16, 36, (juce::uint8) 100), true },
        { juce::MidiMessage::noteOn (1, 37, (juce::uint8) 100), true },
        { juce::MidiMessage::noteOn (1, 38, (juce::uint8) 100), true },
        { juce::MidiMessage::noteOn (1, 39, (juce::uint8) 100), true },
        { juce::MidiMessage::noteOn (1, 42, (juce::uint8) 100), true },
        { juce::MidiMessage::noteOn (1, 45, (juce::uint8) 100), true },
        { juce::MidiMessage::noteOn (1, 46, (juce::uint8) 100), true },
        { juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), false },
        { juce::MidiMessage::noteOn (1, 35, (juce::uint8) 100), false },
        { juce::MidiMessage (0x90, 36, 0), false },
        { juce::MidiMessage::noteOff (1, 36, (juce::uint8) 100), false },
        { juce::MidiMessage::controllerEvent (1, 36, 100), false },
        { juce::MidiMessage::pitchWheel (1, 9000), false },
    };

    for (const auto& testCase : cases)
    {
        // Each case gets a fresh processor so that no earlier case's sound rings into it; it must
        // be prepared before use.
        processor = std::make_unique<ZivoProcessor>();
        processor->prepareToPlay (kSampleRate, 512);
        process (512);

        juce::MidiBuffer midi;
        midi.addEvent (testCase.message, 10);
        // The check measures from sample 10, where the event lies, to the block's end: 10 + 502 =
        // 512.
        const bool sounded = process (512, midi).getMagnitude (10, 502) > 0.0f;
        EXPECT_EQ (sounded, testCase.sounds) << testCase.message.getDescription();
    }
}

// Data bytes carry seven bits; a malformed velocity byte is read by those alone.
TEST_F (ProcessorTest, AVelocityByteIsReadByItsSevenBits)
{
    const auto renderKick = [this] (juce::uint8 velocityByte)
    {
        processor = std::make_unique<ZivoProcessor>();
        processor->prepareToPlay (kSampleRate, 512);
        process (512);
        // Raw bytes: status 0x99 is a note-on on channel 10 for note 36, and the velocity byte
        // goes through unmasked.
        const juce::uint8 bytes[] { 0x99, 36, velocityByte };
        juce::MidiBuffer midi;
        midi.addEvent (bytes, 3, 10);
        return process (512, midi);
    };

    const auto loudest = renderKick (0x7F);
    // The seven low bits of 0xFF are 0x7F, so this must render exactly like velocity 127.
    const auto masked = renderKick (0xFF);
    EXPECT_GT (loudest.getMagnitude (0, 512), 0.0f);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (masked.getSample (0, i), loudest.getSample (0, i)) << i;
    // The seven low bits of 0x80 are zero, so it reads as velocity 0 and plays nothing.
    EXPECT_EQ (renderKick (0x80).getMagnitude (10, 502), 0.0f);
}

TEST_F (ProcessorTest, MonoOutputWritesChannelZeroOnly)
{
    // The layout is changed before prepareToPlay, so the processor is prepared for the one-channel
    // output.
    ASSERT_TRUE (processor->setBusesLayout (outputLayout (*processor, juce::AudioChannelSet::mono())));
    processor->prepareToPlay (kSampleRate, 512);
    EXPECT_EQ (processor->getTotalNumOutputChannels(), 1);

    // The buffer has two channels although only one is laid out; the second must come back as it
    // went in, cleared.
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    auto midi = noteOn (36, 127, 0);
    processor->processBlock (buffer, midi);
    EXPECT_GT (buffer.getMagnitude (0, 0, 512), 0.1f);
    EXPECT_EQ (buffer.getMagnitude (1, 0, 512), 0.0f);
}

// The voice outputs follow the main output's channels in the buffer, in the voices'
// order, whatever its width: a hit sounds on its voice's output (a centred voice alike
// on both sides) and on no other voice's. A voice output of one channel carries the
// voice's left; a bypassed block leaves every output silent.
TEST_F (ProcessorTest, VoiceOutputsFollowTheMainOutputInTheBuffer)
{
    const auto stereo = juce::AudioChannelSet::stereo(), mono = juce::AudioChannelSet::mono();
    for (const auto& main : { stereo, mono })
        for (const int sounding : { (int) Drum::snare, (int) Drum::rim })
        {
            SCOPED_TRACE (main.getDescription() + ", " + Drum::outputName[sounding]);
            // Each combination gets a new processor, because the layout must be set before it is
            // prepared.
            processor = std::make_unique<ZivoProcessor> (ZivoProcessor::OutputBuses::mainAndVoices);
            auto layout = outputLayout (*processor, main);
            for (int bus = 1; bus < layout.outputBuses.size(); ++bus)
                layout.outputBuses.getReference (bus) = bus == Drum::rim + 1 ? mono : stereo;
            ASSERT_TRUE (processor->setBusesLayout (layout));
            processor->prepareToPlay (kSampleRate, 512);
            const int mainChannels = main.size();
            // The count is the main channels, two for each stereo voice output and one for the
            // mono rim output. For example, a mono main output with seven voices gives 1 + 12 + 1
            // = 14.
            ASSERT_EQ (processor->getTotalNumOutputChannels(), mainChannels + 2 * (kNumVoices - 1) + 1);

            juce::AudioBuffer<float> buffer (processor->getTotalNumOutputChannels(), 512);
            auto midi = noteOn (Drum::midiKey[sounding], 127, 0);
            processor->processBlock (buffer, midi);
            // Only the rim's output is mono, so every output before any other voice's is stereo,
            // and voice v's first channel is mainChannels + 2v.
            const int firstChannel = mainChannels + 2 * sounding;
            EXPECT_GT (peakOf (buffer, 0), 0.05f);
            EXPECT_GT (peakOf (buffer, firstChannel), 0.05f);
            for (int ch = mainChannels; ch < buffer.getNumChannels(); ++ch)
                if (ch != firstChannel && ch != firstChannel + 1)
                    EXPECT_EQ (peakOf (buffer, ch), 0.0f) << "channel " << ch;
            if (sounding == Drum::snare)
                for (int i = 0; i < 512; ++i)
                    ASSERT_EQ (buffer.getSample (firstChannel, i), buffer.getSample (firstChannel + 1, i)) << i;

            juce::AudioBuffer<float> bypassed (buffer.getNumChannels(), 512);
            // The bypassed render gets the same MIDI, and every channel of it must come out
            // silent.
            processor->processBlockBypassed (bypassed, midi);
            EXPECT_EQ (bypassed.getMagnitude (0, 512), 0.0f);
        }
}

// The volume turns the voice outputs as it turns the main output: at -6 dB each is its
// 0 dB self times the volume's gain, sample for sample.
TEST_F (ProcessorTest, TheVolumeTurnsTheVoiceOutputsToo)
{
    const auto playAt = [] (float volume)
    {
        ZivoProcessor instance (ZivoProcessor::OutputBuses::mainAndVoices);
        // The volume is given in decibels here: 0 and then -6.
        Params::setValueNotifyingHost (instance.apvts, "volume", volume);
        // enableAllBuses turns every voice output on, so the buffer holds the main output and all
        // the voice outputs.
        EXPECT_TRUE (instance.enableAllBuses());
        instance.prepareToPlay (kSampleRate, 512);
        juce::AudioBuffer<float> buffer (instance.getTotalNumOutputChannels(), 512);
        juce::MidiBuffer midi;
        for (int v = 0; v < kNumVoices; ++v)
            midi.addEvent (juce::MidiMessage::noteOn (10, Drum::midiKey[v], (juce::uint8) 100), 20 * v);
        instance.processBlock (buffer, midi);
        return buffer;
    };
    const auto unity = playAt (0.0f);
    const auto lower = playAt (-6.0f);
    const float gain = juce::Decibels::decibelsToGain (-6.0f);
    // Flushing denormals here as well makes tiny products go to zero as they do in the processor's
    // own multiply, so exact equality can hold.
    const juce::ScopedNoDenormals asTheProcessorMultiplies;
    // Channel 2 is the first voice channel because the main output is stereo by default.
    for (int ch = 2; ch < unity.getNumChannels(); ++ch)
    {
        EXPECT_GT (peakOf (unity, ch), 0.01f) << "channel " << ch;
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (lower.getSample (ch, i), unity.getSample (ch, i) * gain) << "channel " << ch << ", sample " << i;
    }
}

// The voice outputs change nothing in the main output (a processor without them, with
// them off and with them all on plays one performance alike, sample for sample), and
// each carries its voice alone, before the drive.
TEST_F (ProcessorTest, EachVoiceOutputIsItsVoiceAloneAndTheMainOutputStaysTheSame)
{
    // The first factory makes processors with voice outputs; the second makes the plain processor
    // that the main output is held against.
    voiceOutputs::checkVoiceOutputs ([] { return std::make_unique<ZivoProcessor> (ZivoProcessor::OutputBuses::mainAndVoices); },
                                     [] { return std::make_unique<ZivoProcessor>(); });
}

TEST_F (ProcessorTest, PublishedPeakIsTheBlocksLargestSampleOverAllChannels)
{
    process (512);
    const auto block = process (512, noteOn (42, 127, 0));
    // The meter must hold exactly the block's peak over both channels, not a per-channel or
    // smoothed value.
    EXPECT_EQ (processor->meterLevels.output.load(), block.getMagnitude (0, 512));
    // The closed hat is louder on the right, so a left-only peak would not equal the meter.
    EXPECT_GT (block.getMagnitude (1, 0, 512), block.getMagnitude (0, 0, 512));
}

TEST_F (ProcessorTest, AuditionRequestsCollapseIntoOneHitAndAreTakenOnce)
{
    process (512);
    soloVoice (5);
    // pendingTrigger holds one value per voice, so the second store overwrites the first and only
    // one hit plays.
    processor->pendingTrigger[5].store (100);
    processor->pendingTrigger[5].store (100);
    const auto hit = process (512);
    // Rendering the block takes the request and resets it to 0.
    EXPECT_EQ (processor->pendingTrigger[5].load(), 0);
    EXPECT_GT (hit.getMagnitude (0, 512), 0.1f);

    // Compare with one MIDI hit of velocity 100 on a twin instance.
    ZivoProcessor twin;
    twin.prepareToPlay (kSampleRate, 512);
    for (int v = 0; v < kNumVoices; ++v)
        twin.apvts.getParameter (Params::levelId (v))->setValueNotifyingHost (v == 5 ? 1.0f : 0.0f);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer none;
    twin.processBlock (buffer, none);
    auto midi = noteOn (45, 100, 0);
    twin.processBlock (buffer, midi);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (buffer.getSample (0, i), hit.getSample (0, i)) << i;
}

TEST_F (ProcessorTest, ClosedHatChokesAnOpenHatStartedAtTheSameSample)
{
    // Open hat then closed hat (silenced) at one sample position: the open hat sounds
    // as if started at a quarter of its velocity. 100/127 × 0.25 is exactly 25/127.
    ZivoProcessor twin;
    twin.prepareToPlay (kSampleRate, 512);
    // The closed hat's level is 0 on both instances, so the choked render carries only the open
    // hat.
    twin.apvts.getParameter ("chat_level")->setValueNotifyingHost (0.0f);
    setParameter ("chat_level", 0.0f);

    juce::MidiBuffer openThenClosed;
    // Both notes sit at sample 7, with the open hat added first.
    openThenClosed.addEvent (juce::MidiMessage::noteOn (1, 46, (juce::uint8) 100), 7);
    openThenClosed.addEvent (juce::MidiMessage::noteOn (1, 42, (juce::uint8) 127), 7);
    const auto choked = process (2048, openThenClosed);

    juce::AudioBuffer<float> quarter (2, 2048);
    auto midi = noteOn (46, 25, 7);
    twin.processBlock (quarter, midi);

    // The choked open hat must still sound, only quieter; it must not be cut to silence.
    EXPECT_GT (choked.getMagnitude (0, 2048), 0.01f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ (choked.getSample (ch, i), quarter.getSample (ch, i)) << ch << ", " << i;
}
