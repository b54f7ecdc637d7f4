/*
 * Runs the bank accounts program in temporary folders and checks how it ends, what it prints and
 * which files it leaves. A test fills a run_options from in(folder), adds the fault it wants, and
 * passes it to runProgram; the run_result is then compared with expected texts or handed to
 * expectCompleteRun. The Program tests carry no platform guard, while the ProgramFaults tests
 * first skip where the faults cannot be produced. No two tests share a folder, so what one run
 * leaves cannot affect another test.
 */
#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The length matters: a run that wrote over this file without cutting it would leave some of the
// x's at the end, and the byte comparison would fail.
const std::string oldAccounts = "old accounts, longer than the new ones will be\n" + std::string(400, 'x') + "\n";
const std::string oldZeroBalance = "old zero-balance accounts\n" + std::string(100, 'y') + "\n";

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
    // The first pass replaces the planted files, and the second starts from the first one's
    // results, so appending or any drift between runs would show.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        expectCompleteRun(folder, runProgram(programPath(), in(folder)));
    }
}

TEST(Program, NeverWaitsWithoutATerminalEvenWhenInputStaysOpen)
{
    const temp_folder folder;
    run_options options = in(folder);
    options.inputStaysOpen = true;
    // A program that waited for a key would hang on the open input; the timeout turns that into a
    // failed check after ten seconds.
    options.timeout = std::chrono::seconds(10);
    expectCompleteRun(folder, runProgram(programPath(), options));
}

TEST(Program, ReportsAFolderInPlaceOfAFileAndWritesTheOther)
{
    // A folder named blocked stands where that file should go, while written must still receive
    // expectedWritten.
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
        std::filesystem::create_directory(folder / c.blocked);
        const run_result result = runProgram(programPath(), in(folder));
        // One failed file is enough for exit status 1, even though the reports and the other file
        // come out complete.
        expectFinishedWith(1, result);
        EXPECT_EQ(expectedOutput, result.out);
#ifdef _WIN32
        // Windows words the reason its own way; the line still names the file.
        EXPECT_EQ(0U, result.err.find(failureStart(quoted(c.blocked))));
        // Together with the match at position 0, a single newline means that the stream holds one
        // failure line and no more, whatever the reason's wording.
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n'));
#else
        EXPECT_EQ(failureLine(quoted(c.blocked), EISDIR), result.err);
#endif
        EXPECT_TRUE(std::filesystem::is_directory(folder / c.blocked));
        EXPECT_TRUE(std::filesystem::is_empty(folder / c.blocked));
        EXPECT_EQ(c.expectedWritten, readBytes(folder / c.written));
        // Comparing the whole set of names also catches a temporary file left beside the two.
        EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile}), entries(folder.path()));
    }
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and the test would go on.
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
    // With a limit of zero even the first byte written to a file is refused. The old bytes can
    // then survive only if the program does not empty a file before its replacement is complete.
    options.fileSizeLimit = 0;
    const run_result result = runProgram(programPath(), options);
    expectFinishedWith(1, result);
    EXPECT_EQ(expectedOutput, result.out);
    // The second line shows that the zero-balance file is still tried after the accounts file has
    // failed.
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
        // One line is expected for the whole stream, however many writes to it were refused.
        EXPECT_EQ(failureLine("standard output", c.reason), result.err);
        expectBothFilesWritten(folder.path());
    }
}

TEST(ProgramFaults, ReportsAFolderItMayNotWriteIn)
{
    REQUIRE_POSIX_FAULTS();
    // Permission bits do not hold back root, so when unprivilegedUser gives an id, the run is made
    // under that id instead.
    const std::optional<unsigned> user = unprivilegedUser();
    const program_for program(user);
    const temp_folder folder;
    // Mode 0555 lets everyone list and enter the folder but nobody create a name in it, so even a
    // temporary file is refused with EACCES.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0555));
    run_options options = in(folder);
    options.userId = user;
    const run_result result = runProgram(program.path(), options);
    // Status 127 counts as a failure to start only when another user was asked for. Without one it
    // goes on to the check for status 1 and fails the test.
    if (user && result.exitStatus == 127) {
        GTEST_SKIP() << "cannot run as an unprivileged user here: " << result.err;
    }
    expectFinishedWith(1, result);
    EXPECT_EQ(expectedOutput, result.out);
    EXPECT_EQ(failureLine(quoted(accountsFile), EACCES) + failureLine(quoted(zeroBalanceFile), EACCES), result.err);
    EXPECT_TRUE(entries(folder.path()).empty());
}

