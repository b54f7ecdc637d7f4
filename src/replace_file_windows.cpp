#include "replace_file.hpp"

#include "stdio_buf.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>

namespace {

std::error_code lastWindowsError()
{
    return {static_cast<int>(GetLastError()), std::system_category()};
}

// The new text, in a file of its own beside the target. Removed unless it took the place.
class new_file {
public:
    explicit new_file(const std::filesystem::path& target)
    {
        constexpr int mostAttempts = 100;
        for (int attempt = 0; attempt <= mostAttempts; ++attempt) {
            // A name no other run is using; one left by a run that was killed is passed over.
            name = target;
            name += L'.';
            name += std::to_wstring(GetCurrentProcessId());
            name += L'.';
            name += std::to_wstring(attempt);
            name += L".tmp";
            const int fd =
                _wopen(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
            if (fd >= 0) {
                stream = _fdopen(fd, "w");
                if (stream == nullptr) {
                    failure = {errno, std::generic_category()};
                    _close(fd);
                }
                return;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        failure = {errno != 0 ? errno : EIO, std::generic_category()};
        name.clear();
    }
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    new_file(new_file&&) = delete;
    new_file& operator=(new_file&&) = delete;
    ~new_file()
    {
        if (stream != nullptr) {
            std::fclose(stream);
        }
        if (!name.empty()) {
            DeleteFileW(name.c_str());
        }
    }

    [[nodiscard]] std::error_code error() const { return failure; }

    std::error_code fill(const std::function<void(std::ostream&)>& write)
    {
        stdio_buf buffer(stream, stdio_buf::ownership::owned);
        stream = nullptr;
        std::ostream out(&buffer);
        write(out);
        return buffer.close();
    }

    // ReplaceFileW keeps the old file's attributes, ACL and creation time; it wants full paths.
    std::error_code replace(const std::filesystem::path& target, bool exists)
    {
        const std::filesystem::path from = std::filesystem::absolute(name);
        const std::filesystem::path to = std::filesystem::absolute(target);
        const BOOL done =
            exists ? ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                   : MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
        if (done == 0) {
            return lastWindowsError();
        }
        name.clear();
        return {};
    }

private:
    std::filesystem::path name;  // empty once it took the place
    std::FILE* stream = nullptr;
    std::error_code failure;
};

}  // namespace

std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write)
{
    const DWORD attributes = GetFileAttributesW(target.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // As opening it for writing would say.
        return {EACCES, std::generic_category()};
    }
    new_file replacement(target);
    if (replacement.error()) {
        return replacement.error();
    }
    if (const std::error_code failure = replacement.fill(write)) {
        return failure;
    }
    return replacement.replace(target, exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0);
}
