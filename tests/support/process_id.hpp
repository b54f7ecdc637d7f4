#pragma once

// Not <windows.h>: its ReplaceFile macro would rename the tests of that name.
#ifdef _WIN32
#include <processthreadsapi.h>
#else
#include <unistd.h>
#endif

// This process's id, as the names of its pending files carry it.
inline unsigned long thisProcessId()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}
