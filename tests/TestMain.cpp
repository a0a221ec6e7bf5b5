#include "DesktopSessionAtoms.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include <dlfcn.h>

namespace
{
struct XErrorReport
{
    int type;
    void* display;
    unsigned long resourceId;
    unsigned long serial;
    unsigned char errorCode, requestCode, minorCode;
};

// Xlib's default error handler ends the program. A test program holds two copies of
// JUCE when it hosts a plug-in (its own and the plug-in's), each of which installs its
// X error handler and later puts back the one it found; when they interleave, Xlib's
// default comes back, and a request about a window the other copy has just destroyed
// (BadWindow) ends the whole test run. Installed first, this handler is the one they
// put back: it reports the error and lets the test go on, to pass or fail on its own.
int reportXError (void*, XErrorReport* error)
{
    std::fprintf (stderr, "X error %d (request %d.%d) on resource 0x%lx, ignored\n", (int) error->errorCode,
                  (int) error->requestCode, (int) error->minorCode, error->resourceId);
    return 0;
}

void installLenientXErrorHandler()
{
    using Handler = int (*) (void*, XErrorReport*);
    using SetErrorHandler = Handler (*) (Handler);
    if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL))
        if (auto* setErrorHandler = reinterpret_cast<SetErrorHandler> (dlsym (x11, "XSetErrorHandler")))
            setErrorHandler (reportXError);
}
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // A write to a peer that has gone (the X server, a child process, JUCE's message
    // socket while it shuts down) fails with EPIPE instead of ending the run, as in
    // hosts, which ignore SIGPIPE too.
    std::signal (SIGPIPE, SIG_IGN);
    // Before JUCE looks the atoms up, for the tests that open real windows.
    ensureDesktopSessionAtoms();
    installLenientXErrorHandler();
    // Parameter attachments, timers and components need JUCE's message manager.
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
