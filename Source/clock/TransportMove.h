#pragma once

namespace zivo::clock
{
// How the song moved since the block before: the one decision the clock makes for a
// block.
enum class TransportMove
{
    started,    // it starts to play (after a stop, or at first)
    continued,  // it rolls on where the count puts it
    corrected,  // it went on, at another place or pace than counted (a tempo change told late)
    relocated   // it jumped: a locate, a loop, or a move no tempo explains
};
}
