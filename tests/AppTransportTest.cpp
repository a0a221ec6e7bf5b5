// The standalone app's transport and window, in process.
#include "AppTransport.h"
#include "AppWindow.h"
#include "GuiTestUtilities.h"
#include "MidiClock.h"
#include "plugin/PluginProcessor.h"
#include "TimedMidiQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>

using zivo::app::AppContent;
using zivo::app::AppTransport;

namespace
{
constexpr double kRate = 48000.0;

double ppqOf (const AppTransport& transport)
{
    return transport.getPosition()->getPpqPosition().orFallback (-1.0);
}
}

TEST (AppTransport, CountsFromTheTopOfTheBarWhilePlayingAndTakesChangesBetweenBlocks)
{
    AppTransport transport;
    transport.prepare (kRate);
    EXPECT_FALSE (transport.getPosition()->getIsPlaying());
    EXPECT_EQ (transport.getPosition()->getBpm().orFallback (0.0), 120.0);

    transport.setPlaying (true);
    EXPECT_FALSE (transport.getPosition()->getIsPlaying()) << "a block never sees the transport change inside it";
    transport.advance (256);
    EXPECT_TRUE (transport.getPosition()->getIsPlaying());
    EXPECT_EQ (ppqOf (transport), 0.0) << "play starts at the top of the bar";

    // 120 BPM at 48 kHz: a quarter note is 24000 samples.
    for (int block = 0; block < 375; ++block)
        transport.advance (256);
    EXPECT_EQ (ppqOf (transport), 4.0);
    EXPECT_EQ (transport.getPosition()->getPpqPositionOfLastBarStart().orFallback (-1.0), 4.0);
    EXPECT_EQ (transport.getPosition()->getTimeInSamples().orFallback (-1), 96000);
    EXPECT_DOUBLE_EQ (transport.getPositionInBar(), 0.0);

    // A new tempo goes on from where the position is, without a jump.
    transport.setTempo (150.0);
    transport.advance (24000);
    EXPECT_EQ (ppqOf (transport), 5.0) << "the block before the change still ran at 120";
    transport.advance (19200);
    EXPECT_DOUBLE_EQ (ppqOf (transport), 6.0);
    EXPECT_DOUBLE_EQ (transport.getPositionInBar(), 2.0);

    transport.setPlaying (false);
    transport.advance (256);
    EXPECT_FALSE (transport.getPosition()->getIsPlaying());
    EXPECT_EQ (ppqOf (transport), 0.0) << "stop returns to the top of the bar";
    EXPECT_EQ (transport.getPositionInBar(), -1.0);
}

TEST (AppTransport, TempoStaysInItsRange)
{
    struct Case { double asked, kept; };
    for (const auto [asked, kept] : { Case { 20.0, 20.0 }, Case { 300.0, 300.0 }, Case { 5.0, 20.0 }, Case { 1000.0, 300.0 },
                                      Case { -1.0, 20.0 }, Case { std::numeric_limits<double>::infinity(), 300.0 } })
    {
        AppTransport transport;
        transport.setTempo (asked);
        EXPECT_EQ (transport.getTempo(), kept) << asked;
    }

    AppTransport transport;
    transport.setTempo (97.5);
    transport.setTempo (std::nan (""));
    EXPECT_EQ (transport.getTempo(), 97.5);
}

TEST (AppTransport, ARateChangeKeepsThePosition)
{
    AppTransport transport;
    transport.prepare (kRate);
    transport.setPlaying (true);
    transport.advance (0);
    transport.advance (12000);
    transport.prepare (96000.0);
    EXPECT_EQ (ppqOf (transport), 0.5);
    transport.advance (48000);
    EXPECT_EQ (ppqOf (transport), 1.5);
}

class AppWindowTest : public ::testing::Test
{
protected:
    ZivoProcessor processor;
    juce::AudioDeviceManager deviceManager; // never opened: no audio device
    AppTransport transport;
    int settingsShown = 0;
    AppContent content { processor, deviceManager, transport, [this] { ++settingsShown; } };
};

TEST_F (AppWindowTest, ShowsTheEditorUnderTheBarAndSaysWhenThereIsNoAudioDevice)
{
    auto* const editor = content.getEditor();
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (content.getHeight(), zivo::app::TransportBar::kHeight + editor->getHeight());
    EXPECT_EQ (editor->getY(), zivo::app::TransportBar::kHeight);
    EXPECT_EQ (content.getTransportBar().getStatus(), "No audio device");

    content.getTransportBar().onShowAudioSettings();
    EXPECT_EQ (settingsShown, 1);
}

