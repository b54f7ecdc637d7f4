#include "posix/steps.hpp"
#include "signals.hpp"

#include "expected_run.hpp"
#include "process_id.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// How a child process ended.
struct child_end {
    enum class way { not_started, exited, killed, stopped };
    way how = way::not_started;
    int value = 0;  // the exit status, or the signal that ended or stopped it
    pid_t pid = 0;  // the child's, for the names it gave its files; not compared

    bool operator==(const child_end& other) const { return how == other.how && value == other.value; }
};

child_end exited(int status)
{
    return {child_end::way::exited, status};
}

child_end killedBy(int signal)
{
    return {child_end::way::killed, signal};
}

// For the failure messages.
std::ostream& operator<<(std::ostream& out, const child_end& end)
{
    switch (end.how) {
    case child_end::way::exited:
        return out << "exited with " << end.value;
    case child_end::way::killed:
        return out << "killed by " << strsignal(end.value) << " (" << end.value << ')';
    case child_end::way::stopped:
        return out << "stopped by " << strsignal(end.value) << " (" << end.value << ')';
    case child_end::way::not_started:
        break;
    }
    return out << "not started";
}

// Runs `body` in a forked child, which exits with what it returns (125 where it throws), and
// waits for the child's end. A child that a signal stops is ended and reported as stopped.
child_end inAChild(const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        int status = 125;
        try {
            status = body();
        } catch (...) {
            status = 125;
        }
        _exit(status);
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = child < 0 ? -1 : waitpid(child, &status, WUNTRACED);
    } while (waited < 0 && child > 0 && errno == EINTR);
    if (waited != child) {
        return {};
    }
    if (WIFSTOPPED(status)) {
        static_cast<void>(kill(child, SIGKILL));
        int ended = 0;
        static_cast<void>(waitpid(child, &ended, 0));
        return {child_end::way::stopped, WSTOPSIG(status), child};
    }
    child_end end = WIFEXITED(status) ? exited(WEXITSTATUS(status)) : killedBy(WTERMSIG(status));
    end.pid = child;
    return end;
}

// As a run started from a terminal meets `signal`: with nothing held, and with its default
// action back where the tests were started with it ignored (a script's background job ignores
// SIGINT and SIGQUIT). A handler that the program set in a test before stays.
void asFromATerminal(int signal)
{
    sigset_t none{};
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
        static_cast<void>(std::signal(signal, SIG_DFL));
    }
}

// The names in `folder`, each with what it holds.
std::map<std::string, std::string> contents(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> found;
    for (const std::string& name : entries(folder)) {
        found[name] = readBytes(folder / name);
    }
    return found;
}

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

// The look finds a file at the name and the open, which may create, meets none: the name was just
// renamed over, which a FUSE file system's lookup can miss for a moment (here: a link that leads
// nowhere, in a folder that is not there). The name is reached again, as the next `>` would.
TEST(ReplaceFileEitherWay, ReachesAgainANameThatTheOpenMissed)
{
    for (const temporary_name naming : schemes) {
        SCOPED_TRACE(nameOf(naming));
        const temp_folder folder;
        const auto target = folder / "out.txt";
        writeBytes(target, "old\n");
        int looks = 0;
        replace_hooks hooks;
        hooks.beforeOpeningWhatIsThere = [&target, &looks] {
            std::filesystem::remove(target);
            if (++looks == 1) {
                std::filesystem::create_symlink("missing/out.txt", target);
            } else {
                writeBytes(target, "theirs\n");
            }
        };
        const std::error_code failure = replaceUsing(
            target, [](std::ostream& out) { out << "new\n"
                                                << std::flush; }, naming, hooks);
        EXPECT_FALSE(failure) << failure.message();
        EXPECT_EQ("new\n", readBytes(target));
        EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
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
            const child_end end = inAChild([&] {
                static_cast<void>(signal(SIGXFSZ, SIG_DFL));
                const rlimit noBytes{0, 0};
                setrlimit(RLIMIT_FSIZE, &noBytes);
                setUpSignals();
                const std::error_code failure = replaceWith(target, "new\n", naming);
                return failure == std::errc::file_too_large ? 0 : 1;
            });
            EXPECT_EQ(exited(0), end) << "1: another result than a file too large";
            EXPECT_EQ(oldFile ? std::set<std::string>{"out.txt"} : std::set<std::string>{}, entries(folder.path()));
            if (oldFile) {
                EXPECT_EQ("old\n", readBytes(target));
            }
        }
    }
}

