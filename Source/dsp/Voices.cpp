/*
 * Implements the seven drum voices, each with its own state and no state shared between them. Each
 * voice's update turns tune and decay into frequencies and per-sample envelope coefficients from
 * the sample rate that prepare stored, so prepare must come first. trigger resets levels, and for
 * the oscillators their phases, without touching filter memory; render then steps everything by
 * one sample. The kick, tom and snare renderRun cut a block into runs of at most kRunLength, step
 * phases and envelopes in sample order into stack arrays, compute the run's sines in one
 * vectormath::sin call, and then mix; the noise voices call render once per sample.
 */
#include "Voices.h"

#include <juce_core/juce_core.h>

namespace zivo::dsp
{
// ---------------------------------------------------------------- kick
void KickVoice::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
    // The 25 Hz high-pass depends only on the rate, so it is set here and not in update; it
    // filters the sine and the click together.
    hp.setHighPass (sampleRate, 25.0, 0.7);
}

void KickVoice::update (float tune, float decay)
{
    // Tune 0 to 1 gives a base of 32 to 122 Hz; at 0.5 the base is 77 Hz, so a hit starts near
    // 423.5 Hz.
    frequency = tune * 90.0f + 32.0f;
    // The level falls 60 dB in 0.12 to 1.02 s and the pitch sweep in 0.018 to 0.038 s, both
    // lengthening with decay.
    ampCoef = envelopeCoefficient (sampleRate, decay * 0.9f + 0.12f);
    pitchCoef = envelopeCoefficient (sampleRate, decay * 0.02f + 0.018f);
}

void KickVoice::trigger (float velocity)
{
    amp = velocity;
    pitchEnv = 1.0f;
    phase = 0.0;
    // The click falls by 0.35 each sample, so after 7 samples it is under a thousandth of its
    // start (0.35^7 ≈ 0.00064).
    click = 0.7f * velocity;
}

float KickVoice::render()
{
    // The pitch starts at 5.5 × the base and sweeps down to it.
    const double f = static_cast<double> (frequency) * (1.0 + 4.5 * static_cast<double> (pitchEnv));
    // The envelope is used before it decays, so the first sample after a trigger plays at the full
    // 5.5 × base.
    pitchEnv *= pitchCoef;
    advancePhase (phase, f / sampleRate);

    // Silent (amp 0), the sine adds exactly nothing to the click.
    const float x = juce::exactlyEqual (amp, 0.0f) ? click : sineAt (phase) * amp + click;
    click *= 0.35f;
    amp *= ampCoef;
    // The filter runs every sample, silent or not, so its memory always follows the output.
    return static_cast<float> (hp.process (static_cast<double> (x)));
}

// Keeps render's order of state updates exactly and only moves the sines out of the loop, so a
// block sounds the same whichever of the two fills it.
void KickVoice::renderRun (float* out, int n)
{
    for (int start = 0; start < n; start += kRunLength)
    {
        const int length = std::min (kRunLength, n - start);
        // The scratch is left uninitialised; only the first length entries are written and read.
        std::array<double, kRunLength> angle, sine;
        std::array<float, kRunLength> amps, clicks;
        // When no sample of the run is heard the sines are never computed, and the stale sine
        // entries go unread because each read is guarded by its amps entry being exactly zero.
        bool sounding = false;

        // The sequential part first: pitch sweep, phase, envelopes.
        for (int i = 0; i < length; ++i)
        {
            const double f = static_cast<double> (frequency) * (1.0 + 4.5 * static_cast<double> (pitchEnv));
            pitchEnv *= pitchCoef;
            advancePhase (phase, f / sampleRate);
            angle[(size_t) i] = kTwoPi * phase;
            amps[(size_t) i] = amp;
            clicks[(size_t) i] = click;
            // amp is recorded before it decays, just as render uses it.
            sounding = sounding || ! juce::exactlyEqual (amp, 0.0f);
            click *= 0.35f;
            amp *= ampCoef;
        }

        // Then the sines of the run at once, where any is heard.
        if (sounding)
            vectormath::sin (angle.data(), sine.data(), length);

        for (int i = 0; i < length; ++i)
        {
            const auto k = (size_t) i;
            const float x = juce::exactlyEqual (amps[k], 0.0f) ? clicks[k] : static_cast<float> (sine[k]) * amps[k] + clicks[k];
            // The filter stays in this second loop because each of its outputs depends on the one
            // before.
            out[start + i] = static_cast<float> (hp.process (static_cast<double> (x)));
        }
    }
}

