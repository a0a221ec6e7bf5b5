#pragma once

#include "ClapEditor.h"
#include "ClapParameters.h"
#include "ClapPlayHead.h"

#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/thread-check.h>
#include <clap/ext/timer-support.h>
#include <clap/plugin.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>

class ZivoProcessor;

namespace zivo::clap
{
// One CLAP plug-in instance: a thin shell over the processor, as the VST 3 and LV2
// wrappers are. The host's main thread is JUCE's message thread; the host's timer
// drives JUCE's message loop on it.
class ClapPlugin final : private juce::AudioProcessorListener
{
public:
    ClapPlugin (const clap_host_t& host, const clap_plugin_descriptor_t& descriptor);
    ~ClapPlugin() override;

    const clap_plugin_t* clapPlugin() const noexcept { return &plugin; }

private:
    static ClapPlugin& of (const clap_plugin_t* plugin) { return *static_cast<ClapPlugin*> (plugin->plugin_data); }

    // clap_plugin
    bool init();
    bool activate (double sampleRate, std::uint32_t maxFrames);
    void deactivate();
    void reset();
    clap_process_status process (const clap_process_t& process);
    const void* extension (const char* id) const;
    void onMainThread();

    // The block, split where parameters or the transport change.
    void findOutputs (const clap_process_t& process);
    void renderUpTo (std::uint32_t end, std::uint32_t frames);
    bool handleEvent (const clap_event_header_t& event, std::uint32_t frames);
    void addNote (const clap_event_header_t& event, std::uint32_t at);
    void applyParameterEvent (const clap_event_header_t& event);
    void sendEditorEvents (const clap_output_events_t* out);
    void applyHostChangesOnTheMainThread();

    bool isMainThread() const;
    void pumpMessages();

    // juce::AudioProcessorListener: the editor's edits, to be sent to the host.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    // Edits made in the editor, waiting for the host to hear of them.
    struct EditorEvent
    {
        enum class Kind : std::uint8_t { begin, value, end } kind;
        int index;
        double value;
    };
    void queueEditorEvent (EditorEvent event);

    static const clap_plugin_params_t paramsExtension;
    static const clap_plugin_state_t stateExtension;
    static const clap_plugin_audio_ports_t audioPortsExtension;
    static const clap_plugin_note_ports_t notePortsExtension;
    static const clap_plugin_gui_t guiExtension;
    static const clap_plugin_timer_support_t timerExtension;

    bool saveState (const clap_ostream_t& stream);
    bool loadState (const clap_istream_t& stream);
    bool audioPortInfo (std::uint32_t index, bool isInput, clap_audio_port_info_t& info) const;
    bool createGui (const char* api, bool isFloating);
    bool setGuiScale (double scale);
    bool guiSize (std::uint32_t* width, std::uint32_t* height) const;
    bool showGui (bool visible);

    clap_plugin_t plugin;
    const clap_host_t& host;
    const clap_host_params_t* hostParams = nullptr;
    const clap_host_state_t* hostState = nullptr;
    const clap_host_thread_check_t* hostThreadCheck = nullptr;
    const clap_host_timer_support_t* hostTimers = nullptr;
    const clap_host_gui_t* hostGui = nullptr;
    std::optional<clap_id> timerId;

    // Before the processor: JUCE lives as long as any instance does.
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<ZivoProcessor> processor;
    std::unique_ptr<ClapParameters> parameters;
    ClapPlayHead playHead;
    juce::Thread::ThreadID mainThread = juce::Thread::getCurrentThreadId();

    // Audio thread: the block's state while it is split.
    static constexpr int kMaxChannels = 2 + 2 * 7;
    static constexpr int kMaxNotesPerRun = 512;
    double sampleRate = 0.0;
    std::uint32_t maxFrames = 0;
    bool active = false;
    std::array<float*, kMaxChannels> hostChannels {};
    int numChannels = 0;
    juce::AudioBuffer<float> scratch; // channels of ports the host leaves out
    juce::MidiBuffer notes;
    int notesInRun = 0;
    std::uint32_t rendered = 0;
    std::atomic<bool> hostChangesToTell { false };

    std::array<EditorEvent, 2048> editorEvents {};
    juce::AbstractFifo editorEventFifo { (int) std::tuple_size_v<decltype (editorEvents)> };
    bool tellingListenersOfHostChanges = false;

    double guiScale = 1.0;
    std::unique_ptr<ClapEditor> editor;

    JUCE_DECLARE_NON_COPYABLE (ClapPlugin)
};
}
