/*
 * Runs the bank_accounts program as a separate process in fresh temporary folders and compares its
 * exit status, both output streams and the files it leaves behind with expected bytes. Each test
 * prepares a folder, adjusts the options from in() where it needs to, calls runProgram, and hands
 * the result to the shared expect helpers. The Program tests cover normal runs and a blocked file
 * name, while the ProgramFaults tests provoke system errors and skip where the platform cannot
 * produce them.
 */
#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The 400 filler bytes would show up at the end if a shorter new file were written over this one
// without truncating it.
const std::string oldAccounts = "old accounts, longer than the new ones will be\n" + std::string(400, 'x') + "\n";
const std::string oldZeroBalance = "old zero-balance accounts\n" + std::string(100, 'y') + "\n";

// The reason comes from strerror in the test process, so the program must word errors the same
// way. File names are passed through quoted() first, but "standard output" is passed bare.
std::string failureLine(const std::string& what, int error)
{
    return "bank_accounts: cannot write " + what + ": " + std::strerror(error) + "\n";
}

std::string quoted(const std::string& fileName)
{
    return '"' + fileName + '"';
}

run_options in(const temp_folder& folder)
{
    run_options options;
    options.workingDirectory = folder.path();
    return options;
}

// Checking the timeout separately tells a hung run from one that ended with the wrong status.
void expectFinishedWith(int exitStatus, const run_result& result)
{
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(exitStatus, result.exitStatus);
}

void expectBothFilesWritten(const temp_folder& folder)
{
    // Comparing the whole set of names also catches a leftover temporary file, whatever order the
    // folder is listed in.
    EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile}), entries(folder.path()));
    EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
    EXPECT_EQ(expectedZeroBalance, readBytes(folder / zeroBalanceFile));
}

void expectCompleteRun(const temp_folder& folder, const run_result& result)
{
    expectFinishedWith(0, result);
    EXPECT_EQ(expectedOutput, result.out);
    EXPECT_EQ("", result.err);
    expectBothFilesWritten(folder);
}

TEST(Program, WritesTheReportsAndBothFilesInAnEmptyFolder)
{
    const temp_folder folder;
    expectCompleteRun(folder, runProgram(programPath(), in(folder)));
}

TEST(Program, ReplacesOldFilesAndRepeatsItselfByteForByte)
{
    const temp_folder folder;
    writeBytes(folder / accountsFile, oldAccounts);
    writeBytes(folder / zeroBalanceFile, oldZeroBalance);
    // The first run replaces the old contents, and the second meets the files the first one wrote.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        expectCompleteRun(folder, runProgram(programPath(), in(folder)));
    }
}

TEST(Program, NeverWaitsWithoutATerminalEvenWhenInputStaysOpen)
{
    const temp_folder folder;
    run_options options = in(folder);
    // With the input held open, a read would block instead of reaching end of file, so a program
    // that waits for a key runs into the timeout and fails on timedOut.
    options.inputStaysOpen = true;
    options.timeout = std::chrono::seconds(10);
    expectCompleteRun(folder, runProgram(programPath(), options));
}

TEST(Program, ReportsAFolderInPlaceOfAFileAndWritesTheOther)
{
    struct Case {
        std::string blocked;
        std::string written;
        std::string expectedWritten;
    };
    const Case cases[] = {
        {accountsFile, zeroBalanceFile, expectedZeroBalance},
        {zeroBalanceFile, accountsFile, expectedAccounts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocked);
        const temp_folder folder;
        // A directory already holding the name makes opening it as a file fail, yet the other file
        // must still be written.
        std::filesystem::create_directory(folder / c.blocked);
        const run_result result = runProgram(programPath(), in(folder));
        expectFinishedWith(1, result);
        EXPECT_EQ(expectedOutput, result.out);
#ifdef _WIN32
        // Windows words the reason its own way; the line still names the file.
        EXPECT_EQ(0U, result.err.find("bank_accounts: cannot write " + quoted(c.blocked) + ": "));
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n'));
#else
        EXPECT_EQ(failureLine(quoted(c.blocked), EISDIR), result.err);
#endif
        EXPECT_TRUE(std::filesystem::is_directory(folder / c.blocked));
        EXPECT_TRUE(std::filesystem::is_empty(folder / c.blocked));
        EXPECT_EQ(c.expectedWritten, readBytes(folder / c.written));
        // The blocked name is still listed because it is the directory itself, so any third entry
        // would be a leftover.
        EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile}), entries(folder.path()));
    }
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body; inside
// a helper it would leave only the helper.
#define REQUIRE_POSIX_FAULTS()                                                                                         \
    if (!posixFaultsAvailable())                                                                                       \
    GTEST_SKIP() << "needs POSIX facilities (file-size limits, /dev/full, closed descriptors, other users)"

