/*
 * Presents the JUCE processor to a CLAP host. The constructor fills a C table whose entries
 * forward to this object; init then makes the processor, its parameters and a host timer, and
 * activate must succeed before process renders anything. process cuts the host's block at
 * parameter and transport events and renders each stretch straight into the host's buffers in runs
 * no longer than the scratch buffer, with the notes gathered for that run. Edits made in the
 * editor go the other way: listener callbacks queue them in a FIFO, and the next block or flush
 * sends them to the host. Host changes set values from any thread and raise a flag; the main
 * thread then tells listeners from on_main_thread, the timer or a flush.
 */
#include "ClapPlugin.h"

#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cstring>

// The processor's factory, as every JUCE plugin format calls it; init keeps the result only when
// it is a ZivoProcessor.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace juce::detail
{
// JUCE's own step of its message loop (juce_events): with true, it handles what is
// pending (messages, timers, the X server's events) and returns.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace zivo::clap
{
namespace
{
    // How often the host's main thread runs JUCE's messages: timers, repaints, X events.
    constexpr std::uint32_t kMessageTimerMs = 10;
    // Messages handled per tick at most, so a busy editor cannot hold the host's thread.
    constexpr int kMessagesPerTick = 256;

    // The caller must pass the identifier that matches Extension, because the static_cast checks
    // nothing; a host without get_extension gives null for every extension.
    template <typename Extension>
    const Extension* hostExtension (const clap_host_t& host, const char* id)
    {
        return host.get_extension != nullptr ? static_cast<const Extension*> (host.get_extension (&host, id)) : nullptr;
    }
}

// plugin_data points the C table back at this object. Each entry is a captureless lambda, so it
// converts to the plain function pointer the table needs.
ClapPlugin::ClapPlugin (const clap_host_t& hostToUse, const clap_plugin_descriptor_t& descriptor)
    : host (hostToUse)
{
    plugin.desc = &descriptor;
    plugin.plugin_data = this;
    plugin.init = [] (const clap_plugin_t* p) { return of (p).init(); };
    // destroy deletes this object, so a ClapPlugin must live on the heap and the host's pointer is
    // dead afterwards.
    plugin.destroy = [] (const clap_plugin_t* p) { delete &of (p); };
    plugin.activate = [] (const clap_plugin_t* p, double rate, std::uint32_t, std::uint32_t maxFramesCount)
    { return of (p).activate (rate, maxFramesCount); };
    plugin.deactivate = [] (const clap_plugin_t* p) { of (p).deactivate(); };
    // Starting to process succeeds only after a successful activate.
    plugin.start_processing = [] (const clap_plugin_t* p) { return of (p).active; };
    plugin.stop_processing = [] (const clap_plugin_t*) {};
    plugin.reset = [] (const clap_plugin_t* p) { of (p).reset(); };
    plugin.process = [] (const clap_plugin_t* p, const clap_process_t* process)
    { return process != nullptr ? of (p).process (*process) : CLAP_PROCESS_ERROR; };
    plugin.get_extension = [] (const clap_plugin_t* p, const char* id) { return of (p).extension (id); };
    plugin.on_main_thread = [] (const clap_plugin_t* p) { of (p).onMainThread(); };

    // CLAP creates plugins on the host's main thread, so JUCE's message-thread checks and its
    // message loop agree with the host's main thread.
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
}

ClapPlugin::~ClapPlugin()
{
    // The editor goes first because it refers to the processor. The timer goes next so the host
    // does not call pumpMessages on a deleted object.
    editor.reset();
    if (timerId && hostTimers != nullptr)
        hostTimers->unregister_timer (&host, *timerId);
    if (processor != nullptr)
    {
        processor->removeListener (this);
        processor->setPlayHead (nullptr);
        // This pairs the prepareToPlay of a host that destroys without deactivating.
        if (active)
            processor->releaseResources();
    }
    // What the processor and its editor left for the message loop goes with them.
    processor.reset();
    pumpMessages();
}

// ------------------------------------------------------------------ life cycle
bool ClapPlugin::init()
{
    // A second init finds the processor already made and fails.
    if (processor != nullptr)
        return false;
    // Hosts may be asked for their extensions from init on.
    hostParams = hostExtension<clap_host_params_t> (host, CLAP_EXT_PARAMS);
    hostState = hostExtension<clap_host_state_t> (host, CLAP_EXT_STATE);
    hostThreadCheck = hostExtension<clap_host_thread_check_t> (host, CLAP_EXT_THREAD_CHECK);
    hostTimers = hostExtension<clap_host_timer_support_t> (host, CLAP_EXT_TIMER_SUPPORT);
    hostGui = hostExtension<clap_host_gui_t> (host, CLAP_EXT_GUI);

    // made owns the new processor until the cast succeeds; if the cast fails, returning deletes
    // it.
    std::unique_ptr<juce::AudioProcessor> made (createPluginFilter());
    processor.reset (dynamic_cast<ZivoProcessor*> (made.get()));
    if (processor == nullptr)
        return false;
    // processor now owns the object, and releasing made keeps it from being deleted twice.
    made.release();

    // Every output the processor has is a port the host sees, always there.
    processor->enableAllBuses();
    processor->setPlayHead (&playHead);
    // The parameters read the processor's value tree, so they are built only after the processor
    // exists. They also come before addListener, since the change callback returns early while
    // parameters is null.
    parameters = std::make_unique<ClapParameters> (processor->apvts);
    processor->addListener (this);

    clap_id id {};
    // timerId is set only when the host accepts the timer; without it, the timer callback ignores
    // every id and JUCE's messages are not pumped by it.
    if (hostTimers != nullptr && hostTimers->register_timer != nullptr
        && hostTimers->register_timer (&host, kMessageTimerMs, &id))
        timerId = id;
    return true;
}

bool ClapPlugin::activate (double rate, std::uint32_t maxFramesCount)
{
    // The negated test also rejects a NaN rate. Activating twice, or off the main thread, fails.
    if (processor == nullptr || active || ! isMainThread() || maxFramesCount == 0 || ! (rate > 0.0))
        return false;
    sampleRate = rate;
    maxFrames = maxFramesCount;
    // Caps the block at 1 << 20 = 1048576 frames: a host that offers 4294967295 gets 1048576. That
    // length is the scratch size and so the longest run renderUpTo makes.
    const int blockSize = (int) std::min<std::uint32_t> (maxFramesCount, 1 << 20);
    scratch.setSize (2, blockSize);
    // Reserves room of kMaxNotesPerRun times 16 bytes for the note buffer here on the main thread,
    // before any block.
    notes.ensureSize ((size_t) kMaxNotesPerRun * 16);
    processor->setRateAndBufferSizeDetails (rate, blockSize);
    processor->prepareToPlay (rate, blockSize);
    active = true;
    return true;
}

void ClapPlugin::deactivate()
{
    if (! active || ! isMainThread())
        return;
    active = false;
    processor->releaseResources();
}

// Re-prepares at the same rate and capped size so the processor starts over; this does nothing
// while inactive.
void ClapPlugin::reset()
{
    if (active)
        processor->prepareToPlay (sampleRate, (int) std::min<std::uint32_t> (maxFrames, 1 << 20));
}

// ------------------------------------------------------------------ processing
clap_process_status ClapPlugin::process (const clap_process_t& process)
{
    if (! active)
        return CLAP_PROCESS_ERROR;

    const std::uint32_t frames = process.frames_count;
    // The host may hand new buffers each block, so channel pointers are found anew every time.
    findOutputs (process);
    if (process.transport != nullptr)
        playHead.take (*process.transport, sampleRate);
    else
        playHead.tellNothing();

    // Edits queued since the last block reach the host first, all stamped at frame 0.
    sendEditorEvents (process.out_events);

    // rendered counts frames of this block already written; renderUpTo and handleEvent both
    // measure from it.
    rendered = 0;
    notes.clear();
    notesInRun = 0;
    const auto* in = process.in_events;
    const std::uint32_t numEvents = in != nullptr && in->size != nullptr && in->get != nullptr ? in->size (in) : 0;
    bool parametersChanged = false;
    for (std::uint32_t i = 0; i < numEvents; ++i)
        if (const auto* event = in->get (in, i); event != nullptr)
            parametersChanged = handleEvent (*event, frames) || parametersChanged;
    // Renders whatever remains after the last event.
    renderUpTo (frames, frames);

    if (parametersChanged)
    {
        // Listeners may not be told from the audio thread, so the flag plus request_callback hands
        // that job to on_main_thread.
        hostChangesToTell.store (true, std::memory_order_release);
        if (host.request_callback != nullptr)
            host.request_callback (&host);
    }
    return CLAP_PROCESS_CONTINUE;
}

// The host's buffers for the processor's outputs in order; a port the host leaves out
// (or gives fewer channels) is written to scratch channels.
void ClapPlugin::findOutputs (const clap_process_t& process)
{
    // Each processor output takes two slots in hostChannels, up to kMaxChannels. With three ports
    // and two host buffers, slots 4 and 5 stay null and go to scratch.
    numChannels = 0;
    const int numPorts = processor->getBusCount (false);
    for (int port = 0; port < numPorts; ++port)
    {
        const auto* buffer = (std::uint32_t) port < process.audio_outputs_count && process.audio_outputs != nullptr
                                 ? &process.audio_outputs[port] : nullptr;
        for (std::uint32_t ch = 0; ch < 2 && numChannels < kMaxChannels; ++ch)
        {
            float* channel = buffer != nullptr && buffer->data32 != nullptr && ch < buffer->channel_count
                                 ? buffer->data32[ch] : nullptr;
            hostChannels[(size_t) numChannels++] = channel;
        }
        if (buffer != nullptr)
            process.audio_outputs[port].constant_mask = 0;
    }
}

// Renders from where the block has got to up to `end`, in runs no longer than the
// host's largest block, with the notes gathered for the run.
void ClapPlugin::renderUpTo (std::uint32_t end, std::uint32_t frames)
{
    end = std::min (end, frames);
    while (rendered < end)
    {
        // With frames 2048 and scratch of 512, four runs of 512 are rendered.
        const int length = (int) std::min (end - rendered, (std::uint32_t) scratch.getNumSamples());
        std::array<float*, kMaxChannels> channels {};
        for (int ch = 0; ch < numChannels; ++ch)
            channels[(size_t) ch] = hostChannels[(size_t) ch] != nullptr ? hostChannels[(size_t) ch] + rendered
                                                                          : scratch.getWritePointer (ch % 2);
        // The run buffer refers to the host's memory at the current offset; nothing is copied.
        juce::AudioBuffer<float> run (channels.data(), numChannels, length);
        processor->processBlock (run, notes);
        // Notes belong to one run only, and their sample positions count from that run's start.
        notes.clear();
        notesInRun = 0;
        // Moving the play head on means the next run, in this block or the next, reads a later
        // song position.
        playHead.advance (length, sampleRate);
        rendered += (std::uint32_t) length;
    }
}

// Returns true when the event changed a parameter.
bool ClapPlugin::handleEvent (const clap_event_header_t& event, std::uint32_t frames)
{
    if (event.space_id != CLAP_CORE_EVENT_SPACE_ID)
        return false;
    // Events out of order play where the block has got to.
    const std::uint32_t at = std::max (event.time, rendered);
    switch (event.type)
    {
        case CLAP_EVENT_NOTE_ON:
        case CLAP_EVENT_MIDI:
            // Notes at or past the block's end are dropped.
            if (at < frames)
            {
                // A run holds the notes of one stretch of the host's largest block at most.
                while (at - rendered >= (std::uint32_t) scratch.getNumSamples())
                    renderUpTo (rendered + (std::uint32_t) scratch.getNumSamples(), frames);
                addNote (event, at - rendered);
            }
            return false;
        case CLAP_EVENT_PARAM_VALUE:
            // Rendering up to the event first means the new value takes effect exactly at the
            // event's frame, splitting the block there.
            renderUpTo (at, frames);
            applyParameterEvent (event);
            return true;
        case CLAP_EVENT_TRANSPORT:
            // A short event would be read past its end, so it is ignored.
            if (event.size < sizeof (clap_event_transport_t))
                return false;
            renderUpTo (at, frames);
            playHead.take (reinterpret_cast<const clap_event_transport_t&> (event), sampleRate);
            return false;
        default:
            return false;
    }
}

// A note-on as the other formats get it: a MIDI note-on with the velocity in 7 bits.
void ClapPlugin::addNote (const clap_event_header_t& event, std::uint32_t at)
{
    // Notes over kMaxNotesPerRun in one run are dropped.
    if (notesInRun >= kMaxNotesPerRun)
        return;
    std::uint8_t bytes[3] {};
    if (event.type == CLAP_EVENT_NOTE_ON && event.size >= sizeof (clap_event_note_t))
    {
        const auto& note = reinterpret_cast<const clap_event_note_t&> (event);
        // A key outside 0 to 127 or a velocity that is not finite drops the note. The channel is
        // clamped to 0 to 15, and velocity 1.0 becomes 127.
        if (note.key < 0 || note.key > 127 || ! std::isfinite (note.velocity))
            return;
        const int channel = std::clamp<int> (note.channel, 0, 15);
        bytes[0] = (std::uint8_t) (0x90 | channel);
        bytes[1] = (std::uint8_t) note.key;
        bytes[2] = juce::MidiMessage::floatValueToMidiByte ((float) std::clamp (note.velocity, 0.0, 1.0));
    }
    else if (event.type == CLAP_EVENT_MIDI && event.size >= sizeof (clap_event_midi_t))
        std::memcpy (bytes, reinterpret_cast<const clap_event_midi_t&> (event).data, 3);
    else
        return;
    // at here is already relative to the current run's start.
    notes.addEvent (bytes, 3, (int) at);
    ++notesInRun;
}

void ClapPlugin::applyParameterEvent (const clap_event_header_t& event)
{
    if (event.size < sizeof (clap_event_param_value_t))
        return;
    const auto& change = reinterpret_cast<const clap_event_param_value_t&> (event);
    // An identifier the parameters do not know is ignored.
    if (const auto index = parameters->indexOf (change.param_id))
        parameters->setFromHost (*index, change.value);
}

// ------------------------------------------------------------------ the editor's edits
void ClapPlugin::queueEditorEvent (EditorEvent event)
{
    // While host changes are told to listeners, their echoes arrive here; dropping them keeps the
    // host's own change from coming back as an edit. Indexes out of range are dropped too.
    if (tellingListenersOfHostChanges || event.index < 0 || event.index >= (int) parameters->count())
        return;
    const auto write = editorEventFifo.write (1);
    // With the FIFO full there is no slot, and the edit is lost.
    if (write.blockSize1 > 0)
        editorEvents[(size_t) write.startIndex1] = event;
    // Heard with the next block, or at once while the host is not processing.
    if (hostParams != nullptr && hostParams->request_flush != nullptr)
        hostParams->request_flush (&host);
}

void ClapPlugin::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue)
{
    if (parameters == nullptr)
        return;
    // JUCE reports the normalised value; CLAP carries values in the parameter's own units, so it
    // is converted first.
    queueEditorEvent ({ EditorEvent::Kind::value, index, parameters->plainFromNormalised (index, newValue) });
    // Only editor edits made on the main thread mark the state dirty; echoes of host changes and
    // calls from other threads do not.
    if (hostState != nullptr && ! tellingListenersOfHostChanges && isMainThread())
        hostState->mark_dirty (&host);
}

void ClapPlugin::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index)
{
    queueEditorEvent ({ EditorEvent::Kind::begin, index, 0.0 });
}

