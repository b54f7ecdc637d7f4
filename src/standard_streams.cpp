#include "standard_streams.hpp"

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

void keepStandardStreamsApart()
{
#ifndef _WIN32
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // Read-only: a write to it fails with EBADF, as it would on the closed stream.
            // Descriptors are handed out lowest first, so this one takes the number fd.
            open("/dev/null", O_RDONLY);
        }
    }
#endif
}
