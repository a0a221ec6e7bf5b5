#pragma once

#include "plugin/MeterLevels.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace qel::ui
{
// A vertical level bar with a caption below. It polls a MeterLevels record every
// 33 ms: mode 0 shows "input", mode 1 (and any other mode) "output", both in
// decibels from -60 to 0 dBFS; mode 2 shows "reduction" linearly up to 18.
// The bar rises at once and falls by a fifth of the gap per tick.
class MeterComponent : public juce::Component, public juce::Timer
{
public:
    static constexpr int kMeterPeriodMs = 33;

    MeterComponent (const MeterLevels& levels, int mode, juce::String caption);
    ~MeterComponent() override;

    void paint (juce::Graphics& g) override;
    void timerCallback() override;

    // The bar height on screen, 0 to 1.
    float getShownLevel() const noexcept { return shown; }

    // The 0 to 1 bar height a level maps to in the given mode.
    static float levelToBar (const MeterLevels& levels, int mode) noexcept;

private:
    const MeterLevels* levels;
    int mode;
    juce::String caption;
    float shown = 0.0f;
    // The level of the bar last asked to be painted (none yet: never equal to a level).
    float requested = -1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MeterComponent)
};
}