TEST_F (AppWindowTest, TheSpaceBarAndThePlayButtonPlayAndStop)
{
    auto& bar = content.getTransportBar();
    EXPECT_EQ (bar.getPlayButton().getButtonText(), "PLAY");

    EXPECT_TRUE (content.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)));
    EXPECT_TRUE (transport.isPlaying());
    EXPECT_EQ (bar.getPlayButton().getButtonText(), "STOP");

    bar.getPlayButton().triggerClick();
    dispatchPendingMessages();
    EXPECT_FALSE (transport.isPlaying());
    EXPECT_EQ (bar.getPlayButton().getButtonText(), "PLAY");

    EXPECT_FALSE (content.keyPressed (juce::KeyPress ('p')));
}

TEST_F (AppWindowTest, TheTempoControlSetsTheTransportsTempo)
{
    auto& slider = content.getTransportBar().getTempoSlider();
    EXPECT_EQ (slider.getValue(), 120.0);
    EXPECT_EQ (slider.getMinimum(), 20.0);
    EXPECT_EQ (slider.getMaximum(), 300.0);

    slider.setValue (142.5);
    dispatchPendingMessages();
    EXPECT_EQ (transport.getTempo(), 142.5);
}

TEST_F (AppWindowTest, TheBeatLightsFollowTheTransport)
{
    transport.prepare (kRate);
    content.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey));
    transport.advance (0);
    auto& bar = content.getTransportBar();

    // Beat 3 of the bar at 120 BPM.
    transport.advance (2 * 24000 + 100);
    bar.refresh();
    EXPECT_EQ (bar.getLitBeat(), 2);

    content.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey));
    transport.advance (256);
    bar.refresh();
    EXPECT_EQ (bar.getLitBeat(), -1);
}

// MIDI from JUCE's ALSA inputs comes with the time it arrived and is placed in the
// block by that time: the spacing is kept, and one that waited longer than a block
// goes on its first frame.
TEST (AppTransport, MidiFromAnotherThreadIsPlacedByTheTimeItArrived)
{
    struct Case { double millisecondsAgo; int frame; };
    for (const auto [ago, frame] : { Case { 0.0, 255 }, Case { 1.0, 255 - 48 }, Case { 5.3, 1 }, Case { 10.0, 0 },
                                     Case { -2.0, 255 } })
    {
        zivo::app::TimedMidiQueue queue;
        const std::uint8_t tick[] { 0xF8 };
        ASSERT_TRUE (queue.push (tick, 1, 1000.0 - ago));
        std::vector<int> frames;
        queue.takeAll (1000.0, kRate, 256, [&] (const std::uint8_t*, int, int f) { frames.push_back (f); });
        EXPECT_EQ (frames, std::vector<int> { frame }) << ago << " ms ago";
    }

    zivo::app::TimedMidiQueue queue;
    const std::uint8_t sysEx[] { 0xF0, 0x7E, 0x7F, 0xF7 };
    EXPECT_FALSE (queue.push (sysEx, 4, 0.0));
    const std::uint8_t note[] { 0x99, 36, 100 };
    int pushed = 0;
    while (queue.push (note, 3, 0.0))
        ++pushed;
    EXPECT_GT (pushed, 1000) << "room for a burst of notes";
    int taken = 0;
    queue.takeAll (0.0, kRate, 256, [&] (const std::uint8_t* data, int size, int)
    {
        taken += size == 3 && data[0] == 0x99 && data[1] == 36 && data[2] == 100;
    });
    EXPECT_EQ (taken, pushed);
}