TEST(ProgramFaults, APipedOrCutShortRunLeavesNothingOfItsOwnBehind)
{
    REQUIRE_POSIX_FAULTS();
    // Each case changes the options through prepare, which also gets the folder so that it can
    // plant files there. A signal of 0 stands for a run that ended by itself.
    struct Case {
        const char* what;
        std::function<void(const temp_folder&, run_options&)> prepare;
        int exitStatus;
        int signal;
        std::string out;
        std::string err;
        bool filesWritten;  // otherwise both old files stay as they were
    };
    const Case cases[] = {
        {"standard output a pipe whose reader has closed it",
         [](const temp_folder&, run_options& options) { options.output = standard_output::broken_pipe; }, 1, 0, "",
         failureLine("standard output", EPIPE), true},
        // The limit's signal is ignored by the run, so that the failure is reported.
        {"a file-size limit, with its signal left as it is",
         [](const temp_folder&, run_options& options) {
             options.fileSizeLimit = 0;
             // By default this signal ends a process, so a run that did not ignore it would show a
             // nonzero signal instead of exit status 1 and two failure lines.
             options.fileSizeSignalIgnored = false;
         },
         1, 0, expectedOutput, failureLine(quoted(accountsFile), EFBIG) + failureLine(quoted(zeroBalanceFile), EFBIG),
         false},
        {"99 of the temporary names this run would try, left by runs that were killed",
         [](const temp_folder& folder, run_options& options) {
             // Planted once the run's process id is known; a run tries 100 names.
             options.beforeStart = [&folder](int pid) {
                 for (const std::string& file : {accountsFile, zeroBalanceFile}) {
                     // Attempts 0 to 98 are taken for each file, which leaves only attempt 99, the
                     // last of the 100 names. The run must get that far and still succeed.
                     for (int attempt = 0; attempt < 99; ++attempt) {
                         writeBytes(folder / temporaryName(file, static_cast<unsigned long>(pid), attempt),
                                    "left behind\n");
                     }
                 }
             };
         },
         0, 0, expectedOutput, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        writeBytes(folder / accountsFile, oldAccounts);
        writeBytes(folder / zeroBalanceFile, oldZeroBalance);
        run_options options = in(folder);
        c.prepare(folder, options);
        std::set<std::string> names;
        // Copied before the hook is replaced: the new hook captures by reference, so calling
        // options.beforeStart from inside it would call itself without end.
        const auto planting = options.beforeStart;
        options.beforeStart = [&](int pid) {
            // Only the last case sets a hook, and calling an empty std::function would throw.
            if (planting) {
                planting(pid);
            }
            // Taken after the planting, so planted files belong to the expected names while
            // anything the run itself leaves does not. In the last case that makes 2 + 2 * 99 =
            // 200 names.
            names = entries(folder.path());
        };

        const run_result result = runProgram(programPath(), options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(c.exitStatus, result.exitStatus);
        EXPECT_EQ(c.signal, result.signal);
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(names, entries(folder.path()));
        EXPECT_EQ(c.filesWritten ? expectedAccounts : oldAccounts, readBytes(folder / accountsFile));
        EXPECT_EQ(c.filesWritten ? expectedZeroBalance : oldZeroBalance, readBytes(folder / zeroBalanceFile));
        // Equal names do not prove equal bytes: a planted file that the run had opened and written
        // into would pass the comparison of names above.
        for (const std::string& name : names) {
            if (name.ends_with(".tmp")) {
                EXPECT_EQ("left behind\n", readBytes(folder / name)) << name;
            }
        }
    }
}

// A limit on open files as low as a run can have: a redirection would still write, and so does
// the run, with no file left empty or half written and nothing beside them.
TEST(ProgramFaults, WritesEveryFileUnderALowDescriptorLimit)
{
    REQUIRE_POSIX_FAULTS();
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime opens files of its own, which such a limit refuses";
#endif
    // The three standard streams take descriptors 0 to 2, so a limit of 4 leaves just number 3
    // free, and limits of 5 and 6 leave two and three.
    for (const unsigned limit : {4U, 5U, 6U}) {
        // Replacing an existing file and creating a new one may take different paths in the
        // program, so both are tried at each limit.
        for (const bool oldFiles : {true, false}) {
            SCOPED_TRACE(std::to_string(limit) + " descriptors, " + (oldFiles ? "old files" : "an empty folder"));
            const temp_folder folder;
            if (oldFiles) {
                writeBytes(folder / accountsFile, oldAccounts);
                writeBytes(folder / zeroBalanceFile, oldZeroBalance);
            }
            run_options options = in(folder);
            options.descriptorLimit = limit;
            expectCompleteRun(folder, runProgram(programPath(), options));
        }
    }
}

// Runs started together in one empty folder, as a script may start them: each creates or
// replaces both files, and none can make another fail, two at a time or dozens.
TEST(ProgramFaults, RunsStartedTogetherAllSucceed)
{
    REQUIRE_POSIX_FAULTS();
    struct Case {
        std::ptrdiff_t runs;
        int rounds;
    };
    for (const Case c : {Case{2, 100}, Case{32, 10}}) {
        // HasFailure ends the rounds after the first bad one, so that a single fault is not
        // reported up to a hundred times.
        for (int round = 0; round < c.rounds && !HasFailure(); ++round) {
            SCOPED_TRACE(std::to_string(c.runs) + " runs, round " + std::to_string(round));
            const temp_folder folder;
            // Holds every run at its beforeStart hook until the last has arrived, so that they
            // start as close together as possible. It opens only after c.runs arrivals, so each
            // runProgram call must reach the hook.
            std::latch allReady(c.runs);
            // Sized before any thread starts and never resized, so the references stay valid. Each
            // thread writes only its own element, which needs no lock.
            std::vector<run_result> results(static_cast<std::size_t>(c.runs));
            std::vector<std::thread> runs;
            runs.reserve(results.size());
            for (run_result& result : results) {
                runs.emplace_back([&folder, &allReady, &result] {
                    run_options options = in(folder);
                    options.beforeStart = [&allReady](int) { allReady.arrive_and_wait(); };
                    result = runProgram(programPath(), options);
                });
            }
            // All threads must be joined before the results are read, and before the latch and the
            // folder they refer to go out of scope.
            for (std::thread& run : runs) {
                run.join();
            }
            for (const run_result& result : results) {
                expectCompleteRun(folder, result);
            }
        }
    }
}

// With both streams in one pipe, where each failure line falls shows the order of the phases.
TEST(ProgramFaults, ReportsEachFileWhenItsTurnComes)
{
    REQUIRE_POSIX_FAULTS();
    struct Case {
        std::string blocked;
        std::string expected;
    };
    // The accounts failure comes before the reports and the zero-balance failure after them, so a
    // run deals with the accounts file, then standard output, then the zero-balance file.
    const Case cases[] = {
        {accountsFile, failureLine(quoted(accountsFile), EISDIR) + expectedOutput},
        {zeroBalanceFile, expectedOutput + failureLine(quoted(zeroBalanceFile), EISDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocked);
        const temp_folder folder;
        std::filesystem::create_directory(folder / c.blocked);
        run_options options = in(folder);
        // Two separate pipes would lose the order between the streams; in one, result.out holds
        // the failure line at the place where it was written.
        options.errorIntoOutput = true;
        const run_result result = runProgram(programPath(), options);
        expectFinishedWith(1, result);
        EXPECT_EQ(c.expected, result.out);
    }
}

}  // namespace
