#include "windows/pending_file.hpp"

#include "pending_name.hpp"
#include "windows/failure_words.hpp"
#include "windows/handle.hpp"
#include "windows/interrupts.hpp"
#include "write_failure.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <ostream>
#include <utility>
#include <vector>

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

BOOL moveByHandle(HANDLE file, LPCWSTR /*existing*/, LPCWSTR replaced, bool replace)
{
    const std::size_t nameBytes = std::wcslen(replaced) * sizeof(wchar_t);
    std::vector<std::byte> room(sizeof(FILE_RENAME_INFO) + nameBytes);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a header followed by its name
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(room.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, replaced, nameBytes + sizeof(wchar_t));
    return SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(room.size()));
}

step_result pending_file::make(DWORD attributes)
{
    static_cast<void>(remove());
    const console_events_held held;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_FILE_EXISTS;
    std::filesystem::path name;
    bool marked = false;
    for (int attempt = 0; attempt < pendingNameTries && code == ERROR_FILE_EXISTS; ++attempt) {
        // A name no other run is using; one left by a run that was killed is passed over.
        name = pendingFileName(target.path(), GetCurrentProcessId(), attempt);
        // Readers that share writing and deletion only: none can keep it from being moved or
        // removed. FILE_FLAG_DELETE_ON_CLOSE could not be cleared for the move.
        file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, attributes, nullptr);
        code = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        // Before anything else, so that no kill finds it without the mark.
        marked = file != INVALID_HANDLE_VALUE && setDeleteOnClose(file, true);
    }
    if (file == INVALID_HANDLE_VALUE) {
        const failure_kind kind = code == ERROR_ACCESS_DENIED ? failure_kind::refused
                                  : code == ERROR_DISK_FULL   ? failure_kind::no_room
                                                              : failure_kind::failed;
        return failure(kind, windowsError(code));
    }
    pendingName = name;
    handle_ = file;
    // Not every file system has it; a console event and the clean-up then remove it by name.
    deleteOnClose = marked;
    onConsoleEvent([this] { onEvent(); });
    // Only a create encrypts a file while it is open; a file system without EFS makes a plain one.
    if (const DWORD encrypted = attributes & FILE_ATTRIBUTE_ENCRYPTED; encrypted != 0) {
        BY_HANDLE_FILE_INFORMATION made{};
        if (GetFileInformationByHandle(file, &made) == 0 || (made.dwFileAttributes & encrypted) == 0) {
            return failure(failure_kind::cannot_keep, {});
        }
    }
    HANDLE forStream = INVALID_HANDLE_VALUE;
    if (DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &forStream, 0, FALSE, DUPLICATE_SAME_ACCESS) ==
        0) {
        return failure(failure_kind::failed, lastWindowsError());
    }
    std::error_code streamFailure;
    std::FILE* stream = streamOver(forStream, streamFailure);
    if (stream == nullptr) {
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
    const std::error_code closeFailure = buffer->close();
    buffer.reset();
    return writeFailure(closeFailure);
}

