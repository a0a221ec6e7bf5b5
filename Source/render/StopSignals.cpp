#include "StopSignals.h"

#include <csignal>
#include <initializer_list>

namespace zivo::render
{
namespace
{
// The signal received, or 0. Set by the handler, read where files are written.
volatile std::sig_atomic_t signalReceived = 0;

extern "C" void noteSignal (int signal)
{
    // A second signal stops the program at once, for a moment when it cannot stop cleanly.
    if (signalReceived != 0)
    {
        std::signal (signal, SIG_DFL);
        std::raise (signal);
        return;
    }
    signalReceived = signal;
}
}

// SA_RESTART keeps a write that the signal interrupts from failing as if the disk had.
void stopCleanlyOnSignals()
{
    struct sigaction action {};
    action.sa_handler = noteSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset (&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM })
    {
        struct sigaction inherited {};
        if (sigaction (signal, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
            sigaction (signal, &action, nullptr);
    }
}

int receivedSignal()
{
    return signalReceived;
}
}
