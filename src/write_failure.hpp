#pragma once

#include "replace_file.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// The line that says a write of `what` failed, without its line end:
// "bank_accounts: cannot write WHAT: REASON", the operating system's words for the reason as one
// line, and where a failure left the texts ("; the new text is in "NAME"").
std::string failureLine(std::string_view what, const replace_result& result);

// Writes `line` and a line end on `err` and flushes it; on a console, as the console shows text.
void writeLine(std::FILE* err, std::string_view line);

// The line that says a name of ours could not be removed, without its line end:
// "bank_accounts: cannot remove NAME: REASON".
std::string removalLine(const unremoved_name& unremoved);

// Writes the failure line on `err` when `result` holds a failure, and a removal line for each
// name of ours it left. Returns whether it wrote any line.
bool reportWriteFailure(std::FILE* err, std::string_view what, const replace_result& result);

// How a file is named in such a line: in double quotes, as it may contain blanks.
std::string quoted(std::string_view fileName);
// A file named so, as it was given.
std::string namedAsGiven(const std::filesystem::path& file);

// The operating system's words for `reason`, as one line in UTF-8 (POSIX: as it gives them).
std::string reasonWords(std::error_code reason);