// One rename of the file on its own handle, so that a kill leaves the old text or the new one
// under the target's name, and the mark is off only for the move. Once it has taken the place,
// the file is the target, not ours.
step_result pending_file::place()
{
    DWORD code = ERROR_SUCCESS;
    {
        const console_events_held held;
        const bool wasMarked = deleteOnClose;
        code = outcome(!wasMarked || mark(false));
        if (code == ERROR_SUCCESS) {
            // Where nothing was there, only while the name is still empty.
            code = outcome(move(handle_, pendingName.c_str(), target.path().c_str(), target.isThere()));
        }
        if (code == ERROR_SUCCESS) {
            pendingName.clear();
            closeHandle();
        } else if (wasMarked) {
            static_cast<void>(mark(true));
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
    case ERROR_LOCK_VIOLATION:  // Wine's word for a move over a mount point
        return failure(failure_kind::elsewhere, windowsError(code));
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
        // A file system that does not rename by handle, or not over this file.
        return failure(failure_kind::refused, windowsError(code));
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

// A marked file goes when its last handle closes, which may be another program's: once ours is
// closed it is not ours to remove any more. An unmarked one is removed by name.
step_result pending_file::remove()
{
    if (pendingName.empty()) {
        closeHandle();
        return {};
    }
    // Taken away, as a scanner quarantines a file.
    if (!namesOurFile()) {
        disown();
        return failure(failure_kind::gone, windowsError(ERROR_FILE_NOT_FOUND));
    }
    {
        const console_events_held held;
        if (!deleteOnClose) {
            deleteOnClose = mark(true);
        }
        if (deleteOnClose) {
            closeHandle();
            pendingName.clear();
            return {};
        }
    }
    closeHandle();
    const DWORD code = outcome(DeleteFileW(pendingName.c_str()));
    if (code == ERROR_SUCCESS || !isThere(pendingName)) {
        disown();
        return {};
    }
    return failure(heldByAnother(code) ? failure_kind::pending_held : failure_kind::failed, windowsError(code));
}

std::filesystem::path pending_file::forget()
{
    const console_events_held held;
    if (deleteOnClose) {
        static_cast<void>(mark(false));
    }
    closeHandle();
    const std::filesystem::path name = shownName();
    forgotten = pendingName;
    pendingName.clear();
    return name;
}

// Removed, or its name holds another file now: nothing for a console event to remove or name.
void pending_file::disown()
{
    const console_events_held held;
    closeHandle();
    pendingName.clear();
}

// Beside the target as the user named it, not under the whole path it was made by.
std::filesystem::path pending_file::shown(const std::filesystem::path& name) const
{
    if (name.empty()) {
        return {};
    }
    return target.given().parent_path() / name.filename();
}

void pending_file::stopConsoleEvents()
{
    const console_events_held held;
    nothingOnConsoleEvent();
}

void pending_file::finish(replace_result& result)
{
    const std::filesystem::path name = shownName();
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
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

bool pending_file::mark(bool toGo)
{
    const bool done = setDeleteOnClose(handle_, toGo);
    if (done) {
        deleteOnClose = toGo;
    }
    return done;
}

// Whether the pending name still holds the file that our handle holds.
bool pending_file::namesOurFile() const
{
    if (handle_ == INVALID_HANDLE_VALUE) {
        return isThere(pendingName);
    }
    const HANDLE named =
        CreateFileW(pendingName.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        // Marked for deletion on Windows, which opens no more: still ours until it goes.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    BY_HANDLE_FILE_INFORMATION ours{};
    BY_HANDLE_FILE_INFORMATION its{};
    const bool same = GetFileInformationByHandle(handle_, &ours) != 0 && GetFileInformationByHandle(named, &its) != 0 &&
                      ours.dwVolumeSerialNumber == its.dwVolumeSerialNumber &&
                      ours.nFileIndexHigh == its.nFileIndexHigh && ours.nFileIndexLow == its.nFileIndexLow;
    CloseHandle(named);
    return same;
}

// On a console event, run on the handler's thread with the events held: a file of ours goes,
// or is marked to go once another program lets go of it; one that stays is named.
void pending_file::onEvent()
{
    replace_result toSay = onEnd;
    if (!pendingName.empty() && !(deleteOnClose || (handle_ != INVALID_HANDLE_VALUE && mark(true)))) {
        if (DeleteFileW(pendingName.c_str()) == 0) {
            const std::error_code reason = lastWindowsError();
            if (isThere(pendingName)) {
                toSay.notRemoved.push_back({shownName(), reason});
            }
        }
    }
    // Forgotten by the replace, which has not said yet where it is named: it goes.
    if (!forgotten.empty() && DeleteFileW(forgotten.c_str()) == 0) {
        const std::error_code reason = lastWindowsError();
        if (isThere(forgotten)) {
            toSay.notRemoved.push_back({shown(forgotten), reason});
        }
    }
    if (!toSay.keptIn.empty() || toSay.lost || !toSay.notRemoved.empty()) {
        static_cast<void>(reportWriteFailure(stderr, namedAsGiven(target.given()), toSay));
    }
}

void pending_file::sayOnEnd(const replace_result& soFar)
{
    const console_events_held held;
    onEnd = soFar;
    forgotten.clear();
}
