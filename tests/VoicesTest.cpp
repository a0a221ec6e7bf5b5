/*
 * Tests the drum voices and the blocks they share in two ways: by rebuilding a voice's expected
 * output from envelopeCoefficient, NoiseSource, Biquad and advancePhase and comparing sample for
 * sample, and by measuring pitch, spectrum and decay from rendered sound. Each voice is used in
 * the same order: prepare(rate), update(tune, decay), trigger(level), then one render() per
 * sample. The reference noise sources use the same seeds the voices are expected to use. A change
 * of seed, filter setting or order of arithmetic inside a voice therefore breaks exact equality
 * here. The Goertzel, zero-crossing and peak helpers turn audio into numbers for the measured
 * tests.
 */
#include "dsp/Mix.h"
#include "dsp/Voices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace zivo::dsp;

namespace
{
constexpr double kRate = 44100.0;

// Takes the voice by value and returns the prepared copy, so one voice object can seed several
// independent copies, as the silence check further down does.
template <typename Voice>
Voice preparedVoice (Voice voice, double rate, float tune, float decay)
{
    voice.prepare (rate);
    voice.update (tune, decay);
    return voice;
}

// Each call advances the voice, so rendering and discarding samples moves it forward in time.
template <typename Voice>
std::vector<float> renderSamples (Voice& voice, int count)
{
    std::vector<float> out ((size_t) count);
    for (auto& sample : out)
        sample = voice.render();
    return out;
}

// Computes the sine in double and rounds to float once, so expectations compare at float
// precision.
float sinOfCycles (double cycles) { return static_cast<float> (std::sin (kTwoPi * cycles)); }
}

// ------------------------------------------------------------------ shared blocks
TEST (EnvelopeCoefficient, FallsSixtyDecibelsInTheGivenTime)
{
    // The coefficient is a per-sample multiplier that reaches 0.001 (−60 dB) after rate × seconds
    // samples; at 44100 Hz and 1 s that is 44100 multiplications.
    const float coefficient = envelopeCoefficient (kRate, 1.0f);
    EXPECT_NEAR (coefficient, 0.9998434f, 1e-7f);

    float value = 1.0f;
    for (int i = 0; i < 44100; ++i)
        value *= coefficient;
    EXPECT_NEAR (value, 0.001f, 0.00002f);

    // Times at or below zero act as a tenth of a millisecond.
    const float floor = envelopeCoefficient (kRate, 0.0001f);
    EXPECT_EQ (envelopeCoefficient (kRate, 0.0f), floor);
    EXPECT_EQ (envelopeCoefficient (kRate, -1.0f), floor);
    // The floor is 0.0001 s, which is 4.41 samples at 44100 Hz, and ln 1000 ≈ 6.9078 gives the 60
    // dB fall over those samples.
    EXPECT_NEAR (floor, std::exp (-6.90775527898 / 4.41), 1e-7);
}

TEST (NoiseSource, FirstValueAndRange)
{
    NoiseSource zero (0);
    // Pins the very first value for seed 0 exactly, so any change to the generator shows here.
    EXPECT_EQ (zero.next(), 3960563.0f / 8388608.0f - 1.0f);

    NoiseSource noise (0x9E3779B9u);
    // Over 2^20 values the output must stay in [−1, 1) yet come within 0.001 of both ends.
    float lowest = 0.0f, highest = 0.0f;
    for (int i = 0; i < 1 << 20; ++i)
    {
        const float value = noise.next();
        lowest = std::min (lowest, value);
        highest = std::max (highest, value);
    }
    EXPECT_GE (lowest, -1.0f);
    EXPECT_LT (highest, 1.0f);
    EXPECT_LT (lowest, -0.999f);
    EXPECT_GT (highest, 0.999f);
}

TEST (Biquad, StartsAsAWireHighPassRemovesDcBandPassHasUnityGainAtItsCentre)
{
    Biquad wire;
    // A Biquad with no coefficients set passes its input through unchanged.
    EXPECT_EQ (wire.process (0.37), 0.37);

    Biquad highPass;
    highPass.setHighPass (kRate, 25.0, 0.7);
    double y = 1.0;
    // A constant input through a 25 Hz high-pass must decay to zero within one second.
    for (int i = 0; i < 44100; ++i)
        y = highPass.process (1.0);
    EXPECT_NEAR (y, 0.0, 1e-6);

    Biquad bandPass;
    bandPass.setBandPass (kRate, 1350.0, 1.2);
    double peak = 0.0;
    for (int i = 0; i < 44100; ++i)
    {
        const double out = bandPass.process (std::sin (kTwoPi * 1350.0 * i / kRate));
        // Only samples after 40000 count, so the filter's start-up transient is excluded from the
        // peak.
        if (i > 40000)
            peak = std::max (peak, std::abs (out));
    }
    EXPECT_NEAR (peak, 1.0, 1e-3);
}

