#include "JackLibrary.h"

#include <dlfcn.h>

namespace zivo::app
{
namespace
{
// JACK prints every failed connection attempt; the app says itself what it found.
void ignoreJackMessage (const char*) {}

JackLibrary* load()
{
    void* const handle = ::dlopen ("libjack.so.0", RTLD_NOW);
    if (handle == nullptr)
        return nullptr;

    static JackLibrary library;
    bool complete = true;
#define ZIVO_JACK_LOOK_UP(name) \
    library.name = reinterpret_cast<decltype (library.name)> (::dlsym (handle, #name)); \
    complete = complete && library.name != nullptr;
    ZIVO_JACK_FUNCTIONS (ZIVO_JACK_LOOK_UP)
#undef ZIVO_JACK_LOOK_UP
    if (! complete)
        return nullptr;

    library.jack_set_error_function (ignoreJackMessage);
    library.jack_set_info_function (ignoreJackMessage);
    return &library;
}
}

const JackLibrary* JackLibrary::get()
{
    // Kept loaded for the rest of the run: JACK's threads may still be in it at exit.
    static const JackLibrary* const library = load();
    return library;
}
}
