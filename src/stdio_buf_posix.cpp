/*
 * Turns errno into an error code, with EIO when errno is zero.
 */
#include "stdio_buf.hpp"

#include <cerrno>

void clearStreamError()
{
    errno = 0;
}

std::error_code streamError()
{
    return {errno != 0 ? errno : EIO, std::generic_category()};
}