TEST (Mix, HatsLeftRimRightEverythingElseCentred)
{
    const auto closedHatOnly = mixVoices ({ 0, 0, 0, 0.4f, 0, 0, 0 });
    // Voice order is kick, snare, clap, closed hat, open hat, tom, rim. Hats go 0.75 to the left,
    // so 0.4 gives right 0.4 and left 0.3.
    EXPECT_EQ (closedHatOnly.left, 0.75f * closedHatOnly.right);
    EXPECT_EQ (closedHatOnly.right, 0.4f);

    const auto rimOnly = mixVoices ({ 0, 0, 0, 0, 0, 0, 0.5f });
    EXPECT_EQ (rimOnly.left, 0.5f);
    // The rim is the mirror case: 0.5 gives left 0.5 and right 0.4.
    EXPECT_EQ (rimOnly.right, 0.4f);

    const auto centred = mixVoices ({ 0.1f, 0.2f, 0.3f, 0, 0, 0.4f, 0 });
    EXPECT_EQ (centred.left, centred.right);

    // The additions run in voice order, in single precision.
    const std::array<float, 7> y { 1e8f, -1e8f, 1.0f, 0.5f, 0.25f, 3.0f, 0.125f };
    // Adding y[0] and y[1] first cancels exactly. In another order 1e8f + 1.0f would lose the 1,
    // since floats near 1e8 are 8 apart, and the sum would differ.
    EXPECT_EQ (mixVoices (y).left, (((((y[0] + y[1]) + y[2]) + 0.75f * y[3]) + 0.75f * y[4]) + y[5]) + y[6]);
}

// ------------------------------------------------------------------ untriggered voices
TEST (Voices, NeverTriggeredVoicesOutputExactZeros)
{
    auto kick = preparedVoice (KickVoice(), kRate, 0.5f, 0.5f);
    auto tom = preparedVoice (TomVoice(), kRate, 0.5f, 0.5f);
    auto snare = preparedVoice (SnareVoice(), kRate, 0.5f, 0.5f);
    auto clap = preparedVoice (ClapVoice(), kRate, 0.5f, 0.5f);
    auto rim = preparedVoice (RimVoice(), kRate, 0.5f, 0.5f);
    auto hat = preparedVoice (HatVoice::open(), kRate, 0.5f, 0.5f);
    // The && chain stops rendering the remaining voices at the first nonzero sample; the ASSERT
    // then ends the test with that index.
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE (kick.render() == 0 && tom.render() == 0 && snare.render() == 0
                     && clap.render() == 0 && rim.render() == 0 && hat.render() == 0) << i;
}

// ------------------------------------------------------------------ kick and tom
TEST (KickVoice, FirstSamplesAreTheSweptSinePlusClickThroughTheHighPass)
{
    auto kick = preparedVoice (KickVoice(), kRate, 0.5f, 0.5f);
    kick.trigger (1.0f);

    const float pitchCoef = envelopeCoefficient (kRate, 0.028f);
    const float ampCoef = envelopeCoefficient (kRate, 0.57f);
    // The pitch is 77 × (1 + 4.5 × envelope) Hz at tune 0.5, so the first step is 77 × 5.5 = 423.5
    // Hz. The phase is advanced before the first sample is read.
    const double phase0 = 423.5 / kRate;
    const double phase1 = phase0 + 77.0 * (1.0 + 4.5 * (double) pitchCoef) / kRate;
    const float x0 = sinOfCycles (phase0) + 0.7f;
    // The amplitude envelope has decayed once by the second sample. The click starts at 0.7 and is
    // multiplied by 0.35 per sample.
    const float x1 = sinOfCycles (phase1) * ampCoef + 0.7f * 0.35f;

    Biquad reference;
    reference.setHighPass (kRate, 25.0, 0.7);
    EXPECT_EQ (kick.render(), (float) reference.process (x0));
    EXPECT_EQ (kick.render(), (float) reference.process (x1));
    // Isolates the click part of the second sample: 0.7 × 0.35 = 0.245.
    EXPECT_NEAR (x1 - sinOfCycles (phase1) * ampCoef, 0.245f, 1e-7f);
}

