/*
 * Turns errno into an error code, with EIO for zero, which would read as success.
 */
#include "failure_line.hpp"

#include <cerrno>

void writeFailureLine(std::ostream& err, std::string_view start, std::error_code reason)
{
    err << start << reason.message() << std::endl;
}

void clearStreamError()
{
    errno = 0;
}

std::error_code streamError()
{
    return {errno != 0 ? errno : EIO, std::generic_category()};
}
