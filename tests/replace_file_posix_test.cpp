#include "replace_steps_posix.hpp"
#include "signals.hpp"

#include "expected_run.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::error_code replaceUsing(const std::filesystem::path& target, const text_writer& write, temporary_name naming,
                             const replace_hooks& hooks = {})
{
    posix_steps steps(naming, hooks);
    return replaceThrough(steps, target, write).reason;
}

const temporary_name schemes[] = {temporary_name::none_where_supported, temporary_name::always};

const char* nameOf(temporary_name naming)
{
    return naming == temporary_name::always ? "named" : "unnamed";
}

std::error_code replaceWith(const std::filesystem::path& target, const std::string& text, temporary_name naming)
{
    return replaceUsing(
        target, [&text](std::ostream& out) { out << text << std::flush; }, naming);
}

TEST(ReplaceFileEitherWay, ReplacesWholeAndLeavesNothingBeside)
{
    for (const temporary_name naming : schemes) {
        SCOPED_TRACE(nameOf(naming));
        const temp_folder folder;
        const auto target = folder / "out.txt";
        EXPECT_FALSE(replaceWith(target, "first\n", naming));
        writeBytes(target, "a much longer old text\nof two lines\n");
        EXPECT_FALSE(replaceWith(target, "second\n", naming));
        EXPECT_EQ("second\n", readBytes(target));
        EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));

        std::filesystem::create_directory(folder / "blocked");
        EXPECT_EQ(std::errc::is_a_directory, replaceWith(folder / "blocked", "new\n", naming));
        EXPECT_EQ((std::set<std::string>{"blocked", "out.txt"}), entries(folder.path()));
    }
}

TEST(ReplaceFileEitherWay, PassesOverNamesThisProcessIdLeftBefore)
{
    // A run killed long ago may have had the same process id, and another user sharing the folder
    // may plant every name a run tries (100): then the file that was opened, old or just
    // created, is written in place.
    for (const temporary_name naming : schemes) {
        for (const bool oldFile : {true, false}) {
            for (const int left : {99, 100}) {
                SCOPED_TRACE(std::string(nameOf(naming)) + (oldFile ? ", an old file, " : ", no file, ") +
                             std::to_string(left) + " names left");
                const temp_folder folder;
                struct stat before {};
                if (oldFile) {
                    writeBytes(folder / "out.txt", "old\n");
                    ASSERT_EQ(0, stat((folder / "out.txt").c_str(), &before));
                }
                std::set<std::string> names{"out.txt"};
                for (int attempt = 0; attempt < left; ++attempt) {
                    const std::string name = temporaryName("out.txt", static_cast<unsigned long>(getpid()), attempt);
                    writeBytes(folder / name, "stale\n");
                    names.insert(name);
                }
                const std::error_code failure = replaceWith(folder / "out.txt", "new\n", naming);
                EXPECT_FALSE(failure) << failure.message();
                EXPECT_EQ("new\n", readBytes(folder / "out.txt"));
                struct stat after {};
                ASSERT_EQ(0, stat((folder / "out.txt").c_str(), &after));
                if (oldFile) {
                    EXPECT_EQ(left == 100, before.st_ino == after.st_ino);
                }
                EXPECT_EQ(names, entries(folder.path()));
                EXPECT_EQ("stale\n",
                          readBytes(folder / temporaryName("out.txt", static_cast<unsigned long>(getpid()), 0)));
            }
        }
    }
}

