// The CLAP entry point and factory of one bundle: "QEL ZIVO.clap" or
// "QEL ZIVO Multi.clap", each with its one plug-in, named by the build.
#include "ClapPlugin.h"

#include <clap/entry.h>
#include <clap/plugin-factory.h>

#include <cstring>

namespace
{
// CLAP reads the feature list up to its null entry, so the nullptr must stay last.
const char* const features[] {
    CLAP_PLUGIN_FEATURE_INSTRUMENT,
    CLAP_PLUGIN_FEATURE_DRUM_MACHINE,
    CLAP_PLUGIN_FEATURE_SYNTHESIZER,
    CLAP_PLUGIN_FEATURE_STEREO,
    nullptr,
};

// The three empty strings fill the descriptor's URL, manual URL and support URL fields, in that
// field order.
const clap_plugin_descriptor_t descriptor {
    CLAP_VERSION_INIT,
    ZIVO_CLAP_ID,
    JucePlugin_Name,
    JucePlugin_Manufacturer,
    "",
    "",
    "",
    JucePlugin_VersionString,
    ZIVO_CLAP_DESCRIPTION,
    const_cast<const char**> (features),
};

// Exactly one descriptor is offered, at index 0; any other index gets null.
const clap_plugin_factory_t factory {
    [] (const clap_plugin_factory_t*) -> std::uint32_t { return 1; },
    [] (const clap_plugin_factory_t*, std::uint32_t index) -> const clap_plugin_descriptor_t*
    { return index == 0 ? &descriptor : nullptr; },
    [] (const clap_plugin_factory_t*, const clap_host_t* host, const char* id) -> const clap_plugin_t*
    {
        // A null host or id, an id other than this descriptor's, or a host CLAP version this
        // header does not accept makes creation fail with null.
        if (host == nullptr || id == nullptr || std::strcmp (id, descriptor.id) != 0
            || ! clap_version_is_compatible (host->clap_version))
            return nullptr;
        // The host reaches the new plug-in only through the clap_plugin_t returned here.
        return (new zivo::clap::ClapPlugin (*host, descriptor))->clapPlugin();
    },
};
}

// init accepts any bundle path and deinit does nothing; get_factory answers only the plug-in
// factory id and returns null for any other.
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry {
    CLAP_VERSION_INIT,
    [] (const char*) { return true; },
    [] {},
    [] (const char* id) -> const void* { return id != nullptr && std::strcmp (id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : nullptr; },
};
