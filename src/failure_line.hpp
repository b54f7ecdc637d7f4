#pragma once

#include <ostream>
#include <string_view>
#include <system_error>

// Writes `start` and then the operating system's words for `reason` on `err`, as one line.
void writeFailureLine(std::ostream& err, std::string_view start, std::error_code reason);

// The reason the C runtime gives for its last failed stream call; clear it before each call, as
// some runtimes report a failure without setting it.
void clearStreamError();
std::error_code streamError();
