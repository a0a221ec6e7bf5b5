// The run-at-a-time maths: the vector code agrees with the scalar code, and a value's
// result never depends on where it falls in a run.
#include "dsp/VectorMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vm = zivo::dsp::vectormath;

namespace
{
struct MathsChoice
{
    const bool initial = vm::usingVectorCode();
    ~MathsChoice() { vm::useVectorCode (initial); }
};

using RunFunction = void (*) (const double*, double*, int) noexcept;

struct Function
{
    const char* name;
    RunFunction run;
    double (*scalar) (double);
    double low, high; // the inputs the engine gives it
};

const Function kFunctions[] {
    { "sin", &vm::sin, [] (double x) { return std::sin (x); }, 0.0, 6.283185307179586 },
    { "logCosh", &vm::logCosh, [] (double x) { return std::log (std::cosh (x)); }, -30.0, 30.0 },
};

std::vector<double> inputsAcross (double low, double high, int count)
{
    std::vector<double> x ((size_t) count);
    for (int i = 0; i < count; ++i)
        x[(size_t) i] = low + (high - low) * ((double) i + 0.5) / count;
    return x;
}
}

TEST (VectorMath, BothCodesAgreeWithTheCLibraryToTheLastPlacesAndRunsOfAnyLengthGiveTheSameValues)
{
    const MathsChoice restore;
    for (const auto& function : kFunctions)
    {
        SCOPED_TRACE (function.name);
        const auto x = inputsAcross (function.low, function.high, 100003);
        std::vector<double> whole (x.size());

        for (const bool vector : { false, true })
        {
            if (vector && ! vm::vectorCodeAvailable())
                continue;
            vm::useVectorCode (vector);
            function.run (x.data(), whole.data(), (int) x.size());

            // Within a few units in the last place of the larger of the value and 1
            // (log (cosh (x)) near 0 is the log of a number near 1).
            double largestError = 0.0;
            for (size_t i = 0; i < x.size(); ++i)
            {
                const double expected = function.scalar (x[i]);
                largestError = std::max (largestError, std::abs (whole[i] - expected) / std::max (std::abs (expected), 1.0));
            }
            EXPECT_LE (largestError, vector ? 1e-15 : 0.0) << (vector ? "vector" : "scalar");

            // Runs of every length up to 9, anywhere: the same values as the whole run.
            for (int length = 1; length <= 9; ++length)
                for (size_t start = 0; start + (size_t) length <= 200; start += 7)
                {
                    double part[9];
                    function.run (x.data() + start, part, length);
                    for (int k = 0; k < length; ++k)
                        ASSERT_EQ (part[k], whole[start + (size_t) k]) << "length " << length << " at " << start;
                }
        }
    }
}
