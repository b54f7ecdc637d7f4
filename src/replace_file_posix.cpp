#include "replace_file_posix.hpp"
#include "replace_file.hpp"

#include "signals_posix.hpp"
#include "stdio_buf.hpp"

#include <acl/libacl.h>
#include <array>
#include <attr/libattr.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using writer = std::function<void(std::ostream&)>;

std::error_code lastError()
{
    return {errno != 0 ? errno : EIO, std::generic_category()};
}

bool sameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A file descriptor that is closed with it.
class descriptor {
public:
    explicit descriptor(int fd = -1) : value(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor(descriptor&& other) noexcept : value(std::exchange(other.value, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept
    {
        std::swap(value, other.value);
        return *this;
    }
    ~descriptor()
    {
        if (value >= 0) {
            close(value);
        }
    }

    [[nodiscard]] int get() const { return value; }
    [[nodiscard]] bool valid() const { return value >= 0; }
    // Closes it now, for the caller to see whether that worked.
    int closeNow() { return close(std::exchange(value, -1)); }

private:
    int value;
};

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

// The fallback: write into the file that was opened, as a redirection would. A FIFO or a device
// is written as it is, blocking as a redirection does once a reader is there.
std::error_code writeInPlace(int fd, const struct stat& file, const writer& write)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return lastError();
    }
    if (S_ISREG(file.st_mode) && ftruncate(fd, 0) != 0) {
        return lastError();
    }
    return writeThrough(dup(fd), write);
}

// The file that a redirection would write to, opened once: the kernel follows the links and
// decides whether it may be reached, protected links, files and FIFOs in sticky folders
// included. Never blocks on a FIFO: without a reader the open fails with ENXIO.
struct opened_target {
    descriptor fd;
    struct stat status {};
    bool created = false;  // by this run
    std::error_code failure;
};

opened_target openTarget(const std::filesystem::path& target)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    opened_target opened;
    // 0666 leaves the permissions to the umask, as a plain create would.
    opened.fd = descriptor(open(target.c_str(), flags | O_EXCL, 0666));
    if (opened.fd.valid()) {
        if (fstat(opened.fd.get(), &opened.status) != 0) {
            opened.failure = lastError();
            // Made by the exclusive create just now, so not a link.
            unlink(target.c_str());
            return opened;
        }
        opened.created = true;
        return opened;
    }
    if (errno != EEXIST) {
        opened.failure = lastError();
        return opened;
    }
    // A name that is there may still be a dangling link, whose file the open below creates.
    struct stat before {};
    const bool existed = stat(target.c_str(), &before) == 0;
    opened.fd = descriptor(open(target.c_str(), flags, 0666));
    if (!opened.fd.valid() || fstat(opened.fd.get(), &opened.status) != 0) {
        opened.failure = lastError();
        return opened;
    }
    opened.created = !existed && opened.status.st_size == 0;
    return opened;
}

// Where the opened file is named: its folder, open, and its name there. Found from the kernel's
// own name for the descriptor, or without /proc from the links as the C library reads them;
// believed only when that name holds the very file that was opened.
struct place {
    descriptor folder;
    std::string name;
    bool namesNewFilesAllowed = true;  // false in an append-only or immutable folder
};

