#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>

namespace zivo::app
{
// libjack's functions that the app uses, looked up when the app first asks for JACK.
// The app does not link libjack: on a machine without JACK it starts all the same and
// plays through ALSA.
struct JackLibrary
{
#define ZIVO_JACK_FUNCTIONS(X) \
    X (jack_client_open) X (jack_client_close) X (jack_activate) X (jack_deactivate) X (jack_get_buffer_size) \
    X (jack_get_sample_rate) X (jack_on_shutdown) X (jack_set_process_callback) X (jack_port_register) \
    X (jack_port_get_buffer) X (jack_port_name) X (jack_get_ports) X (jack_connect) X (jack_free) \
    X (jack_last_frame_time) X (jack_midi_get_event_count) X (jack_midi_event_get) X (jack_midi_clear_buffer) \
    X (jack_midi_event_write) X (jack_transport_query) X (jack_transport_start) X (jack_transport_stop) \
    X (jack_transport_locate) X (jack_set_timebase_callback) X (jack_release_timebase) X (jack_set_error_function) \
    X (jack_set_info_function)

#define ZIVO_JACK_DECLARE(name) decltype (&::name) name = nullptr;
    ZIVO_JACK_FUNCTIONS (ZIVO_JACK_DECLARE)
#undef ZIVO_JACK_DECLARE

    // The library, or null when libjack is not installed (or lacks a function).
    static const JackLibrary* get();
};
}
