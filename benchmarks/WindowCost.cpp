// What an open ZIVO window costs its host: the editor in a real window (on the X
// display, as a host shows it), the message loop running, and the CPU time of the
// whole process per second of wall time, in three states: idle, the sequencer playing
// a busy pattern in real time (the meter moving), and a knob automated by the host
// 50 times a second. An empty window of the same size is measured first, as the floor
// that no window can go below.
//   zivo_window_cost [SECONDS]   (default 10 per state)

#include "../tests/DesktopSessionAtoms.h"
#include "plugin/PluginEditor.h"
#include "plugin/PluginProcessor.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <thread>

namespace juce::detail
{
// JUCE's own message pump step on Linux (what its dispatch loops call).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr int kBlockSize = 512;

double processCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1.0e-6; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

struct Transport final : juce::AudioPlayHead
{
    std::atomic<double> ppq { 0.0 };
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (140.0);
        info.setPpqPosition (ppq.load());
        return info;
    }
};

// Runs `work` on a thread of its own every `period` until stopped, as a host's audio
// or automation thread would.
class PeriodicThread
{
public:
    PeriodicThread (std::chrono::microseconds period, std::function<void()> work)
        : thread ([this, period, work = std::move (work)]
          {
              auto next = std::chrono::steady_clock::now();
              while (running)
              {
                  work();
                  next += period;
                  std::this_thread::sleep_until (next);
              }
          })
    {
    }

    ~PeriodicThread()
    {
        running = false;
        thread.join();
    }

private:
    std::atomic<bool> running { true };
    std::thread thread;
};

// Runs the message loop as a host's does (waiting for messages, not spinning).
void runMessageLoop (double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);
    while (std::chrono::steady_clock::now() < end)
        juce::detail::dispatchNextMessageOnSystemQueue (false);
}

// The share of one core the process uses while the message loop runs for `seconds`.
double measure (double seconds)
{
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    runMessageLoop (seconds);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallBefore;
    return (processCpuSeconds() - cpuBefore) / wall.count();
}

void report (const char* state, double share)
{
    std::cout << "  " << state << ": " << juce::String (share * 100.0, 2) << " % of a core" << std::endl;
}
}

int main (int argc, char* argv[])
{
    const double seconds = argc > 1 ? std::max (1.0, juce::String (argv[1]).getDoubleValue()) : 10.0;
    ensureDesktopSessionAtoms(); // before JUCE looks them up
    const juce::ScopedJuceInitialiser_GUI juceRuntime;

    ZivoProcessor processor;
    Transport transport;
    processor.setPlayHead (&transport);
    processor.prepareToPlay (kSampleRate, kBlockSize);

    std::cout << "open window, CPU of the process per second of wall time (" << seconds << " s each):" << std::endl;
    {
        // The floor: what any window of this size costs with JUCE's windowing alone
        // (its peer wakes at the display's refresh rate, 100 Hz where the display
        // reports none, as a virtual X server does).
        juce::Component emptyWindow;
        emptyWindow.setOpaque (true);
        emptyWindow.setSize (ZivoEditor::kWidth, ZivoEditor::kHeight);
        emptyWindow.setVisible (true);
        emptyWindow.addToDesktop (0);
        runMessageLoop (1.0);
        report ("an empty window of the same size, for comparison", measure (seconds));
    }

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    editor->setVisible (true);
    editor->addToDesktop (0);
    runMessageLoop (1.0); // first paint

    report ("idle", measure (seconds));

    for (int v = 0; v < kNumVoices; ++v)
        for (int s = 0; s < kNumSteps; ++s)
            Params::setValueNotifyingHost (processor.apvts, Params::stepId (v, s), 1.0f);
    {
        juce::AudioBuffer<float> buffer (2, kBlockSize);
        juce::MidiBuffer midi;
        const PeriodicThread audio (std::chrono::microseconds ((int) (kBlockSize / kSampleRate * 1.0e6)), [&]
        {
            processor.processBlock (buffer, midi);
            transport.ppq = transport.ppq.load() + kBlockSize / kSampleRate * 140.0 / 60.0;
        });
        report ("playing a busy pattern", measure (seconds));
    }
    runMessageLoop (3.0); // the meter falls back to rest

    {
        auto* tune = processor.apvts.getParameter ("kick_tune");
        int tick = 0;
        const PeriodicThread automation (std::chrono::milliseconds (20), [&]
        {
            tune->setValueNotifyingHost (0.5f + 0.4f * std::sin ((float) tick++ * 0.1f));
        });
        report ("automating one knob 50 times a second", measure (seconds));
    }

    editor.reset();
    processor.setPlayHead (nullptr);
    return 0;
}
