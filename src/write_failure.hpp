#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// How a write ended, and where a failure left a text under another name than the target's.
struct replace_result {
    // A plain reason is a result that left nothing elsewhere.
    // cppcheck-suppress noExplicitConstructor
    replace_result(std::error_code failure = {}) : reason(failure) {}

    std::error_code reason;
    std::filesystem::path keptIn;  // the new text, in a file of ours
    std::filesystem::path oldIn;   // the old text, where it is not under the target's name
    bool lost = false;             // the new text is gone
};

// The line that says a write of `what` failed, without its line end:
// "bank_accounts: cannot write WHAT: REASON", the operating system's words for the reason as one
// line, and where a failure left the texts ("; the new text is in "NAME"").
std::string failureLine(std::string_view what, const replace_result& result);

// Writes `line` and a line end on `err` and flushes it; on a console, as the console shows text.
void writeLine(std::FILE* err, std::string_view line);

// Writes the failure line on `err` when `result` holds a failure. Returns whether it did.
bool reportWriteFailure(std::FILE* err, std::string_view what, const replace_result& result);

// How a file is named in such a line: in double quotes, as it may contain blanks.
std::string quoted(std::string_view fileName);

// The operating system's words for `reason`, as one line in UTF-8 (POSIX: as it gives them).
std::string reasonWords(std::error_code reason);
