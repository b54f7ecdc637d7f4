#include "replace_file_windows.hpp"
#include "replace_file.hpp"
#include "signals_windows.hpp"
#include "stdio_buf.hpp"
#include "write_failure.hpp"
#include "write_failure_windows.hpp"

#include <accctrl.h>
#include <aclapi.h>
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The attributes a new file takes over from the old one.
constexpr DWORD carriedAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD outcome(BOOL done)
{
    return done != 0 ? ERROR_SUCCESS : GetLastError();
}

// Another program's handle that shares nothing, as a virus scanner or an indexer holds one.
bool heldByAnother(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// The pauses of one replace, all out of one budget (see replace_file_windows.hpp).
class retry_budget {
public:
    // Pauses before the next try; false once the budget is spent.
    bool pause()
    {
        if (waited >= retryMilliseconds) {
            return false;
        }
        const DWORD now = std::min(next, retryMilliseconds - waited);
        Sleep(now);
        waited += now;
        next = std::min(next * 2, longestPauseMilliseconds);
        return true;
    }

    // `call` (which gives a Windows code) until another program's handle no longer stops it.
    template <typename Call>
    DWORD retried(Call call)
    {
        DWORD code = call();
        while (heldByAnother(code) && pause()) {
            code = call();
        }
        return code;
    }

private:
    DWORD next = firstPauseMilliseconds;
    DWORD waited = 0;
};

bool isThere(const std::filesystem::path& file)
{
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file that is gone already counts as removed.
bool removed(DWORD code)
{
    return code == ERROR_SUCCESS || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// A full path that no length limit of the Win32 layer applies to. A device path stays as it is.
std::filesystem::path extendedPath(const std::wstring& whole)
{
    if (whole.starts_with(LR"(\\?\)") || whole.starts_with(LR"(\\.\)")) {
        return whole;
    }
    if (whole.starts_with(LR"(\\)")) {
        return LR"(\\?\UNC\)" + whole.substr(2);
    }
    return LR"(\\?\)" + whole;
}

// As Windows makes a path whole before it opens one: after \\?\ it takes names as they are, so
// slashes, "..", trailing dots and device names must be dealt with first.
std::error_code wholePath(const std::filesystem::path& target, std::filesystem::path& whole)
{
    const std::wstring& text = target.native();
    if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)")) {
        whole = target;
        return {};
    }
    const DWORD size = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return lastWindowsError();
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return lastWindowsError();
    }
    full.resize(length);
    whole = extendedPath(full);
    return {};
}

// The path of the file that `path` opens, following the links, or nothing where it has none.
std::wstring finalPath(const std::filesystem::path& path)
{
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::wstring text(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, text.data(), static_cast<DWORD>(text.size()), 0);
    if (length >= text.size()) {
        text.resize(length);
        length = GetFinalPathNameByHandleW(file, text.data(), static_cast<DWORD>(text.size()), 0);
    }
    CloseHandle(file);
    text.resize(length < text.size() ? length : 0);
    return text;
}

// Under Wine a link made on the host shows no reparse point: the file it opens has a path of
// its own, not the folder's and the name.
bool opensAnotherPath(const std::filesystem::path& target)
{
    const std::wstring file = finalPath(target);
    std::wstring named = finalPath(target.parent_path());
    if (file.empty() || named.empty()) {
        return false;
    }
    if (!named.ends_with(L'\\')) {
        named += L'\\';
    }
    named += target.filename().native();
    return CompareStringOrdinal(file.data(), static_cast<int>(file.size()), named.data(),
                                static_cast<int>(named.size()), TRUE) != CSTR_EQUAL;
}

struct target_file {
    bool exists = false;
    bool device = false;
    bool link = false;  // a symbolic link to a file
    DWORD attributes = 0;
    DWORD links = 0;
    FILETIME created{};
};

