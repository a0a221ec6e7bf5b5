/*
 * Tests the UI kit: the shared theme's colours, sizes and fonts, the look-and-feel's recolouring
 * of standard widgets and its rotary-knob drawing, the labelled knob's layout and its link to a
 * processor parameter, and the meter's level mapping, smoothing and painting. Knob and meter tests
 * paint into off-screen images and check single pixels with coloursClose, at points computed from
 * angles and radii, so they are tied to the drawing geometry. The labelled-knob tests use
 * ProcessorFixture for a processor with parameters, plus helpers that set, read and dispatch
 * parameter changes.
 */
#include "GuiTestUtilities.h"
#include "ProcessorFixture.h"

#include "ui/LabeledKnob.h"
#include "ui/MeterComponent.h"
#include "ui/QelLookAndFeel.h"
#include "ui/Theme.h"

using namespace qel::ui;

// ------------------------------------------------------------------ theme and fonts
TEST (Theme, OneSharedInstanceWithTheObsidianValues)
{
    // Two calls returning the same address show that the theme is one shared instance.
    auto& theme = mutableTheme();
    EXPECT_EQ (&theme, &mutableTheme());

    // The two arrays pair up by index: the i-th ARGB value is checked against the i-th field, and
    // a failure prints that index. A new colour must go into both arrays at the same position.
    const juce::uint32 colours[] { 0xFF0C0C0E, 0xFF141417, 0xFF1A1A1E, 0xFF26262B, 0xFF34343B, 0xFFE8B24C, 0xFFF3D38A, 0xFFC9922F,
                                   0xFF8A2F1C, 0xFF37B9A8, 0xFF7FE6D6, 0xFFECEAE6, 0xFFA6988A, 0xFF6F6357, 0xFFFF5C4D, 0xFF8FCB6E };
    const juce::Colour* fields[] { &theme.background, &theme.panel, &theme.knobBody, &theme.track, &theme.outline, &theme.accent,
                                   &theme.accentBright, &theme.accentDeep, &theme.brick, &theme.teal, &theme.tealBright, &theme.text,
                                   &theme.textDim, &theme.textFaint, &theme.hot, &theme.green };
    for (size_t i = 0; i < std::size (colours); ++i)
        EXPECT_EQ (fields[i]->getARGB(), colours[i]) << i;

    // The float fields use the same index pairing, spare ones included. Exact equality works here
    // because these values are stored constants and not computed.
    const float sizes[] { 12.0f, 0.16f, 6.0f, 22.0f, 15.0f, 12.0f, 11.0f, 10.0f };
    const float* sizeFields[] { &theme.spare1, &theme.arcThickness, &theme.spare2, &theme.titleSize,
                                &theme.spare3, &theme.labelSize, &theme.spare4, &theme.smallSize };
    for (size_t i = 0; i < std::size (sizes); ++i)
        EXPECT_EQ (*sizeFields[i], sizes[i]) << i;
}

TEST (Theme, Fonts)
{
    // Both flag values must give bold at the same height, so as checked here the flag does not
    // change the mono style.
    for (const bool flag : { true, false })
    {
        const auto mono = monoFont (12.0f, flag);
        EXPECT_EQ (mono.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
        EXPECT_EQ (mono.getTypefaceStyle(), "Bold");
        EXPECT_EQ (mono.getHeight(), 12.0f);
    }

    // Here the second argument does decide boldness: true for the title size, false for the small
    // size.
    const auto title = sansFont (22.0f, true);
    EXPECT_TRUE (title.isBold());
    EXPECT_EQ (title.getHeight(), 22.0f);
    EXPECT_EQ (title.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());

    const auto small = sansFont (11.0f, false);
    EXPECT_FALSE (small.isBold());
    EXPECT_EQ (small.getHeight(), 11.0f);
}

// ------------------------------------------------------------------ look-and-feel
TEST (QelLookAndFeel, RecoloursTheStandardWidgets)
{
    // A freshly built look-and-feel must already hold these colours. The highlight entry uses a
    // fixed ARGB value rather than a theme field.
    const QelLookAndFeel lookAndFeel;
    const auto& t = mutableTheme();
    const std::pair<int, juce::Colour> expected[] {
        { juce::ResizableWindow::backgroundColourId, t.background },
        { juce::Slider::textBoxTextColourId, t.text },
        { juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack },
        { juce::Label::textColourId, t.text },
        { juce::ComboBox::backgroundColourId, t.background },
        { juce::ComboBox::textColourId, t.text },
        { juce::ComboBox::outlineColourId, t.outline },
        { juce::ComboBox::arrowColourId, t.accent },
        { juce::PopupMenu::backgroundColourId, t.panel },
        { juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0x40E8B24Cu) },
        { juce::TextButton::buttonColourId, t.panel },
        { juce::TextButton::buttonOnColourId, t.accent },
        { juce::TextButton::textColourOffId, t.textDim },
        { juce::TextButton::textColourOnId, t.background },
    };
    // std::hex prints the failing colour id in hexadecimal.
    for (const auto& [id, colour] : expected)
        EXPECT_EQ (lookAndFeel.findColour (id).getARGB(), colour.getARGB()) << std::hex << id;
}

