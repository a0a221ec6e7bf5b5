#include "KitDocument.h"

#include "kit/FactoryKits.h"
#include "kit/KitTransfer.h"

namespace zivo::app
{
namespace
{
constexpr const char* kKitFileKey = "kitFile";
constexpr const char* kRecentKitsKey = "recentKits";
constexpr int kMaxRecentKits = 8;
}

KitDocument::KitDocument (juce::AudioProcessor& processorToWatch, juce::PropertiesFile* settingsToUse)
    : processor (processorToWatch), settings (settingsToUse), savedKit (kit::captureKit (processorToWatch))
{
    recentKits.setMaxNumberOfItems (kMaxRecentKits);
    if (settings == nullptr)
        return;

    recentKits.restoreFromString (settings->getValue (kRecentKitsKey));
    recentKits.removeNonExistentFiles();

    // The kit of the last run, if its file is still there: the values the app
    // restored are compared with the file's, so changes left unsaved still show.
    const juce::File last (settings->getValue (kKitFileKey));
    if (juce::File::isAbsolutePath (last.getFullPathName()) && last.existsAsFile())
    {
        const auto read = kit::readKitFile (last);
        if (read.kit.has_value())
        {
            file = last;
            savedKit = *read.kit;
            savedKit.tempo.reset(); // the processor holds no tempo: it is not a change
        }
    }
}

juce::String KitDocument::getName() const
{
    return file == juce::File() ? juce::String ("Untitled kit") : kit::kitName (file);
}

bool KitDocument::hasUnsavedChanges() const
{
    return kit::captureKit (processor) != savedKit;
}

juce::String KitDocument::getWindowTitle() const
{
    return getName() + (hasUnsavedChanges() ? "*" : "") + (isReadOnly() ? " (factory kit)" : "") + " - QEL ZIVO";
}

bool KitDocument::isReadOnly() const
{
    return file != juce::File() && kit::isFactoryKit (file);
}

void KitDocument::opened (const juce::File& kitFile)
{
    // What the file holds, as the plug-in took it (values clamped into their ranges).
    savedKit = kit::captureKit (processor);
    remember (kitFile);
}

void KitDocument::saved (const juce::File& kitFile)
{
    savedKit = kit::captureKit (processor);
    remember (kitFile);
}

void KitDocument::remember (const juce::File& kitFile)
{
    file = kitFile;
    recentKits.addFile (kitFile);
    if (settings == nullptr)
        return;
    settings->setValue (kKitFileKey, kitFile.getFullPathName());
    settings->setValue (kRecentKitsKey, recentKits.toString());
    settings->saveIfNeeded();
}
}
