#include "windows/pending_file.hpp"

#include "pending_name.hpp"
#include "windows/failure_words.hpp"
#include "windows/handle.hpp"
#include "windows/interrupts.hpp"
#include "write_failure.hpp"

#include <cstdio>
#include <ostream>
#include <utility>

namespace {

DWORD outcome(BOOL done)
{
    return done != 0 ? ERROR_SUCCESS : GetLastError();
}

bool isThere(const std::filesystem::path& file)
{
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Another program's handle that shares nothing, as a virus scanner or an indexer holds one.
bool heldByAnother(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
}

bool setDeleteOnClose(HANDLE file, bool remove)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

step_result pending_file::make()
{
    static_cast<void>(remove());
    const console_events_held held;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_FILE_EXISTS;
    std::filesystem::path name;
    for (int attempt = 0; attempt < pendingNameTries && code == ERROR_FILE_EXISTS; ++attempt) {
        // A name no other run is using; one left by a run that was killed is passed over.
        name = pendingFileName(target.path(), GetCurrentProcessId(), attempt);
        // Shared for deletion, so that a console event can remove it while it is open.
        file = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        code = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    if (file == INVALID_HANDLE_VALUE) {
        const failure_kind kind = code == ERROR_ACCESS_DENIED ? failure_kind::refused
                                  : code == ERROR_DISK_FULL   ? failure_kind::no_room
                                                              : failure_kind::failed;
        return failure(kind, windowsError(code));
    }
    pendingName = name;
    handle_ = file;
    // Not every file system has it; a console event and the clean-up still remove the file.
    deleteOnClose = setDeleteOnClose(file, true);
    onConsoleEvent([this] { onEvent(); });
    std::error_code streamFailure;
    std::FILE* stream = streamOver(file, streamFailure);
    if (stream == nullptr) {
        handle_ = INVALID_HANDLE_VALUE;
        return failure(failure_kind::failed, streamFailure);
    }
    buffer.emplace(stream, stdio_buf::ownership::owned);
    return {};
}

step_result pending_file::fill(const text_writer& write)
{
    std::ostream out(&*buffer);
    write(out);
    out.flush();
    return writeFailure(buffer->error());
}

step_result pending_file::close()
{
    if (deleteOnClose && !setDeleteOnClose(handle_, false)) {
        return failure(failure_kind::failed, lastWindowsError());
    }
    deleteOnClose = false;
    const std::error_code closeFailure = buffer->close();
    buffer.reset();
    handle_ = INVALID_HANDLE_VALUE;
    return writeFailure(closeFailure);
}

// One rename, so that a kill leaves the old text or the new one under the target's name. Once
// it has taken the place, the file is the target, not ours.
step_result pending_file::place()
{
    DWORD code = ERROR_SUCCESS;
    {
        const console_events_held held;
        // Where nothing was there, only while the name is still empty.
        const DWORD replacing = target.isThere() ? MOVEFILE_REPLACE_EXISTING : 0;
        code = outcome(move(pendingName.c_str(), target.path().c_str(), replacing | MOVEFILE_WRITE_THROUGH));
        if (code == ERROR_SUCCESS) {
            pendingName.clear();
        }
    }
    if (heldByAnother(code)) {
        // Which file another program holds: the target, which no wait frees, or the new one.
        const failure_kind held = target.heldAgainstTheMove();
        return failure(held != failure_kind::none ? held : failure_kind::pending_held, windowsError(code));
    }
    switch (code) {
    case ERROR_SUCCESS:
        return {};
    case ERROR_NOT_SAME_DEVICE:
        return failure(failure_kind::elsewhere, windowsError(code));
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        // Another user or run put a file there meanwhile: it is reached again, as `>` would.
        return failure(failure_kind::taken, windowsError(code));
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return failure(failure_kind::no_room, windowsError(code));
    default:
        return failure(failure_kind::failed, windowsError(code));
    }
}

// A close may fail to remove it (Wine, in a folder that keeps every name).
step_result pending_file::remove()
{
    const bool removedOnClose = deleteOnClose;
    closeHandle();
    if (pendingName.empty() || (removedOnClose && !isThere(pendingName))) {
        static_cast<void>(forget());
        return {};
    }
    const DWORD code = outcome(DeleteFileW(pendingName.c_str()));
    if (code == ERROR_SUCCESS) {
        static_cast<void>(forget());
        return {};
    }
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        // Taken away, as a scanner quarantines a file.
        static_cast<void>(forget());
        return failure(failure_kind::gone, windowsError(code));
    }
    return failure(heldByAnother(code) ? failure_kind::pending_held : failure_kind::failed, windowsError(code));
}

std::filesystem::path pending_file::forget()
{
    if (deleteOnClose) {
        static_cast<void>(setDeleteOnClose(handle_, false));
    }
    closeHandle();
    const console_events_held held;
    return std::exchange(pendingName, {});
}

void pending_file::stopConsoleEvents()
{
    const console_events_held held;
    nothingOnConsoleEvent();
}

void pending_file::finish(replace_result& result)
{
    const std::filesystem::path name = pendingName;
    if (const step_result removed = remove(); removed && !pendingName.empty()) {
        result.notRemoved.push_back({name, removed.reason});
        static_cast<void>(forget());
    }
    stopConsoleEvents();
}

void pending_file::closeHandle()
{
    deleteOnClose = false;
    buffer.reset();
    handle_ = INVALID_HANDLE_VALUE;
}

// On a console event, run on the handler's thread with the events held: a file of ours goes.
void pending_file::onEvent()
{
    if (!pendingName.empty()) {
        DeleteFileW(pendingName.c_str());
    }
    if (!onEnd.keptIn.empty() || onEnd.lost || !onEnd.notRemoved.empty()) {
        static_cast<void>(reportWriteFailure(stderr, namedAsGiven(target.given()), onEnd));
    }
}

void pending_file::sayOnEnd(const replace_result& soFar)
{
    const console_events_held held;
    onEnd = soFar;
}
