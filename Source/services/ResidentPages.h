#pragma once

namespace zivo
{
// Maps every page of this plug-in's own code and data into the process's memory, so
// that the audio thread never meets one that is not there: each such page stops it for
// a fault (about 12 µs on a virtual machine), and the first blocks after a plug-in is
// loaded would meet hundreds. Call from the message thread, where the wait does no
// harm. Does nothing where the system cannot tell which pages are the plug-in's.
void bringOwnPagesIntoMemory() noexcept;
}