namespace
{
// The sweep runs from 1.2π to 2.8π, which is 1.6π (288 degrees), measured clockwise from twelve
// o'clock. Its midpoint, (1.2 + 2.8) / 2 = 2.0π, is straight up.
constexpr float kStart = juce::MathConstants<float>::pi * 1.2f;
constexpr float kEnd = juce::MathConstants<float>::pi * 2.8f;

// A transparent image and a fresh look-and-feel for each call. The optional slider lets a test
// pass one with its own colours set.
juce::Image paintKnob (int width, int height, float position, juce::Slider* sliderToUse = nullptr)
{
    QelLookAndFeel lookAndFeel;
    juce::Slider slider;
    juce::Image image (juce::Image::ARGB, width, height, true);
    juce::Graphics g (image);
    lookAndFeel.drawRotarySlider (g, 0, 0, width, height, position, kStart, kEnd, sliderToUse != nullptr ? *sliderToUse : slider);
    return image;
}

// The pixel at a distance from the centre along a knob angle (clockwise from twelve o'clock).
juce::Colour pixelAt (const juce::Image& image, float cx, float cy, float angle, float distance)
{
    // x uses sin and y uses minus cos because screen y grows downward. For example, angle 2π at
    // distance 40.48 from (50, 50) gives (50, 9.52), which rounds to pixel (50, 10).
    return image.getPixelAt (juce::roundToInt (cx + distance * std::sin (angle)), juce::roundToInt (cy - distance * std::cos (angle)));
}
}

TEST (QelLookAndFeel, ArcGaugeGeometry)
{
    const auto& t = mutableTheme();
    // A 100-pixel knob: R = 44, arc centre line at 40.48, pointer between 12.7 and 28.2.
    constexpr float cx = 50.0f, cy = 50.0f, arc = 40.48f, pointer = 20.4f;
    // 2π is twelve o'clock, halfway between kStart and kEnd.
    const float top = juce::MathConstants<float>::twoPi;

    // At position 0 the whole arc shows track colour and the pointer sits at kStart.
    const auto atZero = paintKnob (100, 100, 0.0f);
    EXPECT_TRUE (coloursClose (pixelAt (atZero, cx, cy, top, arc), t.track));
    EXPECT_TRUE (coloursClose (pixelAt (atZero, cx, cy, kStart, pointer), t.accentBright));
    EXPECT_TRUE (coloursClose (pixelAt (atZero, cx, cy, kEnd, arc), t.track));
    EXPECT_TRUE (coloursClose (atZero.getPixelAt (50, 50), juce::Colour (0xFF2E2E32u)));

    // At 0.5 the value arc reaches the midpoint. So kStart + 0.3 is filled, kEnd - 0.3 is not, and
    // the pointer has moved from kStart to the top.
    const auto atHalf = paintKnob (100, 100, 0.5f);
    EXPECT_TRUE (coloursClose (pixelAt (atHalf, cx, cy, kStart + 0.3f, arc), t.accent));
    EXPECT_TRUE (coloursClose (pixelAt (atHalf, cx, cy, kEnd - 0.3f, arc), t.track));
    EXPECT_TRUE (coloursClose (pixelAt (atHalf, cx, cy, top, pointer), t.accentBright));
    EXPECT_FALSE (coloursClose (pixelAt (atHalf, cx, cy, kStart, pointer), t.accentBright));

    // At 1 the arc is filled along its whole length and the pointer sits at kEnd.
    const auto atOne = paintKnob (100, 100, 1.0f);
    for (const float angle : { kStart + 0.1f, top, kEnd - 0.1f })
        EXPECT_TRUE (coloursClose (pixelAt (atOne, cx, cy, angle, arc), t.accent)) << angle;
    EXPECT_TRUE (coloursClose (pixelAt (atOne, cx, cy, kEnd, pointer), t.accentBright));

    // Outside the knob nothing is painted.
    EXPECT_EQ (atHalf.getPixelAt (2, 2).getAlpha(), 0);
}

