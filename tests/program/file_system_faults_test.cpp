#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned nobody = 65534;  // and nogroup
const std::string oldText = "what the user had\n";

// Why no file system in user space can be mounted here, or empty where one can.
std::string cannotMountFuse()
{
    if (geteuid() != 0) {
        return "needs to run as root, to mount a file system";
    }
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    }
    close(fd);
    return "";
}

std::string statusWords(int status)
{
    return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status));
}

// A file system served in the foreground by `command` (its program's path first), mounted on
// `at`; unmounted, and its server waited for, when this goes, whatever the test found.
class mounted {
public:
    mounted(std::vector<std::string> command, std::filesystem::path at) : mountPoint(std::move(at))
    {
        struct stat before {};
        if (stat(mountPoint.c_str(), &before) != 0) {
            why = "stat " + mountPoint.string() + ": " + std::strerror(errno);
            return;
        }
        std::vector<char*> arguments;
        arguments.reserve(command.size() + 1);
        for (std::string& word : command) {
            arguments.push_back(word.data());
        }
        arguments.push_back(nullptr);
        server = fork();
        if (server == 0) {
            const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (input >= 0 && dup2(input, STDIN_FILENO) >= 0 && close_range(3, ~0U, 0) == 0) {
                execv(arguments[0], arguments.data());
            }
            _exit(127);
        }
        if (server < 0) {
            why = std::string("fork: ") + std::strerror(errno);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int status = 0;
            if (waitpid(server, &status, WNOHANG) == server) {
                server = -1;
                why = command[0] + " ended before it mounted, with " + statusWords(status);
                return;
            }
            struct stat now {};
            if (stat(mountPoint.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                isMounted = true;
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                why = command[0] + " did not mount within 10 seconds";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    mounted(const mounted&) = delete;
    mounted& operator=(const mounted&) = delete;
    mounted(mounted&&) = delete;
    mounted& operator=(mounted&&) = delete;

    ~mounted()
    {
        if (isMounted) {
            unmount();
        }
        if (server <= 0) {
            return;
        }
        // Unmounted, a server ends by itself; one that does not is ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(server, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(server, SIGKILL);
                waitpid(server, nullptr, 0);
                ADD_FAILURE() << "the file system's server did not end once unmounted";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Why it is not mounted, or empty where it is.
    [[nodiscard]] const std::string& failure() const { return why; }

private:
    // The program's last files may still be closing: a busy mount is tried again for a while.
    void unmount() const
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (umount2(mountPoint.c_str(), 0) == 0) {
                return;
            }
            if (errno != EBUSY) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "umount " << mountPoint << ": " << std::strerror(errno);
        umount2(mountPoint.c_str(), MNT_DETACH);
    }

    std::filesystem::path mountPoint;
    pid_t server = -1;
    bool isMounted = false;
    std::string why;
};

const std::vector<std::string> bothFiles{accountsFile, zeroBalanceFile};

struct close_case {
    std::string what;
    bool oldFiles;                 // both files are there with the old text
    std::set<std::string> linked;  // of these, the ones with a second hard link, "<file> link"
    int error = EIO;               // what the close says
};

// As a file system over its quota does, the close of each file that was written fails: nothing
// the run wrote may take an old file's place, nor stay where there was none.
TEST(FileSystemFaults, AFailureAtCloseIsReportedAndLeavesTheOldTexts)
{
#ifndef CLOSE_FAILING_FS
    GTEST_SKIP() << "built without libfuse3 (pkg-config fuse3), which the file system that fails at close needs";
#else
    if (const std::string why = cannotMountFuse(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::vector<close_case> cases = {
        {"old files", true, {}},
        // Written in place, as `>` writes: the close of the file itself is checked.
        {"a second hard link to null.txt", true, {zeroBalanceFile}},
        {"a second hard link to each file", true, {accountsFile, zeroBalanceFile}},
        {"an empty folder", false, {}},
        // No room is a reason to write in place, as `>` would, at close too; that close fails as
        // well here, and is reported. What the file then holds is what `>` would leave.
        {"old files, over quota at close", true, {}, EDQUOT},
    };
    for (const close_case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder backing;
        const temp_folder mountPoint;
        for (const std::string& file : c.oldFiles ? bothFiles : std::vector<std::string>()) {
            writeBytes(backing / file, oldText);
            if (c.linked.contains(file)) {
                std::filesystem::create_hard_link(backing / file, backing / (file + " link"));
            }
        }
        const std::set<std::string> names = entries(backing.path());

        run_result result;
        {
            const mounted fileSystem({CLOSE_FAILING_FS, backing.path(), mountPoint.path(), std::to_string(c.error)},
                                     mountPoint.path());
            if (!fileSystem.failure().empty()) {
                ADD_FAILURE() << fileSystem.failure();
                continue;
            }
            result = runProgram(programPath(), in(mountPoint));
        }

        expectFinishedWith(1, result);
        EXPECT_EQ(expectedOutput, result.out);
        EXPECT_EQ(failureLine(quoted(accountsFile), c.error) + failureLine(quoted(zeroBalanceFile), c.error),
                  result.err);
        EXPECT_EQ(names, entries(backing.path()));
        for (const std::string& file : c.oldFiles ? bothFiles : std::vector<std::string>()) {
            // A file written in place holds what the file system kept, as after `>`.
            if (c.linked.contains(file)) {
                EXPECT_TRUE(std::filesystem::equivalent(backing / file, backing / (file + " link"))) << file;
            } else if (c.error == EIO) {
                EXPECT_EQ(oldText, readBytes(backing / file)) << file;
            }
        }
    }
#endif
}

// Over bindfs --create-as-mounter, each file the run makes belongs to the mounter, so the run's
// user can neither give it the old file's owner nor, in a sticky folder, remove it again.
TEST(FileSystemFaults, ANameOfOursThatCannotBeRemovedIsReported)
{
    if (const std::string why = cannotMountFuse(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::filesystem::path bindfs = onPath("bindfs");
    if (bindfs.empty()) {
        GTEST_SKIP() << "needs bindfs on PATH (Debian: bindfs)";
    }
    const temp_folder backing;
    const temp_folder mountPoint;
    // Shared like /tmp, with the user's own old files in it.
    std::filesystem::permissions(backing.path(), std::filesystem::perms(01777));
    std::vector<ino_t> inodes;
    for (const std::string& file : bothFiles) {
        writeBytes(backing / file, oldText);
        struct stat status {};
        ASSERT_EQ(0, lchown((backing / file).c_str(), nobody, nobody)) << std::strerror(errno);
        ASSERT_EQ(0, stat((backing / file).c_str(), &status));
        inodes.push_back(status.st_ino);
    }
    const program_for program(nobody);

    run_result result;
    {
        const mounted fileSystem(
            {bindfs, "-f", "--create-as-mounter", "-o", "allow_other", backing.path(), mountPoint.path()},
            mountPoint.path());
        ASSERT_EQ("", fileSystem.failure());
        run_options options = in(mountPoint);
        options.userId = nobody;
        result = runProgram(program.path(), options);
    }

    expectFinishedWith(1, result);
    EXPECT_EQ(expectedOutput, result.out);
    EXPECT_EQ(expectedAccounts, readBytes(backing / accountsFile));
    EXPECT_EQ(expectedZeroBalance, readBytes(backing / zeroBalanceFile));
    for (std::size_t i = 0; i < bothFiles.size(); ++i) {
        struct stat status {};
        EXPECT_EQ(0, stat((backing / bothFiles[i]).c_str(), &status));
        EXPECT_EQ(inodes[i], status.st_ino) << bothFiles[i] << " was not written in place";
    }
    // Each file's pending file is left beside it, and named in one line.
    const std::set<std::string> names = entries(backing.path());
    std::set<std::string> expectedNames(bothFiles.begin(), bothFiles.end());
    std::string removals;
    for (const std::string& file : bothFiles) {
        std::vector<std::string> ours;
        for (const std::string& name : names) {
            if (name.starts_with(file + ".") && name.ends_with(".tmp")) {
                ours.push_back(name);
            }
        }
        ASSERT_EQ(1U, ours.size()) << "names of ours left beside " << file;
        expectedNames.insert(ours[0]);
        removals += "bank_accounts: cannot remove " + ::quoted(ours[0]) + ": " + std::strerror(EPERM) + lineEnd;
    }
    EXPECT_EQ(expectedNames, names);
    EXPECT_EQ(removals, result.err);
}

}  // namespace
