#include "replace_file_posix.hpp"
#include "replace_file.hpp"

#include "signals_posix.hpp"
#include "stdio_buf.hpp"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using writer = std::function<void(std::ostream&)>;

std::error_code lastError(int fallback = EIO)
{
    return {errno != 0 ? errno : fallback, std::generic_category()};
}

// Follows `path` through a chain of symbolic links to the file a write would reach.
std::error_code resolveLinks(std::filesystem::path& path)
{
    constexpr int mostLinks = 40;  // as the kernel follows at most
    for (int links = 0;; ++links) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            return errno == ENOENT ? std::error_code() : lastError();
        }
        if (!S_ISLNK(status.st_mode)) {
            return {};
        }
        if (links == mostLinks) {
            return {ELOOP, std::generic_category()};
        }
        std::error_code failure;
        const std::filesystem::path link = std::filesystem::read_symlink(path, failure);
        if (failure) {
            return failure;
        }
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
}

// Writes the text through `fd`, which it closes.
std::error_code writeThrough(int fd, const writer& write)
{
    if (fd < 0) {
        return lastError();
    }
    std::FILE* stream = fdopen(fd, "w");
    if (stream == nullptr) {
        const std::error_code failure = lastError();
        close(fd);
        return failure;
    }
    stdio_buf buffer(stream, stdio_buf::ownership::owned);
    std::ostream out(&buffer);
    write(out);
    return buffer.close();
}

// The fallback: write into the target itself, as opening it for writing would.
std::error_code writeInPlace(const std::filesystem::path& file, const writer& write)
{
    return writeThrough(open(file.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC), write);
}

// The new text of one target, in a file of its own beside it until it takes the target's
// place. Closed, and removed if it has a name, unless it took the place.
class new_file {
public:
    new_file(std::filesystem::path file, temporary_name naming) : target(std::move(file))
    {
        const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
        if (naming == temporary_name::none_where_supported) {
            // Unnamed until it is complete, so that not even a killed run leaves it behind.
            fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        }
        // Without support, older kernels say EISDIR and file systems EOPNOTSUPP.
        if (naming == temporary_name::always || (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR))) {
            createNamed();
        }
        if (fd < 0) {
            failure = lastError();
        }
    }
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    new_file(new_file&&) = delete;
    new_file& operator=(new_file&&) = delete;
    ~new_file()
    {
        if (fd >= 0) {
            close(fd);
        }
        discardName();
    }

    [[nodiscard]] std::error_code error() const { return failure; }

    // Gives it the owner, group, permissions, ACL and extended attributes of the old file;
    // false when any of them cannot be had.
    [[nodiscard]] bool takeIdentityOf(const struct stat& old) const
    {
        const int source = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (source < 0) {
            return false;
        }
        struct stat mine {};
        bool taken = fstat(fd, &mine) == 0;
        if (taken && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)) {
            taken = fchown(fd, old.st_uid, old.st_gid) == 0;
        }
        // After the owner, which may clear permission bits.
        taken = taken && perm_copy_fd(target.c_str(), source, target.c_str(), fd, nullptr) == 0 &&
                attr_copy_fd(target.c_str(), source, target.c_str(), fd, nullptr, nullptr) == 0;
        close(source);
        return taken;
    }

    // Through a second descriptor, so that this one stays open to give the file its name.
    [[nodiscard]] std::error_code fill(const writer& write) const { return writeThrough(dup(fd), write); }

    // Puts it in the target's place at once: a name beside the target, then a rename over it.
    std::error_code replaceTarget()
    {
        if (name.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            for (int attempt = 0; name.empty(); ++attempt) {
                const std::filesystem::path candidate = candidateName(attempt);
                const fatal_signals_held held;
                if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    name = candidate;
                    removeOnFatalSignal(name.c_str());
                } else if (errno != EEXIST || attempt == mostAttempts) {
                    return lastError();
                }
            }
        }
        const int descriptor = fd;
        fd = -1;
        if (close(descriptor) != 0) {
            return lastError();
        }
        const fatal_signals_held held;
        if (std::rename(name.c_str(), target.c_str()) != 0) {
            return lastError();
        }
        keepOnFatalSignal();
        name.clear();
        return {};
    }

private:
    static constexpr int mostAttempts = 100;

    // A name no other run is using: it holds this run's process id, and names that are
    // already there (left by a run that was killed) are passed over, never reused.
    [[nodiscard]] std::filesystem::path candidateName(int attempt) const
    {
        std::filesystem::path candidate = target;
        candidate += '.';
        candidate += std::to_string(getpid());
        candidate += '.';
        candidate += std::to_string(attempt);
        candidate += ".tmp";
        return candidate;
    }

    void createNamed()
    {
        for (int attempt = 0; attempt <= mostAttempts; ++attempt) {
            const std::filesystem::path candidate = candidateName(attempt);
            const fatal_signals_held held;
            // 0666 leaves the permissions to the umask, as a plain create would.
            fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                name = candidate;
                removeOnFatalSignal(name.c_str());
                return;
            }
            if (errno != EEXIST) {
                return;
            }
        }
    }

    void discardName()
    {
        if (!name.empty()) {
            const fatal_signals_held held;
            unlink(name.c_str());
            keepOnFatalSignal();
            name.clear();
        }
    }

    std::filesystem::path target;
    std::filesystem::path name;  // empty while it has none
    int fd = -1;
    std::error_code failure;
};

bool mayNotCreateBeside(std::error_code error)
{
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
           error == std::errc::read_only_file_system;
}

}  // namespace

std::error_code replaceFile(const std::filesystem::path& target, const writer& write)
{
    return replaceFile(target, write, temporary_name::none_where_supported);
}

std::error_code replaceFile(const std::filesystem::path& target, const writer& write, temporary_name naming)
{
    std::filesystem::path file = target;
    if (const std::error_code failure = resolveLinks(file)) {
        return failure;
    }
    struct stat old {};
    const bool exists = stat(file.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) {
        return lastError();
    }
    if (exists) {
        if (S_ISDIR(old.st_mode)) {
            return {EISDIR, std::generic_category()};
        }
        // As an open for writing would: root may write any file.
        if (faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
            return lastError();
        }
        if (!S_ISREG(old.st_mode) || old.st_nlink > 1) {
            return writeInPlace(file, write);
        }
    }

    new_file replacement(file, naming);
    if (replacement.error()) {
        return exists && mayNotCreateBeside(replacement.error()) ? writeInPlace(file, write) : replacement.error();
    }
    if (exists && !replacement.takeIdentityOf(old)) {
        return writeInPlace(file, write);
    }
    if (const std::error_code failure = replacement.fill(write)) {
        return failure;
    }
    return replacement.replaceTarget();
}
