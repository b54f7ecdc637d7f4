#include "replace_file_posix.hpp"
#include "replace_file.hpp"

#include "descriptor_buf.hpp"
#include "signals_posix.hpp"

#include <acl/libacl.h>
#include <array>
#include <attr/libattr.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// Writes the text through `fd`, which stays open.
std::error_code writeThrough(int fd, const writer& write)
{
    descriptor_buf buffer(fd);
    std::ostream out(&buffer);
    write(out);
    return buffer.finish();
}

// The fallback: write into the file that was opened, as a redirection would. A FIFO or a device
// is written as it is, blocking as a redirection does once a reader is there. Needs no
// descriptor of its own, so nothing can fail between the truncate and the text.
std::error_code writeInPlace(int fd, const struct stat& file, const writer& write)
{
    if (S_ISREG(file.st_mode)) {
        if (ftruncate(fd, 0) != 0) {
            return lastError();
        }
    } else {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return lastError();
        }
    }
    return writeThrough(fd, write);
}

// A name of ours that holds a file of ours (a target this run created, or a new file with a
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
    // `made` is a name in `in`, or a path from the working folder with `in` AT_FDCWD.
    void watch(int in, const std::string& made, const struct stat& status)
    {
        folder = in;
        name = made;
        file = status;
        onFatalSignal.removeName(folder, name.c_str(), file);
    }

    // It is no longer ours to remove: it has the text, or it took the target's place.
    void forget()
    {
        if (!name.empty()) {
            const signals_held held(signal_group::fatal);
            onFatalSignal.clear();
            name.clear();
        }
    }

    [[nodiscard]] bool empty() const { return name.empty(); }
    [[nodiscard]] const std::string& get() const { return name; }

private:
    fatal_cleanup onFatalSignal;
    int folder = -1;
    std::string name;  // empty while there is none
    struct stat file {};
};

// The file that a redirection would write to, opened as the shell opens it: the kernel follows
// the links and decides whether it may be reached, protected links, files and FIFOs in sticky
// folders included. Never blocks on a FIFO: without a reader the open fails with ENXIO.
struct opened_target {
    descriptor fd;
    struct stat status {};
    bool created = false;  // by this run's exclusive create, and nothing else
    bool named = false;    // the target's own name, no link, held it a moment before it was opened
    std::error_code failure;
};

constexpr int openFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;

