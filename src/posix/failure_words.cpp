/*
 * Turns an error code into its category's message, and writes lines to a C stream, flushing each.
 */
#include "write_failure.hpp"

std::string reasonWords(std::error_code reason)
{
    return reason.message();
}

void writeLine(std::FILE* err, std::string_view line)
{
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), err));
    static_cast<void>(std::fputc('\n', err));
    static_cast<void>(std::fflush(err));
}