TEST (QelLookAndFeel, CentresInANonSquareAreaAndFollowsTheShorterSide)
{
    const auto& t = mutableTheme();
    // The shorter side is 100, so the knob has the same radius as the 100-pixel one, centred at
    // (100, 50). Pixels at x = 40 and x = 160 lie 60 from the centre, beyond the radius of 44, so
    // they stay transparent.
    const auto wide = paintKnob (200, 100, 1.0f);
    EXPECT_TRUE (coloursClose (wide.getPixelAt (100, 50), juce::Colour (0xFF2E2E32u)));
    EXPECT_TRUE (coloursClose (pixelAt (wide, 100.0f, 50.0f, juce::MathConstants<float>::twoPi, 40.48f), t.accent));
    EXPECT_EQ (wide.getPixelAt (40, 50).getAlpha(), 0);
    EXPECT_EQ (wide.getPixelAt (160, 50).getAlpha(), 0);
}

TEST (QelLookAndFeel, TinyAreaDrawsNoArc)
{
    const auto& t = mutableTheme();
    // No pixel may match accent or track under the third argument given to coloursClose, so a
    // 12-pixel knob gets neither value arc nor track arc.
    const auto tiny = paintKnob (12, 12, 0.7f);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x)
        {
            const auto pixel = tiny.getPixelAt (x, y);
            EXPECT_FALSE (coloursClose (pixel, t.accent, 40) || coloursClose (pixel, t.track, 2)) << x << "," << y;
        }
}

TEST (QelLookAndFeel, TheSlidersOwnColoursChangeNothing)
{
    // The same red on all three slider colour ids would show up anywhere the drawing read them.
    juce::Slider red;
    for (auto id : { juce::Slider::rotarySliderFillColourId, juce::Slider::rotarySliderOutlineColourId, juce::Slider::thumbColourId })
        red.setColour (id, juce::Colours::red);

    const auto plain = paintKnob (80, 80, 0.3f);
    // Every pixel must match exactly, so the knob takes its colours from the theme and not from
    // the slider. ASSERT stops at the first differing pixel rather than reporting all 6400.
    const auto recoloured = paintKnob (80, 80, 0.3f, &red);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x)
            ASSERT_EQ (plain.getPixelAt (x, y).getARGB(), recoloured.getPixelAt (x, y).getARGB()) << x << "," << y;
}

// ------------------------------------------------------------------ labelled knob
namespace
{
using LabeledKnobTest = ProcessorFixture;
}