std::string pathOf(int fd, const std::filesystem::path& target)
{
    std::array<char, PATH_MAX> kernelName{};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(self.c_str(), kernelName.data(), kernelName.size());
    if (length > 0 && static_cast<std::size_t>(length) < kernelName.size() && kernelName[0] == '/') {
        return {kernelName.data(), static_cast<std::size_t>(length)};
    }
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(target.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

bool find(place& where, int fd, const struct stat& file, const std::filesystem::path& target)
{
    std::filesystem::path path = pathOf(fd, target);
    struct stat named {};
    // Too deep for a whole path: the target's own name, where it is no link.
    if (path.empty() && lstat(target.c_str(), &named) == 0 && !S_ISLNK(named.st_mode)) {
        path = target;
    }
    if (!path.has_filename()) {
        return false;
    }
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    where.name = path.filename();
    // Read access lets the folder's flags be asked; without it the folder can still be used.
    where.folder = descriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!where.folder.valid()) {
        where.folder = descriptor(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!where.folder.valid() || fstatat(where.folder.get(), where.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(named, file)) {
        return false;
    }
    // Such a folder lets a file be written but never a name be removed or renamed.
    int flags = 0;
    struct statx attributes {};
    if (ioctl(where.folder.get(), FS_IOC_GETFLAGS, &flags) == 0) {
        where.namesNewFilesAllowed = (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
    } else if (statx(where.folder.get(), "", AT_EMPTY_PATH, 0, &attributes) == 0) {
        // A folder the user may not read, open only as a path, still shows them this way.
        where.namesNewFilesAllowed = (attributes.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) == 0;
    }
    return true;
}

// A name in a folder that holds a file of ours (a target this run created, or a new file with a
// name): a signal that ends the program removes it first, and it is removed with this object
// unless forgotten. Only ever while it still holds that file.
class name_of_ours {
public:
    name_of_ours() = default;
    name_of_ours(const name_of_ours&) = delete;
    name_of_ours& operator=(const name_of_ours&) = delete;
    name_of_ours(name_of_ours&&) = delete;
    name_of_ours& operator=(name_of_ours&&) = delete;
    ~name_of_ours()
    {
        if (!name.empty()) {
            const signals_held held(signal_group::fatal);
            removeIfStill(folder, name.c_str(), file);
            onFatalSignal.clear();
        }
    }

    // Called with fatal signals held since `made` was made, so that no signal comes between.
    void watch(int in, const std::string& made, const struct stat& status)
    {
        folder = in;
        name = made;
        file = status;
        onFatalSignal.removeName(folder, name.c_str(), file);
    }

    // Removes it now; false, and still watched, where it cannot be.
    bool remove()
    {
        const signals_held held(signal_group::fatal);
        if (!removeIfStill(folder, name.c_str(), file)) {
            return false;
        }
        forget();
        return true;
    }

    // It is no longer ours to remove: it has the text, or it took the target's place.
    void forget()
    {
        const signals_held held(signal_group::fatal);
        onFatalSignal.clear();
        name.clear();
    }

    [[nodiscard]] bool empty() const { return name.empty(); }
    [[nodiscard]] const std::string& get() const { return name; }

private:
    fatal_cleanup onFatalSignal;
    int folder = -1;
    std::string name;  // empty while there is none
    struct stat file {};
};

// A name in `folder` for a new file of `target`'s that no other run is using: `target`.<pid>.<n>.tmp,
// with `target` shortened where the whole would be too long for a name. Names that are there
// already (left by a run that was killed) are passed over, never reused.
class temporary_names {
public:
    explicit temporary_names(std::string target) : stem(std::move(target)), suffix('.' + std::to_string(getpid()) + '.')
    {
        constexpr std::size_t longestNumber = 3;  // for attempts below mostAttempts
        const std::size_t room = NAME_MAX - suffix.size() - longestNumber - std::string(".tmp").size();
        if (stem.size() > room) {
            stem.resize(room);
            // Not in the middle of a character of several bytes.
            while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0U) == 0x80U) {
                stem.pop_back();
            }
            if (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0x80U) != 0) {
                stem.pop_back();
            }
        }
    }

    // Calls `claim` with one free name after another until it succeeds (returns true) or fails
    // for another reason than that the name exists; returns whether one did.
    template <class claimer>
    [[nodiscard]] bool claimWith(const claimer& claim) const
    {
        for (int attempt = 0; attempt < mostAttempts; ++attempt) {
            if (claim(stem + suffix + std::to_string(attempt) + ".tmp")) {
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        errno = EEXIST;
        return false;
    }

private:
    static constexpr int mostAttempts = 100;

    std::string stem;
    std::string suffix;
};

// How a new file and the target's place relate at the end.
enum class outcome { replaced, write_in_place, failed };

// The new text of one target, in a file of its own in the target's folder until it takes the
// target's place. Closed, and its name removed if it has one, unless it took the place.
class new_file {
public:
    // `mode` is what it has until it is given the old file's: a named new file can be opened by
    // others from the moment it is made.
    new_file(const place& where, temporary_name naming, mode_t mode)
        : folder(where.folder.get()), target(where.name), names(target)
    {
        // Unnamed until it is complete, so that not even a killed run leaves it behind. Its
        // name comes from /proc/self/fd; without /proc it is named from the start.
        if (naming == temporary_name::none_where_supported && access("/proc/self/fd", X_OK) == 0) {
            fd = descriptor(openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
            // Without support, older kernels say EISDIR and file systems EOPNOTSUPP.
            if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR)) {
                record();
                return;
            }
        }
        // Whether it got a name shows in `fd`.
        static_cast<void>(names.claimWith([this, mode](const std::string& candidate) {
            const signals_held held(signal_group::fatal);
            fd = descriptor(
                openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            return fd.valid() && watchNamed(candidate);
        }));
        record();
    }
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    new_file(new_file&&) = delete;
    new_file& operator=(new_file&&) = delete;

    [[nodiscard]] std::error_code error() const { return failure; }

    // Gives it the owner, group, ACL and extended attributes of the old file, open as `old`;
    // false when any of them cannot be had. The mode follows once the text is in (keepMode).
    [[nodiscard]] bool takeIdentityOf(int old, const struct stat& oldStatus) const
    {
        const char* const what = target.c_str();
        if ((self.st_uid != oldStatus.st_uid || self.st_gid != oldStatus.st_gid) &&
            fchown(fd.get(), oldStatus.st_uid, oldStatus.st_gid) != 0) {
            return false;
        }
        // After the owner, which may clear permission bits.
        return perm_copy_fd(what, old, what, fd.get(), nullptr) == 0 &&
               attr_copy_fd(what, old, what, fd.get(), nullptr, nullptr) == 0;
    }

    // Through a second descriptor, so that this one stays open to give the file its name.
    [[nodiscard]] std::error_code fill(const writer& write) const { return writeThrough(dup(fd.get()), write); }

    // Every permission bit of the old file, setuid, setgid and sticky included: set after the
    // text, as a write by a user without CAP_FSETID clears setuid and setgid. False where the
    // kernel will not let the user set them all.
    [[nodiscard]] bool keepMode(const struct stat& oldStatus) const
    {
        const mode_t mode = oldStatus.st_mode & 07777U;
        struct stat now {};
        return fchmod(fd.get(), mode) == 0 && fstat(fd.get(), &now) == 0 && (now.st_mode & 07777U) == mode;
    }

    // Puts it in the target's place at once: a name beside it, then a rename over the target
    // while its name still holds `old`, or, without `old`, to a name that must still be free.
    outcome replaceTarget(const struct stat* old, std::error_code& reason)
    {
        struct stat named {};
        if (old != nullptr &&
            (fstatat(folder, target.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, *old))) {
            return outcome::write_in_place;  // moved or swapped meanwhile: the file that was opened gets the text
        }
        // One step from a name to the rename, as short as it can be: only SIGKILL can come between.
        {
            const signals_held held(signal_group::fatal);
            if (name.empty()) {
                const std::string unnamed = "/proc/self/fd/" + std::to_string(fd.get());
                const bool linked = names.claimWith([this, &unnamed](const std::string& candidate) {
                    // Where /proc has no entry for it, the call made for this, which may need privileges.
                    if (linkat(AT_FDCWD, unnamed.c_str(), folder, candidate.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
                        (errno != ENOENT || linkat(fd.get(), "", folder, candidate.c_str(), AT_EMPTY_PATH) != 0)) {
                        return false;
                    }
                    name.watch(folder, candidate, self);
                    return true;
                });
                if (!linked) {
                    const bool namesTaken = errno == EEXIST;
                    reason = lastError();
                    return old != nullptr && namesTaken ? outcome::write_in_place : outcome::failed;
                }
            }
            const unsigned flags = old == nullptr ? RENAME_NOREPLACE : 0U;
            if (renameat2(folder, name.get().c_str(), folder, target.c_str(), flags) != 0) {
                // A mount point or another file system: the file there can still be written.
                const bool inPlace = old != nullptr && (errno == EBUSY || errno == EXDEV);
                reason = lastError();
                return inPlace ? outcome::write_in_place : outcome::failed;
            }
            name.forget();
        }
        if (fd.closeNow() != 0) {
            reason = lastError();
            return outcome::failed;
        }
        return outcome::replaced;
    }

private:
    void record()
    {
        if (!fd.valid() || fstat(fd.get(), &self) != 0) {
            failure = lastError();
        }
    }

    // Called with fatal signals held, right after `candidate` was made.
    bool watchNamed(const std::string& candidate)
    {
        if (fstat(fd.get(), &self) != 0) {
            const int reason = errno;
            unlinkat(folder, candidate.c_str(), 0);
            fd = descriptor();
            errno = reason;
            return false;
        }
        name.watch(folder, candidate, self);
        return true;
    }

    int folder;
    std::string target;
    temporary_names names;
    name_of_ours name;  // empty while it has none
    descriptor fd;
    struct stat self {};
    std::error_code failure;
};

// A new file cannot be made beside the target: the folder takes none from this user, or every
// name a run may use is taken (as another user sharing the folder can arrange).
bool mayWriteInPlaceInstead(std::error_code error)
{
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
           error == std::errc::read_only_file_system || error == std::errc::file_exists;
}

}  // namespace

std::error_code replaceFile(const std::filesystem::path& target, const writer& write)
{
    return replaceFile(target, write, temporary_name::none_where_supported);
}

std::error_code replaceFile(const std::filesystem::path& target, const writer& write, temporary_name naming)
{
    // A target that this run creates is watched only once its folder is known: until then, a
    // signal that ends the run waits.
    std::optional<signals_held> held(std::in_place, signal_group::fatal);
    opened_target opened = openTarget(target);
    if (opened.failure) {
        return opened.failure;
    }
    const int fd = opened.fd.get();
    const struct stat& old = opened.status;
    // Refused as on Windows, also where privileges would let it be opened.
    if (!opened.created && (old.st_mode & 0222U) == 0) {
        return {EACCES, std::generic_category()};
    }
    place where;
    const bool found = S_ISREG(old.st_mode) && old.st_nlink == 1 && find(where, fd, old, target);
    // A target this run created, removed again unless it gets its text.
    name_of_ours made;
    if (opened.created && found) {
        made.watch(where.folder.get(), where.name, old);
    }
    // Other hard links, a FIFO or a device, a name that cannot be found again, or a folder that
    // keeps every name it gets: written where it is. So is a file this run created and could
    // not remove again at once.
    if (!found || !where.namesNewFilesAllowed || (opened.created && !made.remove())) {
        held.reset();
        const std::error_code failure = writeInPlace(fd, old, write);
        if (!failure) {
            made.forget();
        }
        return failure;
    }
    held.reset();

    // Private until it has the old file's permissions, which may be narrower. A file this run
    // created gets those of a plain create; it was removed above, so it has no place left to be
    // written in, and the new file takes its name only if that is still free.
    new_file replacement(where, naming, opened.created ? 0666 : 0600);
    std::error_code failure = replacement.error();
    outcome result = outcome::failed;
    if (failure) {
        result = !opened.created && mayWriteInPlaceInstead(failure) ? outcome::write_in_place : outcome::failed;
    } else if (opened.created || replacement.takeIdentityOf(fd, old)) {
        failure = replacement.fill(write);
        if (!failure) {
            result = opened.created              ? replacement.replaceTarget(nullptr, failure)
                     : replacement.keepMode(old) ? replacement.replaceTarget(&old, failure)
                                                 : outcome::write_in_place;
        }
    } else {
        result = outcome::write_in_place;
    }
    if (result == outcome::write_in_place) {
        failure = writeInPlace(fd, old, write);
    }
    return failure;
}
