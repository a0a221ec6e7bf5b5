#pragma once

#include "KitFile.h"

#include <optional>
#include <vector>

// The factory kits: a library of kit files that comes with ZIVO, one folder per style
// ("House/Deep Shuffle 122.zivokit"). It is found by one list of folders, the first
// that exists winning, shared by the plug-ins' menu, the app and zivo-render:
//
//   1. $ZIVO_FACTORY_KITS, when set (a library anywhere, e.g. the source tree's);
//   2. $XDG_DATA_HOME/QEL ZIVO/Factory Kits (~/.local/share/...), where a build from
//      source installs it;
//   3. qel-zivo/kits in each of $XDG_DATA_DIRS (/usr/local/share, /usr/share), where
//      the Debian package installs it.
//
// The library is only ever read: no part of ZIVO writes into any of these folders.
namespace zivo::kit
{
struct FactoryKit
{
    juce::String style; // its folder's name
    juce::String name;  // its file's name without the extension
    juce::File file;
    std::optional<double> tempo;
};

struct FactoryLibrary
{
    // The folder it was found in; none when no folder of the list exists.
    juce::File folder;
    // Every kit that reads, by style and then by name (as people sort names).
    std::vector<FactoryKit> kits;
    // One line for each file that does not read ("Techno/Broken.zivokit: why"); those
    // files are left out of `kits`.
    juce::StringArray skipped;

    // The styles in the order of `kits`, each once.
    juce::StringArray styles() const;
    // A kit by its name or "Style/Name", either case; null when there is none.
    const FactoryKit* find (const juce::String& name) const;
};

// The folders searched for the library, in order, whether they exist or not.
juce::Array<juce::File> factoryKitSearchFolders();

// The library as it is now in the first folder of the list that exists. Each file is
// read once for as long as it keeps its size and modification time, so calling this
// each time a menu opens costs little more than listing the folders. A file that does
// not read is reported once on the log, in one line. Message thread or any one thread
// at a time with others (a lock guards what was read).
FactoryLibrary factoryKits();
// The same for a library in a given folder.
FactoryLibrary factoryKitsIn (const juce::File& folder);

// True for a file inside any folder of the list: such a file is never written.
bool isFactoryKit (const juce::File& file);
}
