#pragma once

#include "expected_run.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The program under test, as given on the test runner's command line.
const std::filesystem::path& programPath();

enum class standard_output {
    pipe,         // captured
    full_device,  // every write fails for lack of space
    closed,
    broken_pipe,  // a pipe whose reader has closed it before the program starts
};

struct run_options {
    std::filesystem::path workingDirectory;
    standard_output output = standard_output::pipe;
    // Standard input: the null device, or a pipe that stays open and silent while it runs.
    bool inputStaysOpen = false;
    std::optional<long long> fileSizeLimit;   // bytes
    bool fileSizeSignalIgnored = true;        // with such a limit, whether SIGXFSZ is ignored
    bool errorIntoOutput = false;             // standard error into the same pipe as standard output
    std::optional<unsigned> userId;           // run as this user, and as its group of the same number
    std::optional<unsigned> fileMask;         // the umask, when not ours
    std::optional<unsigned> descriptorLimit;  // RLIMIT_NOFILE, when not ours
    bool userNamespace = false;               // POSIX: in a user namespace of its own that maps no id
    std::vector<std::string> environment;     // NAME=VALUE, added to ours
    // POSIX, as root: a mount namespace of its own, with each file bound over another (source,
    // then the file it covers) and without /proc when asked.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> bindMounts;
    bool withoutProc = false;
    // POSIX: a command that starts the program, such as strace with its options: its words, the
    // first a whole path; the program's path follows them.
    std::vector<std::string> launcher;
    // Called with the program's process id before it starts.
    std::function<void(int)> beforeStart;
    std::chrono::seconds timeout{30};
};

struct run_result {
    int exitStatus = -1;  // -1 when it did not exit by itself
    int signal = 0;       // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;
    std::string err;
};

run_result runProgram(const std::filesystem::path& program, const run_options& options);

// A run in `folder`, with every other option as it is by default.
inline run_options in(const std::filesystem::path& folder)
{
    run_options options;
    options.workingDirectory = folder;
    return options;
}

inline run_options in(const temp_folder& folder)
{
    return in(folder.path());
}

inline void expectFinishedWith(int exitStatus, const run_result& result)
{
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(exitStatus, result.exitStatus);
}

// Both files, with the expected text, and nothing else in `folder`.
inline void expectBothFilesWritten(const std::filesystem::path& folder)
{
    EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile}), entries(folder));
    EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
    EXPECT_EQ(expectedZeroBalance, readBytes(folder / zeroBalanceFile));
}

inline void expectCompleteRun(const std::filesystem::path& folder, const run_result& result)
{
    expectFinishedWith(0, result);
    EXPECT_EQ(expectedOutput, result.out);
    EXPECT_EQ("", result.err);
    expectBothFilesWritten(folder);
}

inline void expectCompleteRun(const temp_folder& folder, const run_result& result)
{
    expectCompleteRun(folder.path(), result);
}

// POSIX: `name` as the shell would find it on PATH, or empty.
std::filesystem::path onPath(const std::string& name);

// POSIX: runs a tool (found on PATH) with these words after its name, with no input and its output
// discarded; its exit status, or -1 where it did not start or exit.
int runTool(const std::string& tool, const std::vector<std::string>& words);

// Whether the program, built as the tests are, carries AddressSanitizer, whose runtime makes
// calls and opens files of its own.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// Whether this system can run the cases that need POSIX facilities.
bool posixFaultsAvailable();

// The signal that a file-size limit sends, where there is one.
int fileSizeSignal();

// When the tests run with all privileges, a user without them to run the program as.
std::optional<unsigned> unprivilegedUser();

// The program where `user` can run it: with a user, a copy in a folder of its own, as the
// build tree may be closed to other users.
class program_for {
public:
    explicit program_for(std::optional<unsigned> user) : program(programPath())
    {
        if (user) {
            program = folder / "bank_accounts";
            std::filesystem::copy_file(programPath(), program);
            std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
        }
    }

    [[nodiscard]] const std::filesystem::path& path() const { return program; }

private:
    temp_folder folder;
    std::filesystem::path program;
};

// Sets or clears the read-only protection of `file` the platform's own way.
void setReadOnly(const std::filesystem::path& file, bool readOnly);
