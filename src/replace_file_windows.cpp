#include "replace_file_windows.hpp"
#include "replace_file.hpp"
#include "signals_windows.hpp"
#include "stdio_buf.hpp"
#include "write_failure_windows.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <optional>
#include <string>

namespace {

// What a new file takes over from the old one where ReplaceFileW cannot do it.
constexpr DWORD carriedAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// ReplaceFileW builds a backup name of its own of the folder and about 12 characters in a
// buffer of MAX_PATH; Wine's writes past that buffer.
constexpr std::size_t backupNameLength = 12;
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

class back_off {
public:
    // Pauses before the next try; false once the time for tries is up.
    bool pause()
    {
        if (waited >= retryMilliseconds) {
            return false;
        }
        Sleep(next);
        waited += next;
        next = std::min(next * 2, longestPauseMilliseconds);
        return true;
    }

private:
    DWORD next = firstPauseMilliseconds;
    DWORD waited = 0;
};

// `call` (which gives a Windows code) until another program's handle no longer stops it.
template <typename Call>
DWORD retried(Call call)
{
    back_off pauses;
    DWORD code = call();
    while (heldByAnother(code) && pauses.pause()) {
        code = call();
    }
    return code;
}

bool isThere(const std::filesystem::path& file)
{
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Over a folder only once: that access is denied for good.
DWORD moveOver(const std::filesystem::path& from, const std::filesystem::path& to, bool ontoFolder = false)
{
    const auto move = [&] {
        return outcome(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    };
    return ontoFolder ? move() : retried(move);
}

// A file that is gone already counts as removed.
bool removeFile(const std::filesystem::path& file)
{
    const DWORD code = retried([&] { return outcome(DeleteFileW(file.c_str())); });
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

// Where a new file cannot keep what the old one is, the old one gets the text, as opening it
// for writing would: through a link, and a device as it is (devices refuse to be truncated).
std::error_code writeInPlace(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write)
{
    const HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return lastWindowsError();
    }
    if (GetFileType(file) == FILE_TYPE_DISK && SetEndOfFile(file) == 0) {
        const std::error_code failure = lastWindowsError();
        CloseHandle(file);
        return failure;
    }
    std::error_code failure;
    std::FILE* stream = streamOver(file, failure);
    if (stream == nullptr) {
        return failure;
    }
    return writeThroughStream(stream, write);
}

bool setDeleteOnClose(HANDLE file, bool remove)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The new text, in a file of its own beside the target. Until it takes the place it is removed
// when it closes, even if the process is killed, and by the console handler.
class new_file {
public:
    new_file(const std::filesystem::path& target, bool targetExists, std::string whatFailed)
        : replacing(targetExists), what(std::move(whatFailed))
    {
        constexpr int mostAttempts = 100;
        const console_events_held held;
        HANDLE file = INVALID_HANDLE_VALUE;
        DWORD code = ERROR_FILE_EXISTS;
        for (int attempt = 0; attempt <= mostAttempts && code == ERROR_FILE_EXISTS; ++attempt) {
            // A name no other run is using; one left by a run that was killed is passed over.
            name = target;
            name += L'.';
            name += std::to_wstring(GetCurrentProcessId());
            name += L'.';
            name += std::to_wstring(attempt);
            name += L".tmp";
            // Shared for deletion, so that the console handler can remove it while it is open.
            file = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            code = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        }
        if (file == INVALID_HANDLE_VALUE) {
            name.clear();
            // A folder that takes no new files may still let the file itself be written.
            inPlace = targetExists && code == ERROR_ACCESS_DENIED;
            failure = windowsError(code);
            return;
        }
        handle = file;
        // Not every file system has it; the console handler and the destructor still remove it.
        deleteOnClose = setDeleteOnClose(file, true);
        onConsoleEvent([removed = name] { DeleteFileW(removed.c_str()); });
        std::FILE* stream = streamOver(file, failure);
        if (stream == nullptr) {
            return;
        }
        buffer.emplace(stream, stdio_buf::ownership::owned);
    }
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    new_file(new_file&&) = delete;
    new_file& operator=(new_file&&) = delete;
    ~new_file() { forget(); }

    [[nodiscard]] std::error_code error() const { return failure; }
    [[nodiscard]] bool writeInPlaceInstead() const { return inPlace; }

    std::error_code fill(const std::function<void(std::ostream&)>& write)
    {
        std::ostream out(&*buffer);
        write(out);
        out.flush();
        return buffer->error();
    }

    replace_result move(const std::filesystem::path& target, std::optional<DWORD> attributes, bool ontoFolder)
    {
        return place(attributes, [&]() -> replace_result {
            const DWORD code = moveOver(name, target, ontoFolder);
            return code == ERROR_SUCCESS ? placed({}) : failedWith(code, true, target, {});
        });
    }

    // ReplaceFileW keeps the old file's ACL and creation time, and its attributes on Windows (not under
    // Wine: the new file has them already).
    replace_result replace(const std::filesystem::path& target, DWORD attributes, replace_call call)
    {
        return place(attributes, [&]() -> replace_result {
            std::filesystem::path backup = name;
            backup.replace_extension(L".bak");
            back_off pauses;
            DWORD code = ERROR_SUCCESS;
            do {
                code = outcome(call(target.c_str(), name.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS,
                                    nullptr, nullptr));
                // With a backup name, both files keep their names after 1176 too.
            } while ((heldByAnother(code) || (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT && isThere(target))) &&
                     pauses.pause());
            switch (code) {
            case ERROR_SUCCESS:
                return placed(backup);
            case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
            case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
            case ERROR_FILE_NOT_FOUND:
                // The old file is gone from its name (to the backup name, or taken away by someone
                // else): the new text is only in our file, unless that is gone too.
                if (isThere(name) && moveOver(name, target) == ERROR_SUCCESS) {
                    return placed(backup);
                }
                return failedWith(code, isThere(target), target, backup);
            case ERROR_INVALID_NAME:
            case ERROR_INVALID_FUNCTION:
            case ERROR_NOT_SUPPORTED:
            case ERROR_INVALID_PARAMETER: {
                // The path or the file system is one ReplaceFileW cannot handle.
                const DWORD moved = moveOver(name, target);
                return moved == ERROR_SUCCESS ? placed({}) : failedWith(moved, true, target, {});
            }
            default:
                return failedWith(code, true, target, {});
            }
        });
    }

private:
    // Gives the new file the old one's attributes (on its own handle, which works while it is
    // marked for deletion, unlike its name), closes it and lets `rename` put it in the target's
    // place, out of the console handler's reach.
    template <typename Rename>
    replace_result place(std::optional<DWORD> attributes, Rename rename)
    {
        const console_events_held held;
        if (attributes) {
            FILE_BASIC_INFO basic{};  // times of 0 stay as they are
            const DWORD carried = *attributes & carriedAttributes;
            basic.FileAttributes = carried != 0 ? carried : FILE_ATTRIBUTE_NORMAL;
            if (SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
                return lastWindowsError();
            }
        }
        if (deleteOnClose && !setDeleteOnClose(handle, false)) {
            return lastWindowsError();
        }
        deleteOnClose = false;
        if (const std::error_code closeFailure = buffer->close()) {
            return closeFailure;
        }
        buffer.reset();
        replace_result result = rename();
        if (!result.keptIn.empty() || result.lost) {
            // The new text stays where the line says; an event now says it, as the run would.
            onConsoleEvent([line = failureLine(what, result)] { writeLine(stderr, line); });
            announced = true;
        } else {
            nothingOnConsoleEvent();
        }
        return result;
    }

    // The new file has the target's name: it is not ours any more, nor is the old text.
    replace_result placed(const std::filesystem::path& backup)
    {
        name.clear();
        if (!backup.empty()) {
            static_cast<void>(removeFile(backup));
        }
        return {};
    }

    // Where the old text is still in its place, or there was none, ours goes; where the old text
    // has gone, ours holds the only copy of the new one and stays.
    replace_result failedWith(DWORD code, bool oldInPlace, const std::filesystem::path& target,
                              const std::filesystem::path& backup)
    {
        replace_result result(windowsError(code));
        const bool backedUp = !backup.empty() && isThere(backup);
        if (!isThere(name)) {
            // Taken away, as a scanner quarantines a file.
            name.clear();
            result.lost = true;
            if (oldInPlace && replacing) {
                result.oldIn = target;
            } else if (backedUp) {
                result.oldIn = backup;
            }
            return result;
        }
        if (oldInPlace && removeFile(name)) {
            name.clear();
            return result;
        }
        keep = true;
        result.keptIn = name;
        if (!oldInPlace && backedUp) {
            result.oldIn = backup;
        }
        return result;
    }

    void forget()
    {
        const console_events_held held;
        const bool removedOnClose = deleteOnClose;
        buffer.reset();
        if (!name.empty() && !keep && !removedOnClose) {
            static_cast<void>(removeFile(name));
        }
        if (!announced) {
            nothingOnConsoleEvent();
        }
    }

    std::filesystem::path name;  // empty once it is not ours to remove
    bool replacing;
    std::string what;
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::optional<stdio_buf> buffer;
    bool deleteOnClose = false;
    bool keep = false;
    bool announced = false;  // the console handler says the failure line
    bool inPlace = false;
    std::error_code failure;
};

// A folder too deep for ReplaceFileW's own backup name.
bool tooDeepForReplace(const std::filesystem::path& full)
{
    return full.parent_path().native().size() + backupNameLength >= MAX_PATH;
}

}  // namespace

replace_result replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write,
                           replace_call replace)
{
    std::filesystem::path path;
    if (const std::error_code failure = wholePath(target, path)) {
        return failure;
    }
    // Some devices (the console) cannot be opened only to be looked at.
    if (path.native().starts_with(LR"(\\.\)")) {
        return writeInPlace(path, write);
    }
    target_file found;
    if (const std::error_code inspectFailure = inspect(path, found)) {
        return inspectFailure;
    }
    if (found.device) {
        return writeInPlace(path, write);
    }
    const bool file = found.exists && (found.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (file && (found.attributes & FILE_ATTRIBUTE_READONLY) != 0 && !found.link) {
        // As opening it for writing would say.
        return std::error_code(EACCES, std::generic_category());
    }
    if (file && (found.links > 1 || found.link)) {
        // A new file would leave the other names with the old text, or put a file in a link's place.
        return writeInPlace(path, write);
    }
    new_file replacement(path, file, ::quoted(narrowed(target.native(), CP_UTF8)));
    if (replacement.writeInPlaceInstead()) {
        return writeInPlace(path, write);
    }
    if (replacement.error()) {
        return replacement.error();
    }
    if (const std::error_code fillFailure = replacement.fill(write)) {
        return fillFailure;
    }
    const std::optional<DWORD> attributes = file ? std::optional(found.attributes) : std::nullopt;
    if (!file || tooDeepForReplace(path)) {
        return replacement.move(path, attributes, found.exists && !file);
    }
    return replacement.replace(path, found.attributes, replace);
}

replace_result replaceFileWithResult(const std::filesystem::path& target,
                                     const std::function<void(std::ostream&)>& write)
{
    return replaceFile(target, write, ReplaceFileW);
}

std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write)
{
    return replaceFileWithResult(target, write).reason;
}
