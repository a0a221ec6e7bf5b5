#pragma once

#include "kit/KitFile.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

namespace juce
{
class AudioProcessor;
}

namespace zivo::app
{
// The kit the app's window holds: the file it was opened from or last saved to (none
// for a kit not saved yet), whether it has changed since, and the recently used kits.
// Remembered in the app's settings from one run to the next.
class KitDocument
{
public:
    // The settings may be null (nothing is remembered then).
    KitDocument (juce::AudioProcessor& processor, juce::PropertiesFile* settings);

    juce::File getFile() const { return file; }
    // The kit's name: its file's name, or "Untitled kit".
    juce::String getName() const;
    // The plug-in's values or program differ from the file's (from the start of the
    // run, for a kit not saved yet).
    bool hasUnsavedChanges() const;
    // "NAME - QEL ZIVO", with a "*" after the name while there are unsaved changes, and
    // "(factory kit)" after the name of one.
    juce::String getWindowTitle() const;
    // A factory kit is never saved into: saving asks for a new name.
    bool isReadOnly() const;

    // After the processor's kit was loaded from, or saved to, a file.
    void opened (const juce::File& kitFile);
    void saved (const juce::File& kitFile);

    juce::RecentlyOpenedFilesList& getRecentKits() { return recentKits; }

private:
    void remember (const juce::File& kitFile);

    juce::AudioProcessor& processor;
    juce::PropertiesFile* settings;
    juce::File file;
    kit::Kit savedKit;
    juce::RecentlyOpenedFilesList recentKits;
};
}
