#pragma once

// How the host fuzzer's script reads for the CLAP plug-in, for the fuzzer and its seed
// writer alike. The actions are HostScript's; their values, in order:
//   prepare        rate (HostScript::sampleRate), uint16 largest block
//   setParameter   uint8 index, double value (HostScript::anyDouble), uint16 time,
//                  uint8 flags (kRawId: then a uint32 id of the host's own; kFlushNow:
//                  handed over by flush at once, not with the next block)
//   moveTransport  uint8 flags (clap_transport_flags), int64 beats, int64 seconds,
//                  double tempo (anyDouble), int64 loop start, int64 loop end,
//                  int64 bar start, int32 bar, uint16 numerator, uint16 denominator,
//                  uint16 time, uint8 where (kInBlock: an event at `time`; otherwise
//                  the next block's transport, or none at all with kNoTransport)
//   sendMidi       uint8 kind (NoteKind), int16 key, int16 channel, int16 port,
//                  double velocity (anyDouble), uint8 x 3 MIDI bytes, uint16 time
//   chooseProgram  uint8: even resets the plug-in, odd saves its state and loads it back
//   process        uint8 ports (low 2 bits: channels a port gets, 0 to 3; then
//                  PortsGiven), uint16 frames
#include <cstdint>

namespace zivo::clap_script
{
enum ParameterFlags : std::uint8_t { kRawId = 1, kFlushNow = 2 };
enum TransportWhere : std::uint8_t { kInBlock = 1, kNoTransport = 2 };
enum NoteKind : std::uint8_t { noteOn, noteOff, noteChoke, midi, foreignSpace, numNoteKinds };
enum PortsGiven : std::uint8_t { allPorts, noPorts, oneMorePort, numPortsGiven };
}
