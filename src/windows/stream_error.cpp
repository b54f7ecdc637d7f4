#include "windows/failure_words.hpp"
#include "windows/stdio_buf.hpp"

#include <cerrno>
#include <cstdlib>

void clearStreamError()
{
    errno = 0;
    _doserrno = 0;
}

// The runtime's errno loses Windows' reason: a pipe being closed reads as "Invalid argument".
std::error_code streamError()
{
    if (_doserrno != 0) {
        return windowsError(_doserrno);
    }
    return {errno != 0 ? errno : EIO, std::generic_category()};
}
