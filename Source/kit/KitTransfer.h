#pragma once

#include "KitFile.h"

class ZivoProcessor;

// Kits in and out of the processor, and the other files a kit can come from.
namespace zivo::kit
{
// The processor's kit: every parameter's value and the current program.
Kit captureKit (ZivoProcessor& processor);

// Sets every parameter to the kit's value through the host, each inside a change
// gesture, so that hosts record the change as the user's edit and the project saves
// it; then records the kit's program. Message thread.
void applyKit (ZivoProcessor& processor, const Kit& kit);

// The kinds of file a kit is taken from, told apart by their content.
enum class SourceKind
{
    kit,         // a .zivokit
    vstPreset,   // a .vstpreset as VST 3 hosts write it for this plug-in
    appSettings, // the app's settings file, which holds its last state
};

struct LoadResult
{
    bool loaded = false;
    SourceKind kind = SourceKind::kit;
    juce::String error; // why nothing was loaded
    juce::StringArray notes; // what was read other than as written
};

// Loads a kit, a VST 3 preset of this plug-in or the app's settings file into the
// processor, or refuses the file, changing nothing, with a message that says what it
// is and why it cannot be used. Message thread.
LoadResult loadKitSource (ZivoProcessor& processor, const juce::File& file);

// The component class identifier VST 3 preset files of this plug-in carry, as the
// 32 hexadecimal digits of their header.
juce::String vst3ClassIdText();
}