// Only an exclusive create makes a file the run's own. What another user puts at a dangling
// link's end meanwhile (here: an empty private file) is a file that was there: it keeps its
// mode, and its owner, and gets the text.
TEST(ReplaceFileEitherWay, NeverTakesAFileThatAppearsBetweenTheOpensForItsOwn)
{
    for (const temporary_name naming : schemes) {
        SCOPED_TRACE(nameOf(naming));
        const temp_folder folder;
        const auto target = folder / "out.txt";
        const auto real = folder / "real.txt";
        std::filesystem::create_symlink("real.txt", target);
        const unsigned owner = geteuid() == 0 ? 4242 : geteuid();
        replace_hooks hooks;
        hooks.beforeOpeningWhatIsThere = [&real, owner] {
            writeBytes(real, "");
            ASSERT_EQ(0, chmod(real.c_str(), 0600));
            ASSERT_EQ(0, chown(real.c_str(), owner, owner));
        };
        const std::error_code failure = replaceUsing(
            target, [](std::ostream& out) { out << "new\n"
                                                << std::flush; }, naming, hooks);
        EXPECT_FALSE(failure) << failure.message();
        EXPECT_TRUE(std::filesystem::is_symlink(target));
        EXPECT_EQ("new\n", readBytes(real));
        struct stat now {};
        ASSERT_EQ(0, stat(real.c_str(), &now));
        EXPECT_EQ(0600U, now.st_mode & 07777U);
        EXPECT_EQ(owner, now.st_uid);
        EXPECT_EQ((std::set<std::string>{"out.txt", "real.txt"}), entries(folder.path()));
    }
}

