#include "windows/target.hpp"

#include "windows/failure_words.hpp"
#include "windows/handle.hpp"
#include "windows/interrupts.hpp"
#include "windows/stdio_buf.hpp"
#include "windows/wine.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace {

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What cmd's `>` shares, as Wine's cmd shows against holders of each access and sharing: it
// writes beside readers and deleters that share writing, and never beside another writer.
constexpr DWORD asCmdShares = FILE_SHARE_READ | FILE_SHARE_DELETE;
// Attributes that cmd's open (CREATE_ALWAYS with FILE_ATTRIBUTE_NORMAL) refuses with
// ERROR_ACCESS_DENIED, as CreateFileW's documentation says; Wine's open lets them through.
constexpr DWORD refusedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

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

// Under Wine a link made on the host that names no file is not seen at all: only an exclusive
// create finds that the name is taken. What that create makes goes as it closes.
bool wineHidesADanglingLink(const std::filesystem::path& target)
{
    if (!underWine()) {
        return false;
    }
    const HANDLE made =
        CreateFileW(target.c_str(), GENERIC_READ | DELETE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (made != INVALID_HANDLE_VALUE) {
        CloseHandle(made);
        return false;
    }
    return GetLastError() == ERROR_FILE_EXISTS;
}

std::error_code inspect(const std::filesystem::path& target, target_file& found)
{
    const HANDLE file = CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND && wineHidesADanglingLink(target)) {
            found.exists = true;
            found.link = true;
            found.dangling = true;
            return {};
        }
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

}  // namespace

step_result reached_target::reach(const std::filesystem::path& target)
{
    release();
    given_ = target;
    found_ = {};
    device = false;
    if (const std::error_code whole = wholePath(target, path_)) {
        return failure(failure_kind::failed, whole);
    }
    // Some devices (the console) cannot be opened only to be looked at.
    if (path_.native().starts_with(LR"(\\.\)")) {
        device = true;
        return openForWriting();
    }
    if (const std::error_code inspectFailure = inspect(path_, found_)) {
        return failure(failure_kind::failed, inspectFailure);
    }
    device = found_.device;
    // As opening a folder, or a read-only, hidden or system file, for `>` says on Windows;
    // under Wine a privileged user's open would succeed.
    if (found_.exists && (found_.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return failure(failure_kind::refused, windowsError(ERROR_ACCESS_DENIED));
    }
    if (isFile() && (found_.attributes & refusedAttributes) != 0 && !found_.link) {
        return failure(failure_kind::refused, windowsError(ERROR_ACCESS_DENIED));
    }
    if (isFile() && !found_.dangling) {
        keepTheNamesCase();
    }
    // A link that names no file is written through when the text is, as `>` makes that file.
    return found_.exists && !found_.dangling ? openForWriting() : step_result{};
}

void reached_target::release()
{
    if (reached != INVALID_HANDLE_VALUE) {
        CloseHandle(reached);
        reached = INVALID_HANDLE_VALUE;
    }
}

// Where a new file cannot keep what the old one is, the old one gets the text, as opening it
// for writing would: through a link, and a device as it is (devices refuse to be truncated).
step_result reached_target::writeInPlace(const text_writer& write)
{
    HANDLE file = std::exchange(reached, INVALID_HANDLE_VALUE);
    if (file == INVALID_HANDLE_VALUE) {
        // Through a link, the file it names is made where it is gone.
        const DWORD disposition = isThere() && !found_.link ? OPEN_EXISTING : OPEN_ALWAYS;
        file = CreateFileW(path_.c_str(), GENERIC_WRITE, asCmdShares, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
        return failure(failure_kind::failed, lastWindowsError());
    }
    const bool onDisk = GetFileType(file) == FILE_TYPE_DISK;
    std::error_code streamFailure;
    std::FILE* stream = streamOver(file, streamFailure);
    if (stream == nullptr) {
        return failure(failure_kind::failed, streamFailure);
    }
    if (!onDisk) {
        return writeFailure(writeThroughStream(stream, write));
    }
    // The whole text goes over the old one before the end is set at its length, so that a kill
    // never finds the file emptied; a console event waits for both, as POSIX holds its signals.
    const console_events_held held;
    stdio_buf buffer(stream, stdio_buf::ownership::owned);
    std::ostream out(&buffer);
    write(out);
    out.flush();
    std::error_code failed = buffer.error();
    if (!failed && SetEndOfFile(file) == 0) {
        failed = lastWindowsError();
    }
    const std::error_code closeFailure = buffer.close();
    return writeFailure(failed ? failed : closeFailure);
}

// Whether what stops the move is the target itself: held by another program that does not share
// its deletion (as log followers hold it), or a file the user may write but not remove.
failure_kind reached_target::heldAgainstTheMove() const
{
    if (!isFile()) {
        return failure_kind::none;
    }
    const HANDLE probe =
        CreateFileW(path_.c_str(), DELETE, shareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return failure_kind::none;
    }
    switch (GetLastError()) {
    case ERROR_SHARING_VIOLATION:
        return failure_kind::target_held;
    case ERROR_ACCESS_DENIED:
        return failure_kind::refused;
    default:
        return failure_kind::none;
    }
}

// The target opened for writing, as cmd opens it for `>`: what that refuses, a replace
// refuses, with the same reason.
step_result reached_target::openForWriting()
{
    reached =
        CreateFileW(path_.c_str(), GENERIC_WRITE, asCmdShares, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reached != INVALID_HANDLE_VALUE) {
        return {};
    }
    const DWORD code = GetLastError();
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        found_ = {};  // gone since it was looked at
        return {};
    case ERROR_ACCESS_DENIED:
        return failure(failure_kind::refused, windowsError(code));
    case ERROR_SHARING_VIOLATION:
        return failure(failure_kind::target_held, windowsError(code));
    default:
        return failure(failure_kind::failed, windowsError(code));
    }
}

// A rename gives the target the name as it was written; `>` keeps the one it has.
void reached_target::keepTheNamesCase()
{
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileW(path_.c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        path_.replace_filename(entry.cFileName);
    }
}
