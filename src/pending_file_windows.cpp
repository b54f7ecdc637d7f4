#include "pending_file_windows.hpp"

#include "handle_windows.hpp"
#include "signals_windows.hpp"
#include "write_failure.hpp"
#include "write_failure_windows.hpp"

#include <cstdio>
#include <ostream>
#include <string>

namespace {

DWORD outcome(BOOL done)
{
    return done != 0 ? ERROR_SUCCESS : GetLastError();
}

bool isThere(const std::filesystem::path& file)
{
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file that is gone already counts as removed.
bool removed(DWORD code)
{
    return code == ERROR_SUCCESS || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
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
    constexpr int mostAttempts = 100;
    const console_events_held held;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_FILE_EXISTS;
    std::filesystem::path name;
    for (int attempt = 0; attempt <= mostAttempts && code == ERROR_FILE_EXISTS; ++attempt) {
        // A name no other run is using; one left by a run that was killed is passed over.
        name = target.path();
        name += L'.';
        name += std::to_wstring(GetCurrentProcessId());
        name += L'.';
        name += std::to_wstring(attempt);
        name += L".tmp";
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

// One rename, so that a kill leaves the old text or the new one under the target's name.
step_result pending_file::place()
{
    DWORD code = moveOnce();
    while (heldByAnother(code)) {
        if (const failure_kind stays = target.stopsTheMove(); stays != failure_kind::none) {
            return failure(stays, windowsError(code));
        }
        if (!budget.pause()) {
            // The new file held past every retry: `>` would still write the old one.
            return failure(failure_kind::busy, windowsError(code));
        }
        code = moveOnce();
    }
    switch (code) {
    case ERROR_SUCCESS:
        return {};
    case ERROR_NOT_SAME_DEVICE:
        return failure(failure_kind::busy, windowsError(code));
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        // Another user or run put a file there meanwhile: it is reached again, as `>` would.
        return failure(failure_kind::taken, windowsError(code));
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return failure(failure_kind::no_room, windowsError(code));
    default:
        return failedPlacing(code);
    }
}

void pending_file::remove()
{
    const bool removedOnClose = deleteOnClose;
    deleteOnClose = false;
    buffer.reset();
    handle_ = INVALID_HANDLE_VALUE;
    // A close may fail to remove it (Wine, in a folder that keeps every name).
    if (!pendingName.empty() && (!removedOnClose || isThere(pendingName))) {
        const DWORD code = removePending();
        if (!removed(code)) {
            notRemoved.push_back({pendingName, windowsError(code)});
        }
    }
    const console_events_held held;
    pendingName.clear();
}

void pending_file::stopConsoleEvents()
{
    const console_events_held held;
    nothingOnConsoleEvent();
}

void pending_file::finish(replace_result& result)
{
    const console_events_held held;
    nothingOnConsoleEvent();
    result.keptIn = left.keptIn;
    result.oldIn = left.oldIn;
    result.lost = left.lost;
    result.notRemoved.insert(result.notRemoved.end(), notRemoved.begin(), notRemoved.end());
}

// On a console event, run on the handler's thread with the events held: the new text that
// only our file holds is named, any other file of ours removed.
void pending_file::onEvent()
{
    if (!left.keptIn.empty() || left.lost) {
        static_cast<void>(reportWriteFailure(stderr, namedAsGiven(target.given()), left));
    } else if (!pendingName.empty()) {
        DeleteFileW(pendingName.c_str());
    }
}

// One try of `call` to put the pending file in the target's place; once it has, the file is
// the target, not ours, and nothing is left elsewhere.
template <typename Call>
DWORD pending_file::tryPlacing(Call call)
{
    const console_events_held held;
    const DWORD code = call();
    if (code == ERROR_SUCCESS) {
        pendingName.clear();
        left = {};
    }
    return code;
}

DWORD pending_file::moveOnce()
{
    return tryPlacing([this] {
        // Where nothing was there, only while the name is still empty.
        const DWORD replacing = target.isThere() ? MOVEFILE_REPLACE_EXISTING : 0;
        return outcome(move(pendingName.c_str(), target.path().c_str(), replacing | MOVEFILE_WRITE_THROUGH));
    });
}

// The old text, or no file, is still in the target's place: ours goes, unless another
// program took it away or holds it against its removal.
step_result pending_file::failedPlacing(DWORD code)
{
    replace_result what(windowsError(code));
    if (!isThere(pendingName)) {
        // Taken away, as a scanner quarantines a file.
        what.lost = true;
        if (target.isFile()) {
            what.oldIn = target.path();
        }
    } else if (!removed(removePending())) {
        what.keptIn = pendingName;
    }
    const console_events_held held;
    pendingName.clear();
    left = what;
    return failure(failure_kind::failed, what.reason);
}

DWORD pending_file::removePending()
{
    return budget.retried([this] { return outcome(DeleteFileW(pendingName.c_str())); });
}
