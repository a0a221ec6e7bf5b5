#pragma once

#include "KitFile.h"

namespace juce
{
class AudioProcessor;
}

// Kits in and out of a processor, and the other files a kit can come from. The
// processor is any with ZIVO's parameters and saved state (QEL ZIVO's or QEL ZIVO
// Multi's, whichever plug-in this code is built into): its parameters are found by
// their ids, its program is recorded through its state.
namespace zivo::kit
{
// The processor's kit: every parameter's value and the current program. A parameter
// the processor lacks keeps its default.
Kit captureKit (juce::AudioProcessor& processor);

// Sets every parameter to the kit's value through the host, each inside a change
// gesture, so that hosts record the change as the user's edit and the project saves
// it; then records the kit's program without applying the program's values. Message
// thread.
void applyKit (juce::AudioProcessor& processor, const Kit& kit);

// The kinds of file a kit is taken from, told apart by their content.
enum class SourceKind
{
    kit,         // a .zivokit
    vstPreset,   // a .vstpreset as VST 3 hosts write it for either plug-in
    appSettings, // the app's settings file, which holds its last state
};

// What a file holds for the processor: a kit, or a saved plug-in state (a preset's or
// the app's settings'), told apart and checked without a processor.
struct SourceContent
{
    SourceKind kind = SourceKind::kit;
    std::optional<Kit> kit;  // a kit file's
    juce::MemoryBlock state; // a preset's or the settings file's, a well-formed ZIVO state
    juce::String error;      // why the file cannot be used; nothing else is set then
    juce::StringArray notes; // what was read other than as written
};

// Reads the bytes of a kit, a VST 3 preset of QEL ZIVO or QEL ZIVO Multi, or the app's
// settings file, or says in one line what they are and why they cannot be used.
SourceContent readKitSource (const void* data, size_t numBytes);

struct LoadResult
{
    bool loaded = false;
    SourceKind kind = SourceKind::kit;
    juce::String error; // why nothing was loaded
    juce::StringArray notes; // what was read other than as written
    std::optional<double> tempo; // the kit's tempo, for a kit that names one
};

// Loads a kit, a VST 3 preset of either plug-in or the app's settings file into the
// processor, or refuses the file, changing nothing, with a message that says what it
// is and why it cannot be used. Message thread.
LoadResult loadKitSource (juce::AudioProcessor& processor, const juce::File& file);
// The same for a file's bytes, read already.
LoadResult loadKitSource (juce::AudioProcessor& processor, const void* data, size_t numBytes);

// The component class identifiers that VST 3 preset files of QEL ZIVO and of QEL ZIVO
// Multi carry, as the 32 upper-case hexadecimal digits of their header, QEL ZIVO's
// first. The two plug-ins hold the same parameters and the same state, so a preset of
// either is a kit for both (and for the app and zivo-render).
const juce::StringArray& vst3ClassIdTexts();
}