void KickVoice::recoverIfNotFinite() noexcept
{
    // Only the state carried from sample to sample is checked; the coefficients come from the next
    // update.
    if (allFinite (phase, amp, pitchEnv, click) && hp.isFinite())
        return;
    phase = 0.0;
    amp = pitchEnv = click = 0.0f;
    hp.clear();
}

// ---------------------------------------------------------------- tom
void TomVoice::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
}

void TomVoice::update (float tune, float decay)
{
    // Base 90 to 310 Hz; the level falls 60 dB in 0.15 to 0.75 s, and the pitch always in 80 ms
    // whatever the decay.
    frequency = tune * 220.0f + 90.0f;
    ampCoef = envelopeCoefficient (sampleRate, decay * 0.6f + 0.15f);
    pitchCoef = envelopeCoefficient (sampleRate, 0.08f);
}

void TomVoice::trigger (float velocity)
{
    amp = velocity;
    pitchEnv = 1.0f;
    phase = 0.0;
}

float TomVoice::render()
{
    // A hit starts at 2.2 × the base and glides down to it.
    const double f = static_cast<double> (frequency) * (1.0 + 1.2 * static_cast<double> (pitchEnv));
    pitchEnv *= pitchCoef;
    advancePhase (phase, f / sampleRate);

    // Silent, skip the sine: zero either way, and its sign is lost in the drive.
    const float out = juce::exactlyEqual (amp, 0.0f) ? 0.0f : amp * sineAt (phase);
    amp *= ampCoef;
    return out;
}

// The same split as the kick's renderRun, without the click and the filter.
void TomVoice::renderRun (float* out, int n)
{
    for (int start = 0; start < n; start += kRunLength)
    {
        const int length = std::min (kRunLength, n - start);
        std::array<double, kRunLength> angle, sine;
        std::array<float, kRunLength> amps;
        bool sounding = false;

        for (int i = 0; i < length; ++i)
        {
            const double f = static_cast<double> (frequency) * (1.0 + 1.2 * static_cast<double> (pitchEnv));
            pitchEnv *= pitchCoef;
            advancePhase (phase, f / sampleRate);
            angle[(size_t) i] = kTwoPi * phase;
            amps[(size_t) i] = amp;
            sounding = sounding || ! juce::exactlyEqual (amp, 0.0f);
            amp *= ampCoef;
        }

        if (sounding)
            vectormath::sin (angle.data(), sine.data(), length);

        for (int i = 0; i < length; ++i)
        {
            const auto k = (size_t) i;
            // Silent samples write zero without reading their sine, which may not have been
            // computed.
            out[start + i] = juce::exactlyEqual (amps[k], 0.0f) ? 0.0f : amps[k] * static_cast<float> (sine[k]);
        }
    }
}

void TomVoice::recoverIfNotFinite() noexcept
{
    if (allFinite (phase, amp, pitchEnv))
        return;
    phase = 0.0;
    amp = pitchEnv = 0.0f;
}

// ---------------------------------------------------------------- snare
void SnareVoice::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
    // Only the noise passes this 1200 Hz high-pass; the tones bypass it.
    hp.setHighPass (sampleRate, 1200.0, 0.7);
}

void SnareVoice::update (float tune, float decay)
{
    // The first tone is 160 to 340 Hz and the second 1.58 × it; at tune 0 they are 160 and 252.8
    // Hz. The steps are divided out here so that render only adds.
    freq1 = tune * 180.0f + 160.0f;
    freq2 = freq1 * 1.58f;
    increment1 = static_cast<double> (freq1) / sampleRate;
    increment2 = static_cast<double> (freq2) / sampleRate;
    // The tones fall 60 dB in 0.06 to 0.21 s, the noise in 0.08 to 0.48 s.
    toneCoef = envelopeCoefficient (sampleRate, decay * 0.15f + 0.06f);
    noiseCoef = envelopeCoefficient (sampleRate, decay * 0.4f + 0.08f);
}

void SnareVoice::trigger (float velocity)
{
    toneAmp = velocity;
    noiseAmp = velocity;
    // The noise generator and its filter are not reset, so each hit draws fresh noise.
    phase1 = 0.0;
    phase2 = 0.0;
}

