#include "posix/identity.hpp"

#include "posix/descriptor.hpp"
#include "posix/proc.hpp"

#include <acl/libacl.h>
#include <array>
#include <attr/libattr.h>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/xattr.h>

namespace {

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

// Whether the owner and group that `file` shows are its own. Not where one reads as the
// kernel's overflow id and the run's user namespace does not map every id: an id from outside
// then reads as the overflow id too, so two files may seem to have one owner and not have it.
bool ownersKnown(const struct stat& file)
{
    if (procView().firstUserNamespace) {
        return true;
    }
    static const unsigned long overflowUser = overflowId("/proc/sys/fs/overflowuid");
    static const unsigned long overflowGroup = overflowId("/proc/sys/fs/overflowgid");
    return (file.st_uid != overflowUser || everyUserMapped()) && (file.st_gid != overflowGroup || everyGroupMapped());
}

// A part that could not be had: the call's reason where one failed, none where the file only
// turned out otherwise than asked.
step_result cannotKeep(bool callFailed)
{
    return {failure_kind::cannot_keep, callFailed ? lastError() : std::error_code()};
}

// The ACL and extended attributes, as libattr's rules have them (/etc/xattr.conf: what it says
// to skip is skipped, as cp and mv skip it). Most files have neither, and a new file has them
// only from its folder (a default ACL, a security label). `copied`: whether anything was copied.
step_result keepAttributes(int old, int fresh, bool& copied)
{
    copied = flistxattr(old, nullptr, 0) != 0 || flistxattr(fresh, nullptr, 0) != 0;
    // The copy names the files only in its messages, which it is given nowhere to write.
    if (copied &&
        (perm_copy_fd("", old, "", fresh, nullptr) != 0 || attr_copy_fd("", old, "", fresh, nullptr, nullptr) != 0)) {
        return cannotKeep(true);
    }
    return {};
}

// The inode flags that a file's owner may set and that a new file must keep (chattr's S d A c
// and the like). Append-only and immutable files are never opened for writing.
constexpr int keptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                          FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL;

// Gives `fresh` just the flags of `old` that it must keep: a new file may also have taken some
// from its folder that `old` never had.
step_result keepFlags(int old, int fresh)
{
    int flags = 0;
    if (ioctl(old, FS_IOC_GETFLAGS, &flags) != 0) {
        flags = 0;  // no such flags on this file system
    }
    const int wanted = flags & keptFlags;
    int now = 0;
    if (ioctl(fresh, FS_IOC_GETFLAGS, &now) != 0) {
        return wanted == 0 ? step_result{} : cannotKeep(true);
    }
    if ((now & keptFlags) == wanted) {
        return {};
    }
    now = (now & ~keptFlags) | wanted;
    if (ioctl(fresh, FS_IOC_SETFLAGS, &now) != 0 || ioctl(fresh, FS_IOC_GETFLAGS, &now) != 0) {
        return cannotKeep(true);
    }
    return (now & keptFlags) == wanted ? step_result{} : cannotKeep(false);
}

// The XFS attributes of a file that a new one must keep and may be given while it is empty: the
// flags beyond the inode flags (xfs_io's f, realtime and filestream), the extent-size
// and CoW extent-size hints, and the project id of XFS and ext4 project quotas, which keeps the
// file in its project's quota. A new file takes some of them from its folder, else has none.
constexpr unsigned keptXflags =
    FS_XFLAG_REALTIME | FS_XFLAG_EXTSIZE | FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM | FS_XFLAG_COWEXTSIZE;

bool sameKept(const struct fsxattr& one, const struct fsxattr& other)
{
    return (one.fsx_xflags & keptXflags) == (other.fsx_xflags & keptXflags) && one.fsx_extsize == other.fsx_extsize &&
           one.fsx_cowextsize == other.fsx_cowextsize && one.fsx_projid == other.fsx_projid;
}

step_result keepFileSystemAttributes(int old, int fresh)
{
    struct fsxattr wanted {};
    if (ioctl(old, FS_IOC_FSGETXATTR, &wanted) != 0) {
        wanted = {};  // none on this file system
    }
    struct fsxattr now {};
    if (ioctl(fresh, FS_IOC_FSGETXATTR, &now) != 0) {
        return sameKept(wanted, now) ? step_result{} : cannotKeep(true);
    }
    if (sameKept(wanted, now)) {
        return {};
    }
    now.fsx_xflags = (now.fsx_xflags & ~keptXflags) | (wanted.fsx_xflags & keptXflags);
    now.fsx_extsize = wanted.fsx_extsize;
    now.fsx_cowextsize = wanted.fsx_cowextsize;
    now.fsx_projid = wanted.fsx_projid;
    if (ioctl(fresh, FS_IOC_FSSETXATTR, &now) != 0 || ioctl(fresh, FS_IOC_FSGETXATTR, &now) != 0) {
        return cannotKeep(true);
    }
    return sameKept(wanted, now) ? step_result{} : cannotKeep(false);
}

// `mode` given to `fresh`. Only setgid can be dropped without a failure, where the file's group
// is not the user's.
step_result setMode(int fresh, mode_t mode)
{
    if (fchmod(fresh, mode) != 0) {
        return cannotKeep(true);
    }
    struct stat now {};
    if ((mode & S_ISGID) == 0) {
        return {};
    }
    if (fstat(fresh, &now) != 0) {
        return cannotKeep(true);
    }
    return (now.st_mode & 07777U) == mode ? step_result{} : cannotKeep(false);
}

// Every permission bit, after the owner and ACL, which change them.
step_result keepMode(int fresh, const struct stat& freshStatus, const struct stat& oldStatus, bool modeMayHaveChanged)
{
    const mode_t mode = oldStatus.st_mode & 07777U;
    // Made with them, and nothing has changed them since.
    if (!modeMayHaveChanged && (freshStatus.st_mode & 07777U) == mode) {
        return {};
    }
    return setMode(fresh, mode);
}

}  // namespace

step_result carryIdentity(int old, const struct stat& oldStatus, int fresh, const struct stat& freshStatus)
{
    bool ownerChanged = false;
    if (freshStatus.st_uid != oldStatus.st_uid || freshStatus.st_gid != oldStatus.st_gid) {
        ownerChanged = true;
        if (fchown(fresh, oldStatus.st_uid, oldStatus.st_gid) != 0) {
            return cannotKeep(true);
        }
    } else if (!ownersKnown(oldStatus)) {
        return cannotKeep(false);
    }
    bool attributesCopied = false;
    if (const step_result attributes = keepAttributes(old, fresh, attributesCopied)) {
        return attributes;
    }
    if (const step_result flags = keepFlags(old, fresh)) {
        return flags;
    }
    if (const step_result attributes = keepFileSystemAttributes(old, fresh)) {
        return attributes;
    }
    return keepMode(fresh, freshStatus, oldStatus, ownerChanged || attributesCopied);
}

step_result keepSetIds(int fresh, const struct stat& oldStatus)
{
    const mode_t mode = oldStatus.st_mode & 07777U;
    return (mode & (S_ISUID | S_ISGID)) == 0 ? step_result{} : setMode(fresh, mode);
}
