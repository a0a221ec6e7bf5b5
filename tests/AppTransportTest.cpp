// The standalone app's transport and window, in process.
#include "AppTransport.h"
#include "AppWindow.h"
#include "GuiTestUtilities.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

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
