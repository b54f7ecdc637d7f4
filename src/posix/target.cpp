#include "posix/target.hpp"

#include "posix/descriptor_buf.hpp"
#include "posix/interrupts.hpp"

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <utility>

namespace {

constexpr int openFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;

// A file that is there may hold a lease (as Samba and NFS servers take): without O_NONBLOCK the
// kernel asks its holder to give it up and the open waits for that, as a redirection's does.
// Without it the open fails at once, which is kept for a FIFO, so that it never hangs the run.
int openAsRedirected(const std::filesystem::path& target)
{
    // 0666 leaves the permissions of a file that the open creates to the umask.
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

// Whether a folder takes new names: an append-only or immutable one lets a file be written but
// never a name be removed or renamed.
bool takesNewNames(int folder, const char* name)
{
    struct statx attributes {};
    return statx(folder, name, AT_EMPTY_PATH, 0, &attributes) != 0 ||
           (attributes.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) == 0;
}

// Asked once a run of the working folder: both files are in it.
bool workingFolderTakesNewNames()
{
    static const bool takes = takesNewNames(AT_FDCWD, ".");
    return takes;
}

// `file`: what the name must hold, or nothing where any may.
std::optional<location> locationOf(const std::filesystem::path& path, const struct stat* file)
{
    if (!path.has_filename()) {
        return std::nullopt;
    }
    location where;
    where.name = path.filename();
    where.path = path.parent_path();
    if (path.has_parent_path()) {
        // Only as a path: the calls below need no more, and a folder the user may not read still
        // opens.
        where.opened = descriptor(open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!where.opened.valid()) {
            return std::nullopt;
        }
        where.folder = where.opened.get();
    }
    struct stat now {};
    if (file != nullptr &&
        (fstatat(where.folder, where.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, *file))) {
        return std::nullopt;
    }
    where.takesNewNames = where.opened.valid() ? takesNewNames(where.folder, "") : workingFolderTakesNewNames();
    return where;
}

// Whether the text in the regular file `fd` reaches no one: it has lost its last name and the
// target's name leads nowhere now. Where another file has taken the name, a replace came after
// this one, as a later `>` would, and this one is done.
bool reachesNoOne(int fd, const struct stat& file, const std::filesystem::path& target)
{
    struct stat now {};
    return S_ISREG(file.st_mode) && fstat(fd, &now) == 0 && now.st_nlink == 0 && stat(target.c_str(), &now) != 0 &&
           errno == ENOENT;
}

}  // namespace

step_result reached_target::reach(const std::filesystem::path& target, const std::function<void()>& beforeOpening)
{
    release();
    path = target;
    struct stat there {};
    // A look first, as the open keeps O_CREAT: the kernel's protection of other users' files in
    // sticky folders, which refuses `>` there, holds only for an open that may create. A dangling
    // link is something there: the open creates the file it names, as `>` does.
    if (lstat(target.c_str(), &there) != 0) {
        return errno == ENOENT ? step_result{} : lastFailure();
    }
    if (beforeOpening) {
        beforeOpening();
    }
    fd_ = descriptor(openAsRedirected(target));
    if (!fd_.valid() || fstat(fd_.get(), &status_) != 0) {
        const step_result failure = lastFailure();
        fd_ = descriptor();
        // An open that may create meets no file where the look found one that was no link: the
        // name was just renamed over, as a FUSE lookup can miss for a moment. As a look that found
        // nothing, so that a file at the name by the place has the target reached again.
        if (failure.reason == std::errc::no_such_file_or_directory && !S_ISLNK(there.st_mode)) {
            status_ = {};
            return {};
        }
        return failure;
    }
    named = !S_ISLNK(there.st_mode) && sameFile(there, status_);
    // Refused as on Windows, also where privileges would let it be opened.
    if ((status_.st_mode & 0222U) == 0) {
        return failureOf(std::make_error_code(std::errc::permission_denied));
    }
    return {};
}

void reached_target::release()
{
    fd_ = descriptor();
    status_ = {};
    named = false;
}

// Found from the target's own name where that is no link (a link's name holds the link, not the
// file), else from the kernel's name for the descriptor. The look before the open vouches for the
// name only in the working folder: a folder on the path may have been swapped since.
std::optional<location> reached_target::find() const
{
    if (!isThere()) {
        return locationOf(path, nullptr);
    }
    if (std::optional<location> where = locationOf(path, named && !path.has_parent_path() ? nullptr : &status_)) {
        return where;
    }
    return locationOf(resolvedPath(fd_.get(), path), &status_);
}

// A regular file gets the whole text in one write, with every signal that would end the run held
// from the truncate to the close, so that none leaves it half written. A FIFO or a device is
// written as it is, blocking as a redirection does once a reader is there, and Ctrl-C still stops
// that. Needs no descriptor of its own where the file was reached, so nothing can fail between
// the truncate and the text.
step_result reached_target::writeInPlace(const text_writer& write)
{
    if (!isThere()) {
        fd_ = descriptor(openAsRedirected(path));
        if (!fd_.valid() || fstat(fd_.get(), &status_) != 0) {
            return lastFailure();
        }
    }
    if (!S_ISREG(status_.st_mode)) {
        const int flags = fcntl(fd_.get(), F_GETFL);
        if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return lastFailure();
        }
        descriptor_buf buffer(fd_.get());
        std::ostream out(&buffer);
        write(out);
        if (const std::error_code failure = buffer.finish()) {
            return failureOf(failure);
        }
        return fd_.closeNow() != 0 ? lastFailure() : step_result{};
    }
    std::ostringstream text;
    write(text);
    const std::string whole = std::move(text).str();
    const signals_held holding(signal_group::fatal);
    if (ftruncate(fd_.get(), 0) != 0) {
        return lastFailure();
    }
    descriptor_buf buffer(fd_.get());
    buffer.sputn(whole.data(), static_cast<std::streamsize>(whole.size()));
    if (const std::error_code failure = buffer.finish()) {
        return failureOf(failure);
    }
    const bool gone = reachesNoOne(fd_.get(), status_, path);
    if (fd_.closeNow() != 0) {
        return lastFailure();
    }
    if (gone) {
        return {failure_kind::gone, std::make_error_code(std::errc::no_such_file_or_directory)};
    }
    return {};
}
