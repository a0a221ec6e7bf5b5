#include "VectorMath.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cmath>

// The vector code is x86-64 code (AVX2, through glibc's x86-64 vector maths); other
// processors take the scalar path.
#if defined(__x86_64__)
 #define ZIVO_X86_64_VECTOR_CODE 1
 #include <immintrin.h>

// glibc's vector maths (libmvec): four doubles at a time in AVX2 registers. Declared
// as AVX2 functions, so only AVX2 code (below) can call them.
extern "C"
{
    __attribute__ ((target ("avx2"))) __m256d _ZGVdN4v_sin (__m256d);
    __attribute__ ((target ("avx2"))) __m256d _ZGVdN4v_cosh (__m256d);
    __attribute__ ((target ("avx2"))) __m256d _ZGVdN4v_log (__m256d);
}
#else
 #define ZIVO_X86_64_VECTOR_CODE 0
#endif

namespace zivo::dsp::vectormath
{
namespace
{
#if ZIVO_X86_64_VECTOR_CODE
    const bool avx2Available = juce::SystemStats::hasAVX2();
#else
    const bool avx2Available = false;
#endif
    std::atomic<bool> vectorCodeChosen { avx2Available };

#if ZIVO_X86_64_VECTOR_CODE
    enum class Kernel { sin, logCosh };

    template <Kernel kernel>
    __attribute__ ((target ("avx2"))) inline __m256d apply (__m256d v) noexcept
    {
        if constexpr (kernel == Kernel::sin)
            return _ZGVdN4v_sin (v);
        else
            return _ZGVdN4v_log (_ZGVdN4v_cosh (v));
    }

    // Runs a four-wide kernel over a run; the last, partial group goes through it too
    // (padded), so every value is computed the same way wherever it falls.
    template <Kernel kernel>
    __attribute__ ((target ("avx2"))) void forEachGroupOfFour (const double* x, double* out, int n) noexcept
    {
        int i = 0;
        for (; i + 4 <= n; i += 4)
            _mm256_storeu_pd (out + i, apply<kernel> (_mm256_loadu_pd (x + i)));

        if (i < n)
        {
            alignas (32) double in[4] { 0.0, 0.0, 0.0, 0.0 };
            alignas (32) double result[4];
            for (int k = 0; i + k < n; ++k)
                in[k] = x[i + k];
            _mm256_store_pd (result, apply<kernel> (_mm256_load_pd (in)));
            for (int k = 0; i + k < n; ++k)
                out[i + k] = result[k];
        }
    }
#endif
}

bool vectorCodeAvailable() noexcept
{
    return avx2Available;
}

void useVectorCode (bool shouldUse) noexcept
{
    vectorCodeChosen.store (shouldUse && avx2Available, std::memory_order_relaxed);
}

bool usingVectorCode() noexcept
{
    return vectorCodeChosen.load (std::memory_order_relaxed);
}

void sin (const double* x, double* out, int n) noexcept
{
#if ZIVO_X86_64_VECTOR_CODE
    if (usingVectorCode())
        return forEachGroupOfFour<Kernel::sin> (x, out, n);
#endif

    for (int i = 0; i < n; ++i)
        out[i] = std::sin (x[i]);
}

void logCosh (const double* x, double* out, int n) noexcept
{
#if ZIVO_X86_64_VECTOR_CODE
    if (usingVectorCode())
        return forEachGroupOfFour<Kernel::logCosh> (x, out, n);
#endif

    for (int i = 0; i < n; ++i)
        out[i] = std::log (std::cosh (x[i]));
}
}