// MIDI clock through ALSA's MIDI inputs, as the app takes it: the messages queued with
// the time they arrived, taken by audio callbacks that come a little early or late,
// handed to the same clock follower as JACK's. A clock at 100 BPM, then 140, then 140
// with +-1 ms of jitter: the quarter notes the follower gives the sequencer lie within
// a millisecond of the clock's after the first beat of each part, and it stops a beat
// after the clock does.
TEST (AppTransport, MidiClockThroughTheAlsaInputsIsFollowedWithinAMillisecond)
{
    constexpr int kBlock = 256;
    constexpr double kBlockMilliseconds = 1000.0 * kBlock / kRate;
    constexpr double kFirstCallback = 1000.0; // the wall-clock time block 0 is called for

    struct Part
    {
        double bpm;
        int beats;
        bool jitter;
    };
    const std::vector<Part> parts { { 100.0, 16, false }, { 140.0, 16, false }, { 140.0, 24, true } };

    std::mt19937 random (32);
    std::uniform_real_distribution<double> clockJitter (-1.0, 1.0), callbackJitter (-0.5, 0.5);
    struct Arrival { double time; std::uint8_t status; };
    std::vector<Arrival> arrivals;
    std::vector<std::vector<double>> quarters (parts.size()); // when each part's quarter notes are due
    double time = kFirstCallback + 100.0;
    arrivals.push_back ({ time, 0xFA });
    for (size_t p = 0; p < parts.size(); ++p)
    {
        const double tickMilliseconds = 60000.0 / (parts[p].bpm * 24.0);
        for (int tick = 0; tick < parts[p].beats * 24; ++tick, time += tickMilliseconds)
        {
            if (tick % 24 == 0)
                quarters[p].push_back (time);
            arrivals.push_back ({ std::max (time + (parts[p].jitter ? clockJitter (random) : 0.0), arrivals.back().time), 0xF8 });
        }
    }
    const double lastTick = arrivals.back().time;
    // A message that arrives at a time belongs on this frame of the running count: the
    // block called for at that time ends there.
    const auto frameOf = [] (double milliseconds) { return (milliseconds - kFirstCallback) * 0.001 * kRate + kBlock - 1; };

    zivo::app::TimedMidiQueue queue;
    zivo::app::ClockFollower follower;
    follower.prepare (kRate, 120.0);
    std::vector<std::int64_t> hits; // the frames where the sequencer's quarter notes begin
    std::int64_t stoppedAt = -1;
    size_t next = 0;
    for (std::int64_t block = 0, start = 0; block * kBlockMilliseconds < lastTick + 1000.0; ++block, start += kBlock)
    {
        const double now = kFirstCallback + (double) block * kBlockMilliseconds + callbackJitter (random);
        for (; next < arrivals.size() && arrivals[next].time <= now; ++next)
            ASSERT_TRUE (queue.push (&arrivals[next].status, 1, arrivals[next].time));
        queue.takeAll (now, kRate, kBlock, [&] (const std::uint8_t* data, int size, int frame) { follower.handle (data, size, start + frame); });

        // The sequencer plays the block from its position and tempo: a quarter note on
        // the first sample at or after it.
        const auto position = follower.positionAt (start);
        if (! position.playing)
        {
            if (! hits.empty() && stoppedAt < 0)
                stoppedAt = start;
            continue;
        }
        for (double quarter = std::ceil (position.ppq); ; quarter += 1.0)
        {
            const double frame = (double) start + (quarter - position.ppq) * 60.0 / position.bpm * kRate;
            if (frame >= (double) (start + kBlock))
                break;
            hits.push_back ((std::int64_t) std::ceil (frame - 1e-6));
        }
    }

    ASSERT_FALSE (hits.empty());
    for (size_t p = 0; p < parts.size(); ++p)
    {
        std::int64_t largest = 0;
        for (size_t q = 1; q < quarters[p].size(); ++q)
        {
            const double due = frameOf (quarters[p][q]);
            const auto nearest = *std::min_element (hits.begin(), hits.end(), [due] (auto a, auto b)
            {
                return std::abs ((double) a - due) < std::abs ((double) b - due);
            });
            largest = std::max (largest, (std::int64_t) std::llround (std::abs ((double) nearest - due)));
        }
        std::cout << "[ offsets  ] quarter notes against a MIDI clock through ALSA at " << parts[p].bpm << " BPM"
                  << (parts[p].jitter ? ", +-1 ms jitter" : "") << ": up to " << largest << " samples\n";
        EXPECT_LE (largest, (std::int64_t) kRate / 1000) << "part " << p;
    }
    // One hit for each quarter note, and one for the next: a clock that stops without
    // Stop is known to have stopped only a beat later.
    EXPECT_EQ (hits.size(), quarters[0].size() + quarters[1].size() + quarters[2].size() + 1);
    const double beat = 60.0 * kRate / parts.back().bpm;
    EXPECT_GT ((double) stoppedAt, frameOf (lastTick));
    EXPECT_LT ((double) stoppedAt, frameOf (lastTick) + beat + kBlock) << "it stops a beat after the clock does";
}