float SnareVoice::render()
{
    advancePhase (phase1, increment1);
    advancePhase (phase2, increment2);

    // Silent tones (toneAmp 0) skip their sines: zero either way, and its sign is lost in the drive.
    const float tone = juce::exactlyEqual (toneAmp, 0.0f) ? 0.0f
                                       : static_cast<float> (0.7 * std::sin (kTwoPi * phase2) + std::sin (kTwoPi * phase1)) * 0.5f * toneAmp;
    // Noise is drawn and filtered every sample, heard or not, so the generator's sequence is the
    // same in render and renderRun.
    const float h = static_cast<float> (hp.process (static_cast<double> (noise.next())));
    const float out = 0.6f * tone + 0.8f * (h * noiseAmp);

    toneAmp *= toneCoef;
    noiseAmp *= noiseCoef;
    return out;
}

void SnareVoice::renderRun (float* out, int n)
{
    for (int start = 0; start < n; start += kRunLength)
    {
        const int length = std::min (kRunLength, n - start);
        std::array<double, 2 * kRunLength> angle, sine; // the first tone's run, then the second's
        std::array<float, kRunLength> toneAmps, noiseAmps;
        bool sounding = false;

        for (int i = 0; i < length; ++i)
        {
            advancePhase (phase1, increment1);
            advancePhase (phase2, increment2);
            angle[(size_t) i] = kTwoPi * phase1;
            // The second tone's angles sit length entries after the first's, so a run of 64 fills
            // all 128 entries and one call computes both.
            angle[(size_t) (length + i)] = kTwoPi * phase2;
            toneAmps[(size_t) i] = toneAmp;
            noiseAmps[(size_t) i] = noiseAmp;
            // Only the tones need sines; the noise is mixed whatever this says.
            sounding = sounding || ! juce::exactlyEqual (toneAmp, 0.0f);
            toneAmp *= toneCoef;
            noiseAmp *= noiseCoef;
        }

        if (sounding)
            vectormath::sin (angle.data(), sine.data(), 2 * length);

        for (int i = 0; i < length; ++i)
        {
            const auto k = (size_t) i;
            const float tone = juce::exactlyEqual (toneAmps[k], 0.0f)
                                   ? 0.0f
                                   : static_cast<float> (0.7 * sine[(size_t) (length + i)] + sine[k]) * 0.5f * toneAmps[k];
            // Noise is drawn in the same sample order as render draws it.
            const float h = static_cast<float> (hp.process (static_cast<double> (noise.next())));
            out[start + i] = 0.6f * tone + 0.8f * (h * noiseAmps[k]);
        }
    }
}

void SnareVoice::recoverIfNotFinite() noexcept
{
    if (allFinite (phase1, phase2, toneAmp, noiseAmp) && hp.isFinite())
        return;
    phase1 = phase2 = 0.0;
    toneAmp = noiseAmp = 0.0f;
    hp.clear();
}

// ---------------------------------------------------------------- clap
void ClapVoice::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
}

void ClapVoice::update (float tune, float decay)
{
    // The band-pass centre follows tune from 900 to 1800 Hz, at Q 1.2.
    bp.setBandPass (sampleRate, static_cast<double> (tune) * 900.0 + 900.0, 1.2);
    tailCoef = envelopeCoefficient (sampleRate, 0.4f * decay + 0.12f);
    // Ten milliseconds in whole samples, truncated: 441 at 44.1 kHz, 480 at 48 kHz.
    burstInterval = static_cast<std::int32_t> (sampleRate * 0.01);
}

void ClapVoice::trigger (float velocity)
{
    hitLevel = velocity;
    burstAmp = velocity;
    tailAmp = 0.0f;
    burstsLeft = 3;
    burstCounter = 0;
}

