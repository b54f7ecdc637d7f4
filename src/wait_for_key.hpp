#pragma once

#include <ostream>

// When a person is at the console, asks for a key on `out` and waits for it, so that a console
// window stays open until they have read the output; the rest of a paste is discarded with it.
// On POSIX that is where standard input and output are the terminal that controls the run and
// the run is its foreground job; on Windows, where both are the console. The interrupt key ends
// the run as anywhere else. The terminal's mode is the same afterwards. Otherwise returns at
// once without reading anything.
void waitForKeyOnConsole(std::ostream& out);