// With a file-size limit and its signal at the default, as a shell's `ulimit -f` leaves it: the
// write fails and says so, the old text stays, and nothing is left beside it.
TEST(ReplaceFileEitherWay, ReportsAFileSizeLimitAndKeepsTheOldText)
{
    for (const temporary_name naming : schemes) {
        for (const bool oldFile : {true, false}) {
            SCOPED_TRACE(std::string(nameOf(naming)) + (oldFile ? ", an old file" : ", no file"));
            const temp_folder folder;
            const auto target = folder / "out.txt";
            if (oldFile) {
                writeBytes(target, "old\n");
            }
            const pid_t child = fork();
            if (child == 0) {
                static_cast<void>(signal(SIGXFSZ, SIG_DFL));
                const rlimit noBytes{0, 0};
                setrlimit(RLIMIT_FSIZE, &noBytes);
                setUpSignals();
                const std::error_code failure = replaceWith(target, "new\n", naming);
                _exit(failure == std::errc::file_too_large ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(0, WEXITSTATUS(status));
            EXPECT_EQ(oldFile ? std::set<std::string>{"out.txt"} : std::set<std::string>{}, entries(folder.path()));
            if (oldFile) {
                EXPECT_EQ("old\n", readBytes(target));
            }
        }
    }
}

// Writes "new\n" to `target`, doing `meanwhile` before the first write, as another process could.
std::error_code replaceDoing(const std::filesystem::path& target, temporary_name naming,
                             const std::function<void()>& meanwhile)
{
    bool done = false;
    return replaceUsing(
        target,
        [&](std::ostream& out) {
            if (!done) {
                done = true;
                meanwhile();
            }
            out << "new\n" << std::flush;
        },
        naming);
}

// Fills a file system with files of a block each until it has no block or no inode left.
void fillUp(const std::filesystem::path& folder)
{
    const std::string block(4096, 'f');
    for (int n = 0;; ++n) {
        const int fd = open((folder / ("filler" + std::to_string(n))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bool wrote = fd >= 0 && write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        if (fd >= 0) {
            close(fd);
        }
        if (!wrote) {
            return;
        }
    }
}

// A file system without room for a second copy, for want of blocks or of inodes, where `>`
// still writes: the text goes into the old file, and nothing is left beside it.
TEST(ReplaceFileEitherWay, WritesInPlaceWhereTheFileSystemHasNoRoomBeside)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    for (const temporary_name naming : schemes) {
        for (const char* const limit : {"size=64k", "nr_inodes=4"}) {
            SCOPED_TRACE(std::string(nameOf(naming)) + ", " + limit);
            const temp_folder folder;
            const auto target = folder / "out.txt";
            const pid_t child = fork();
            if (child == 0) {
                // In a mount namespace of its own, so that the mount ends with the child.
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", folder.path().c_str(), "tmpfs", 0, limit) != 0) {
                    _exit(2);
                }
                writeBytes(target, std::string(8192, 'o'));
                fillUp(folder.path());
                const std::set<std::string> before = entries(folder.path());
                const std::error_code failure = replaceWith(target, "new\n", naming);
                int outcome = 0;
                if (failure) {
                    std::cerr << failure.message() << '\n';
                    outcome = 1;
                } else if (readBytes(target) != "new\n") {
                    outcome = 3;
                } else if (entries(folder.path()) != before) {
                    outcome = 4;
                }
                _exit(outcome);
            }
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            if (WEXITSTATUS(status) == 2) {
                GTEST_SKIP() << "cannot mount a small file system here";
            }
            EXPECT_EQ(0, WEXITSTATUS(status)) << "1: failed, 3: another text, 4: a file left beside";
        }
    }
}

// A signal that ends the program in the middle of a write, whichever its default action is that
// ends it: the old file stays, nothing is left beside it, and the program dies of that signal.
TEST(ReplaceFileEitherWay, LeavesNothingBehindWhenASignalEndsTheRun)
{
    for (const temporary_name naming : schemes) {
        for (const int signal : {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGALRM,   SIGUSR1,      SIGUSR2, SIGXCPU,
                                 SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSTKFLT, SIGSYS,       SIGTRAP, SIGBUS,
                                 SIGSEGV,   SIGILL,  SIGFPE,  SIGABRT, SIGRTMIN,  SIGRTMIN + 1, SIGRTMAX}) {
            // Without a name of ours no handler of ours is set, and a sanitizer's takes these.
            const bool faultSignal = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE;
            if (naming == temporary_name::none_where_supported && faultSignal) {
                continue;
            }
            SCOPED_TRACE(std::string(nameOf(naming)) + ", " + strsignal(signal));
            const temp_folder folder;
            const auto target = folder / "out.txt";
            writeBytes(target, "old\n");
            const pid_t child = fork();
            if (child == 0) {
                const rlimit noCore{0, 0};
                setrlimit(RLIMIT_CORE, &noCore);
                setUpSignals();
                static_cast<void>(replaceUsing(
                    target,
                    [signal](std::ostream& out) {
                        out << "half" << std::endl;
                        static_cast<void>(raise(signal));
                        out << "the rest" << std::endl;
                    },
                    naming));
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(signal, WTERMSIG(status));
            EXPECT_EQ("old\n", readBytes(target));
            EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
        }
    }
}

// The opened file loses its last name while the text is written, as when another run that
// created it fails and removes it: where nothing took the name, the run starts again, as a new
// run would, so that the text is at the name. Where another file took it, that came after this
// replace, as a later `>` would, and stays.
TEST(ReplaceFileEitherWay, PutsTheTextAtTheNameWhereTheOpenedFileWasRemoved)
{
    struct removal {
        const char* what;
        const char* putThere;  // what another process puts at the name meanwhile, or nullptr
        const char* expected;  // at the name afterwards
    };
    for (const removal& r :
         {removal{"removed", nullptr, "new\n"}, removal{"removed and taken", "theirs\n", "theirs\n"}}) {
        for (const temporary_name naming : schemes) {
            SCOPED_TRACE(std::string(nameOf(naming)) + ", " + r.what);
            const temp_folder folder;
            const auto target = folder / "out.txt";
            writeBytes(target, "old\n");
            const std::error_code failure = replaceDoing(target, naming, [&] {
                std::filesystem::remove(target);
                if (r.putThere != nullptr) {
                    writeBytes(target, r.putThere);
                }
            });
            EXPECT_FALSE(failure) << failure.message();
            EXPECT_EQ(r.expected, readBytes(target));
            EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
        }
    }
}

// A folder on the target's path is swapped for another between the open and the replace: the
// opened file still has its name, and is replaced there. Nothing is made in the other folder,
// where no file may be made (/proc) or where a file of that name is not the opened one.
TEST(ReplaceFileEitherWay, ReplacesTheOpenedFileWhereAFolderOnItsPathIsSwappedAfterTheOpen)
{
    struct swap {
        const char* what;
        const char* other;  // what the link on the path leads to afterwards, from the test's folder
    };
    for (const swap& s : {swap{"for /proc", "/proc"}, swap{"for a folder with a file of that name", "other"}}) {
        for (const temporary_name naming : schemes) {
            SCOPED_TRACE(std::string(nameOf(naming)) + ", swapped " + s.what);
            const temp_folder folder;
            std::filesystem::create_directory(folder / "real");
            std::filesystem::create_directory(folder / "other");
            writeBytes(folder / "real" / "out.txt", "old\n");
            writeBytes(folder / "other" / "out.txt", "theirs\n");
            std::filesystem::create_directory_symlink("real", folder / "via");
            struct stat before {};
            ASSERT_EQ(0, stat((folder / "real" / "out.txt").c_str(), &before));
            replace_hooks hooks;
            hooks.afterOpening = [&folder, &s] {
                std::filesystem::remove(folder / "via");
                std::filesystem::create_directory_symlink(s.other, folder / "via");
            };
            const std::error_code failure = replaceUsing(
                folder / "via" / "out.txt", [](std::ostream& out) { out << "new\n"
                                                                        << std::flush; }, naming, hooks);
            EXPECT_FALSE(failure) << failure.message();
            EXPECT_EQ("new\n", readBytes(folder / "real" / "out.txt"));
            struct stat after {};
            ASSERT_EQ(0, stat((folder / "real" / "out.txt").c_str(), &after));
            EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not replaced";
            EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder / "real"));
            EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder / "other"));
            EXPECT_EQ("theirs\n", readBytes(folder / "other" / "out.txt"));
        }
    }
}

