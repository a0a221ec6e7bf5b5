#pragma once

// A JACK server of a test's own, on the dummy driver (no sound card needed), named so
// that it is no other test's or user's.
#include "TestProcess.h"

#include <jack/jack.h>

class JackServer
{
public:
    JackServer (std::string serverName, int sampleRate, int period)
        : name (std::move (serverName)),
          // Synchronous: each cycle waits for every client (up to 5 s), so a loaded
          // machine slows the cycles down instead of dropping a period.
          process ({ "/usr/bin/jackd", "--no-realtime", "--sync", "--timeout", "5000", "-n", name, "-d", "dummy",
                     "-r", std::to_string (sampleRate), "-p", std::to_string (period) },
                   {})
    {
    }

    // True once a client can connect, within ten seconds.
    bool waitUntilReady()
    {
        using namespace std::chrono_literals;
        return testprocess::waitUntil ([this] { return acceptsClients(); }, 10s);
    }

    const std::string& getName() const { return name; }

private:
    std::string name;
    testprocess::Process process;

    bool acceptsClients() const
    {
        jack_status_t status {};
        auto* client = jack_client_open ("zivo-test-probe", static_cast<jack_options_t> (JackNoStartServer | JackServerName),
                                         &status, name.c_str());
        if (client == nullptr)
            return false;
        jack_client_close (client);
        return true;
    }
};
