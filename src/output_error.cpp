/*
 * An empty error code means success: nothing is printed and false comes back. Otherwise one line
 * names the output and the reason, and true comes back.
 */
#include "output_error.hpp"
#include "failure_line.hpp"

bool reportWriteFailure(std::ostream& err, std::string_view what, std::error_code reason)
{
    if (!reason) {
        return false;
    }
    std::string start = "bank_accounts: cannot write ";
    start += what;
    start += ": ";
    writeFailureLine(err, start, reason);
    return true;
}

std::string quoted(std::string_view fileName)
{
    std::string text;
    text.reserve(fileName.size() + 2);
    text += '"';
    text += fileName;
    text += '"';
    return text;
}