TEST(ProgramFaults, KeepsTheOldFilesWhenNoFileWriteSucceeds)
{
    REQUIRE_POSIX_FAULTS();
    const temp_folder folder;
    writeBytes(folder / accountsFile, oldAccounts);
    writeBytes(folder / zeroBalanceFile, oldZeroBalance);
    run_options options = in(folder);
    // A limit of zero makes the first byte written to a regular file fail with EFBIG, so the old
    // contents survive only if the program leaves them alone until the new data is written.
    options.fileSizeLimit = 0;
    const run_result result = runProgram(programPath(), options);
    expectFinishedWith(1, result);
    EXPECT_EQ(expectedOutput, result.out);
    EXPECT_EQ(failureLine(quoted(accountsFile), EFBIG) + failureLine(quoted(zeroBalanceFile), EFBIG), result.err);
    EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile}), entries(folder.path()));
    EXPECT_EQ(oldAccounts, readBytes(folder / accountsFile));
    EXPECT_EQ(oldZeroBalance, readBytes(folder / zeroBalanceFile));
}

TEST(ProgramFaults, ReportsAFailingStandardOutputAndStillWritesBothFiles)
{
    REQUIRE_POSIX_FAULTS();
    struct Case {
        standard_output output;
        int reason;
    };
    const Case cases[] = {
        {standard_output::full_device, ENOSPC},
        // Nothing of the reports may land in a file that took the closed descriptor's number.
        {standard_output::closed, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::strerror(c.reason));
        const temp_folder folder;
        run_options options = in(folder);
        options.output = c.output;
        const run_result result = runProgram(programPath(), options);
        expectFinishedWith(1, result);
        // Only standard output fails here, so a single line is expected although both files are
        // complete.
        EXPECT_EQ(failureLine("standard output", c.reason), result.err);
        expectBothFilesWritten(folder);
    }
}

TEST(ProgramFaults, ReportsAFolderItMayNotWriteIn)
{
    REQUIRE_POSIX_FAULTS();
    const std::optional<unsigned> user = unprivilegedUser();
    // With all privileges, run as an unprivileged user from a copy that user can reach.
    const temp_folder programFolder;
    const auto program = programFolder / "bank_accounts";
    std::filesystem::copy_file(programPath(), program);
    // Mode 0755 lets other users enter the folder and reach the copied program.
    std::filesystem::permissions(programFolder.path(), std::filesystem::perms(0755));

    const temp_folder folder;
    // Mode 0555 allows listing and entering but not creating files. A privileged user would bypass
    // it, which is why the run switches to another user when one is given.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0555));
    run_options options = in(folder);
    options.userId = user;
    const run_result result = runProgram(program, options);
    // Status 127 counts as a failed switch only if a user was requested; otherwise it falls
    // through and fails the status check below.
    if (user && result.exitStatus == 127) {
        GTEST_SKIP() << "cannot run as an unprivileged user here: " << result.err;
    }
    expectFinishedWith(1, result);
    EXPECT_EQ(expectedOutput, result.out);
    EXPECT_EQ(failureLine(quoted(accountsFile), EACCES) + failureLine(quoted(zeroBalanceFile), EACCES), result.err);
    EXPECT_TRUE(entries(folder.path()).empty());
}

}  // namespace