// When a test acts as another process could.
enum class moment {
    after_opening,  // the target was reached, before the pending file is made
    while_writing,  // before the first write into the pending file
};

// Writes "new\n" to `target`, doing `meanwhile` once, at `when`, as another process could.
std::error_code replaceDoing(const std::filesystem::path& target, temporary_name naming,
                             const std::function<void()>& meanwhile, moment when = moment::while_writing)
{
    bool done = false;
    const auto once = [&] {
        if (!done) {
            done = true;
            meanwhile();
        }
    };
    replace_hooks hooks;
    if (when == moment::after_opening) {
        hooks.afterOpening = once;
    }
    return replaceUsing(
        target,
        [&](std::ostream& out) {
            if (when == moment::while_writing) {
                once();
            }
            out << "new\n" << std::flush;
        },
        naming, hooks);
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
            const child_end end = inAChild([&] {
                // In a mount namespace of its own, so that the mount ends with the child.
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", folder.path().c_str(), "tmpfs", 0, limit) != 0) {
                    return 2;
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
                return outcome;
            });
            if (end == exited(2)) {
                GTEST_SKIP() << "cannot mount a small file system here";
            }
            EXPECT_EQ(exited(0), end) << "1: failed, 3: another text, 4: a file left beside";
        }
    }
}

// A signal of this system whose default action ends a process and which a program may catch,
// and whether the program holds it for the whole run (setUpSignals), so that a write fails instead.
struct ending_signal {
    int number;
    bool heldForTheRun;
};

extern "C" void takeSignal(int /*signal*/)
{
}

// Found from the system, not from the program's list, each in a child of its own: one that a
// handler may be set for (not SIGKILL, SIGSTOP, nor those the C library keeps for itself), and
// that ends the child at its default action; then whether the child holds it after setUpSignals().
std::vector<ending_signal> signalsThatEndAProcess()
{
    std::vector<ending_signal> found;
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        const child_end atDefault = inAChild([signal] {
            struct sigaction action {};
            action.sa_handler = takeSignal;
            if (sigaction(signal, &action, nullptr) != 0) {
                return 2;
            }
            action.sa_handler = SIG_DFL;
            sigaction(signal, &action, nullptr);
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            sigset_t only{};
            sigemptyset(&only);
            sigaddset(&only, signal);
            sigprocmask(SIG_UNBLOCK, &only, nullptr);
            static_cast<void>(raise(signal));
            return 0;
        });
        if (atDefault != killedBy(signal)) {
            continue;
        }
        const child_end held = inAChild([signal] {
            sigset_t mask{};
            sigemptyset(&mask);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            setUpSignals();
            sigprocmask(SIG_BLOCK, nullptr, &mask);
            return sigismember(&mask, signal) == 1 ? 1 : 0;
        });
        found.push_back({signal, held == exited(1)});
    }
    return found;
}

