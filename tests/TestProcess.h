#pragma once

// Programs a test starts (a JACK server, the app), each in its own environment.
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testprocess
{
using namespace std::chrono_literals;

// A program started with its own environment, stopped with a signal.
class Process
{
public:
    Process (const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnvironment)
    {
        std::map<std::string, std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text (*entry);
            const auto equals = text.find ('=');
            environment[text.substr (0, equals)] = equals == std::string::npos ? "" : text.substr (equals + 1);
        }
        for (const auto& [name, value] : extraEnvironment)
            environment[name] = value;

        std::vector<std::string> envText;
        for (const auto& [name, value] : environment)
            envText.push_back (name + "=" + value);

        std::vector<char*> args, env;
        for (const auto& a : argv)
            args.push_back (const_cast<char*> (a.c_str()));
        args.push_back (nullptr);
        for (const auto& e : envText)
            env.push_back (const_cast<char*> (e.c_str()));
        env.push_back (nullptr);

        if (posix_spawn (&pid, argv[0].c_str(), nullptr, nullptr, args.data(), env.data()) != 0)
            pid = -1;
    }

    // Asks the program to end (a JACK server then leaves the machine's server registry
    // clean), and kills it only when it does not.
    ~Process()
    {
        signal (SIGTERM);
        if (! waitForExit (10s).has_value() && isRunning())
        {
            ::kill (pid, SIGKILL);
            waitForExit (5s);
        }
    }

    pid_t getPid() const { return pid; }

    bool isRunning()
    {
        if (pid <= 0 || exitStatus.has_value())
            return false;
        int status = 0;
        if (::waitpid (pid, &status, WNOHANG) == pid)
        {
            exitStatus = status;
            return false;
        }
        return true;
    }

    void signal (int number) { if (isRunning()) ::kill (pid, number); }

    // The exit code, or nothing when it did not exit normally in time.
    std::optional<int> waitForExit (std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (isRunning() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (20ms);
        if (exitStatus.has_value() && WIFEXITED (*exitStatus))
            return WEXITSTATUS (*exitStatus);
        return std::nullopt;
    }

private:
    pid_t pid = -1;
    std::optional<int> exitStatus;
};

template <typename Condition>
bool waitUntil (Condition condition, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for (50ms);
    }
    return true;
}

} // namespace testprocess
