#pragma once

#include <ostream>
#include <string_view>

// What each platform gives waitForKeyOnConsole.

// Whether a person is at the console: standard input and output are both a console, and the
// program may read from it now.
bool onConsole();

// Writes `prompt` to `out` once the console takes single keys without showing them, reads one
// key, and leaves the console as it was.
void readKeyAfter(std::ostream& out, std::string_view prompt);
