// A file system that passes every call through to a backing folder, except that a file handle
// that was written to keeps none of the data and fails its close with a chosen error, as a
// network or user-space file system over its quota does. Runs in the foreground until unmounted.
// Usage: close_failing_fs BACKING MOUNTPOINT ERRNO
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_set>

namespace {

int backing = -1;  // the backing folder, opened
int failureAtClose = EIO;

std::unordered_set<uint64_t> written;  // the handles that were written to, on the one thread

// A path of the mount, relative to the backing folder.
const char* inBacking(const char* path)
{
    return path[1] == '\0' ? "." : path + 1;
}

int result(int returned)
{
    return returned < 0 ? -errno : 0;
}

void* init(fuse_conn_info* /*connection*/, fuse_config* config)
{
    // The kernel must ask for everything, so that each call shows what the backing folder holds.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    config->hard_remove = 1;  // no hidden name for a file that is open when its name is removed
    config->nullpath_ok = 1;  // calls on an open file go through its descriptor
    return nullptr;
}

int getAttributes(const char* path, struct stat* status, fuse_file_info* file)
{
    if (file != nullptr) {
        return result(fstat(static_cast<int>(file->fh), status));
    }
    return result(fstatat(backing, inBacking(path), status, AT_SYMLINK_NOFOLLOW));
}

int openHandle(fuse_file_info* file, int fd)
{
    if (fd < 0) {
        return -errno;
    }
    file->fh = static_cast<uint64_t>(fd);
    // Past the page cache, so that the kernel keeps no copy of what the file system dropped.
    file->direct_io = 1;
    return 0;
}

int openFile(const char* path, fuse_file_info* file)
{
    return openHandle(file, openat(backing, inBacking(path), file->flags & ~(O_CREAT | O_EXCL | O_NOCTTY)));
}

int createFile(const char* path, mode_t mode, fuse_file_info* file)
{
    const int fd = openat(backing, inBacking(path), file->flags | O_CREAT, mode);
    if (fd >= 0) {
        const fuse_context* caller = fuse_get_context();
        if (fchown(fd, caller->uid, caller->gid) != 0) {
            const int reason = errno;
            close(fd);
            unlinkat(backing, inBacking(path), 0);
            return -reason;
        }
    }
    return openHandle(file, fd);
}

int readFile(const char* /*path*/, char* data, size_t size, off_t offset, fuse_file_info* file)
{
    const ssize_t got = pread(static_cast<int>(file->fh), data, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int writeFile(const char* /*path*/, const char* /*data*/, size_t size, off_t /*offset*/, fuse_file_info* file)
{
    written.insert(file->fh);
    return static_cast<int>(size);
}

int flush(const char* /*path*/, fuse_file_info* file)
{
    return written.contains(file->fh) ? -failureAtClose : 0;
}

int release(const char* /*path*/, fuse_file_info* file)
{
    written.erase(file->fh);
    close(static_cast<int>(file->fh));
    return 0;
}

int truncateFile(const char* path, off_t size, fuse_file_info* file)
{
    if (file != nullptr) {
        return result(ftruncate(static_cast<int>(file->fh), size));
    }
    const int fd = openat(backing, inBacking(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    const int done = result(ftruncate(fd, size));
    close(fd);
    return done;
}

int changeMode(const char* path, mode_t mode, fuse_file_info* file)
{
    if (file != nullptr) {
        return result(fchmod(static_cast<int>(file->fh), mode));
    }
    return result(fchmodat(backing, inBacking(path), mode, 0));
}

int changeOwner(const char* path, uid_t owner, gid_t group, fuse_file_info* file)
{
    if (file != nullptr) {
        return result(fchown(static_cast<int>(file->fh), owner, group));
    }
    return result(fchownat(backing, inBacking(path), owner, group, AT_SYMLINK_NOFOLLOW));
}

int changeTimes(const char* path, const struct timespec times[2], fuse_file_info* file)
{
    if (file != nullptr) {
        return result(futimens(static_cast<int>(file->fh), times));
    }
    return result(utimensat(backing, inBacking(path), times, AT_SYMLINK_NOFOLLOW));
}

int renameFile(const char* from, const char* to, unsigned int flags)
{
    return result(renameat2(backing, inBacking(from), backing, inBacking(to), flags));
}

int linkFile(const char* from, const char* to)
{
    return result(linkat(backing, inBacking(from), backing, inBacking(to), 0));
}

int unlinkFile(const char* path)
{
    return result(unlinkat(backing, inBacking(path), 0));
}

int openFolder(const char* path, fuse_file_info* folder)
{
    const int fd = openat(backing, inBacking(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    folder->fh = static_cast<uint64_t>(fd);
    return 0;
}

// The whole folder at once, from its start, through a descriptor of its own.
int readFolder(const char* /*path*/, void* entries, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* folder,
               fuse_readdir_flags /*flags*/)
{
    const int fd = openat(static_cast<int>(folder->fh), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        const int reason = errno;
        if (fd >= 0) {
            close(fd);
        }
        return -reason;
    }
    for (const dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        struct stat status {};
        status.st_ino = entry->d_ino;
        status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(entries, entry->d_name, &status, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            break;
        }
    }
    closedir(listing);
    return 0;
}

int releaseFolder(const char* /*path*/, fuse_file_info* folder)
{
    close(static_cast<int>(folder->fh));
    return 0;
}

int statFileSystem(const char* /*path*/, struct statvfs* status)
{
    return result(fstatvfs(backing, status));
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " BACKING MOUNTPOINT ERRNO\n";
        return 2;
    }
    const std::string_view chosen(argv[3]);
    const auto [end, parsed] = std::from_chars(chosen.data(), chosen.data() + chosen.size(), failureAtClose);
    if (parsed != std::errc() || end != chosen.data() + chosen.size() || failureAtClose <= 0) {
        std::cerr << argv[0] << ": not an error number: " << argv[3] << '\n';
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        std::cerr << argv[0] << ": " << argv[1] << ": " << std::strerror(errno) << '\n';
        return 1;
    }
    // The modes that callers ask for, which the kernel has already masked.
    umask(0);

    fuse_operations operations{};
    operations.getattr = getAttributes;
    operations.unlink = unlinkFile;
    operations.rename = renameFile;
    operations.link = linkFile;
    operations.chmod = changeMode;
    operations.chown = changeOwner;
    operations.truncate = truncateFile;
    operations.open = openFile;
    operations.read = readFile;
    operations.write = writeFile;
    operations.statfs = statFileSystem;
    operations.flush = flush;
    operations.release = release;
    operations.opendir = openFolder;
    operations.readdir = readFolder;
    operations.releasedir = releaseFolder;
    operations.init = init;
    operations.create = createFile;
    operations.utimens = changeTimes;

    // In the foreground and on one thread, with the kernel checking permissions as on a disk.
    std::string program = argv[0];
    std::string foreground = "-f";
    std::string oneThread = "-s";
    std::string option = "-o";
    std::string permissions = "default_permissions";
    std::string mountPoint = argv[2];
    char* arguments[] = {program.data(),     foreground.data(), oneThread.data(), option.data(),
                         permissions.data(), mountPoint.data(), nullptr};
    return fuse_main(6, arguments, &operations, nullptr);
}
