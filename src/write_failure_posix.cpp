/*
 * Puts report lines out through C stdio and takes the words for an error from the error code
 * itself, unchanged.
 */
#include "write_failure.hpp"

std::string reasonWords(std::error_code reason)
{
    return reason.message();
}

void writeLine(std::FILE* err, std::string_view line)
{
    // The results are dropped, so a caller gets no sign of a line that could not be written.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), err));
    static_cast<void>(std::fputc('\n', err));
    static_cast<void>(std::fflush(err));
}

bool reportWriteFailure(std::FILE* err, std::string_view what, const replace_result& result)
{
    if (result.reason) {
        writeLine(err, failureLine(what, result));
    }
    for (const left_file& left : result.notRemoved) {
        writeLine(err, removalLine(left));
    }
    return result.reason || !result.notRemoved.empty();
}