// The target is moved away and a FIFO put in its place while the text is written: the file that
// was opened gets the text, and the FIFO is neither replaced, written nor waited for.
TEST(ReplaceFileEitherWay, WritesTheOpenedFileWhenItsNameIsSwappedForAFifo)
{
    for (const temporary_name naming : schemes) {
        SCOPED_TRACE(nameOf(naming));
        const temp_folder folder;
        const auto target = folder / "out.txt";
        writeBytes(target, "old\n");
        const std::error_code failure = replaceDoing(target, naming, [&] {
            std::filesystem::rename(target, folder / "moved.txt");
            ASSERT_EQ(0, mkfifo(target.c_str(), 0644));
        });
        EXPECT_FALSE(failure) << failure.message();
        EXPECT_EQ("new\n", readBytes(folder / "moved.txt"));
        EXPECT_TRUE(std::filesystem::is_fifo(target));
        EXPECT_EQ((std::set<std::string>{"moved.txt", "out.txt"}), entries(folder.path()));
    }
}

}  // namespace

namespace {

// Runs as the user nobody, where the tests run as root (who may remove any name), for as long as
// it lives.
class as_nobody {
public:
    as_nobody()
    {
        if (geteuid() == 0) {
            changed = setegid(nobody) == 0 && seteuid(nobody) == 0;
        }
    }
    as_nobody(const as_nobody&) = delete;
    as_nobody& operator=(const as_nobody&) = delete;
    ~as_nobody()
    {
        // The tests after this one would run as nobody.
        if (changed && (seteuid(0) != 0 || setegid(0) != 0)) {
            std::abort();
        }
    }

    static constexpr unsigned nobody = 65534;

private:
    bool changed = false;
};

// The folder's owner takes the right to remove names while the text is written: the new file
// cannot take the place, so the text goes into the old file, as `>` writes it, and the result
// names the name of ours that is left, for a line of its own.
TEST(ReplaceFileNamed, NamesANameOfOursThatItCouldNotRemove)
{
    const temp_folder folder;
    const auto target = folder / "out.txt";
    writeBytes(target, "old\n");
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(folder.path().c_str(), as_nobody::nobody, as_nobody::nobody));
        ASSERT_EQ(0, chown(target.c_str(), as_nobody::nobody, as_nobody::nobody));
    }
    replace_result result;
    {
        const as_nobody user;
        posix_steps steps(temporary_name::always);
        result = replaceThrough(steps, target, [&folder](std::ostream& out) {
            std::filesystem::permissions(folder.path(), std::filesystem::perms(0555));
            out << "new\n" << std::flush;
        });
        std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    }
    const std::string left = temporaryName("out.txt", static_cast<unsigned long>(getpid()), 0);
    EXPECT_FALSE(result.reason) << result.reason.message();
    EXPECT_EQ("new\n", readBytes(target));
    EXPECT_EQ((std::set<std::string>{"out.txt", left}), entries(folder.path()));
    ASSERT_EQ(1U, result.notRemoved.size());
    EXPECT_EQ(folder / left, result.notRemoved[0].name);
    EXPECT_EQ(std::errc::permission_denied, result.notRemoved[0].reason);
}

}  // namespace
