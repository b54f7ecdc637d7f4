#pragma once

#include "replace_steps.hpp"
#include "windows/stdio_buf.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <system_error>
#include <windows.h>

// A C stream over `file`, which it then owns; on failure `file` is closed.
inline std::FILE* streamOver(HANDLE file, std::error_code& failure)
{
    clearStreamError();
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_TEXT);
    if (fd < 0) {
        failure = streamError();
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "w");
    if (stream == nullptr) {
        failure = streamError();
        _close(fd);
    }
    return stream;
}

inline step_result failure(failure_kind kind, std::error_code reason)
{
    return {kind, reason};
}

// A write's failure, which only a full disk sets apart.
inline step_result writeFailure(std::error_code reason)
{
    if (!reason) {
        return {};
    }
    return failure(reason == std::errc::no_space_on_device ? failure_kind::no_room : failure_kind::failed, reason);
}
