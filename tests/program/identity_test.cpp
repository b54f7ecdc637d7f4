/*
 * Runs the program in folders where null.txt was prepared in some special way, and checks what
 * became of the file's identity, where the text went and what was reported. Two tables of cases
 * feed the parameterised tests: a case's prepare function sets up a fresh folder and returns an
 * empty string, or the words with which the test skips. The test records the state it cares about
 * after that preparation, runs the program once, and compares exit status, output, names and
 * contents. The project and hint tests do the same on an XFS image mounted for them. Cases in
 * sticky shared folders also change kernel settings for the whole machine, which a lock file
 * coordinates between test programs and an exit handler puts back.
 */
#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <linux/fs.h>
#include <optional>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// Serves as a group id too, since the chownTo that takes several paths uses one number for both.
constexpr unsigned nobody = 65534;
// chattr's S, d and A and the other flags a file's owner may set that a file keeps.
constexpr unsigned userFlags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL |
                               FS_SECRM_FL | FS_UNRM_FL | FS_NOTAIL_FL;
// Has to differ from what the program writes: a refused file is recognised by still holding this
// text, and a written one by no longer holding it.
const std::string oldText = "what the user had\n";

// What a user made of a file, beyond its bytes.
struct identity {
    // The permission bits with setuid, setgid and sticky, as 07777 lets through; the file's type
    // is not part of it.
    unsigned mode = 0;
    unsigned owner = 0;
    unsigned group = 0;
    // Counts hard links, so a file that was replaced and so cut off from its second name would
    // read 1 instead of 2.
    unsigned links = 0;
    std::string acl;     // in the short text form; empty without one
    std::string note;    // the extended attribute user.note
    unsigned flags = 0;  // the inode flags a user may set with chattr

    // Compares every member, so a field added here is checked at once, but it also has to be
    // filled by identityOf and printed by operator<<.
    bool operator==(const identity&) const = default;
};

// Lets a failed comparison print both identities in words. The base set on a stream stays set,
// hence std::dec after each number in another base: mode 0644 prints as 644 and the owner after it
// as decimal again.
std::ostream& operator<<(std::ostream& out, const identity& id)
{
    return out << "mode " << std::oct << id.mode << std::dec << ", owner " << id.owner << ':' << id.group << ", "
               << id.links << " links, acl \"" << id.acl << "\", note \"" << id.note << "\", flags " << std::hex
               << id.flags << std::dec;
}

identity identityOf(const std::filesystem::path& file)
{
    identity id;
    struct stat status {};
    // stat follows links, so the identity is that of the file reached. A file that is not there
    // gives an identity with every field at its default.
    if (stat(file.c_str(), &status) != 0) {
        return id;
    }
    id.mode = status.st_mode & 07777U;
    id.owner = status.st_uid;
    id.group = status.st_gid;
    id.links = static_cast<unsigned>(status.st_nlink);
    // Gives 1 only for an ACL with entries beyond owner, group and others. Those three are in the
    // mode already, so a file without an extended ACL keeps the empty string.
    if (acl_extended_file(file.c_str()) == 1) {
        acl_t acl = acl_get_file(file.c_str(), ACL_TYPE_ACCESS);
        // The short form writes entries such as u:65534:rw- with commas between them. The text is
        // libacl's own allocation, so it is copied into the string and then freed, apart from the
        // ACL itself.
        char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE);
        id.acl = text;
        acl_free(text);
        acl_free(acl);
    }
    // Room for a note of 64 bytes; getxattr fails on a longer one, which then reads as no note.
    // For the case's note "kept" it returns 4, and the string is cut to those 4 bytes.
    std::string note(64, '\0');
    const ssize_t length = getxattr(file.c_str(), "user.note", note.data(), note.size());
    id.note = length > 0 ? note.substr(0, static_cast<std::size_t>(length)) : "";
    // O_NONBLOCK keeps the open from waiting for a writer should the name lead to a FIFO.
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    // The mask drops flags that the file system sets by itself, which may differ between an old
    // file and a new one without the user having done anything.
    if (fd >= 0 && S_ISREG(status.st_mode) && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        id.flags = static_cast<unsigned>(flags) & userFlags;
    }
    if (fd >= 0) {
        close(fd);
    }
    return id;
}

// Sets the inode flags `flags` on `file`; says why it cannot.
std::string setFlags(const std::filesystem::path& file, unsigned flags)
{
    // A descriptor opened for reading is enough for both ioctls. FS_IOC_SETFLAGS replaces the
    // whole set of flags, so the present ones are read first and the wanted ones added to them.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int now = 0;
    std::string why;
    if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &now) != 0) {
        why = std::string("no file flags here: ") + std::strerror(errno);
    } else {
        now |= static_cast<int>(flags);
        if (ioctl(fd, FS_IOC_SETFLAGS, &now) != 0) {
            why = std::string("cannot set file flags here: ") + std::strerror(errno);
        }
    }
    // Comes after the words are made, because close may change errno.
    if (fd >= 0) {
        close(fd);
    }
    return why;
}

