#pragma once

#include <chrono>
#include <ctime>

// The processor time the calling thread has used. The fuzzers time each input with
// it rather than with the wall clock, so that a machine busy with other work does
// not turn an ordinary input into a "too slow" failure.
struct ThreadCpuClock
{
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept
    {
        timespec used {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &used);
        return time_point (std::chrono::seconds (used.tv_sec) + std::chrono::nanoseconds (used.tv_nsec));
    }
};