TEST_F (LabeledKnobTest, CaptionOverSliderAtNormalAndTinyHeights)
{
    // With 76 by 74, the caption takes the top 16 rows at full width and the slider the remaining
    // 58.
    LabeledKnob knob (processor->apvts, "kick_tune", "TUNE");
    knob.setBounds (0, 0, 76, 74);
    EXPECT_EQ (knob.getLabel().getBounds(), juce::Rectangle<int> (0, 0, 76, 16));
    EXPECT_EQ (knob.getSlider().getBounds(), juce::Rectangle<int> (0, 16, 76, 58));
    EXPECT_EQ (knob.getLabel().getText(), "TUNE");
    EXPECT_EQ (knob.getSlider().getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
    EXPECT_EQ (knob.getSlider().getTextBoxPosition(), juce::Slider::TextBoxBelow);
    // The double negative asserts that the value box is editable.
    EXPECT_FALSE (knob.getSlider().isTextBoxEditable() == false);

    // A height of 12, below the caption's 16, goes wholly to the caption and leaves the slider
    // zero rows.
    knob.setBounds (0, 0, 40, 12);
    EXPECT_EQ (knob.getLabel().getBounds(), juce::Rectangle<int> (0, 0, 40, 12));
    EXPECT_EQ (knob.getSlider().getHeight(), 0);
}

TEST_F (LabeledKnobTest, TypingDoubleClickAndOutsideChanges)
{
    // The default volume shows as -6.0 dB.
    LabeledKnob knob (processor->apvts, "volume", "VOLUME");
    knob.setBounds (0, 0, 88, 84);
    auto& slider = knob.getSlider();
    EXPECT_EQ (slider.getTextFromValue (slider.getValue()), "-6.0 dB");

    // Typing into the value box goes through the parameter's text conversion.
    auto* textBox = findValueBox (slider);
    ASSERT_NE (textBox, nullptr);
    // A synchronous notification applies the typed value before the check runs.
    textBox->setText ("-12", juce::sendNotificationSync);
    EXPECT_NEAR (parameterValue ("volume"), -12.0f, 1e-4f);

    // A double-click returns the parameter to its default, -6.
    slider.mouseDoubleClick (doubleClickOn (slider));
    EXPECT_NEAR (parameterValue ("volume"), -6.0f, 1e-4f);

    // A change made on the parameter reaches the slider only after pending messages are
    // dispatched.
    setParameter ("volume", 3.0f);
    dispatchPendingMessages();
    EXPECT_NEAR (slider.getValue(), 3.0, 1e-4);
}

TEST_F (LabeledKnobTest, LookAndFeelChangeRestoresTheCaptionStyle)
{
    juce::Component parent;
    LabeledKnob knob (processor->apvts, "drive", "DRIVE");
    parent.addAndMakeVisible (knob);
    // The font and colour are set to something else first, so the check shows the look-and-feel
    // change putting back 12-point bold and textDim.
    knob.getLabel().setFont (juce::FontOptions (30.0f));
    knob.getLabel().setColour (juce::Label::textColourId, juce::Colours::red);

    QelLookAndFeel lookAndFeel;
    parent.setLookAndFeel (&lookAndFeel);
    EXPECT_EQ (knob.getLabel().getFont().getHeight(), 12.0f);
    EXPECT_EQ (knob.getLabel().getFont().getTypefaceStyle(), "Bold");
    EXPECT_EQ (knob.getLabel().findColour (juce::Label::textColourId), mutableTheme().textDim);
    // lookAndFeel was declared after parent, so it is destroyed first. The parent must stop
    // pointing at it before then.
    parent.setLookAndFeel (nullptr);
}

// ------------------------------------------------------------------ meter
TEST (MeterComponent, LevelMapping)
{
    // Each case gives mode, levels and expected bar. Modes 0 and 1 map 0.5 to 0.8997, which fits a
    // linear scale from -60 dB (0.001 maps to 0) up to 0 dB: 1 - 6.02 / 60 = 0.8997. Out-of-range,
    // negative and NaN values clamp to 0 or 1. Mode 7 reads like output. In mode 2, reduction 9
    // maps to 0.5 and 18 to 1.
    struct Case { int mode; float input, output, reduction, bar; };
    const Case cases[] {
        { 1, 0, 1.0f, 0, 1.0f }, { 1, 0, 0.5f, 0, 0.8997f }, { 1, 0, 0.001f, 0, 0.0f }, { 1, 0, 0.0f, 0, 0.0f },
        { 1, 0, 2.0f, 0, 1.0f }, { 1, 0, -1.0f, 0, 0.0f }, { 1, 0, std::nanf (""), 0, 0.0f },
        { 0, 0.5f, 1.0f, 0, 0.8997f }, { 7, 0.5f, 1.0f, 0, 1.0f },
        { 2, 0, 1.0f, 9.0f, 0.5f }, { 2, 0, 1.0f, 18.0f, 1.0f }, { 2, 0, 1.0f, 30.0f, 1.0f }, { 2, 0, 1.0f, -3.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        MeterLevels levels;
        levels.input = c.input;
        levels.output = c.output;
        levels.reduction = c.reduction;
        // A failure prints the mode and the output level.
        EXPECT_NEAR (MeterComponent::levelToBar (levels, c.mode), c.bar, 1e-4f) << c.mode << " " << c.output;
    }
}

TEST (MeterComponent, RisesAtOnceAndFallsByAFifthOfTheGapPerTick)
{
    MeterLevels levels;
    // The meter starts its 33 ms timer in its constructor.
    MeterComponent meter (levels, 1, "OUT");
    EXPECT_TRUE (meter.isTimerRunning());
    EXPECT_EQ (meter.getTimerInterval(), 33);

    levels.output = 1.0f;
    // A rising level is shown at once.
    meter.timerCallback();
    EXPECT_EQ (meter.getShownLevel(), 1.0f);

    levels.output = 0.0f;
    // A falling level closes a fifth of the gap each tick: 1 to 0.8 to 0.64 to 0.512, heading
    // toward 0.
    for (const float expected : { 0.8f, 0.64f, 0.512f })
    {
        meter.timerCallback();
        EXPECT_NEAR (meter.getShownLevel(), expected, 1e-6f);
    }
    // The new target, 0.8997, is above the shown 0.512, so it is reached in a single tick.
    levels.output = 0.5f;
    meter.timerCallback();
    EXPECT_NEAR (meter.getShownLevel(), 0.8997f, 1e-4f);
}

TEST (MeterComponent, PaintsTroughBarAndHotColour)
{
    const auto& t = mutableTheme();
    MeterLevels levels;

    MeterComponent meter (levels, 1, "OUT");
    meter.setSize (52, 44);
    levels.output = 0.5f; // bar 0.8997 of the 25-pixel trough at (2, 2, 48, 25)
    meter.timerCallback();
    // The bar fills upward. 0.8997 of 25 rows is about 22.5, so its top is near y = 4.5, leaving y
    // = 3 as trough and y = 20 inside the bar.
    auto image = paintToImage (meter, 52, 44);
    EXPECT_TRUE (coloursClose (image.getPixelAt (26, 3), t.track));
    EXPECT_TRUE (coloursClose (image.getPixelAt (26, 20), t.accent));
    EXPECT_TRUE (coloursClose (image.getPixelAt (3, 20), t.accent));
    EXPECT_EQ (image.getPixelAt (26, 28).getAlpha(), 0); // between trough and caption
    EXPECT_EQ (image.getPixelAt (0, 20).getAlpha(), 0);  // left of the trough

    // 0.9 is about -0.92 dB, which gives 0.9847. That is above the shown level, so it is taken at
    // once and the bar turns to the hot colour.
    levels.output = 0.9f; // shown 0.9847: hot
    meter.timerCallback();
    image = paintToImage (meter, 52, 44);
    EXPECT_TRUE (coloursClose (image.getPixelAt (26, 20), t.hot));

    // A reduction of 17.1 gives 17.1 / 18 = 0.95, drawn in accentDeep.
    MeterComponent reduction (levels, 2, "GR");
    reduction.setSize (52, 44);
    levels.reduction = 17.1f; // 0.95
    reduction.timerCallback();
    image = paintToImage (reduction, 52, 44);
    EXPECT_TRUE (coloursClose (image.getPixelAt (26, 20), t.accentDeep));

    // The input meter draws its bar in teal.
    MeterComponent input (levels, 0, "IN");
    input.setSize (52, 44);
    levels.input = 0.5f;
    input.timerCallback();
    image = paintToImage (input, 52, 44);
    EXPECT_TRUE (coloursClose (image.getPixelAt (26, 20), t.teal));
}

TEST (MeterComponent, ShortMeterShowsOnlyTheCaption)
{
    const auto& t = mutableTheme();
    MeterLevels levels;
    levels.output = 1.0f;
    MeterComponent meter (levels, 1, "OUT");
    // At a height of 15 no pixel is hot or track colour, so neither trough nor bar is drawn,
    // leaving only the caption.
    meter.setSize (52, 15);
    meter.timerCallback();
    const auto image = paintToImage (meter, 52, 15);
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 52; ++x)
            ASSERT_FALSE (coloursClose (image.getPixelAt (x, y), t.hot, 30) || coloursClose (image.getPixelAt (x, y), t.track, 1))
                << x << "," << y;
}