// Whether the run may have a user namespace of its own; says why not.
std::string userNamespaces()
{
    // Worked out once in a process and then remembered, so later callers do not fork again.
    static const std::string why = [] {
        const pid_t child = fork();
        if (child == 0) {
            // The attempt is made in a child because unshare would move the test process itself
            // into the new namespace. _exit leaves without running the handlers registered with
            // atexit, such as the one of kernelProtections, which belong to the parent.
            _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0
                   ? std::string()
                   : std::string("this system refuses a user namespace (unshare -U) here");
    }();
    return why;
}

// Why the machine cannot hold a case, or empty when it can.
using setup = std::function<std::string(const temp_folder&)>;

// Answers in words rather than with a bool, so that a case can return it directly as its reason to
// skip.
std::string needsRoot()
{
    return geteuid() == 0 ? "" : "needs to run as root, to give a file to another user";
}

// Gives each of `paths` to `user`, in order.
std::string chownTo(std::initializer_list<std::filesystem::path> paths, unsigned user)
{
    if (!needsRoot().empty()) {
        return needsRoot();
    }
    // Stops at the first path that fails; those before it keep their new owner. lchown changes a
    // symbolic link itself, which plantedLink depends on.
    for (const auto& path : paths) {
        if (lchown(path.c_str(), user, user) != 0) {
            return std::string("chown: ") + std::strerror(errno);
        }
    }
    return "";
}

// Gives `paths` to the user the program runs as: nobody when the tests run as root, else
// they are the runner's already.
std::string giveToRunner(std::initializer_list<std::filesystem::path> paths)
{
    return geteuid() == 0 ? chownTo(paths, nobody) : "";
}

// Gives `path` to `user` and `group`, without following a link.
std::string chownTo(const std::filesystem::path& path, unsigned user, unsigned group)
{
    if (!needsRoot().empty()) {
        return needsRoot();
    }
    return lchown(path.c_str(), user, group) == 0 ? "" : std::string("chown: ") + std::strerror(errno);
}

// The kernel's protections for sticky, world-writable folders, as Debian sets them: on for the
// tests' run where root may turn them on, and as they were once the last test program that
// needed them has ended. Test programs run at once (one per preset's program, in parallel), so
// the settings from before are kept in a lock file that each holds shared while it runs; the
// one that can then take it alone puts them back.
std::string kernelProtections()
{
    struct setting {
        const char* file;
        int wanted;
    };
    // The values are minimums: each is compared with `<`, so a stricter setting found on the
    // machine is left as it is.
    static const std::array<setting, 3> settings{{{"/proc/sys/fs/protected_symlinks", 1},
                                                  {"/proc/sys/fs/protected_regular", 2},
                                                  {"/proc/sys/fs/protected_fifos", 1}}};
    static constexpr const char* kept = "/run/bank_accounts_tests.protections";
    // Static, because the exit handler captures nothing and still has to reach the descriptor. It
    // stays open until the process ends: a flock lasts only as long as its open file description.
    static int lock = -1;
    static const std::string why = []() -> std::string {
        // A first pass that changes nothing. Without root the answer depends on it alone: settings
        // that are on already will do, and one that is off makes the case skip.
        for (const setting& each : settings) {
            const std::string now = readBytes(each.file);
            if (now.empty()) {
                return std::string("no ") + each.file;
            }
            if (std::stoi(now) < each.wanted && geteuid() != 0) {
                return std::string(each.file) + " is off, and only root may turn it on";
            }
        }
        if (geteuid() != 0) {
            return {};
        }
        // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
        // descriptor and keep the lock held after the tests have ended.
        lock = open(kept, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Exclusive while the record is looked at and written and the settings are changed, so
        // that no other test program can record values that are half changed.
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            return std::string("cannot lock ") + kept + ": " + std::strerror(errno);
        }
        // The first program keeps what it found; a later one finds them on already.
        if (readBytes(kept).empty()) {
            std::string before;
            for (const setting& each : settings) {
                // One number a line, in the order of `settings`, which is the order the exit
                // handler reads them back in. Settings of 1, 0 and 0 are kept as "1\n0\n0\n";
                // std::stoi drops the line end that /proc adds.
                before += std::to_string(std::stoi(readBytes(each.file))) + '\n';
            }
            writeBytes(kept, before);
        }
        for (const setting& each : settings) {
            if (std::stoi(readBytes(each.file)) < each.wanted) {
                writeBytes(each.file, std::to_string(each.wanted));
                // Whether the write took effect is judged by reading the setting again, since root
                // in a container may find these files read-only.
                if (std::stoi(readBytes(each.file)) < each.wanted) {
                    return std::string("cannot turn on ") + each.file;
                }
            }
        }
        // From here on the lock only tells other test programs that this one still needs the
        // settings.
        flock(lock, LOCK_SH);
        static_cast<void>(std::atexit([] {
            // Does not wait, so that the end of one program is not held up by another. Getting the
            // lock alone means that no other program holds it shared.
            if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
                return;  // another test program still needs them
            }
            std::istringstream before(readBytes(kept));
            for (const setting& each : settings) {
                std::string value;
                // A record with fewer lines than settings restores only those it has, and an empty
                // one restores nothing.
                if (std::getline(before, value)) {
                    writeBytes(each.file, value);
                }
            }
            // Empties the record, so that the next program to come notes the settings afresh. The
            // file itself stays, which keeps every program locking the same inode; a removed and
            // newly made file would be a different lock.
            writeBytes(kept, "");
        }));
        return {};
    }();
    return why;
}

// The folder made a shared one like /tmp (root's, sticky and world-writable), where nobody has
// planted `null.txt`.
std::string sharedFolder(const temp_folder& folder)
{
    if (!needsRoot().empty()) {
        return needsRoot();
    }
    if (std::string why = kernelProtections(); !why.empty()) {
        return why;
    }
    // The folder stays root's, which the cases rely on: the kernel lets a link in such a folder be
    // followed when its owner is the one following it or the folder's owner, so a link owned by
    // anyone else is refused.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(01777));
    return "";
}

// Sets the mode once the text is in, so the umask has no say in it and a file that is to be
// read-only can still be filled.
void withOldFile(const temp_folder& folder, unsigned mode)
{
    writeBytes(folder / zeroBalanceFile, oldText);
    std::filesystem::permissions(folder / zeroBalanceFile, std::filesystem::perms(mode));
}

// The cases fill this by position, so a new field belongs at the end, with a default, or each case
// has to change. The defaults describe an ordinary run under umask 022 without a namespace of its
// own.
struct identity_case {
    std::string what;
    setup prepare;        // makes null.txt as the user had it
    bool asOtherUser;     // run as nobody, when the tests run as root
    int refusal;          // the error reported for null.txt, or 0
    bool writtenInPlace;  // the text goes into the file that is there, not a new one
    unsigned fileMask = 022;
    // What is left of 0666 once the mask's bits are taken away: 022 gives 0644, 027 gives 0640 and
    // 0277 gives 0400. It is only looked at when null.txt led to no file before the run.
    unsigned newMode = 0644;     // for a file that a run creates
    bool userNamespace = false;  // run in a user namespace of its own that maps no id
};

