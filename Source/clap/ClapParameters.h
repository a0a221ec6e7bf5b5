#pragma once

#include <clap/ext/params.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace zivo::clap
{
// The processor's parameters as a CLAP host sees them: the identifiers the VST 3
// shows (a hash of each parameter's own identifier), values in the parameters' own
// units, the same texts. Found once on the main thread; the audio thread then looks
// parameters up by number only.
class ClapParameters
{
public:
    explicit ClapParameters (juce::AudioProcessorValueTreeState& state);

    std::uint32_t count() const noexcept { return (std::uint32_t) entries.size(); }
    bool getInfo (std::uint32_t index, clap_param_info_t& info) const;
    // The index of the parameter with this CLAP identifier, if there is one.
    std::optional<int> indexOf (clap_id id) const noexcept;
    clap_id idAt (int index) const noexcept { return entries[(size_t) index].id; }

    double plainValue (int index) const noexcept;
    double plainFromNormalised (int index, float normalised) const noexcept;
    bool valueToText (int index, double plain, char* display, std::uint32_t size) const;
    std::optional<double> textToValue (int index, const char* text) const;

    // A host's change, from any thread: the value the sound and the saved state read,
    // without telling listeners (which takes locks). Marks the parameter for tellListeners().
    void setFromHost (int index, double plain) noexcept;
    // Main thread: tells the parameters' listeners (the editor, the parameter tree) of
    // the host's changes since the last call. Returns true when there were any.
    bool tellListenersOfHostChanges();

private:
    struct Entry
    {
        juce::RangedAudioParameter* parameter = nullptr;
        std::atomic<float>* value = nullptr; // the value the audio thread and the saved state read
        clap_id id = 0;
        bool isSwitch = false;
    };
    std::vector<Entry> entries;
    // (identifier, index), sorted by identifier.
    std::vector<std::pair<clap_id, int>> byId;
    std::unique_ptr<std::atomic<bool>[]> changedByHost;
};
}