TEST (TomVoice, StartsAt2Point2TimesItsBasePitchWithAFixedPitchDecay)
{
    // The first pitch is 2.2 times the base: 440 = 2.2 × 200 at tune 0.5, and 682 = 2.2 × 310 at
    // tune 1.
    const std::pair<float, double> cases[] { { 0.5f, 440.0 }, { 1.0f, 682.0 } };
    for (const auto& [tune, firstPitch] : cases)
    {
        auto tom = preparedVoice (TomVoice(), kRate, tune, 0.5f);
        tom.trigger (1.0f);
        EXPECT_EQ (tom.render(), sinOfCycles (firstPitch / kRate)) << tune;
    }

    // The pitch sweep ignores "decay": the sine crosses zero at the same samples.
    auto shortTom = preparedVoice (TomVoice(), kRate, 0.5f, 0.0f);
    auto longTom = preparedVoice (TomVoice(), kRate, 0.5f, 1.0f);
    shortTom.trigger (1.0f);
    longTom.trigger (1.0f);
    for (int i = 0; i < 3000; ++i)
    {
        const float a = shortTom.render(), b = longTom.render();
        // Only the signs are compared, because decay changes the amplitude but must not move any
        // zero crossing.
        ASSERT_EQ (a > 0, b > 0) << i;
    }
}

TEST (KickVoice, RetriggerRestartsThePhase)
{
    auto kick = preparedVoice (KickVoice(), kRate, 0.5f, 0.5f);
    auto fresh = preparedVoice (KickVoice(), kRate, 0.5f, 0.5f);
    kick.trigger (1.0f);
    renderSamples (kick, 300);
    kick.trigger (1.0f);
    fresh.trigger (1.0f);
    // Same sine and envelopes; only the high-pass memory differs, and it fades.
    const auto again = renderSamples (kick, 20000);
    const auto first = renderSamples (fresh, 20000);
    // After 20000 samples the leftover high-pass state has faded to within 1e-4.
    EXPECT_NEAR (again.back(), first.back(), 1e-4f);
}

// ------------------------------------------------------------------ snare, clap, rim
TEST (SnareVoice, FirstSampleMixesTheTwoTonesAndTheHighPassedNoise)
{
    auto snare = preparedVoice (SnareVoice(), kRate, 0.5f, 0.5f);
    snare.trigger (1.0f);

    NoiseSource noise (0x9E3779B9u);
    Biquad highPass;
    highPass.setHighPass (kRate, 1200.0, 0.7);
    // The tones are at 250 Hz and 250 × 1.58 = 395 Hz, with the upper one weighted 0.7, and the
    // sum is halved. Both envelopes are still 1 on the first sample.
    const float tone = (float) (0.7 * std::sin (kTwoPi * 395.0 / kRate) + std::sin (kTwoPi * 250.0 / kRate)) * 0.5f;
    const float h = (float) highPass.process (noise.next());
    EXPECT_EQ (snare.render(), 0.6f * tone + 0.8f * h);
}

namespace
{
// The clap's envelope, read back by dividing its output by the same filtered noise.
std::vector<float> clapEnvelope (ClapVoice& clap, NoiseSource& noise, Biquad& bandPass, int count)
{
    std::vector<float> envelope;
    for (int i = 0; i < count; ++i)
    {
        const float out = clap.render();
        const auto y = (float) bandPass.process (noise.next());
        // A zero filter output would make the division undefined, so the envelope is recorded as 0
        // there.
        envelope.push_back (y != 0.0f ? out / y : 0.0f);
    }
    return envelope;
}
}