// GoogleTest finds this by the type of its argument, and shows the case's words instead of the
// bytes of the struct.
void PrintTo(const identity_case& c, std::ostream* out)
{
    *out << c.what;
}

// A case's words as a test's name, which takes only letters, digits and underscores.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& info)
{
    // Each run of other characters becomes one underscore, with none at the start or the end:
    // "mode 4755, as root" becomes mode_4755_as_root. GoogleTest wants the names in a suite to be
    // unique, so two cases must differ in more than punctuation.
    std::string name;
    for (const char each : info.param.what) {
        // The cast is needed because std::isalnum is undefined for a negative char.
        if (std::isalnum(static_cast<unsigned char>(each)) != 0) {
            name += each;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (name.ends_with('_')) {
        name.pop_back();
    }
    return name;
}

// Where null.txt leads: the file that a write to it reaches.
std::filesystem::path reached(const temp_folder& folder)
{
    std::filesystem::path file = folder / zeroBalanceFile;
    // Eight steps are more than the cases' chains need and make a loop of links end, with a path
    // that is still a link. A dangling link ends at the path where its target would be.
    for (int links = 0; links < 8 && std::filesystem::is_symlink(file); ++links) {
        const auto link = std::filesystem::read_symlink(file);
        // A relative target counts from the folder of the link that holds it: null.txt leads to
        // elsewhere/hop, whose target real.txt then means elsewhere/real.txt.
        file = link.is_absolute() ? link : file.parent_path() / link;
    }
    return file;
}

// The empty path for anything but a link lets one comparison before and after the run catch both a
// changed target and a link that was replaced by a plain file.
std::filesystem::path linkOf(const std::filesystem::path& file)
{
    return std::filesystem::is_symlink(file) ? std::filesystem::read_symlink(file) : std::filesystem::path();
}

// Every name under `folder`, in its subfolders too, so that a stray file shows anywhere.
std::set<std::string> allEntries(const temp_folder& folder)
{
    std::set<std::string> names;
    // Does not go into folders through symbolic links, so each name is listed once, under the
    // folder that holds it, as in elsewhere/real.txt.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
        names.insert(entry.path().lexically_relative(folder.path()).string());
    }
    return names;
}

// Makes the folder that the target is in but not the target, so a run that follows a dangling link
// has a place to create the file. Returns an empty string so that a case can end with this call.
std::string linkTo(const temp_folder& folder, const char* target)
{
    std::filesystem::create_directory(folder / "elsewhere");
    std::filesystem::create_symlink(target, folder / zeroBalanceFile);
    return "";
}

// Relative, so the same words serve as the link's target and as the path below the test's folder.
const std::string realFile = "elsewhere/real.txt";

// As sharedFolder, with a link planted by `planter` to a file there (with the old text, owned
// by `owner`) or, when `dangling`, to none.
std::string plantedLink(const temp_folder& f, unsigned planter, unsigned owner, bool dangling)
{
    // Comes first, so that without root or the kernel's protections nothing is planted and the
    // case skips.
    if (std::string why = sharedFolder(f); !why.empty()) {
        return why;
    }
    linkTo(f, realFile.c_str());
    if (!dangling) {
        writeBytes(f / realFile, oldText);
        std::filesystem::permissions(f / realFile, std::filesystem::perms(0600));
        // The target and its folder belong to the user the run has in these cases, and mode 0600
        // lets that user write. The refusal the cases expect can therefore only be due to the
        // link.
        if (std::string why = chownTo({f / "elsewhere", f / realFile}, owner); !why.empty()) {
            return why;
        }
    }
    // Gives away the link, not its target. For the link planted by 4242, the run's user and the
    // folder's owner, root, are both someone else, which is when protected_symlinks refuses to
    // follow.
    return chownTo({f / zeroBalanceFile}, planter);
}

constexpr unsigned planter = 4242;  // another user, who shares the folder

// After its prepare function each case states whether it runs as the other user, the error
// expected for null.txt, and whether the file is written in place. Preparing happens inside the
// test, so building this table touches no file.
std::vector<identity_case> identityCases()
{
    std::vector<identity_case> cases = {
        {"a read-only file",
         [](const temp_folder& f) {
             withOldFile(f, 0444);
             // The folder is given away too, so the run could put a new file in the old one's
             // place. The refusal has to come from the file's own mode.
             return giveToRunner({f.path(), f / zeroBalanceFile});
         },
         true, EACCES, false},
        {"a private file",
         [](const temp_folder& f) {
             // A new file under the case's umask of 022 would get 0644, so a mode that was not
             // carried over shows.
             withOldFile(f, 0600);
             return std::string();
         },
         false, 0, false},
        {"an ACL that grants another user",
         [](const temp_folder& f) {
             withOldFile(f, 0640);
             // With an ACL the mode's group bits show the mask, so rw- for the owner, rw- for the
             // mask and nothing for others make identityOf read 0660 here, not the 0640 set just
             // before.
             acl_t acl = acl_from_text("u::rw-,u:65534:rw-,g::r--,m::rw-,o::---");
             const int set = acl_set_file((f / zeroBalanceFile).c_str(), ACL_TYPE_ACCESS, acl);
             acl_free(acl);
             return set == 0 ? std::string() : std::string("no ACL here: ") + std::strerror(errno);
         },
         false, 0, false},
        {"an extended attribute",
         [](const temp_folder& f) {
             withOldFile(f, 0644);
             const std::string note = "kept";
             return setxattr((f / zeroBalanceFile).c_str(), "user.note", note.data(), note.size(), 0) == 0
                        ? std::string()
                        : std::string("no extended attributes here: ") + std::strerror(errno);
         },
         false, 0, false},
        {"a file of another user",
         [](const temp_folder& f) {
             withOldFile(f, 0664);
             return chownTo({f / zeroBalanceFile}, nobody);
         },
         false, 0, false},
        {"a symbolic link to a file elsewhere",
         [](const temp_folder& f) {
             linkTo(f, realFile.c_str());
             writeBytes(f / realFile, oldText);
             return std::string();
         },
         false, 0, false},
        {"a dangling symbolic link", [](const temp_folder& f) { return linkTo(f, realFile.c_str()); }, false, 0, false},
        {"a loop of symbolic links",
         [](const temp_folder& f) {
             // The two links name each other, so opening either fails with ELOOP. For the test no
             // file existed then, and no new name may appear.
             std::filesystem::create_symlink("loop.txt", f / zeroBalanceFile);
             std::filesystem::create_symlink(zeroBalanceFile, f / "loop.txt");
             return std::string();
         },
         false, ELOOP, false},
        {"a second hard link",
         [](const temp_folder& f) {
             withOldFile(f, 0644);
             // A new file under the name null.txt would leave this second name with the old text,
             // so the text has to go into the file that is there. The test looks this name up by
             // the same literal.
             std::filesystem::create_hard_link(f / zeroBalanceFile, f / "second name");
             return std::string();
         },
         false, 0, true},
        {"a file the user may write, in a folder they may not",
         [](const temp_folder& f) {
             withOldFile(f, 0644);
             // Both files have to be there beforehand, since the run can create neither in this
             // folder. Permissions do not stop root, hence the run as another user.
             writeBytes(f / accountsFile, oldText);
             std::filesystem::permissions(f.path(), std::filesystem::perms(0555));
             return giveToRunner({f / zeroBalanceFile, f / accountsFile});
         },
         true, 0, true},
        {"a new file under umask 027", [](const temp_folder&) { return std::string(); }, false, 0, false, 027, 0640},
        {"a new file under umask 0277, which is not read-only before the run",
         [](const temp_folder&) { return std::string(); }, false, 0, false, 0277, 0400},
        {"an old file under umask 077, whose permissions a new file keeps",
         [](const temp_folder& f) {
             // Under umask 077 a mode of 0664 survives only if it is set explicitly. The case
             // gives 0 for newMode, which is not looked at when a file was there.
             withOldFile(f, 0664);
             return std::string();
         },
         false, 0, false, 077, 0},
        {"a read-only file, for root too",
         [](const temp_folder& f) {
             // Root's write would pass the kernel's check of the mode, so when the tests run as
             // root the EACCES expected here has to come from the program itself.
             withOldFile(f, 0444);
             return std::string();
         },
         false, EACCES, false},
        {"a file whose group only differs from the user's",
         [](const temp_folder& f) {
             withOldFile(f, 0664);
             return chownTo(f / zeroBalanceFile, geteuid(), nobody);
         },
         false, 0, false},
        {"a file in a group the user is not in, which a new file cannot get",
         [](const temp_folder& f) {
             withOldFile(f, 0644);
             if (std::string why = giveToRunner({f.path()}); !why.empty()) {
                 return why;
             }
             // The run, as nobody, may make a new file in its own folder but cannot give that file
             // to group 0, so only writing in place keeps the group.
             return chownTo(f / zeroBalanceFile, nobody, 0);
         },
         true, 0, true},
        {"a chain of relative links through another folder",
         [](const temp_folder& f) {
             linkTo(f, "elsewhere/hop");
             std::filesystem::create_symlink("real.txt", f / "elsewhere/hop");
             writeBytes(f / realFile, oldText);
             return std::string();
         },
         false, 0, false},
        {"a link to a file whose name has 245 bytes",
         [](const temp_folder& f) {
             // Linux allows 255 bytes in a file name, so a temporary name made by lengthening this
             // one has only 10 bytes to spare.
             const std::string longName = "elsewhere/" + std::string(245, 'n');
             linkTo(f, longName.c_str());
             writeBytes(f / longName, oldText);
             return std::string();
         },
         false, 0, false},
        {"another user's link in a shared folder to a private file of root's",
         [](const temp_folder& f) { return plantedLink(f, nobody, 0, false); }, false, EACCES, false},
        {"another user's dangling link in a shared folder",
         [](const temp_folder& f) { return plantedLink(f, nobody, 0, true); }, false, EACCES, false},
        {"another user's link in a shared folder to a private file of the user's",
         [](const temp_folder& f) { return plantedLink(f, planter, nobody, false); }, true, EACCES, false},
        {"inode flags the owner set: synchronous, not dumped, no access times",
         [](const temp_folder& f) {
             withOldFile(f, 0644);
             return setFlags(f / zeroBalanceFile, FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL);
         },
         false, 0, false},
        // A new file takes such flags from its folder, which got them after the file was made.
        {"a file without the flags that its folder gives new files",
         [](const temp_folder& f) {
             withOldFile(f, 0644);
             return setFlags(f.path(), FS_NODUMP_FL | FS_NOATIME_FL);
         },
         false, 0, false},
        // Outside ids all read as the overflow id there, the file's owner and the run's alike.
        {"another user's file writable by all, from a user namespace that maps no id",
         [](const temp_folder& f) {
             // Write permission for all is what lets the run write here: inside a user namespace
             // that does not map the file's ids, root's privileges do not reach the file, nor
             // could a new file be given to its owner.
             withOldFile(f, 0666);
             if (std::string why = userNamespaces(); !why.empty()) {
                 return why;
             }
             return chownTo({f / zeroBalanceFile}, planter);
         },
         false, 0, true, 022, 0644, true},
        {"another user's file in a shared folder, writable by all",
         [](const temp_folder& f) {
             if (std::string why = sharedFolder(f); !why.empty()) {
                 return why;
             }
             // The mode alone would allow the write. With protected_regular on, the kernel refuses
             // an open with O_CREAT, as `>` makes, of a file in such a folder that belongs neither
             // to the opener nor to the folder's owner.
             withOldFile(f, 0666);
             return chownTo({f / zeroBalanceFile}, nobody);
         },
         false, EACCES, false},
    };
    // Three modes, with the setuid, setgid and sticky bit in turn, each tried both ways, make six
    // cases. A case that is to run as root skips when the tests do not.
    for (const unsigned mode : {04755U, 02775U, 01644U}) {
        for (const bool asOwner : {false, true}) {
            std::ostringstream what;
            what << "mode " << std::oct << mode << (asOwner ? ", as its owner without privileges" : ", as root");
            cases.push_back({what.str(),
                             [mode, asOwner](const temp_folder& f) {
                                 if (!asOwner && geteuid() != 0) {
                                     return needsRoot();
                                 }
                                 withOldFile(f, mode);
                                 return asOwner ? giveToRunner({f.path(), f / zeroBalanceFile}) : std::string();
                             },
                             asOwner, 0, false});
        }
    }
    return cases;
}

class AReplace : public testing::TestWithParam<identity_case> {};

TEST_P(AReplace, KeepsWhatTheUserMadeOfTheFile)
{
    const identity_case& c = GetParam();
    const temp_folder folder;
    if (const std::string cannot = c.prepare(folder); !cannot.empty()) {
        GTEST_SKIP() << cannot;
    }
    // The link's text and the path it leads to are taken before the run. If the run replaced the
    // link, the later checks would still look where the text belongs.
    const auto link = linkOf(folder / zeroBalanceFile);
    const auto file = reached(folder);
    std::error_code missing;
    // With the error code a loop of links counts as no file instead of throwing.
    const bool existed = std::filesystem::exists(file, missing);
    const identity before = identityOf(file);
    struct stat old {};
    stat(file.c_str(), &old);
    std::set<std::string> expectedNames = allEntries(folder);
    // Expected even when null.txt is refused: the failure of one file must not keep the run from
    // writing the other.
    expectedNames.insert(accountsFile);
    // For a dangling link the new name is that of its target, such as elsewhere/real.txt; for an
    // empty folder it is null.txt. Any further name, such as a temporary file left behind, fails
    // the comparison.
    if (!existed && c.refusal == 0) {
        expectedNames.insert(file.lexically_relative(folder.path()).string());
    }

    const std::optional<unsigned> user = c.asOtherUser ? unprivilegedUser() : std::nullopt;
    const program_for program(user);
    run_options options;
    options.workingDirectory = folder.path();
    options.userId = user;
    options.fileMask = c.fileMask;
    options.userNamespace = c.userNamespace;
    const run_result result = runProgram(program.path(), options);

    EXPECT_EQ(c.refusal == 0 ? 0 : 1, result.exitStatus);
    EXPECT_EQ(expectedOutput, result.out);
    // The whole of the error output is compared, so a successful run must be silent and a refused
    // one must say this one line and no more.
    EXPECT_EQ(c.refusal == 0
                  ? std::string()
                  : "bank_accounts: cannot write \"null.txt\": " + std::string(std::strerror(c.refusal)) + "\n",
              result.err);
    EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
    EXPECT_EQ(link, linkOf(folder / zeroBalanceFile));
    EXPECT_EQ(expectedNames, allEntries(folder));
    if (c.refusal == 0) {
        EXPECT_EQ(expectedZeroBalance, readBytes(file));
    } else if (existed) {
        EXPECT_EQ(oldText, readBytes(file));
    }
    struct stat now {};
    if (existed) {
        EXPECT_EQ(before, identityOf(file));
        EXPECT_EQ(0, stat(file.c_str(), &now));
        // The inode number tells writing in place from replacing. It must stay the same when the
        // file was written in place or refused, and differ otherwise.
        EXPECT_EQ(c.writtenInPlace || c.refusal != 0, now.st_ino == old.st_ino);
    } else if (c.refusal == 0) {
        EXPECT_EQ(0, stat(file.c_str(), &now));
        EXPECT_EQ(c.newMode, now.st_mode & 07777U);
    }
    if (c.writtenInPlace && old.st_nlink > 1) {
        EXPECT_EQ(expectedZeroBalance, readBytes(folder / "second name"));
    }
}

INSTANTIATE_TEST_SUITE_P(FileIdentity, AReplace, testing::ValuesIn(identityCases()), caseName<identity_case>);

// What a case keeps open from its preparation to its check: a FIFO's reader, a lease's holder.
struct kept_open {
    // This struct releases nothing by itself: the case's check closes the reader and waits for the
    // lease's holder. -1 means that the case has none.
    int reader = -1;
    pid_t leaseHolder = -1;
};

// A name that leads to something a write must not hang on, a place where a new file cannot take
// the name's place, or a run that fails where nothing was before.
struct special_case {
    std::string what;
    // Prepares the folder and the run; says why the machine cannot hold the case, or "".
    std::function<std::string(const temp_folder&, run_options&, kept_open&)> prepare;
    int exitStatus;
    // 0 where the run is to end by itself; its standard output is then expected in full.
    int signal;
    std::string err;
    std::set<std::string> names;  // everything in the folder afterwards
    // Runs before the folder's names are compared, and also undoes what the preparation left, such
    // as an open FIFO or the append-only flag.
    std::function<void(const temp_folder&, const kept_open&)> check;
};

void PrintTo(const special_case& c, std::ostream* out)
{
    *out << c.what;
}

std::string fifo(const temp_folder& f)
{
    return mkfifo((f / zeroBalanceFile).c_str(), 0666) == 0 ? "" : std::string("mkfifo: ") + std::strerror(errno);
}

// Sets or clears the append-only flag of a folder; says why it cannot.
std::string appendOnly(const std::filesystem::path& folder, bool on)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    std::string why;
    if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        why = std::string("no file flags here: ") + std::strerror(errno);
    } else {
        // Starts from the flags just read, as the ioctl replaces them all. Linux lets only a
        // process with CAP_LINUX_IMMUTABLE change this one, so elsewhere the words returned make
        // the case skip. It has to be cleared again after a case, because no name can be removed
        // from an append-only folder.
        flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            why = std::string("cannot make a folder append-only here: ") + std::strerror(errno);
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return why;
}

