/*
 * Polls a shared record of atomic levels on a timer, smooths the bar height into shown, and asks
 * for a repaint only when it changes; paint draws the caption, the trough and the bar from shown.
 * Only a pointer to the levels is kept, so they must outlive the component.
 */
#include "MeterComponent.h"

#include "Theme.h"

#include <cmath>

namespace qel::ui
{
MeterComponent::MeterComponent (const MeterLevels& levelsToShow, int displayMode, juce::String captionText)
    : levels (&levelsToShow), mode (displayMode), caption (std::move (captionText))
{
    startTimer (kMeterPeriodMs);
}

MeterComponent::~MeterComponent()
{
    stopTimer();
}

float MeterComponent::levelToBar (const MeterLevels& source, int displayMode) noexcept
{
    float x = 0.0f;
    if (displayMode == 2)
    {
        // Linear: a reduction of 9 gives 0.5, and 18 or more fills the bar.
        x = source.reduction.load (std::memory_order_relaxed) / 18.0f;
    }
    else
    {
        const float v = (displayMode == 0 ? source.input : source.output).load (std::memory_order_relaxed);
        // A level of 0.1 is -20 dB, giving (-20 + 60) / 60 = 0.667; anything at or below 0.001
        // (-60 dB) gives no bar.
        if (v > 0.0f)
            x = (std::max (20.0f * std::log10 (v), -60.0f) + 60.0f) / 60.0f;
    }
    // Not-a-number shows as no bar.
    return x > 0.0f ? std::min (x, 1.0f) : 0.0f;
}

void MeterComponent::timerCallback()
{
    const float x = levelToBar (*levels, mode);
    // Falling from 0.5 towards 0, the bar shows 0.4, then 0.32, and so on.
    if (shown < x)
        shown = x;
    else
        shown = shown + (x - shown) * 0.2f;

    // A bar that looks as it did costs nothing; a new one repaints the meter alone.
    if (! juce::exactlyEqual (shown, requested))
    {
        requested = shown;
        repaint();
    }
}

void MeterComponent::paint (juce::Graphics& g)
{
    const auto& t = mutableTheme();
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    const float captionHeight = std::min (h, 15.0f);
    g.setColour (t.textFaint);
    g.setFont (monoFont (t.smallSize));
    g.drawText (caption, juce::Rectangle<float> (0.0f, h - captionHeight, w, captionHeight), juce::Justification::centred, true);

    const juce::Rectangle<float> trough (2.0f, 2.0f, std::max (w - 4.0f, 0.0f), std::max (h - captionHeight - 4.0f, 0.0f));
    g.setColour (t.track);
    g.fillRoundedRectangle (trough, 3.0f);

    juce::Colour barColour;
    // The reduction bar keeps one colour; the level bars turn hot above 0.92.
    if (mode == 2)
        barColour = t.accentDeep;
    else if (shown > 0.92f)
        barColour = t.hot;
    else
        barColour = mode == 0 ? t.teal : t.accent;

    const float troughHeight = trough.getHeight();
    // The bar grows up from the trough's bottom edge: its top sits shown times the trough's height
    // above it.
    const juce::Rectangle<float> bar (trough.getX(), trough.getY() + troughHeight - shown * troughHeight,
                                      trough.getWidth(), std::max (shown * troughHeight, 0.0f));
    g.setColour (barColour);
    g.fillRoundedRectangle (bar, 3.0f);
}
}
