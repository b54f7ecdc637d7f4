#include "replace_file.hpp"

#include "stdio_buf.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace {

// Creates `path` only if nothing of that name exists, never following a link.
std::FILE* createNewFile(const std::filesystem::path& path)
{
#ifdef _WIN32
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    // 0666 leaves the permissions to the umask, as a plain create would.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

}  // namespace

std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write)
{
    // A name left behind by a run that was killed is skipped, not reused.
    constexpr int attempts = 100;
    std::filesystem::path temporary;
    std::FILE* file = nullptr;
    for (int attempt = 0; file == nullptr && attempt < attempts; ++attempt) {
        temporary = target;
        temporary += ".";
        temporary += std::to_string(attempt);
        temporary += ".tmp";
        errno = 0;
        file = createNewFile(temporary);
        if (file == nullptr && errno != EEXIST) {
            break;
        }
    }
    if (file == nullptr) {
        return {errno != 0 ? errno : EIO, std::generic_category()};
    }

    stdio_buf buffer(file);
    std::ostream out(&buffer);
    write(out);
    std::error_code failure = buffer.close();
    if (!failure) {
        std::filesystem::rename(temporary, target, failure);
    }
    if (failure) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
    return failure;
}