const std::set<std::string> bothFiles{accountsFile, zeroBalanceFile};

// A process that holds a read lease on `file` until the kernel asks for it, then gives it up
// and ends with status 0; -1 where leases cannot be had.
pid_t holdLease(const std::filesystem::path& file)
{
    // The pipe makes the parent wait until the child knows whether it has the lease: one byte, 1
    // for held and 0 for not. Without it the run could open the file before the lease is there.
    std::array<int, 2> ready{};
    if (pipe(ready.data()) != 0) {
        return -1;
    }
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        sigset_t asked{};
        sigemptyset(&asked);
        sigaddset(&asked, SIGIO);
        // Blocked before the lease is taken, so a request that comes early stays pending for
        // sigtimedwait. Left unblocked, SIGIO would end the process by default.
        sigprocmask(SIG_BLOCK, &asked, nullptr);
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const char held = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 1 : 0;
        if (write(ready[1], &held, 1) != 1 || held == 0) {
            _exit(1);
        }
        // Longer than the 10 seconds that the test gives the run, so the holder does not give up
        // first, yet limited, so it ends by itself if nobody ever asks.
        const timespec patience{20, 0};
        const bool broken = sigtimedwait(&asked, nullptr, &patience) == SIGIO;
        // Status 0 takes both the kernel's request and the lease given up after it; 2 means that
        // one of them failed, and 1 above that there was no lease at all.
        _exit(broken && fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 2);
    }
    // The parent's copy of the writing end goes before the read, so a child that ends without
    // writing gives end of file instead of a wait without end.
    close(ready[1]);
    char held = 0;
    const bool got = holder > 0 && read(ready[0], &held, 1) == 1 && held == 1;
    close(ready[0]);
    // A child without a lease is waited for here; one that holds it is left for the case's check,
    // which needs its exit status.
    if (holder > 0 && !got) {
        waitpid(holder, nullptr, 0);
    }
    return got ? holder : -1;
}