TEST (ClapVoice, ThreeBurstsTenMillisecondsApartThenTheTail)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        // One burst interval is 441 samples at 44100 Hz and 480 at 48000 Hz.
        const int interval = (int) (rate * 0.01);
        auto clap = preparedVoice (ClapVoice(), rate, 0.5f, 0.5f);
        NoiseSource noise (0x01234567u);
        Biquad bandPass;
        bandPass.setBandPass (rate, 1350.0, 1.2);

        clap.trigger (1.0f);
        const auto envelope = clapEnvelope (clap, noise, bandPass, 2 * interval + 200);
        const float tailCoef = envelopeCoefficient (rate, 0.32f);

        // Each burst sets the envelope to 1 and then multiplies it by 0.6 per sample (1, 0.6,
        // 0.36). Bursts restart at sample 1, interval + 1 and 2 × interval + 1.
        EXPECT_NEAR (envelope[0], 1.0f, 1e-5f);
        EXPECT_NEAR (envelope[1], 1.0f, 1e-5f);
        EXPECT_NEAR (envelope[2], 0.6f, 1e-5f);
        EXPECT_NEAR (envelope[3], 0.36f, 1e-5f);
        EXPECT_NEAR (envelope[(size_t) interval + 1], 1.0f, 1e-5f);
        EXPECT_NEAR (envelope[(size_t) interval + 2], 0.6f, 1e-5f);
        EXPECT_NEAR (envelope[(size_t) (2 * interval + 1)], 1.0f, 1e-5f);
        // One hundred samples after the third burst the envelope follows the 0.32 s tail, so it
        // equals tailCoef^100.
        EXPECT_NEAR (envelope[(size_t) (2 * interval + 101)], std::pow (tailCoef, 100.0f), 1e-4f);

        // A retrigger in the tail starts the three bursts again.
        clap.trigger (0.5f);
        // The voice's noise and filter keep running, so the reference pair carries on from where
        // it stopped and still matches.
        const auto again = clapEnvelope (clap, noise, bandPass, interval + 3);
        EXPECT_NEAR (again[0], 0.5f, 1e-5f);
        // A retrigger at level 0.5 scales the whole pattern: 0.5, then 0.5 × 0.6 = 0.3.
        EXPECT_NEAR (again[2], 0.3f, 1e-5f);
        EXPECT_NEAR (again[(size_t) interval + 1], 0.5f, 1e-5f);
    }
}

TEST (RimVoice, FilteredNoiseUnderADecayingEnvelope)
{
    auto rim = preparedVoice (RimVoice(), kRate, 0.5f, 0.5f);
    NoiseSource noise (0x55AA55AAu);
    Biquad bandPass;
    bandPass.setBandPass (kRate, 2000.0, 3.0);
    const float coef = envelopeCoefficient (kRate, 0.06f);

    rim.trigger (0.8f);
    float amp = 0.8f;
    for (int i = 0; i < 100; ++i)
    {
        // The envelope starts at the trigger level and is multiplied after each sample, so sample
        // i carries 0.8 × coef^i.
        ASSERT_EQ (rim.render(), amp * (float) bandPass.process (noise.next())) << i;
        amp *= coef;
    }
}

// ------------------------------------------------------------------ hats
TEST (HatVoice, FirstSampleUsesTheAlreadyDecayedEnvelope)
{
    for (auto [hat, seconds] : { std::pair { HatVoice::closed(), 0.105f }, std::pair { HatVoice::open(), 0.65f } })
    {
        hat.prepare (kRate);
        hat.update (0.5f, 0.5f);
        hat.trigger (0.7f);
        Biquad highPass;
        highPass.setHighPass (kRate, 7500.0, 0.7);
        // The envelope decays once before the first output. The unfiltered hat signal is exactly 1
        // on that sample. The decay times are 0.105 s for the closed hat and 0.65 s for the open
        // hat at decay 0.5.
        EXPECT_EQ (hat.render(), 0.7f * envelopeCoefficient (kRate, seconds) * (float) highPass.process (1.0));
    }
}

TEST (HatVoice, ChokeScalesTheRingingEnvelope)
{
    auto open = preparedVoice (HatVoice::open(), kRate, 0.5f, 0.5f);
    auto reference = preparedVoice (HatVoice::open(), kRate, 0.5f, 0.5f);
    open.trigger (0.5f);
    reference.trigger (0.5f);
    renderSamples (open, 100);
    renderSamples (reference, 100);

    open.scaleEnvelope (0.25f);
    // scaleEnvelope multiplies the current envelope, so two chokes of 0.25 compound to 0.0625.
    // EXPECT_FLOAT_EQ allows for the float products rounding differently.
    EXPECT_FLOAT_EQ (open.render(), 0.25f * reference.render());
    open.scaleEnvelope (0.25f);
    EXPECT_FLOAT_EQ (open.render(), 0.0625f * reference.render());
}

