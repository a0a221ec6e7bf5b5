#pragma once

// Stopping long work cleanly on SIGINT and SIGTERM, for command-line programs: the
// work stops at the next block it writes (see Progress::shouldStop), so that every
// temporary file's destructor runs and no partial file is left.
namespace zivo::render
{
// Installs the handlers. A signal the program was started with ignored (nohup, a
// shell's background job) stays ignored. A second signal stops the program at once.
void stopCleanlyOnSignals();

// The signal received since, or 0.
int receivedSignal();
}