void ClapPlugin::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index)
{
    queueEditorEvent ({ EditorEvent::Kind::end, index, 0.0 });
}

void ClapPlugin::sendEditorEvents (const clap_output_events_t* out)
{
    // The FIFO is emptied even when there is nowhere to send the edits, so old edits do not pile
    // up for a later block.
    const auto read = editorEventFifo.read (editorEventFifo.getNumReady());
    if (out == nullptr || out->try_push == nullptr)
        return;
    read.forEach ([this, out] (int slot)
    {
        const auto& edit = editorEvents[(size_t) slot];
        const auto id = parameters->idAt (edit.index);
        if (edit.kind == EditorEvent::Kind::value)
        {
            clap_event_param_value_t event {};
            event.header = { sizeof (event), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
            event.param_id = id;
            // The -1 fields are CLAP's wildcards: the value applies to every note, port, channel
            // and key.
            event.note_id = -1;
            event.port_index = -1;
            event.channel = -1;
            event.key = -1;
            event.value = edit.value;
            out->try_push (out, &event.header);
            return;
        }
        clap_event_param_gesture_t event {};
        const auto type = edit.kind == EditorEvent::Kind::begin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END;
        event.header = { sizeof (event), 0, CLAP_CORE_EVENT_SPACE_ID, (std::uint16_t) type, 0 };
        event.param_id = id;
        out->try_push (out, &event.header);
    });
}

// The editor and the parameter tree hear of the host's changes on the main thread.
void ClapPlugin::applyHostChangesOnTheMainThread()
{
    // The exchange clears the flag before listeners run, so a host change that sets it again
    // meanwhile is told on the next call.
    if (! hostChangesToTell.exchange (false, std::memory_order_acq_rel))
        return;
    // While this is set, the parameter callbacks neither queue edits nor mark the state dirty.
    const juce::ScopedValueSetter<bool> notAnEdit (tellingListenersOfHostChanges, true);
    parameters->tellListenersOfHostChanges();
}

// ------------------------------------------------------------------ main thread
bool ClapPlugin::isMainThread() const
{
    // The host's own check is preferred; mainThread is the fallback comparison.
    if (hostThreadCheck != nullptr && hostThreadCheck->is_main_thread != nullptr)
        return hostThreadCheck->is_main_thread (&host);
    return juce::Thread::getCurrentThreadId() == mainThread;
}

void ClapPlugin::pumpMessages()
{
    // Stops at kMessagesPerTick or when nothing is pending, whichever comes first.
    for (int i = 0; i < kMessagesPerTick && juce::detail::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
}

void ClapPlugin::onMainThread()
{
    // The host calls this after request_callback; any other thread is ignored.
    if (! isMainThread())
        return;
    applyHostChangesOnTheMainThread();
}

const void* ClapPlugin::extension (const char* id) const
{
    if (id == nullptr)
        return nullptr;
    // Identifiers are compared by content with strcmp; an unknown one gets null.
    const std::pair<const char*, const void*> extensions[] {
        { CLAP_EXT_PARAMS, &paramsExtension },
        { CLAP_EXT_STATE, &stateExtension },
        { CLAP_EXT_AUDIO_PORTS, &audioPortsExtension },
        { CLAP_EXT_NOTE_PORTS, &notePortsExtension },
        { CLAP_EXT_GUI, &guiExtension },
        { CLAP_EXT_TIMER_SUPPORT, &timerExtension },
    };
    for (const auto& [name, extension] : extensions)
        if (std::strcmp (id, name) == 0)
            return extension;
    return nullptr;
}

// ------------------------------------------------------------------ parameters
const clap_plugin_params_t ClapPlugin::paramsExtension {
    [] (const clap_plugin_t* p) { return of (p).parameters->count(); },
    [] (const clap_plugin_t* p, std::uint32_t index, clap_param_info_t* info)
    { return info != nullptr && of (p).parameters->getInfo (index, *info); },
    [] (const clap_plugin_t* p, clap_id id, double* value)
    {
        const auto index = of (p).parameters->indexOf (id);
        if (! index || value == nullptr)
            return false;
        *value = of (p).parameters->plainValue (*index);
        return true;
    },
    [] (const clap_plugin_t* p, clap_id id, double value, char* display, std::uint32_t size)
    {
        const auto index = of (p).parameters->indexOf (id);
        return index && of (p).parameters->valueToText (*index, value, display, size);
    },
    [] (const clap_plugin_t* p, clap_id id, const char* display, double* value)
    {
        const auto index = of (p).parameters->indexOf (id);
        // textToValue runs only for a known identifier and a non-null value pointer.
        const auto read = index && value != nullptr ? of (p).parameters->textToValue (*index, display) : std::nullopt;
        if (read)
            *value = *read;
        return read.has_value();
    },
    // Called while the host is not processing (or on the audio thread in place of a block).
    [] (const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out)
    {
        auto& self = of (p);
        const std::uint32_t numEvents = in != nullptr && in->size != nullptr && in->get != nullptr ? in->size (in) : 0;
        bool changed = false;
        // A flush handles parameter values only; notes and transport events are ignored.
        for (std::uint32_t i = 0; i < numEvents; ++i)
            if (const auto* event = in->get (in, i);
                event != nullptr && event->space_id == CLAP_CORE_EVENT_SPACE_ID && event->type == CLAP_EVENT_PARAM_VALUE)
            {
                self.applyParameterEvent (*event);
                changed = true;
            }
        self.sendEditorEvents (out);
        if (! changed)
            return;
        self.hostChangesToTell.store (true, std::memory_order_release);
        // On the main thread listeners are told at once; otherwise the host is asked to call back.
        if (self.isMainThread())
            self.applyHostChangesOnTheMainThread();
        else if (self.host.request_callback != nullptr)
            self.host.request_callback (&self.host);
    },
};

// ------------------------------------------------------------------ state
// The processor's own state: the same bytes as the VST 3's and the LV2's.
bool ClapPlugin::saveState (const clap_ostream_t& stream)
{
    if (! isMainThread() || stream.write == nullptr)
        return false;
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    const auto* bytes = static_cast<const char*> (state.getData());
    std::uint64_t written = 0;
    // The stream may take fewer bytes than offered, so writing loops. For 10000 bytes taken 4096
    // at a time, that is three calls; a result of zero or less fails the save.
    while (written < state.getSize())
    {
        const auto n = stream.write (&stream, bytes + written, state.getSize() - written);
        if (n <= 0)
            return false;
        written += (std::uint64_t) n;
    }
    return true;
}

bool ClapPlugin::loadState (const clap_istream_t& stream)
{
    if (! isMainThread() || stream.read == nullptr)
        return false;
    juce::MemoryOutputStream state;
    char chunk[4096];
    // Reads to the end in 4096-byte chunks: zero ends the loop and a negative count fails. The
    // processor then gets the whole state in one call.
    for (;;)
    {
        const auto n = stream.read (&stream, chunk, sizeof (chunk));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        state.write (chunk, (size_t) n);
    }
    processor->setStateInformation (state.getData(), (int) state.getDataSize());
    return true;
}

const clap_plugin_state_t ClapPlugin::stateExtension {
    [] (const clap_plugin_t* p, const clap_ostream_t* stream) { return stream != nullptr && of (p).saveState (*stream); },
    [] (const clap_plugin_t* p, const clap_istream_t* stream) { return stream != nullptr && of (p).loadState (*stream); },
};

// ------------------------------------------------------------------ ports
bool ClapPlugin::audioPortInfo (std::uint32_t index, bool isInput, clap_audio_port_info_t& info) const
{
    // There are no input ports. Every output port is stereo, its id is its index, and port 0 is
    // the main one.
    if (isInput || index >= (std::uint32_t) processor->getBusCount (false))
        return false;
    info = {};
    info.id = index;
    processor->getBus (false, (int) index)->getName().copyToUTF8 (info.name, CLAP_NAME_SIZE);
    info.flags = index == 0 ? CLAP_AUDIO_PORT_IS_MAIN : 0u;
    info.channel_count = 2;
    info.port_type = CLAP_PORT_STEREO;
    info.in_place_pair = CLAP_INVALID_ID;
    return true;
}

const clap_plugin_audio_ports_t ClapPlugin::audioPortsExtension {
    [] (const clap_plugin_t* p, bool isInput) { return isInput ? 0u : (std::uint32_t) of (p).processor->getBusCount (false); },
    [] (const clap_plugin_t* p, std::uint32_t index, bool isInput, clap_audio_port_info_t* info)
    { return info != nullptr && of (p).audioPortInfo (index, isInput, *info); },
};

const clap_plugin_note_ports_t ClapPlugin::notePortsExtension {
    [] (const clap_plugin_t*, bool isInput) { return isInput ? 1u : 0u; },
    [] (const clap_plugin_t*, std::uint32_t index, bool isInput, clap_note_port_info_t* info)
    {
        // There is one note input port, numbered 0, and no note outputs; it takes CLAP and MIDI
        // notes and prefers CLAP.
        if (! isInput || index != 0 || info == nullptr)
            return false;
        *info = {};
        info->id = 0;
        info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
        info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
        // The zeroing above plus copying one byte short of the buffer keeps the name terminated.
        std::strncpy (info->name, "Notes", CLAP_NAME_SIZE - 1);
        return true;
    },
};

// ------------------------------------------------------------------ window
bool ClapPlugin::createGui (const char* api, bool isFloating)
{
    // Only one editor at a time, only embedded in X11, and only made on the main thread.
    if (editor != nullptr || isFloating || api == nullptr || std::strcmp (api, CLAP_WINDOW_API_X11) != 0 || ! isMainThread())
        return false;
    // The editor starts at the last accepted scale, even when the scale was set before the editor
    // existed.
    editor = std::make_unique<ClapEditor> (*processor, guiScale);
    return true;
}

bool ClapPlugin::setGuiScale (double scale)
{
    // Scales outside 0.5 to 4.0, or not finite, are refused and the old scale stays.
    if (! std::isfinite (scale) || scale < 0.5 || scale > 4.0)
        return false;
    guiScale = scale;
    if (editor != nullptr)
        editor->setScale (scale);
    return true;
}

bool ClapPlugin::guiSize (std::uint32_t* width, std::uint32_t* height) const
{
    if (editor == nullptr || width == nullptr || height == nullptr)
        return false;
    *width = (std::uint32_t) editor->size().getWidth();
    *height = (std::uint32_t) editor->size().getHeight();
    return true;
}

bool ClapPlugin::showGui (bool visible)
{
    if (editor == nullptr)
        return false;
    editor->setVisible (visible);
    return true;
}

const clap_plugin_gui_t ClapPlugin::guiExtension {
    [] (const clap_plugin_t*, const char* api, bool isFloating)
    { return ! isFloating && api != nullptr && std::strcmp (api, CLAP_WINDOW_API_X11) == 0; },
    [] (const clap_plugin_t*, const char** api, bool* isFloating)
    {
        if (api == nullptr || isFloating == nullptr)
            return false;
        *api = CLAP_WINDOW_API_X11;
        *isFloating = false;
        return true;
    },
    [] (const clap_plugin_t* p, const char* api, bool isFloating) { return of (p).createGui (api, isFloating); },
    [] (const clap_plugin_t* p) { of (p).editor.reset(); },
    [] (const clap_plugin_t* p, double scale) { return of (p).setGuiScale (scale); },
    [] (const clap_plugin_t* p, std::uint32_t* width, std::uint32_t* height) { return of (p).guiSize (width, height); },
    [] (const clap_plugin_t*) { return false; },
    [] (const clap_plugin_t*, clap_gui_resize_hints_t*) { return false; },
    // The window has one size at a scale: any size asked for becomes that one.
    [] (const clap_plugin_t* p, std::uint32_t* width, std::uint32_t* height) { return of (p).guiSize (width, height); },
    [] (const clap_plugin_t* p, std::uint32_t width, std::uint32_t height)
    {
        // Only the editor's current size is accepted.
        std::uint32_t w = 0, h = 0;
        return of (p).guiSize (&w, &h) && w == width && h == height;
    },
    [] (const clap_plugin_t* p, const clap_window_t* window)
    {
        auto& self = of (p);
        // Succeeds only with an editor in place and an X11 parent window.
        return self.editor != nullptr && window != nullptr && window->api != nullptr
            && std::strcmp (window->api, CLAP_WINDOW_API_X11) == 0 && self.editor->embedIn (window->x11);
    },
    [] (const clap_plugin_t*, const clap_window_t*) { return false; },
    [] (const clap_plugin_t*, const char*) {},
    [] (const clap_plugin_t* p) { return of (p).showGui (true); },
    [] (const clap_plugin_t* p) { return of (p).showGui (false); },
};

const clap_plugin_timer_support_t ClapPlugin::timerExtension {
    [] (const clap_plugin_t* p, clap_id id)
    {
        auto& self = of (p);
        // Other timers' ids and calls off the main thread are ignored. Each tick runs JUCE's
        // messages first, then tells listeners of any host changes.
        if (! self.timerId || *self.timerId != id || ! self.isMainThread())
            return;
        self.pumpMessages();
        self.applyHostChangesOnTheMainThread();
    },
};
}