// A file that is there may hold a lease (as Samba and NFS servers take): without O_NONBLOCK the
// kernel asks its holder to give it up and the open waits for that, as a redirection's does.
// Without it the open fails at once, which is kept for a FIFO, so that it never hangs the run.
int openWhatIsThere(const std::filesystem::path& target)
{
    // 0666 leaves the permissions of a file made through a dangling link to the umask.
    const int fd = open(target.c_str(), openFlags | O_NONBLOCK, 0666);
    if (fd >= 0 || (errno != EWOULDBLOCK && errno != EAGAIN)) {
        return fd;
    }
    const int reason = errno;
    struct stat status {};
    if (stat(target.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
        errno = reason;
        return -1;
    }
    return open(target.c_str(), openFlags, 0666);
}

// A target that this run creates is watched by `created` from the moment it is there, so that
// a failure or a signal that ends the run removes it again while it still holds our file.
opened_target openTarget(const std::filesystem::path& target, name_of_ours& created, const replace_hooks& hooks)
{
    opened_target opened;
    struct stat there {};
    // Most runs find a file: then there is nothing to create, and no signal to hold. A look
    // first, as the opens keep O_CREAT: the kernel's protection of other users' files in sticky
    // folders, which refuses `>` there, holds only for an open that may create.
    if (lstat(target.c_str(), &there) != 0) {
        const signals_held held(signal_group::fatal);
        opened.fd = descriptor(open(target.c_str(), openFlags | O_EXCL | O_NONBLOCK, 0666));
        if (opened.fd.valid()) {
            if (fstat(opened.fd.get(), &opened.status) != 0) {
                opened.failure = lastError();
                // Made by the exclusive create just now, so not a link.
                unlink(target.c_str());
                return opened;
            }
            opened.created = true;
            opened.named = true;
            created.watch(AT_FDCWD, target.string(), opened.status);
            return opened;
        }
        // A name that is there may be a dangling link, whose file the open below creates: that
        // file is one the user asked for, not ours to remove, as is anything put there meanwhile.
        if (errno != EEXIST) {
            opened.failure = lastError();
            return opened;
        }
    }
    if (hooks.beforeOpeningWhatIsThere) {
        hooks.beforeOpeningWhatIsThere();
    }
    opened.fd = descriptor(openWhatIsThere(target));
    if (!opened.fd.valid() || fstat(opened.fd.get(), &opened.status) != 0) {
        opened.failure = lastError();
        return opened;
    }
    opened.named = !S_ISLNK(there.st_mode) && sameFile(there, opened.status);
    return opened;
}

// Where the opened file is named: its folder and its name there, believed only when that name
// holds the very file that was opened.
struct place {
    descriptor opened;      // the folder, where it is not the working folder
    int folder = AT_FDCWD;  // what the calls take
    std::string name;
    bool namesNewFilesAllowed = true;  // false in an append-only or immutable folder
};

// The kernel's own name for the descriptor, or without /proc the links as the C library reads them.
std::string resolvedPath(int fd, const std::filesystem::path& target)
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

// `named`: the name is known to have held the file, which a later look before the rename checks
// again in any case.
std::optional<place> placeAt(const std::filesystem::path& path, const struct stat& file, bool named = false)
{
    if (!path.has_filename()) {
        return std::nullopt;
    }
    place where;
    where.name = path.filename();
    if (path.has_parent_path()) {
        // Only as a path: the calls below need no more, and a folder the user may not read still opens.
        where.opened = descriptor(open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!where.opened.valid()) {
            return std::nullopt;
        }
        where.folder = where.opened.get();
    }
    struct stat now {};
    if (!named && (fstatat(where.folder, where.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, file))) {
        return std::nullopt;
    }
    // Such a folder lets a file be written but never a name be removed or renamed.
    struct statx attributes {};
    if (statx(where.folder, where.opened.valid() ? "" : ".", AT_EMPTY_PATH, 0, &attributes) == 0) {
        where.namesNewFilesAllowed = (attributes.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) == 0;
    }
    return where;
}

// Found from the target's own name where that is no link (a link's name holds the link, not the
// file), else from the kernel's name for the descriptor. The look before the open vouches for the
// name only in the working folder: a folder on the path may have been swapped since.
std::optional<place> find(const opened_target& opened, const std::filesystem::path& target)
{
    const bool named = opened.named && !target.has_parent_path();
    if (std::optional<place> where = placeAt(target, opened.status, named)) {
        return where;
    }
    return placeAt(resolvedPath(opened.fd.get(), target), opened.status);
}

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

// The first line of a small system file, or empty where it cannot be read.
std::string firstLineOf(const char* file)
{
    const descriptor fd(open(file, O_RDONLY | O_CLOEXEC));
    std::array<char, 128> text{};
    const ssize_t got = fd.valid() ? read(fd.get(), text.data(), text.size() - 1) : -1;
    return got > 0 ? std::string(text.data(), static_cast<std::size_t>(got)) : std::string();
}

unsigned long overflowId(const char* file)
{
    constexpr unsigned long kernelDefault = 65534;
    const std::string text = firstLineOf(file);
    return text.empty() ? kernelDefault : std::strtoul(text.c_str(), nullptr, 10);
}

// Whether the run's user namespace maps every id to itself, as the first one does.
bool mapsEveryId(const char* mapFile)
{
    const std::string map = firstLineOf(mapFile);
    char* end = nullptr;
    const unsigned long inside = std::strtoul(map.c_str(), &end, 10);
    const unsigned long outside = std::strtoul(end, &end, 10);
    const unsigned long count = std::strtoul(end, &end, 10);
    return !map.empty() && inside == 0 && outside == 0 && count == 4294967295UL;
}

bool everyUserMapped()
{
    static const bool mapped = mapsEveryId("/proc/self/uid_map");
    return mapped;
}

bool everyGroupMapped()
{
    static const bool mapped = mapsEveryId("/proc/self/gid_map");
    return mapped;
}

// Whether the run is in the first user namespace, which maps every id to itself: the kernel
// gives that namespace a fixed inode number. One call, where the maps and ids take six.
bool inFirstUserNamespace()
{
    constexpr ino_t firstUserNamespace = 0xEFFFFFFDU;
    struct stat space {};
    return stat("/proc/self/ns/user", &space) == 0 && space.st_ino == firstUserNamespace;
}

// Whether the owner and group that `file` shows are its own. Not where one reads as the
// kernel's overflow id and the run's user namespace does not map every id: an id from outside
// then reads as the overflow id too, so two files may seem to have one owner and not have it.
bool ownersKnown(const struct stat& file)
{
    static const bool everyIdMapped = inFirstUserNamespace();
    if (everyIdMapped) {
        return true;
    }
    static const unsigned long overflowUser = overflowId("/proc/sys/fs/overflowuid");
    static const unsigned long overflowGroup = overflowId("/proc/sys/fs/overflowgid");
    return (file.st_uid != overflowUser || everyUserMapped()) && (file.st_gid != overflowGroup || everyGroupMapped());
}

// The inode flags that a file's owner may set and that a new file must keep (chattr's S d A c
// and the like). Append-only and immutable files are never opened for writing.
constexpr int keptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                          FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL;

// Gives `fresh` just the flags of `old` that it must keep: a new file may also have taken some
// from its folder that `old` never had. False where it cannot have them so.
bool keepFlags(int old, int fresh)
{
    int flags = 0;
    if (ioctl(old, FS_IOC_GETFLAGS, &flags) != 0) {
        flags = 0;  // no such flags on this file system
    }
    const int wanted = flags & keptFlags;
    int now = 0;
    if (ioctl(fresh, FS_IOC_GETFLAGS, &now) != 0) {
        return wanted == 0;
    }
    if ((now & keptFlags) == wanted) {
        return true;
    }
    now = (now & ~keptFlags) | wanted;
    return ioctl(fresh, FS_IOC_SETFLAGS, &now) == 0 && ioctl(fresh, FS_IOC_GETFLAGS, &now) == 0 &&
           (now & keptFlags) == wanted;
}

// Whether /proc/self/fd can name an unnamed file; asked once, as it holds for the whole run.
bool procAvailable()
{
    static const bool available = access("/proc/self/fd", X_OK) == 0;
    return available;
}

// How a new file and the target's place relate at the end.
enum class outcome { replaced, write_in_place, failed };

// The file system, or the user's quota, has no room for a second copy beside the old file. The
// old file's own room may still hold the text, as `>` writes it once it has emptied the file.
bool noRoomBeside(std::error_code error)
{
    return error == std::errc::no_space_on_device || error == std::error_code(EDQUOT, std::generic_category());
}

// A new file cannot be made or named beside the target: the folder takes none from this user,
// every name a run may use is taken (as another user sharing the folder can arrange), the run
// may open no more files, or there is no room for it. The file that was opened can still be
// written, as `>` would.
bool mayWriteInPlaceInstead(std::error_code error)
{
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
           error == std::errc::read_only_file_system || error == std::errc::file_exists ||
           error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
           noRoomBeside(error);
}

// The new text of one target, in a file of its own in the target's folder until it takes the
// target's place. Closed, and its name removed if it has one, unless it took the place.
class new_file {
public:
    // A named new file can be opened by others from the moment it is made, so it is private
    // until it has the old file's permissions, which may be narrower. An unnamed one cannot, and
    // is made with the old file's permission bits, which then mostly need no change.
    new_file(const place& where, temporary_name naming, mode_t permissions)
        : folder(where.folder), target(where.name), names(target)
    {
        constexpr mode_t privateMode = 0600;
        // Unnamed until it is complete, so that not even a killed run leaves it behind. Its
        // name comes from /proc/self/fd; without /proc it is named from the start.
        if (naming == temporary_name::none_where_supported && procAvailable()) {
            fd = descriptor(openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions & 0777U));
            // Without support, older kernels say EISDIR and file systems EOPNOTSUPP.
            if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR)) {
                record();
                return;
            }
        }
        // Whether it got a name shows in `fd`.
        static_cast<void>(names.claimWith([this](const std::string& candidate) {
            const signals_held held(signal_group::fatal);
            fd = descriptor(
                openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, privateMode));
            return fd.valid() && watchNamed(candidate);
        }));
        record();
    }
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    new_file(new_file&&) = delete;
    new_file& operator=(new_file&&) = delete;

    [[nodiscard]] std::error_code error() const { return failure; }

    // Gives it the owner, group, ACL, extended attributes and inode flags of the old file, open
    // as `old`; false when any of them cannot be had. The mode follows once the text is in
    // (keepMode).
    [[nodiscard]] bool takeIdentityOf(int old, const struct stat& oldStatus)
    {
        if (self.st_uid != oldStatus.st_uid || self.st_gid != oldStatus.st_gid) {
            modeMayHaveChanged = true;
            if (fchown(fd.get(), oldStatus.st_uid, oldStatus.st_gid) != 0) {
                return false;
            }
        } else if (!ownersKnown(oldStatus)) {
            return false;
        }
        // After the owner, which may clear permission bits. Most files have neither an ACL nor
        // extended attributes, and a new file has them only from its folder's default ACL.
        const char* const what = target.c_str();
        const bool attributes = flistxattr(old, nullptr, 0) != 0 || flistxattr(fd.get(), nullptr, 0) != 0;
        modeMayHaveChanged = modeMayHaveChanged || attributes;
        if (attributes && (perm_copy_fd(what, old, what, fd.get(), nullptr) != 0 ||
                           attr_copy_fd(what, old, what, fd.get(), nullptr, nullptr) != 0)) {
            return false;
        }
        return keepFlags(old, fd.get());
    }

    [[nodiscard]] std::error_code fill(const writer& write) const { return writeThrough(fd.get(), write); }

    // Every permission bit of the old file, setuid, setgid and sticky included: set after the
    // text, as a write by a user without CAP_FSETID clears setuid and setgid. False where the
    // kernel will not let the user set them all.
    [[nodiscard]] bool keepMode(const struct stat& oldStatus) const
    {
        const mode_t mode = oldStatus.st_mode & 07777U;
        // Made with them, and neither an owner nor an ACL has changed them since.
        if (!modeMayHaveChanged && (self.st_mode & 07777U) == mode) {
            return true;
        }
        if (fchmod(fd.get(), mode) != 0) {
            return false;
        }
        // Only setgid can be dropped without a failure, where the file's group is not the user's.
        struct stat now {};
        return (mode & S_ISGID) == 0 || (fstat(fd.get(), &now) == 0 && (now.st_mode & 07777U) == mode);
    }

    // Puts it in the target's place at once: a name beside it, then a rename over the target
    // while its name still holds `old`.
    outcome replaceTarget(const struct stat& old, std::error_code& reason)
    {
        struct stat named {};
        if (fstatat(folder, target.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, old)) {
            return outcome::write_in_place;  // moved or swapped meanwhile: the file that was opened gets the text
        }
        // One step from a name to the rename, with fatal signals held: one that comes meanwhile
        // waits until the name has taken the target's place or is gone again, so only SIGKILL
        // can leave it behind, and a name given here needs no handler.
        {
            const signals_held held(signal_group::fatal);
            std::string linked;
            if (name.empty() && !nameUnnamed(linked)) {
                reason = lastError();
                return mayWriteInPlaceInstead(reason) ? outcome::write_in_place : outcome::failed;
            }
            const std::string& from = linked.empty() ? name.get() : linked;
            if (renameat(folder, from.c_str(), folder, target.c_str()) != 0) {
                // A mount point or another file system: the file there can still be written.
                const bool inPlace = errno == EBUSY || errno == EXDEV;
                reason = lastError();
                if (!linked.empty()) {
                    removeIfStill(folder, linked.c_str(), self);
                }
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

    // Gives the unnamed file a free name beside the target, in `linked`; called with fatal
    // signals held.
    bool nameUnnamed(std::string& linked) const
    {
        const std::string unnamed = "/proc/self/fd/" + std::to_string(fd.get());
        return names.claimWith([this, &unnamed, &linked](const std::string& candidate) {
            // Where /proc has no entry for it, the call made for this, which may need privileges.
            if (linkat(AT_FDCWD, unnamed.c_str(), folder, candidate.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
                (errno != ENOENT || linkat(fd.get(), "", folder, candidate.c_str(), AT_EMPTY_PATH) != 0)) {
                return false;
            }
            linked = candidate;
            return true;
        });
    }

    int folder;
    std::string target;
    temporary_names names;
    name_of_ours name;  // empty while it has none
    descriptor fd;
    struct stat self {};
    bool modeMayHaveChanged = false;
    std::error_code failure;
};

// Puts a new file with the text in the place of the opened file, or says why the opened file
// must be written in place instead.
outcome replaceWithNewFile(const opened_target& opened, const std::filesystem::path& target, const writer& write,
                           temporary_name naming, std::error_code& reason)
{
    const struct stat& old = opened.status;
    // Other hard links, a FIFO or a device: a new file would not be what the user sees.
    if (!S_ISREG(old.st_mode) || old.st_nlink != 1) {
        return outcome::write_in_place;
    }
    // A name that cannot be found again, or a folder that keeps every name it gets.
    const std::optional<place> where = find(opened, target);
    if (!where || !where->namesNewFilesAllowed) {
        return outcome::write_in_place;
    }
    new_file replacement(*where, naming, old.st_mode);
    reason = replacement.error();
    if (reason) {
        return mayWriteInPlaceInstead(reason) ? outcome::write_in_place : outcome::failed;
    }
    if (!replacement.takeIdentityOf(opened.fd.get(), old)) {
        return outcome::write_in_place;
    }
    reason = replacement.fill(write);
    if (reason) {
        // The new file is gone, and its room free, before the opened file is written.
        return noRoomBeside(reason) ? outcome::write_in_place : outcome::failed;
    }
    if (!replacement.keepMode(old)) {
        return outcome::write_in_place;
    }
    return replacement.replaceTarget(old, reason);
}

// Whether the text in the opened regular file `fd` reaches no one: the file has lost its last
// name and the target's name leads nowhere now (another run that created it failed and removed
// it). Where another file has taken the name, a replace came after this one, as a later `>`
// would, and this one is done.
bool reachesNoOne(int fd, const struct stat& file, const std::filesystem::path& target)
{
    struct stat now {};
    return S_ISREG(file.st_mode) && fstat(fd, &now) == 0 && now.st_nlink == 0 && stat(target.c_str(), &now) != 0 &&
           errno == ENOENT;
}

// One replace; `orphaned` tells that the text went into the opened file after its last name was
// removed, and nothing has the name now.
std::error_code replaceOnce(const std::filesystem::path& target, const writer& write, temporary_name naming,
                            const replace_hooks& hooks, bool& orphaned)
{
    // A target that this run creates, removed again unless it gets its text.
    name_of_ours created;
    const opened_target opened = openTarget(target, created, hooks);
    if (opened.failure) {
        return opened.failure;
    }
    if (hooks.afterOpening) {
        hooks.afterOpening();
    }
    // Refused as on Windows, also where privileges would let it be opened.
    if (!opened.created && (opened.status.st_mode & 0222U) == 0) {
        return {EACCES, std::generic_category()};
    }
    std::error_code failure;
    if (replaceWithNewFile(opened, target, write, naming, failure) == outcome::write_in_place) {
        failure = writeInPlace(opened.fd.get(), opened.status, write);
        orphaned = !failure && reachesNoOne(opened.fd.get(), opened.status, target);
    }
    if (!failure) {
        created.forget();
    }
    return failure;
}

}  // namespace

std::error_code replaceFile(const std::filesystem::path& target, const writer& write)
{
    return replaceFile(target, write, temporary_name::none_where_supported);
}

// A failure never leaves a text of ours under another name here.
replace_result replaceFileWithResult(const std::filesystem::path& target, const writer& write)
{
    return replaceFile(target, write);
}

std::error_code replaceFile(const std::filesystem::path& target, const writer& write, temporary_name naming,
                            const replace_hooks& hooks)
{
    // A file that loses its last name while it is written, with nothing in its place, is written
    // again from the start, a few times at most; a text that still reaches no name is a failure.
    constexpr int mostAttempts = 3;
    for (int attempt = 0; attempt < mostAttempts; ++attempt) {
        bool orphaned = false;
        const std::error_code failure = replaceOnce(target, write, naming, hooks, orphaned);
        if (failure || !orphaned) {
            return failure;
        }
    }
    return {ENOENT, std::generic_category()};
}
