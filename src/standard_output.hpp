#pragma once

// The program's standard output as a stream buffer. On POSIX a buffer straight over descriptor
// 1, which needs no C stream set up; on Windows the C stream, whose text mode gives the console
// its line ends.
#ifdef _WIN32
#include "windows/stdio_buf.hpp"

#include <cstdio>

inline stdio_buf standardOutputBuffer()
{
    return stdio_buf(stdout);
}
#else
#include "posix/descriptor_buf.hpp"

#include <unistd.h>

inline descriptor_buf standardOutputBuffer()
{
    return descriptor_buf(STDOUT_FILENO);
}
#endif
