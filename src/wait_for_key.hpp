#pragma once

#include <ostream>

// When a person is at the console (standard input and output are both a terminal, and the
// program is its foreground job), asks for a key on `out` and waits for it, so that a console
// window stays open until they have read the output. The terminal's mode is the same
// afterwards. Otherwise returns at once without reading anything.
void waitForKeyOnConsole(std::ostream& out);
