#include "replace_file_windows.hpp"
#include "failure_line.hpp"
#include "output_error.hpp"
#include "replace_file.hpp"
#include "signals_windows.hpp"
#include "stdio_buf.hpp"
#include "system_words_windows.hpp"

#include <cstdio>
#include <fcntl.h>
#include <forward_list>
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

std::error_code windowsError(DWORD code)
{
    return {static_cast<int>(code), std::system_category()};
}

std::error_code lastWindowsError()
{
    return windowsError(GetLastError());
}

// A failure after which the new text is only under its temporary name: the message says which.
class kept_text_category final : public std::error_category {
public:
    explicit kept_text_category(std::string fileName) : keptIn(std::move(fileName)) {}

    [[nodiscard]] const char* name() const noexcept override { return "kept text"; }
    [[nodiscard]] std::string message(int code) const override
    {
        return narrowed(windowsWords(static_cast<unsigned long>(code)), CP_UTF8) + "; the new text is in " +
               ::quoted(keptIn);
    }

private:
    std::string keptIn;
};

std::error_code keptText(DWORD code, const std::filesystem::path& temporary)
{
    // A code refers to its category for as long as it lives; a run keeps only a few.
    static std::forward_list<kept_text_category> categories;
    categories.emplace_front(narrowed(temporary.filename().native(), CP_UTF8));
    return {static_cast<int>(code), categories.front()};
}

// A full path that no length limit of the Win32 layer applies to.
std::filesystem::path extendedPath(const std::filesystem::path& full)
{
    const std::wstring& text = full.native();
    if (text.starts_with(LR"(\\?\)")) {
        return full;
    }
    if (text.starts_with(LR"(\\)")) {
        return LR"(\\?\UNC\)" + text.substr(2);
    }
    return LR"(\\?\)" + text;
}

struct target_file {
    bool exists = false;
    DWORD attributes = 0;
    DWORD links = 0;
};

std::error_code inspect(const std::filesystem::path& target, target_file& found)
{
    const HANDLE file =
        CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? std::error_code() : windowsError(code);
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!known) {
        return windowsError(code);
    }
    found = {true, information.dwFileAttributes, information.nNumberOfLinks};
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

// Where a new file cannot keep what the old one is, the old one gets the text, as opening
// it for writing would.
std::error_code writeInPlace(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write)
{
    const HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return lastWindowsError();
    }
    std::error_code failure;
    std::FILE* stream = streamOver(file, failure);
    if (stream == nullptr) {
        return failure;
    }
    stdio_buf buffer(stream, stdio_buf::ownership::owned);
    std::ostream out(&buffer);
    write(out);
    return buffer.close();
}

bool setDeleteOnClose(HANDLE file, bool remove)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool moveOver(const std::filesystem::path& from, const std::filesystem::path& to)
{
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// The new text, in a file of its own beside the target. Until it takes the place it is removed
// when it closes, even if the process is killed, and by the console handler.
class new_file {
public:
    new_file(const std::filesystem::path& target, bool targetExists)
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
        removeOnConsoleEvent(name);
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

    // The old file's attributes, where the new one takes its place by a move.
    void carryAttributes(DWORD attributes) const
    {
        const DWORD carried = attributes & carriedAttributes;
        SetFileAttributesW(name.c_str(), carried != 0 ? carried : FILE_ATTRIBUTE_NORMAL);
    }

    std::error_code move(const std::filesystem::path& target, DWORD attributes, bool exists)
    {
        if (exists) {
            carryAttributes(attributes);
        }
        return place([&]() -> DWORD { return moveOver(name, target) ? ERROR_SUCCESS : GetLastError(); });
    }

    // ReplaceFileW keeps the old file's attributes, ACL and creation time.
    std::error_code replace(const std::filesystem::path& target, DWORD attributes, replace_call call)
    {
        DWORD code = ERROR_SUCCESS;
        const std::error_code result = place([&]() -> DWORD {
            if (call(target.c_str(), name.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0) {
                return ERROR_SUCCESS;
            }
            code = GetLastError();
            switch (code) {
            case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
            case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
            case ERROR_FILE_NOT_FOUND:
                // The old file is gone from its name (to one of Windows' choosing, or taken away
                // by someone else): the new text is only here, and stays unless a move puts it
                // in place.
                for (int attempt = 0; attempt < moveAttempts; ++attempt) {
                    if (moveOver(name, target)) {
                        return ERROR_SUCCESS;
                    }
                    Sleep(movePauseMilliseconds);
                }
                keep = true;
                return code;
            case ERROR_INVALID_NAME:
            case ERROR_INVALID_FUNCTION:
            case ERROR_NOT_SUPPORTED:
            case ERROR_INVALID_PARAMETER:
                // The path or the file system is one ReplaceFileW cannot handle.
                carryAttributes(attributes);
                return moveOver(name, target) ? ERROR_SUCCESS : GetLastError();
            default:
                return code;
            }
        });
        return keep ? keptText(code, name) : result;
    }

private:
    // Closes the file and lets `rename` put it in the target's place, out of the console
    // handler's reach: once it has taken the place it is not ours to remove.
    template <typename Rename>
    std::error_code place(Rename rename)
    {
        const console_events_held held;
        if (deleteOnClose && !setDeleteOnClose(handle, false)) {
            return lastWindowsError();
        }
        deleteOnClose = false;
        if (const std::error_code closeFailure = buffer->close()) {
            return closeFailure;
        }
        buffer.reset();
        const DWORD code = rename();
        if (code == ERROR_SUCCESS) {
            name.clear();
        }
        if (code == ERROR_SUCCESS || keep) {
            keepOnConsoleEvent();
        }
        return windowsError(code);
    }

    void forget()
    {
        const console_events_held held;
        buffer.reset();
        if (!name.empty() && !keep) {
            DeleteFileW(name.c_str());
        }
        keepOnConsoleEvent();
    }

    std::filesystem::path name;  // empty once it took the place
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::optional<stdio_buf> buffer;
    bool deleteOnClose = false;
    bool keep = false;
    bool inPlace = false;
    std::error_code failure;
};

// A folder too deep for ReplaceFileW's own backup name.
bool tooDeepForReplace(const std::filesystem::path& full)
{
    return full.parent_path().native().size() + backupNameLength >= MAX_PATH;
}

}  // namespace

std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write,
                            replace_call replace)
{
    std::error_code failure;
    const std::filesystem::path full = std::filesystem::absolute(target, failure);
    if (failure) {
        return failure;
    }
    const std::filesystem::path path = extendedPath(full);
    target_file found;
    if (const std::error_code inspectFailure = inspect(path, found)) {
        return inspectFailure;
    }
    const bool folder = (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (found.exists && !folder && (found.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // As opening it for writing would say.
        return {EACCES, std::generic_category()};
    }
    if (found.exists && !folder && found.links > 1) {
        // A new file would leave the other names with the old text.
        return writeInPlace(path, write);
    }
    new_file replacement(path, found.exists && !folder);
    if (replacement.writeInPlaceInstead()) {
        return writeInPlace(path, write);
    }
    if (replacement.error()) {
        return replacement.error();
    }
    if (const std::error_code fillFailure = replacement.fill(write)) {
        return fillFailure;
    }
    if (!found.exists || folder || tooDeepForReplace(full)) {
        return replacement.move(path, found.attributes, found.exists && !folder);
    }
    return replacement.replace(path, found.attributes, replace);
}

std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write)
{
    return replaceFile(target, write, ReplaceFileW);
}