std::error_code inspect(const std::filesystem::path& target, target_file& found)
{
    const HANDLE file = CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? std::error_code() : windowsError(code);
    }
    found.exists = true;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        found.device = true;
        CloseHandle(file);
        return {};
    }
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool known = GetFileInformationByHandle(file, &information) != 0 &&
                       GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) != 0;
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!known) {
        return windowsError(code);
    }
    found.attributes = information.dwFileAttributes;
    found.links = information.nNumberOfLinks;
    found.created = information.ftCreationTime;
    // Other reparse points (cloud, deduplicated, compressed files) are files like any other.
    if ((found.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        found.link =
            ((found.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) ||
            opensAnotherPath(target);
    }
    return {};
}

// A C stream over `file`, which it then owns; on failure `file` is closed.
std::FILE* streamOver(HANDLE file, std::error_code& failure)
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

bool setDeleteOnClose(HANDLE file, bool remove)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

step_result failure(failure_kind kind, std::error_code reason)
{
    return {kind, reason};
}

// A write's failure, which only a full disk sets apart.
step_result writeFailure(std::error_code reason)
{
    if (!reason) {
        return {};
    }
    return failure(reason == std::errc::no_space_on_device ? failure_kind::no_room : failure_kind::failed, reason);
}

// Whether a file holds named streams besides its data, which a new file would not carry. A file
// system without streams has none.
bool hasNamedStreams(const std::filesystem::path& file)
{
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE search = FindFirstStreamW(file.c_str(), FindStreamInfoStandard, &stream, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool named = false;
    do {
        named = std::wstring_view(stream.cStreamName) != L"::$DATA";
    } while (!named && FindNextStreamW(search, &stream) != 0);
    FindClose(search);
    return named;
}

// A file's owner and DACL, as the system hands them out.
class file_security {
public:
    file_security() = default;
    file_security(const file_security&) = delete;
    file_security& operator=(const file_security&) = delete;
    file_security(file_security&&) = delete;
    file_security& operator=(file_security&&) = delete;
    ~file_security() { LocalFree(descriptor); }

    DWORD read(const std::filesystem::path& file)
    {
        LocalFree(descriptor);
        descriptor = nullptr;
        return GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                     nullptr, &descriptor);
    }

    // Whether `file` has this owner.
    [[nodiscard]] bool sameOwnerAs(HANDLE file) const
    {
        PSID its = nullptr;
        PSECURITY_DESCRIPTOR itsDescriptor = nullptr;
        const bool same = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &its, nullptr, nullptr,
                                          nullptr, &itsDescriptor) == ERROR_SUCCESS &&
                          EqualSid(owner, its) != 0;
        LocalFree(itsDescriptor);
        return same;
    }

    // Gives `file` this DACL where it is set on the file itself: a new file inherits the rest.
    [[nodiscard]] DWORD giveTo(HANDLE file) const
    {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (GetSecurityDescriptorControl(descriptor, &control, &revision) == 0) {
            return GetLastError();
        }
        const bool isProtected = (control & SE_DACL_PROTECTED) != 0;
        if (!isProtected && !hasExplicitEntries()) {
            return ERROR_SUCCESS;
        }
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION |
            (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
        return SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    }

private:
    // Entries set on the file itself beside inherited ones. One with none inherited is what
    // Wine makes up from the Unix mode; setting it would change that mode.
    [[nodiscard]] bool hasExplicitEntries() const
    {
        if (dacl == nullptr) {
            return false;
        }
        bool setHere = false;
        bool inherited = false;
        for (DWORD index = 0; index < dacl->AceCount; ++index) {
            void* entry = nullptr;
            if (GetAce(dacl, index, &entry) != 0) {
                const bool fromAbove = (static_cast<ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE) != 0;
                inherited = inherited || fromAbove;
                setHere = setHere || !fromAbove;
            }
        }
        return setHere && inherited;
    }

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
};

// The pending file: made with delete-on-close, so that until it takes the place it is removed
// when it closes, even if the process is killed, and by a console event; filled through
// `buffer`; closed without delete-on-close just before it is put in place; then either placed
// (the target's now), removed, or, where another program holds it against its removal, named
// in the result.
// `pendingName` is empty whenever the file is not ours to remove. What a console event may see
// (`pendingName` and `left`) changes only while the events are held.
class windows_steps final : public replace_steps {
public:
    explicit windows_steps(move_call call) : move(call) {}
    windows_steps(const windows_steps&) = delete;
    windows_steps& operator=(const windows_steps&) = delete;
    windows_steps(windows_steps&&) = delete;
    windows_steps& operator=(windows_steps&&) = delete;
    ~windows_steps() override
    {
        letGoOfPending();
        letGoOfReached();
        const console_events_held held;
        nothingOnConsoleEvent();
    }

    step_result reach(const std::filesystem::path& target) override
    {
        letGoOfPending();
        letGoOfReached();
        given = target;
        found = {};
        device = false;
        if (const std::error_code whole = wholePath(target, path)) {
            return failure(failure_kind::failed, whole);
        }
        // Some devices (the console) cannot be opened only to be looked at.
        if (path.native().starts_with(LR"(\\.\)")) {
            device = true;
            return openForWriting();
        }
        if (const std::error_code inspectFailure = inspect(path, found)) {
            return failure(failure_kind::failed, inspectFailure);
        }
        device = found.device;
        // As opening a folder or a read-only file for writing says on Windows; under Wine a
        // privileged user's open would succeed.
        if (found.exists && (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return failure(failure_kind::refused, windowsError(ERROR_ACCESS_DENIED));
        }
        if (isFile() && (found.attributes & FILE_ATTRIBUTE_READONLY) != 0 && !found.link) {
            return failure(failure_kind::refused, windowsError(ERROR_ACCESS_DENIED));
        }
        if (isFile()) {
            keepTheNamesCase();
        }
        return found.exists ? openForWriting() : step_result{};
    }

    [[nodiscard]] bool reachedAFile() const override { return device || found.exists; }

    step_result makePending() override
    {
        // A new file would leave the other names with the old text, put a file in a link's or
        // a device's place, or lose the old file's streams.
        if (device || (isFile() && (found.links > 1 || found.link))) {
            return failure(failure_kind::cannot_keep, {});
        }
        if (isFile()) {
            if (const DWORD code = security.read(path); code != ERROR_SUCCESS) {
                return failure(failure_kind::cannot_keep, windowsError(code));
            }
            if (hasNamedStreams(path)) {
                return failure(failure_kind::cannot_keep, {});
            }
        }
        constexpr int mostAttempts = 100;
        const console_events_held held;
        HANDLE file = INVALID_HANDLE_VALUE;
        DWORD code = ERROR_FILE_EXISTS;
        std::filesystem::path name;
        for (int attempt = 0; attempt <= mostAttempts && code == ERROR_FILE_EXISTS; ++attempt) {
            // A name no other run is using; one left by a run that was killed is passed over.
            name = path;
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
        handle = file;
        // Not every file system has it; a console event and the clean-up still remove the file.
        deleteOnClose = setDeleteOnClose(file, true);
        onConsoleEvent([this] { onEvent(); });
        std::error_code streamFailure;
        std::FILE* stream = streamOver(file, streamFailure);
        if (stream == nullptr) {
            handle = INVALID_HANDLE_VALUE;
            return failure(failure_kind::failed, streamFailure);
        }
        buffer.emplace(stream, stdio_buf::ownership::owned);
        return {};
    }

    step_result fill(const text_writer& write) override
    {
        std::ostream out(&*buffer);
        write(out);
        out.flush();
        return writeFailure(buffer->error());
    }

    // The old file's attributes, creation time, owner and the DACL set on it, on the new file's own
    // handle, which works while it is marked for deletion, unlike its name.
    step_result takeIdentity() override
    {
        if (!isFile()) {
            return {};
        }
        FILE_BASIC_INFO basic{};  // times of 0 stay as they are
        const DWORD carried = found.attributes & carriedAttributes;
        basic.FileAttributes = carried != 0 ? carried : FILE_ATTRIBUTE_NORMAL;
        basic.CreationTime.LowPart = found.created.dwLowDateTime;
        basic.CreationTime.HighPart = static_cast<LONG>(found.created.dwHighDateTime);
        if (SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
            return failure(failure_kind::cannot_keep, lastWindowsError());
        }
        // Another user's file would become ours.
        if (!security.sameOwnerAs(handle)) {
            return failure(failure_kind::cannot_keep, {});
        }
        if (const DWORD code = security.giveTo(handle); code != ERROR_SUCCESS) {
            return failure(failure_kind::cannot_keep, windowsError(code));
        }
        return {};
    }

    step_result closePending() override
    {
        if (deleteOnClose && !setDeleteOnClose(handle, false)) {
            return failure(failure_kind::failed, lastWindowsError());
        }
        deleteOnClose = false;
        const std::error_code closeFailure = buffer->close();
        buffer.reset();
        handle = INVALID_HANDLE_VALUE;
        return writeFailure(closeFailure);
    }

    // One rename, so that a kill leaves the old text or the new one under the target's name.
    step_result place() override
    {
        // Our own handle on the old file could stop the rename.
        letGoOfReached();
        DWORD code = moveOnce();
        while (heldByAnother(code)) {
            if (const failure_kind stays = targetStopsTheMove(); stays != failure_kind::none) {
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

    // Whether what stops the move is the target itself, which no wait changes: held by another
    // program that does not share its deletion (as log followers hold it), or a file the user may
    // write but not remove. Otherwise it is the new file, held for a while, as a scanner does.
    failure_kind targetStopsTheMove()
    {
        if (!isFile()) {
            return failure_kind::none;
        }
        const HANDLE probe =
            CreateFileW(path.c_str(), DELETE, shareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
            return failure_kind::none;
        }
        switch (GetLastError()) {
        case ERROR_SHARING_VIOLATION:
            return failure_kind::busy;
        case ERROR_ACCESS_DENIED:
            return failure_kind::refused;
        default:
            return failure_kind::none;
        }
    }

    // Where a new file cannot keep what the old one is, the old one gets the text, as opening it
    // for writing would: through a link, and a device as it is (devices refuse to be truncated).
    step_result writeInPlace(const text_writer& write) override
    {
        letGoOfPending();
        HANDLE file = std::exchange(reached, INVALID_HANDLE_VALUE);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD disposition = reachedAFile() ? OPEN_EXISTING : OPEN_ALWAYS;
            file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        if (file == INVALID_HANDLE_VALUE) {
            return failure(failure_kind::failed, lastWindowsError());
        }
        if (GetFileType(file) == FILE_TYPE_DISK && SetEndOfFile(file) == 0) {
            const std::error_code truncateFailure = lastWindowsError();
            CloseHandle(file);
            return writeFailure(truncateFailure);
        }
        std::error_code streamFailure;
        std::FILE* stream = streamOver(file, streamFailure);
        if (stream == nullptr) {
            return failure(failure_kind::failed, streamFailure);
        }
        return writeFailure(writeThroughStream(stream, write));
    }

    void finish(replace_result& result) override
    {
        letGoOfPending();
        letGoOfReached();
        const console_events_held held;
        nothingOnConsoleEvent();
        result.keptIn = left.keptIn;
        result.oldIn = left.oldIn;
        result.lost = left.lost;
        result.notRemoved.insert(result.notRemoved.end(), notRemoved.begin(), notRemoved.end());
    }

private:
    // The target opened for writing, as cmd opens it for `>`: what that refuses, a replace
    // refuses, with the same reason.
    step_result openForWriting()
    {
        reached =
            CreateFileW(path.c_str(), GENERIC_WRITE, shareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (reached != INVALID_HANDLE_VALUE) {
            return {};
        }
        const DWORD code = GetLastError();
        switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            found = {};  // gone since it was looked at
            return {};
        case ERROR_ACCESS_DENIED:
            return failure(failure_kind::refused, windowsError(code));
        case ERROR_SHARING_VIOLATION:
            return failure(failure_kind::busy, windowsError(code));
        default:
            return failure(failure_kind::failed, windowsError(code));
        }
    }

    // A rename gives the target the name as it was written; `>` keeps the one it has.
    void keepTheNamesCase()
    {
        WIN32_FIND_DATAW entry{};
        const HANDLE search = FindFirstFileW(path.c_str(), &entry);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            path.replace_filename(entry.cFileName);
        }
    }

    void letGoOfReached()
    {
        if (reached != INVALID_HANDLE_VALUE) {
            CloseHandle(reached);
            reached = INVALID_HANDLE_VALUE;
        }
    }

    [[nodiscard]] bool isFile() const { return found.exists && (found.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0; }

    // On a console event, run on the handler's thread with the events held: the new text that
    // only our file holds is named, any other file of ours removed.
    void onEvent()
    {
        if (!left.keptIn.empty() || left.lost) {
            static_cast<void>(reportWriteFailure(stderr, namedAsGiven(given), left));
        } else if (!pendingName.empty()) {
            DeleteFileW(pendingName.c_str());
        }
    }

    // One try of `call` to put the pending file in the target's place; once it has, the file is
    // the target, not ours, and nothing is left elsewhere.
    template <typename Call>
    DWORD tryPlacing(Call call)
    {
        const console_events_held held;
        const DWORD code = call();
        if (code == ERROR_SUCCESS) {
            pendingName.clear();
            left = {};
        }
        return code;
    }

    DWORD moveOnce()
    {
        return tryPlacing([this] {
            // Where nothing was there, only while the name is still empty.
            const DWORD replacing = reachedAFile() ? MOVEFILE_REPLACE_EXISTING : 0;
            return outcome(move(pendingName.c_str(), path.c_str(), replacing | MOVEFILE_WRITE_THROUGH));
        });
    }

    // The old text, or no file, is still in the target's place: ours goes, unless another
    // program took it away or holds it against its removal.
    step_result failedPlacing(DWORD code)
    {
        replace_result what(windowsError(code));
        if (!isThere(pendingName)) {
            // Taken away, as a scanner quarantines a file.
            what.lost = true;
            if (isFile()) {
                what.oldIn = path;
            }
        } else if (!removed(removePending())) {
            what.keptIn = pendingName;
        }
        const console_events_held held;
        pendingName.clear();
        left = what;
        return failure(failure_kind::failed, what.reason);
    }

    DWORD removePending()
    {
        return budget.retried([this] { return outcome(DeleteFileW(pendingName.c_str())); });
    }

    // Closes the pending file, if there is one, and removes it unless that close did; a name
    // left is named in the result.
    void letGoOfPending()
    {
        const bool removedOnClose = deleteOnClose;
        deleteOnClose = false;
        buffer.reset();
        handle = INVALID_HANDLE_VALUE;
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

    move_call move;
    retry_budget budget;
    std::filesystem::path given;  // the target as the caller named it
    std::filesystem::path path;   // the whole path of it
    target_file found;
    HANDLE reached = INVALID_HANDLE_VALUE;  // the target, open for writing
    file_security security;
    bool device = false;
    std::filesystem::path pendingName;
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::optional<stdio_buf> buffer;
    bool deleteOnClose = false;
    replace_result left;  // what is elsewhere than under the target's name, should the run end now
    std::vector<left_file> notRemoved;
};

}  // namespace

std::unique_ptr<replace_steps> windowsSteps(move_call move)
{
    return std::make_unique<windows_steps>(move);
}

std::unique_ptr<replace_steps> platformSteps()
{
    return windowsSteps(MoveFileExW);
}
