#pragma once

#include "VectorMath.h"
#include "VoiceCommon.h"

#include <array>

// The seven drum voices. Each one is a plain record that allocates nothing:
//   prepare (sampleRate)   on the message thread, before playback;
//   update (tune, decay)   once per block, with the voice's parameter values (0 to 1);
//   trigger (velocity)     starts a hit at velocity 0 to 1 (no attack);
//   render()               the next sample before the level gain;
//   renderRun (out, n)     the next n samples, as n calls of render() would give them
//                          (the oscillator voices compute the sines of the run at once,
//                          with the vector code where the processor has it);
//   recoverIfNotFinite()   once per block: a voice whose state is no longer a finite
//                          number falls silent and starts afresh, instead of
//                          sounding NaN for the rest of its life.
// A voice always runs; its envelopes gate what it renders.
namespace zivo::dsp
{
class KickVoice
{
public:
    void prepare (double newSampleRate);
    void update (float tune, float decay);
    void trigger (float velocity);
    float render();
    void renderRun (float* out, int n);
    void recoverIfNotFinite() noexcept;

private:
    double sampleRate = 44100.0;
    double phase = 0.0;
    float frequency = 0.0f;
    float amp = 0.0f;
    float ampCoef = 0.0f;
    float pitchEnv = 0.0f;
    float pitchCoef = 0.0f;
    float click = 0.0f;
    Biquad hp;
};

class TomVoice
{
public:
    void prepare (double newSampleRate);
    void update (float tune, float decay);
    void trigger (float velocity);
    float render();
    void renderRun (float* out, int n);
    void recoverIfNotFinite() noexcept;

private:
    double sampleRate = 44100.0;
    double phase = 0.0;
    float frequency = 0.0f;
    float amp = 0.0f;
    float ampCoef = 0.0f;
    float pitchEnv = 0.0f;
    float pitchCoef = 0.0f;
};

class SnareVoice
{
public:
    void prepare (double newSampleRate);
    void update (float tune, float decay);
    void trigger (float velocity);
    float render();
    void renderRun (float* out, int n);
    void recoverIfNotFinite() noexcept;

private:
    double sampleRate = 44100.0;
    double phase1 = 0.0, phase2 = 0.0;
    float freq1 = 0.0f, freq2 = 0.0f;
    double increment1 = 0.0, increment2 = 0.0; // per-sample phase steps, set with the pitches
    float toneAmp = 0.0f, toneCoef = 0.0f;
    float noiseAmp = 0.0f, noiseCoef = 0.0f;
    NoiseSource noise { 0x9E3779B9u };
    Biquad hp;
};

// Noise through a band-pass, shaped as three quick bursts 10 ms apart and a tail.
class ClapVoice
{
public:
    void prepare (double newSampleRate);
    void update (float tune, float decay);
    void trigger (float velocity);
    float render();
    void renderRun (float* out, int n);
    void recoverIfNotFinite() noexcept;

private:
    double sampleRate = 44100.0;
    float hitLevel = 0.0f;
    float burstAmp = 0.0f;
    float tailAmp = 0.0f, tailCoef = 0.0f;
    std::int32_t burstsLeft = 0;
    std::int32_t burstCounter = 0;
    std::int32_t burstInterval = 0;
    NoiseSource noise { 0x01234567u };
    Biquad bp;
};

class RimVoice
{
public:
    void prepare (double newSampleRate);
    void update (float tune, float decay);
    void trigger (float velocity);
    float render();
    void renderRun (float* out, int n);
    void recoverIfNotFinite() noexcept;

private:
    double sampleRate = 44100.0;
    float amp = 0.0f, ampCoef = 0.0f;
    NoiseSource noise { 0x55AA55AAu };
    Biquad bp;
};

// Six detuned square waves through a high-pass. The closed and the open hat are two
// instances that differ only in how "decay" maps to seconds: decay × scale + offset.
class HatVoice
{
public:
    HatVoice (float decayScaleSeconds, float decayOffsetSeconds) noexcept
        : decayScale (decayScaleSeconds), decayOffset (decayOffsetSeconds) {}

    static HatVoice closed() noexcept { return { 0.12f, 0.045f }; }
    static HatVoice open() noexcept   { return { 0.6f, 0.35f }; }

    void prepare (double newSampleRate);
    void update (float tune, float decay);
    void trigger (float velocity);
    float render();
    void renderRun (float* out, int n);
    void recoverIfNotFinite() noexcept;

    // The choke: the closed hat scales a ringing open hat down.
    void scaleEnvelope (float factor) noexcept { amp *= factor; }

private:
    static constexpr std::array<double, 6> ratios { 2.0, 3.03, 4.16, 5.43, 6.79, 8.21 };

    float decayScale, decayOffset;
    double sampleRate = 44100.0;
    std::array<double, 6> phase {};
    std::array<double, 6> increment {}; // per-sample phase steps, set with the pitch
    float baseFreq = 0.0f;
    float amp = 0.0f;
    float ampCoef = 0.0f;
    Biquad hp;
};
}
