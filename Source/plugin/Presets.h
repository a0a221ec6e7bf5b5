#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

// The factory presets. Each one sets every voice's tune and decay and the drive
// amount; patterns, levels, "seqon", "swing" and "volume" are left alone.
namespace Presets
{
struct Preset
{
    juce::String name;
    // (parameter identifier, value in the parameter's own units), in the order applied.
    std::vector<std::pair<juce::String, float>> values;
};

// Built on first use (safe against concurrent first calls), then read-only.
const std::vector<Preset>& getFactoryPresets();
}
