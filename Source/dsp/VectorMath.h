#pragma once

// Transcendentals over runs of values, computed with the processor's vector units
// where it has them (glibc's vector maths, chosen at run time by the processor's
// features) and with the C library's scalar functions otherwise. Each result depends
// on its own input only, never on where it falls in a run, so runs of any length
// give the same values.
namespace zivo::dsp
{
// The longest run the engine works through at once (the voices' sines, the drive's
// log(cosh)); its scratch lives on the stack.
constexpr int kRunLength = 64;
}

namespace zivo::dsp::vectormath
{
// Whether this processor can run the vector code (AVX2; never on other processors
// than x86-64).
bool vectorCodeAvailable() noexcept;

// Chooses the vector code (where available) or the scalar code for every later call,
// process-wide. The vector code is the default where available.
void useVectorCode (bool shouldUse) noexcept;
bool usingVectorCode() noexcept;

// out[i] = sin (x[i])
void sin (const double* x, double* out, int n) noexcept;

// out[i] = log (cosh (x[i]))
void logCosh (const double* x, double* out, int n) noexcept;
}