// Every signal that ends a process, sent in the middle of a write. One that ends the run leaves
// the old file and nothing beside it, and the program dies of that signal; one that the program
// holds for the whole run is never taken, and the run completes.
TEST(ReplaceFileEitherWay, LeavesNothingBehindWhenASignalEndsTheRun)
{
    const std::vector<ending_signal> signals = signalsThatEndAProcess();
    ASSERT_FALSE(signals.empty()) << "no signal was found to end a process";
    for (const temporary_name naming : schemes) {
        for (const ending_signal& s : signals) {
            // Without a name of ours no handler of ours is set, and a sanitizer's takes these.
            const bool faultSignal = s.number == SIGSEGV || s.number == SIGBUS || s.number == SIGFPE;
            if (naming == temporary_name::none_where_supported && faultSignal) {
                continue;
            }
            SCOPED_TRACE(std::string(nameOf(naming)) + ", " + strsignal(s.number) +
                         (s.heldForTheRun ? ", held for the run" : ""));
            const temp_folder folder;
            const auto target = folder / "out.txt";
            writeBytes(target, "old\n");
            const child_end end = inAChild([&] {
                asFromATerminal(s.number);
                const rlimit noCore{0, 0};
                setrlimit(RLIMIT_CORE, &noCore);
                setUpSignals();
                const std::error_code failure = replaceUsing(
                    target,
                    [&s](std::ostream& out) {
                        out << "half" << std::endl;
                        static_cast<void>(raise(s.number));
                        out << "the rest" << std::endl;
                    },
                    naming);
                return failure ? 1 : 0;
            });
            if (s.heldForTheRun) {
                EXPECT_EQ(exited(0), end) << "1: the replace failed";
                EXPECT_EQ("half\nthe rest\n", readBytes(target));
            } else {
                EXPECT_EQ(killedBy(s.number), end);
                EXPECT_EQ("old\n", readBytes(target));
            }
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

// A second hard link is made to the target after it was opened and before the new file would take
// its place, as another process could: a new file would leave that link with the old text, so the
// text goes into the file itself, which both names still show.
TEST(ReplaceFileEitherWay, WritesThroughASecondLinkMadeDuringTheRun)
{
    struct when_linked {
        const char* what;
        moment when;
    };
    for (const when_linked& w : {when_linked{"after the open", moment::after_opening},
                                 when_linked{"while the text is written", moment::while_writing}}) {
        for (const temporary_name naming : schemes) {
            SCOPED_TRACE(std::string(nameOf(naming)) + ", linked " + w.what);
            const temp_folder folder;
            const auto target = folder / "out.txt";
            const auto second = folder / "second.txt";
            writeBytes(target, "old\n");
            struct stat before {};
            ASSERT_EQ(0, stat(target.c_str(), &before));
            const std::error_code failure = replaceDoing(
                target, naming, [&] { std::filesystem::create_hard_link(target, second); }, w.when);
            EXPECT_FALSE(failure) << failure.message();
            EXPECT_EQ((std::map<std::string, std::string>{{"out.txt", "new\n"}, {"second.txt", "new\n"}}),
                      contents(folder.path()));
            struct stat atTarget {};
            struct stat atSecond {};
            ASSERT_EQ(0, stat(target.c_str(), &atTarget));
            ASSERT_EQ(0, stat(second.c_str(), &atSecond));
            EXPECT_EQ(before.st_ino, atTarget.st_ino) << "the target was replaced, not written through";
            EXPECT_EQ(atTarget.st_ino, atSecond.st_ino) << "the two names were split";
            EXPECT_EQ(2U, atTarget.st_nlink);
        }
    }
}

// A file with a second link is written in place. A signal that ends the run while the text is
// made leaves the old text whole, never half of the new one.
TEST(ReplaceFileEitherWay, AFileWrittenInPlaceHoldsTheOldTextOrTheWholeNewOne)
{
    const temp_folder folder;
    const auto target = folder / "out.txt";
    writeBytes(target, "old\n");
    std::filesystem::create_hard_link(target, folder / "link.txt");
    const child_end end = inAChild([&] {
        asFromATerminal(SIGTERM);
        const std::error_code failure = replaceUsing(
            target,
            [](std::ostream& out) {
                out << "new\n" << std::flush;
                static_cast<void>(raise(SIGTERM));
                out << "more\n" << std::flush;
            },
            temporary_name::always);
        return failure ? 1 : 0;
    });
    EXPECT_EQ(killedBy(SIGTERM), end);
    EXPECT_EQ("old\n", readBytes(target));
    EXPECT_EQ((std::set<std::string>{"link.txt", "out.txt"}), entries(folder.path()));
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

// The folder's owner takes the right to remove names, or to look at them, while the text is
// written: the new file cannot take the place, so the text goes into the old file, as `>` writes
// it, and the result names the name of ours that is left, for a line of its own. A look that
// fails is no sign that the name is not ours any more.
TEST(ReplaceFileNamed, NamesANameOfOursThatItCouldNotRemove)
{
    struct taken_right {
        const char* what;
        std::filesystem::perms folderMode;
    };
    for (const taken_right& t : {taken_right{"to remove names", std::filesystem::perms(0555)},
                                 taken_right{"to look at names", std::filesystem::perms(0444)}}) {
        SCOPED_TRACE(t.what);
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
            result = replaceThrough(steps, target, [&folder, &t](std::ostream& out) {
                std::filesystem::permissions(folder.path(), t.folderMode);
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
}

// What a writer throws to stop a run.
struct writer_stopped {};

// Another process moves a file of its own onto the pending file's name while the run holds that
// name: however the run then ends, that file stays at the name, which is no longer the run's own,
// and is neither put in the target's place nor named as one of ours. Where nothing else happens,
// the new text still takes the target's place.
TEST(ReplaceFileNamed, NeverRemovesAFileMovedOntoItsPendingName)
{
    struct ending {
        const char* what;
        void (*then)(const std::filesystem::path& folder);  // within the write, after the move
        child_end end;
        const char* textAt;  // the name of the text that the run leaves
        const char* text;
    };
    const ending endings[] = {
        {"the writer throws", [](const std::filesystem::path&) { throw writer_stopped{}; }, exited(3), "out.txt",
         "old\n"},
        {"the place fails: the target's name no longer holds it",
         [](const std::filesystem::path& folder) { std::filesystem::rename(folder / "out.txt", folder / "moved.txt"); },
         exited(0), "moved.txt", "new\n"},
        {"a signal ends the run", [](const std::filesystem::path&) { static_cast<void>(raise(SIGTERM)); },
         killedBy(SIGTERM), "out.txt", "old\n"},
        {"nothing else happens: the file moved there is not put in the target's place",
         [](const std::filesystem::path&) {}, exited(0), "out.txt", "new\n"},
    };
    for (const ending& e : endings) {
        SCOPED_TRACE(e.what);
        const temp_folder folder;
        const auto target = folder / "out.txt";
        writeBytes(target, "old\n");
        writeBytes(folder / "theirs.txt", "theirs\n");
        const child_end end = inAChild([&] {
            asFromATerminal(SIGTERM);
            bool moved = false;
            posix_steps steps(temporary_name::always);
            try {
                const replace_result result = replaceThrough(steps, target, [&](std::ostream& out) {
                    if (!moved) {
                        moved = true;
                        std::filesystem::rename(folder / "theirs.txt",
                                                folder / temporaryName("out.txt", thisProcessId(), 0));
                        e.then(folder.path());
                    }
                    out << "new\n" << std::flush;
                });
                return result.reason ? 1 : result.notRemoved.empty() ? 0 : 2;
            } catch (const writer_stopped&) {
                return 3;
            }
        });
        EXPECT_EQ(e.end, end) << "1: the replace failed, 2: it named a name as one of ours that it could not "
                                 "remove, 3: the writer threw";
        const std::string pendingName = temporaryName("out.txt", static_cast<unsigned long>(end.pid), 0);
        EXPECT_EQ((std::map<std::string, std::string>{{e.textAt, e.text}, {pendingName, "theirs\n"}}),
                  contents(folder.path()));
    }
}

}  // namespace