std::vector<special_case> specialCases()
{
    return {
        {"a FIFO with no reader", [](const temp_folder& f, run_options&, kept_open&) { return fifo(f); }, 1, 0,
         failureLine(quoted(zeroBalanceFile), ENXIO), bothFiles,
         [](const temp_folder& f, const kept_open&) { EXPECT_TRUE(std::filesystem::is_fifo(f / zeroBalanceFile)); }},
        {"a FIFO with a reader",
         [](const temp_folder& f, run_options&, kept_open& others) {
             if (std::string why = fifo(f); !why.empty()) {
                 return why;
             }
             // The reader has to be there before the run, since without one a non-blocking open
             // for writing gives ENXIO, as in the case before. O_NONBLOCK here opens the reading
             // end without waiting for a writer.
             others.reader = open((f / zeroBalanceFile).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             return others.reader >= 0 ? "" : std::string("open: ") + std::strerror(errno);
         },
         0, 0, "", bothFiles,
         [](const temp_folder&, const kept_open& others) {
             std::string text(1024, '\0');
             // The run has ended by now, and what it wrote stays in the pipe because this reader
             // kept it open. One read of up to 1024 bytes takes it.
             const ssize_t got = read(others.reader, text.data(), text.size());
             text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
             EXPECT_EQ(expectedZeroBalance, text);
             close(others.reader);
         }},
        {"another user's FIFO in a shared folder",
         [](const temp_folder& f, run_options&, kept_open&) {
             std::string why = sharedFolder(f);
             // Each step is taken only while there is no reason to skip. protected_fifos then
             // refuses the run's O_CREAT open of a FIFO that is neither its own nor the folder
             // owner's.
             why = why.empty() ? fifo(f) : why;
             return why.empty() ? chownTo({f / zeroBalanceFile}, nobody) : why;
         },
         1, 0, failureLine(quoted(zeroBalanceFile), EACCES), bothFiles,
         [](const temp_folder& f, const kept_open&) { EXPECT_TRUE(std::filesystem::is_fifo(f / zeroBalanceFile)); }},
        {"a file bound over null.txt, as a container's volume is",
         [](const temp_folder& f, run_options& options, kept_open&) {
             withOldFile(f, 0644);
             writeBytes(f / "volume.txt", oldText);
             // A name that is a mount point cannot be replaced by a rename, so success here means
             // that the text was written into the bound file.
             options.bindMounts = {{f / "volume.txt", f / zeroBalanceFile}};
             return needsRoot();
         },
         0,
         0,
         "",
         {accountsFile, zeroBalanceFile, "volume.txt"},
         [](const temp_folder& f, const kept_open&) {
             EXPECT_EQ(expectedZeroBalance, readBytes(f / "volume.txt"));
             // Seen from outside the run's mount, null.txt is the file underneath, which must not
             // have changed.
             EXPECT_EQ(oldText, readBytes(f / zeroBalanceFile));
         }},
        {"no /proc, as in a bare chroot",
         [](const temp_folder& f, run_options& options, kept_open&) {
             withOldFile(f, 0644);
             options.withoutProc = true;
             return sanitized ? "AddressSanitizer cannot start without /proc" : needsRoot();
         },
         0, 0, "", bothFiles,
         [](const temp_folder& f, const kept_open&) {
             EXPECT_EQ(expectedZeroBalance, readBytes(f / zeroBalanceFile));
         }},
        {"an append-only folder, which keeps every name it has",
         [](const temp_folder& f, run_options&, kept_open&) {
             withOldFile(f, 0644);
             // In such a folder names can be added but neither renamed nor removed. A temporary
             // file made on the way would have to stay, and the expected names allow none.
             writeBytes(f / accountsFile, oldText);
             return appendOnly(f.path(), true);
         },
         0, 0, "", bothFiles,
         [](const temp_folder& f, const kept_open&) {
             EXPECT_EQ("", appendOnly(f.path(), false));
             EXPECT_EQ(expectedZeroBalance, readBytes(f / zeroBalanceFile));
         }},
        {"an append-only folder that its user may not read, only write and search",
         [](const temp_folder& f, run_options& options, kept_open&) {
             withOldFile(f, 0644);
             writeBytes(f / accountsFile, oldText);
             options.userId = nobody;
             std::string why = chownTo({f.path(), f / zeroBalanceFile, f / accountsFile}, nobody);
             // Write and search permission still let the user add names, but the folder can no
             // longer be opened for reading, which is how appendOnly itself gets at the flags.
             if (why.empty() && chmod(f.path().c_str(), 0333) != 0) {
                 why = std::string("chmod: ") + std::strerror(errno);
             }
             // The flag comes last, because Linux refuses to change the owner or mode of an
             // append-only folder.
             return why.empty() ? appendOnly(f.path(), true) : why;
         },
         0, 0, "", bothFiles,
         [](const temp_folder& f, const kept_open&) {
             EXPECT_EQ("", appendOnly(f.path(), false));
             EXPECT_EQ(expectedZeroBalance, readBytes(f / zeroBalanceFile));
         }},
        {"a file-size limit in an empty folder",
         [](const temp_folder&, run_options& options, kept_open&) {
             // With a limit of 0 bytes even the first byte written fails with EFBIG. Both files
             // must be reported, and the empty set of names asks that no empty file be left.
             options.fileSizeLimit = 0;
             return std::string();
         },
         1,
         0,
         failureLine(quoted(accountsFile), EFBIG) + failureLine(quoted(zeroBalanceFile), EFBIG),
         {},
         [](const temp_folder&, const kept_open&) {}},
        // The run ignores the limit's signal, so that the failure is reported.
        {"a file-size limit in an empty folder, with its signal left as it is",
         [](const temp_folder&, run_options& options, kept_open&) {
             options.fileSizeLimit = 0;
             // SIGXFSZ ends a process by default, yet the case expects exit status 1 and no
             // signal, the same as when it is ignored from the start.
             options.fileSizeSignalIgnored = false;
             return std::string();
         },
         1,
         0,
         failureLine(quoted(accountsFile), EFBIG) + failureLine(quoted(zeroBalanceFile), EFBIG),
         {},
         [](const temp_folder&, const kept_open&) {}},
        // As Samba and NFS servers hold one: the run waits until it is given up, as `>` does.
        {"a read lease held by another process, given up when asked",
         [](const temp_folder& f, run_options&, kept_open& others) {
             withOldFile(f, 0644);
             // Opening the file for writing makes the kernel send the holder SIGIO and, for a
             // blocking open, wait until the lease is gone.
             others.leaseHolder = holdLease(f / zeroBalanceFile);
             return others.leaseHolder > 0 ? std::string() : std::string("no leases here");
         },
         0, 0, "", bothFiles,
         [](const temp_folder& f, const kept_open& others) {
             int status = 0;
             // Ends the wait for the child and shows that the run really met the lease, as the
             // holder gives status 0 only after it was asked.
             EXPECT_EQ(others.leaseHolder, waitpid(others.leaseHolder, &status, 0));
             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lease was not broken";
             EXPECT_EQ(expectedZeroBalance, readBytes(f / zeroBalanceFile));
         }},
    };
}

class NoName : public testing::TestWithParam<special_case> {};

TEST_P(NoName, HangsARunOrKeepsItFromWriting)
{
    const special_case& c = GetParam();
    const temp_folder folder;
    run_options options;
    options.workingDirectory = folder.path();
    // Turns a run that hangs, on a FIFO for instance, into a failure instead of a stalled test
    // program.
    options.timeout = std::chrono::seconds(10);
    kept_open others;
    if (const std::string cannot = c.prepare(folder, options, others); !cannot.empty()) {
        // A preparation may stop half way, so the flag is cleared here too; whether that worked
        // does not matter for the skip.
        appendOnly(folder.path(), false);
        GTEST_SKIP() << cannot;
    }
    const program_for program(options.userId);
    const run_result result = runProgram(program.path(), options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(c.exitStatus, result.exitStatus);
    EXPECT_EQ(c.signal, result.signal);
    EXPECT_EQ(c.signal == 0 ? expectedOutput : "", result.out);
    EXPECT_EQ(c.err, result.err);
    // Has to come before the names are compared, since it is what ends the special state of the
    // folder.
    c.check(folder, others);
    EXPECT_EQ(c.names, entries(folder.path()));
    if (c.names.contains(accountsFile)) {
        EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
    }
}

INSTANTIATE_TEST_SUITE_P(FileIdentity, NoName, testing::ValuesIn(specialCases()), caseName<special_case>);

// An XFS file system of its own, mounted from an image while this lives; `why` says why not.
class xfs_mount {
public:
    // Reports failure through `why` instead of throwing, so whoever makes one must look there
    // before using path().
    xfs_mount()
    {
        if (!needsRoot().empty()) {
            why = needsRoot();
            return;
        }
        const std::filesystem::path image = holder / "xfs.img";
        std::filesystem::create_directory(point);
        // The smallest that mkfs.xfs makes; sparse, so it takes little room.
        writeBytes(image, "");
        // 300 << 20 is 314572800 bytes. Only the length is set, and blocks are taken as mkfs.xfs
        // and the tests write.
        std::filesystem::resize_file(image, 300U << 20U);
        if (runTool("mkfs.xfs", {"-q", "-f", image.string()}) != 0) {
            why = "cannot make an XFS file system here (Debian: xfsprogs)";
        } else if (runTool("mount", {"-o", "loop", image.string(), point.string()}) != 0) {
            why = "cannot mount an XFS image here (no loop devices, or no XFS in the kernel)";
        } else {
            // Set only after mount succeeded, so the destructor never detaches something that this
            // object did not mount.
            mounted = true;
        }
    }
    xfs_mount(const xfs_mount&) = delete;
    xfs_mount& operator=(const xfs_mount&) = delete;
    ~xfs_mount()
    {
        if (mounted) {
            // Detaches at once even if something still uses the mount. The destructor's body runs
            // before the members go, so the mount is off before `holder` is destroyed.
            umount2(point.c_str(), MNT_DETACH);
        }
    }

    [[nodiscard]] const std::filesystem::path& path() const { return point; }

    std::string why;

private:
    // Has to stay above `point`, whose initialiser uses it: members are initialised in the order
    // they are declared.
    temp_folder holder;
    std::filesystem::path point = holder / "mounted";
    bool mounted = false;
};

unsigned projectOf(const std::filesystem::path& file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct fsxattr attributes {};
    const bool read = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
    if (fd >= 0) {
        close(fd);
    }
    // All ones stand for "could not be read", which matches neither the project the test sets nor
    // the 0 it expects for the other file.
    return read ? attributes.fsx_projid : ~0U;
}

bool setProject(const std::filesystem::path& file, unsigned project)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct fsxattr attributes {};
    // The present attributes are read first because FS_IOC_FSSETXATTR writes the whole struct. If
    // the read fails, nothing is written, as the struct would clear the rest.
    bool set = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
    attributes.fsx_projid = project;
    set = set && ioctl(fd, FS_IOC_FSSETXATTR, &attributes) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return set;
}

// A file in a project of XFS project quotas stays in it, as after `>`, whoever runs the program.
TEST(FileIdentity, AReplaceKeepsTheProjectOfProjectQuotas)
{
    constexpr unsigned project = 42;
    for (const bool asOwner : {false, true}) {
        SCOPED_TRACE(asOwner ? "as the file's owner" : "as root");
        // Made anew for each round and unmounted at its end, so the second run does not see files
        // from the first.
        const xfs_mount xfs;
        if (!xfs.why.empty()) {
            GTEST_SKIP() << xfs.why;
        }
        writeBytes(xfs.path() / zeroBalanceFile, oldText);
        writeBytes(xfs.path() / accountsFile, oldText);
        ASSERT_TRUE(setProject(xfs.path() / zeroBalanceFile, project));
        const std::optional<unsigned> user = asOwner ? unprivilegedUser() : std::nullopt;
        if (user) {
            // The folder goes to the user as well, so that the run can make a new file in it and
            // is free to replace the old one.
            for (const auto& file : {xfs.path(), xfs.path() / zeroBalanceFile, xfs.path() / accountsFile}) {
                ASSERT_EQ(0, chown(file.c_str(), *user, *user));
            }
        }
        const program_for program(user);
        run_options options = in(xfs.path());
        options.userId = user;
        const run_result result = runProgram(program.path(), options);

        expectCompleteRun(xfs.path(), result);
        EXPECT_EQ(project, projectOf(xfs.path() / zeroBalanceFile));
        // The other file was never put into a project, so it must remain in project 0; this
        // catches a project applied to more than its own file.
        EXPECT_EQ(0U, projectOf(xfs.path() / accountsFile));
    }
}

struct fsxattr fileSystemAttributesOf(const std::filesystem::path& file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct fsxattr attributes {};
    if (fd < 0 || ioctl(fd, FS_IOC_FSGETXATTR, &attributes) != 0) {
        // On failure the flags read as all ones and the rest as 0. The test's check that
        // accountsFile has none of the flags then fails, instead of passing on a struct that was
        // never filled.
        attributes = {};
        attributes.fsx_xflags = ~0U;
    }
    if (fd >= 0) {
        close(fd);
    }
    return attributes;
}

// The flags, hints and project that `>` keeps with an XFS file stay with the new one, which
// takes the old one's place rather than its text.
TEST(FileIdentity, AReplaceKeepsTheFlagsAndHintsOfXfs)
{
    // 1048576 bytes; XFS takes such a hint only as a multiple of its block size.
    constexpr unsigned megabyte = 1U << 20U;
    constexpr unsigned project = 7;
    const xfs_mount xfs;
    if (!xfs.why.empty()) {
        GTEST_SKIP() << xfs.why;
    }
    // Empty on purpose: XFS refuses to change the extent size hint of a file that has blocks
    // already. The old text therefore goes in only after the attributes are set, into this same
    // file.
    writeBytes(xfs.path() / zeroBalanceFile, "");
    writeBytes(xfs.path() / accountsFile, oldText);
    {
        const int fd = open((xfs.path() / zeroBalanceFile).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_LE(0, fd);
        struct fsxattr attributes {};
        ASSERT_EQ(0, ioctl(fd, FS_IOC_FSGETXATTR, &attributes));
        attributes.fsx_xflags |= FS_XFLAG_NODEFRAG | FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE;
        attributes.fsx_extsize = megabyte;
        attributes.fsx_cowextsize = megabyte;
        attributes.fsx_projid = project;
        const bool set = ioctl(fd, FS_IOC_FSSETXATTR, &attributes) == 0;
        // Closed before the assertion, which leaves the test at once when it fails.
        close(fd);
        ASSERT_TRUE(set) << std::strerror(errno);
    }
    writeBytes(xfs.path() / zeroBalanceFile, oldText);
    struct stat before {};
    ASSERT_EQ(0, stat((xfs.path() / zeroBalanceFile).c_str(), &before));
    const run_result result = runProgram(programPath(), in(xfs.path()));

    expectCompleteRun(xfs.path(), result);
    const struct fsxattr after = fileSystemAttributesOf(xfs.path() / zeroBalanceFile);
    // Only the three flags set above are compared, since XFS may report others of its own.
    EXPECT_EQ(FS_XFLAG_NODEFRAG | FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE,
              after.fsx_xflags & (FS_XFLAG_NODEFRAG | FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE));
    EXPECT_EQ(megabyte, after.fsx_extsize);
    EXPECT_EQ(megabyte, after.fsx_cowextsize);
    EXPECT_EQ(project, after.fsx_projid);
    struct stat now {};
    ASSERT_EQ(0, stat((xfs.path() / zeroBalanceFile).c_str(), &now));
    // A file written in place would keep its attributes without any effort. The new inode number
    // shows that they were carried over to another file.
    EXPECT_NE(before.st_ino, now.st_ino) << "written in place, not replaced";
    // Nothing set these flags on the other file, so they must not turn up there.
    EXPECT_EQ(0U, fileSystemAttributesOf(xfs.path() / accountsFile).fsx_xflags &
                      (FS_XFLAG_NODEFRAG | FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE));
}

}  // namespace