float ClapVoice::render()
{
    float a;

    // Burst stages come first. Within one, the level falls by 0.6 each sample (under a thousandth
    // after 14 samples), so each burst is a short crack.
    if (burstsLeft > 0)
    {
        a = burstAmp;
        const auto left = burstCounter;
        // The counter is read before it counts down; the stage ends on the sample where it held 1
        // or less.
        burstCounter = left - 1;

        if (left > 1)
        {
            burstAmp *= 0.6f;
        }
        else
        {
            // This burst stage ends; the next one starts at full level, the last opens the tail.
            burstsLeft -= 1;
            burstCounter = burstInterval;
            burstAmp = hitLevel;
            if (burstsLeft == 0)
                tailAmp = hitLevel;
        }
    }
    else
    {
        a = tailAmp;
        // The tail level is used first, then decayed.
        tailAmp *= tailCoef;
    }

    // The noise runs through the filter every sample, even the silent ones.
    const auto y = static_cast<float> (bp.process (static_cast<double> (noise.next())));
    return y * a;
}

// Nothing here needs a sine, so a run is plain render calls.
void ClapVoice::renderRun (float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = render();
}

void ClapVoice::recoverIfNotFinite() noexcept
{
    // The integer counters cannot stop being finite; burstsLeft 0 sends render to the tail, which
    // tailAmp 0 keeps silent.
    if (allFinite (hitLevel, burstAmp, tailAmp) && bp.isFinite())
        return;
    hitLevel = burstAmp = tailAmp = 0.0f;
    burstsLeft = 0;
    bp.clear();
}

// ---------------------------------------------------------------- rim
void RimVoice::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
}

void RimVoice::update (float tune, float decay)
{
    // Centre 1400 to 2600 Hz at Q 3, the narrowest section; the level falls 60 dB in 0.02 to 0.10
    // s.
    bp.setBandPass (sampleRate, static_cast<double> (tune) * 1200.0 + 1400.0, 3.0);
    ampCoef = envelopeCoefficient (sampleRate, 0.08f * decay + 0.02f);
}

void RimVoice::trigger (float velocity)
{
    // Only the level restarts; the filter carries on ringing from its state.
    amp = velocity;
}

float RimVoice::render()
{
    const auto y = static_cast<float> (bp.process (static_cast<double> (noise.next())));
    const float out = amp * y;
    amp *= ampCoef;
    return out;
}

void RimVoice::renderRun (float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = render();
}

void RimVoice::recoverIfNotFinite() noexcept
{
    if (allFinite (amp) && bp.isFinite())
        return;
    amp = 0.0f;
    bp.clear();
}

// ---------------------------------------------------------------- hats
void HatVoice::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
}

void HatVoice::update (float tune, float decay)
{
    // Base 300 to 500 Hz; at tune 0 the six partials are 600, 909, 1248, 1629, 2037 and 2463 Hz.
    baseFreq = tune * 200.0f + 300.0f;
    for (size_t k = 0; k < ratios.size(); ++k)
        increment[k] = static_cast<double> (baseFreq) * ratios[k] / sampleRate;
    // The high-pass sits between 6 and 9 kHz and moves with tune.
    hp.setHighPass (sampleRate, static_cast<double> (tune) * 3000.0 + 6000.0, 0.7);
    // With closed() this is 0.045 to 0.165 s, with open() 0.35 to 0.95 s.
    ampCoef = envelopeCoefficient (sampleRate, decay * decayScale + decayOffset);
}

void HatVoice::trigger (float velocity)
{
    amp = velocity;
    // The phases restart together, so every hit begins with the same alignment of the square
    // waves.
    phase.fill (0.0);
}

float HatVoice::render()
{
    float sum = 0.0f;
    for (size_t k = 0; k < ratios.size(); ++k)
    {
        advancePhase (phase[k], increment[k]);
        // Each square is +1 for the first half of its cycle and -1 for the rest; six of them sum
        // to -6 to 6, and the 1/6 scale brings that to -1 to 1.
        sum += phase[k] < 0.5 ? 1.0f : -1.0f;
    }
    const float s = sum * 0.16666667f;

    // Unlike the other voices, the hats use their envelope after it has decayed.
    amp *= ampCoef;
    // The first sample after a trigger is therefore at velocity × ampCoef.
    return amp * static_cast<float> (hp.process (static_cast<double> (s)));
}

void HatVoice::renderRun (float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = render();
}

void HatVoice::recoverIfNotFinite() noexcept
{
    // The phases sit in an array, so they are checked one by one rather than through allFinite.
    const bool phasesFinite = std::all_of (phase.begin(), phase.end(), [] (double p) { return std::isfinite (p); });
    if (phasesFinite && allFinite (amp) && hp.isFinite())
        return;
    phase.fill (0.0);
    amp = 0.0f;
    hp.clear();
}
}
