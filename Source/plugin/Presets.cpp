/*
 * Expands a table of factory kits into lists of (parameter id, value) pairs, built once on first
 * use. Each row maps to "<stem>_tune" and "<stem>_decay" for every voice in index order, then
 * "drive". With seven voices, each preset holds 15 pairs.
 */
#include "Presets.h"

#include "Parameters.h"

namespace Presets
{
namespace
{
    void voice (std::vector<std::pair<juce::String, float>>& values, int voiceIndex, float tune, float decay)
    {
        values.emplace_back (juce::String (Drum::idStem[voiceIndex]) + "_tune", tune);
        values.emplace_back (juce::String (Drum::idStem[voiceIndex]) + "_decay", decay);
    }

    struct PresetTable
    {
        const char* name;
        float tuneDecay[kNumVoices][2];
        float drive;
    };

    // Column v is paired with Drum::idStem[v], so the columns must stay in the voices' index
    // order.
    constexpr PresetTable kFactoryTable[] {
        //                kick           snare          clap           chat           ohat           tom            rim
        { "808 Kit",     { { 0.25f, 0.75f }, { 0.45f, 0.40f }, { 0.50f, 0.45f }, { 0.50f, 0.25f }, { 0.50f, 0.55f }, { 0.35f, 0.50f }, { 0.50f, 0.40f } }, 0.15f },
        { "909 Punch",   { { 0.40f, 0.45f }, { 0.55f, 0.50f }, { 0.60f, 0.40f }, { 0.60f, 0.20f }, { 0.60f, 0.50f }, { 0.50f, 0.45f }, { 0.55f, 0.35f } }, 0.30f },
        { "Deep Sub",    { { 0.10f, 0.95f }, { 0.35f, 0.55f }, { 0.40f, 0.60f }, { 0.40f, 0.30f }, { 0.40f, 0.70f }, { 0.25f, 0.70f }, { 0.45f, 0.50f } }, 0.20f },
        { "Tight & Dry", { { 0.50f, 0.30f }, { 0.60f, 0.25f }, { 0.55f, 0.25f }, { 0.70f, 0.12f }, { 0.70f, 0.30f }, { 0.55f, 0.30f }, { 0.60f, 0.20f } }, 0.10f },
    };

    std::vector<Preset> buildFactoryPresets()
    {
        std::vector<Preset> list;
        for (const auto& entry : kFactoryTable)
        {
            // The first field takes the row's name and values starts empty; voice() and the drive
            // line fill it.
            Preset preset { entry.name, {} };
            for (int v = 0; v < kNumVoices; ++v)
                voice (preset.values, v, entry.tuneDecay[v][0], entry.tuneDecay[v][1]);
            preset.values.emplace_back ("drive", entry.drive);
            list.push_back (preset);
        }
        return list;
    }
}

const std::vector<Preset>& getFactoryPresets()
{
    static const std::vector<Preset> presets = buildFactoryPresets();
    return presets;
}
}
