#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace zivo::clock
{
// What a host says about the transport at the first sample of one block. Hosts differ
// in what they tell and how often: VST 3 hosts tell every block, LV2 hosts now and then
// (a block they say nothing about is `told == false`), some tell no sample clock, some
// no musical position.
struct HostReport
{
    // False when the host said nothing about this block: the song goes on as counted.
    bool told = true;
    bool playing = false;
    // Quarter notes since the song's start.
    std::optional<double> ppq;
    // The tempo the host tells, in quarter notes per minute; 0 when it tells none.
    double bpm = 0.0;
    // The host's own sample clock (its song position in samples), when it tells one.
    std::optional<std::int64_t> frame;
    // The loop the host plays, in quarter notes, when it loops and tells where.
    std::optional<std::pair<double, double>> loop;
    double sampleRate = 0.0;
    int numSamples = 0;
};
}
