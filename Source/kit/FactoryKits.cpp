/*
 * Lists the factory kit library and tells whether a file belongs to it. factoryKitsIn walks each
 * style folder, then each kit file in it, both in natural name order, and asks the process-wide
 * cache for that file. The cache reads a file again only when its size or modification time has
 * changed, so repeated listings mostly just query the file system. A file that reads goes into
 * kits with its tempo, and one that does not goes into skipped with its reason. factoryKits uses
 * the first folder of the search list that exists.
 */
#include "FactoryKits.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace zivo::kit
{
namespace
{
// What one file read as, kept while the file keeps its size and modification time.
struct ReadFile
{
    // Together with the size, the key that decides whether the entry is stale.
    juce::Time modified;
    juce::int64 size = 0;
    // Set only when the file read as a kit.
    std::optional<double> tempo;
    juce::String error; // empty when the file reads as a kit
};

class ReadCache
{
public:
    // The file's entry, reading the file only when it is new or has changed. A file
    // that does not read is reported on the log when it is read, so once.
    ReadFile get (const juce::File& file)
    {
        const auto modified = file.getLastModificationTime();
        const auto size = file.getSize();
        // The lock covers the lookup and any re-read, so two threads never read into one entry at
        // once.
        const std::scoped_lock lock (mutex);
        // An unseen path gets a default entry, whose zero time and size differ from those of any
        // existing file, so the file is read.
        auto& entry = entries[file.getFullPathName()];
        // A file gone since the folder was listed has no time: read (and refused) again.
        if (entry.modified != modified || entry.size != size || modified == juce::Time())
            entry = read (file, modified, size);
        // A copy, so the caller can use it after the lock is released.
        return entry;
    }

private:
    static ReadFile read (const juce::File& file, juce::Time modified, juce::int64 size)
    {
        const auto result = readKitFile (file);
        ReadFile entry { modified, size, {}, result.error };
        if (result.kit.has_value())
            entry.tempo = result.kit->tempo;
        else
            juce::Logger::writeToLog ("QEL ZIVO: factory kit skipped: " + file.getFullPathName() + ": " + result.error);
        return entry;
    }

    std::mutex mutex;
    std::map<juce::String, ReadFile> entries;
};

ReadCache& readCache()
{
    // Built on first use; C++ guarantees that only one thread constructs it.
    static ReadCache cache;
    return cache;
}

// The absolute folders of a list such as $XDG_DATA_DIRS, or the default's.
juce::StringArray absoluteFolders (const juce::String& list, const juce::String& fallback)
{
    juce::StringArray folders;
    // The fallback is used only when the list is empty; relative entries are dropped, so
    // "data:/opt/share" yields only "/opt/share".
    for (const auto& folder : juce::StringArray::fromTokens (list.isNotEmpty() ? list : fallback, ":", {}))
        if (juce::File::isAbsolutePath (folder))
            folders.add (folder);
    return folders;
}

juce::Array<juce::File> sortedByName (juce::Array<juce::File> files)
{
    // Natural order puts "Kit 2" before "Kit 10"; the extension is left out of the comparison.
    std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b)
               { return a.getFileNameWithoutExtension().compareNatural (b.getFileNameWithoutExtension()) < 0; });
    return files;
}
}

juce::StringArray FactoryLibrary::styles() const
{
    juce::StringArray names;
    // kits is sorted by style first, so the order of first appearance gives the styles in folder
    // order.
    for (const auto& kit : kits)
        names.addIfNotAlreadyThere (kit.style);
    return names;
}

const FactoryKit* FactoryLibrary::find (const juce::String& name) const
{
    const auto matches = [&name] (const FactoryKit& kit)
    { return kit.name.equalsIgnoreCase (name) || (kit.style + "/" + kit.name).equalsIgnoreCase (name); };
    const auto found = std::find_if (kits.begin(), kits.end(), matches);
    return found != kits.end() ? &*found : nullptr;
}

juce::Array<juce::File> factoryKitSearchFolders()
{
    juce::Array<juce::File> folders;
    const auto chosen = juce::SystemStats::getEnvironmentVariable ("ZIVO_FACTORY_KITS", {});
    // An empty or relative value is ignored.
    if (juce::File::isAbsolutePath (chosen))
        folders.add (juce::File (chosen));
    folders.add (userDataFolder().getChildFile ("Factory Kits"));
    const auto dataDirs = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_DIRS", {});
    for (const auto& folder : absoluteFolders (dataDirs, "/usr/local/share:/usr/share"))
        folders.add (juce::File (folder).getChildFile ("qel-zivo").getChildFile ("kits"));
    return folders;
}

FactoryLibrary factoryKits()
{
    // The first existing folder wins even if it holds no kits; later folders are not looked at.
    for (const auto& folder : factoryKitSearchFolders())
        if (folder.isDirectory())
            return factoryKitsIn (folder);
    return {};
}

FactoryLibrary factoryKitsIn (const juce::File& folder)
{
    FactoryLibrary library;
    library.folder = folder;
    const auto pattern = juce::String ("*") + kFileExtension;
    // Only one level deep: kit files lying directly in the library folder, or deeper than a style
    // folder, are not listed.
    for (const auto& styleFolder : sortedByName (folder.findChildFiles (juce::File::findDirectories, false)))
    {
        for (const auto& file : sortedByName (styleFolder.findChildFiles (juce::File::findFiles, false, pattern)))
        {
            const auto read = readCache().get (file);
            if (read.error.isNotEmpty())
                library.skipped.add (styleFolder.getFileName() + "/" + file.getFileName() + ": " + read.error);
            else
                library.kits.push_back ({ styleFolder.getFileName(), kitName (file), file, read.tempo });
        }
    }
    return library;
}

bool isFactoryKit (const juce::File& file)
{
    // Binding the returned array to a reference keeps it alive for the whole call.
    const auto& folders = factoryKitSearchFolders();
    return std::any_of (folders.begin(), folders.end(),
                        [&file] (const juce::File& folder) { return file.isAChildOf (folder); });
}
}
