#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Sets environment variables for a test's lifetime and puts back what was there
// (a value, or no variable at all) when it ends.
class ScopedEnvironment
{
public:
    ScopedEnvironment (std::initializer_list<std::pair<std::string, std::string>> variables)
    {
        for (const auto& [name, value] : variables)
        {
            const char* const before = std::getenv (name.c_str());
            saved.emplace_back (name, before != nullptr ? std::optional<std::string> (before) : std::nullopt);
            ::setenv (name.c_str(), value.c_str(), 1);
        }
    }

    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved)
        {
            if (value.has_value())
                ::setenv (name.c_str(), value->c_str(), 1);
            else
                ::unsetenv (name.c_str());
        }
    }

    ScopedEnvironment (const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator= (const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};