// ------------------------------------------------------------------ measured from the sound
namespace
{
// Power of one frequency in a Hann-windowed stretch of signal (Goertzel).
double powerAt (const std::vector<float>& signal, double frequency, double rate)
{
    // w is the target frequency in radians per sample. The final expression is the squared
    // magnitude of the recursion at that frequency.
    const double w = kTwoPi * frequency / rate;
    const double coefficient = 2.0 * std::cos (w);
    double s1 = 0.0, s2 = 0.0;
    const auto n = signal.size();
    for (size_t i = 0; i < n; ++i)
    {
        // The Hann window narrows leakage. Half a second at 48 kHz gives 2 Hz bins, and the
        // window's main lobe spans about ±4 Hz, so points 6 Hz away fall outside it.
        const double window = 0.5 - 0.5 * std::cos (kTwoPi * (double) i / (double) (n - 1));
        const double s0 = signal[i] * window + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// Frequency from the upward zero crossings in [from, to) samples, interpolated.
double measuredFrequency (const std::vector<float>& signal, size_t from, size_t to, double rate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (signal[i - 1] < 0.0f && signal[i] >= 0.0f)
        {
            // Linear interpolation places the crossing inside the sample step: −0.2 followed by
            // 0.6 gives (i − 1) + 0.25.
            const double at = (double) (i - 1) + signal[i - 1] / (signal[i - 1] - signal[i]);
            if (first < 0.0)
                first = at;
            else
                ++crossings;
            last = at;
        }
    // The first crossing is the origin, and each later one adds a full period. The result is 0
    // when there are fewer than two crossings.
    return crossings > 0 ? crossings * rate / (last - first) : 0.0;
}

// Level change in dB per second between the peaks of two stretches of signal.
double decibelsPerSecond (const std::vector<float>& signal, double fromSeconds, double toSeconds, double spanSeconds, double rate)
{
    const auto peak = [&] (double start)
    {
        float p = 0.0f;
        // Each peak is taken over one span; a span of 1/122 s covers a full cycle at 122 Hz.
        for (auto i = (size_t) (start * rate); i < (size_t) ((start + spanSeconds) * rate); ++i)
            p = std::max (p, std::abs (signal[i]));
        return 20.0 * std::log10 ((double) p);
    };
    return (peak (toSeconds) - peak (fromSeconds)) / (toSeconds - fromSeconds);
}
}

// The noise generators and filters run whether or not a voice sounds: the same hit
// sounds different after a pause. The kick and the tom have no noise, and their
// filter rests at zero in silence, so they sound the same.
TEST (Voices, NoiseAndFiltersRunWhileAVoiceIsSilent)
{
    const auto check = [] (auto voice, const char* name, bool dependsOnThePause)
    {
        auto atOnce = preparedVoice (voice, kRate, 0.5f, 0.5f);
        auto afterAPause = preparedVoice (voice, kRate, 0.5f, 0.5f);
        renderSamples (afterAPause, 1000);
        atOnce.trigger (1.0f);
        afterAPause.trigger (1.0f);
        // Both copies get the same trigger; only the 1000 silent samples rendered beforehand
        // differ between them.
        EXPECT_EQ (renderSamples (atOnce, 256) != renderSamples (afterAPause, 256), dependsOnThePause) << name;
    };
    check (SnareVoice(), "snare", true);
    check (ClapVoice(), "clap", true);
    check (RimVoice(), "rim", true);
    check (HatVoice::closed(), "closed hat", true);
    check (HatVoice::open(), "open hat", true);
    check (KickVoice(), "kick", false);
    check (TomVoice(), "tom", false);
}

// Six square waves at 2, 3.03, 4.16, 5.43, 6.79 and 8.21 times a base of 300 Hz
// (tune 0) to 500 Hz (tune 1): each one is a peak in the spectrum, above its
// neighbours 6 Hz either side.
TEST (HatVoice, SixSquaresAtTheirRatiosOfTheBaseFrequency)
{
    constexpr double rate = 48000.0;
    for (const auto [tune, base] : { std::pair { 0.0f, 300.0 }, std::pair { 1.0f, 500.0 } })
    {
        auto hat = preparedVoice (HatVoice::open(), rate, tune, 1.0f);
        hat.trigger (1.0f);
        const auto sound = renderSamples (hat, (int) (rate / 2));
        for (const double ratio : { 2.0, 3.03, 4.16, 5.43, 6.79, 8.21 })
        {
            const double f = base * ratio;
            const double atTheSquare = powerAt (sound, f, rate);
            // Each partial must carry more than four times the power found 6 Hz to either side.
            EXPECT_GT (atTheSquare, 4.0 * powerAt (sound, f - 6.0, rate)) << f << " Hz";
            EXPECT_GT (atTheSquare, 4.0 * powerAt (sound, f + 6.0, rate)) << f << " Hz";
        }
    }
}

// The kick settles on 32 Hz at tune 0 and 122 Hz at tune 1, and falls 60 dB in
// 0.12 s at decay 0 and 1.02 s at decay 1.
TEST (KickVoice, TuneAndDecayAtTheEndsOfTheirRanges)
{
    constexpr double rate = 48000.0;
    for (const auto [tune, hertz] : { std::pair { 0.0f, 32.0 }, std::pair { 1.0f, 122.0 } })
    {
        auto kick = preparedVoice (KickVoice(), rate, tune, 1.0f);
        kick.trigger (1.0f);
        const auto sound = renderSamples (kick, (int) rate);
        // The window from 0.3 to 0.8 s lies after the pitch sweep has settled. The tolerance is
        // 0.5 %, for example ±0.61 Hz at 122 Hz.
        EXPECT_NEAR (measuredFrequency (sound, (size_t) (0.3 * rate), (size_t) (0.8 * rate), rate), hertz, hertz * 0.005) << tune;
    }

    struct Case { float decay; double seconds, from, to; };
    for (const auto& c : { Case { 0.0f, 0.12, 0.05, 0.1 }, Case { 1.0f, 1.02, 0.3, 0.6 } })
    {
        auto kick = preparedVoice (KickVoice(), rate, 1.0f, c.decay);
        kick.trigger (1.0f);
        const auto sound = renderSamples (kick, (int) rate);
        // The expected slope at decay 0 is −60 / 0.12 = −500 dB/s, with a 3 % tolerance of ±15
        // dB/s.
        EXPECT_NEAR (decibelsPerSecond (sound, c.from, c.to, 1.0 / 122.0, rate), -60.0 / c.seconds, 60.0 / c.seconds * 0.03) << c.decay;
    }
}

// The snare's tones fall 60 dB in 0.06 s to 0.21 s and its noise in 0.08 s to 0.48 s
// as decay goes from 0 to 1: its output, sample for sample, at both ends.
TEST (SnareVoice, DecayMapsAtTheEndsOfTheRange)
{
    struct Case { float decay, toneSeconds, noiseSeconds; };
    for (const auto& c : { Case { 0.0f, 0.06f, 0.08f }, Case { 1.0f, 0.15f + 0.06f, 0.4f + 0.08f } })
    {
        SCOPED_TRACE (c.decay);
        auto snare = preparedVoice (SnareVoice(), kRate, 0.5f, c.decay);
        snare.trigger (1.0f);

        NoiseSource noise (0x9E3779B9u);
        Biquad highPass;
        highPass.setHighPass (kRate, 1200.0, 0.7);
        const float toneCoef = envelopeCoefficient (kRate, c.toneSeconds);
        const float noiseCoef = envelopeCoefficient (kRate, c.noiseSeconds);
        float toneAmp = 1.0f, noiseAmp = 1.0f;
        double phase1 = 0.0, phase2 = 0.0;
        for (int i = 0; i < (int) (0.5 * kRate); ++i)
        {
            advancePhase (phase1, (double) 250.0f / kRate);
            // The product 250.0f × 1.58f is formed in float before widening; the exact comparison
            // below depends on reproducing that rounding.
            advancePhase (phase2, (double) (250.0f * 1.58f) / kRate);
            const float tone = (float) (0.7 * std::sin (kTwoPi * phase2) + std::sin (kTwoPi * phase1)) * 0.5f * toneAmp;
            const auto h = (float) highPass.process (noise.next());
            ASSERT_EQ (snare.render(), 0.6f * tone + 0.8f * (h * noiseAmp)) << "sample " << i;
            // The envelopes are advanced after each sample, so sample 0 uses amplitude 1.
            toneAmp *= toneCoef;
            noiseAmp *= noiseCoef;
        }
    }
}
