#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string oldText = "old\n";

// strace's whole path, where it is installed and may trace here.
std::optional<std::filesystem::path> strace()
{
    static const std::optional<std::filesystem::path> found = []() -> std::optional<std::filesystem::path> {
        const std::filesystem::path path = onPath("strace");
        if (path.empty() || runTool(path.string(), {"-qq", "-o", "/dev/null", "true"}) != 0) {
            return std::nullopt;
        }
        return path;
    }();
    return found;
}

// A run under strace, which makes the calls `faults` say (strace's -e inject=... forms), or only
// those of them that name the path `onlyOn`, where one is given.
run_options tracedRun(const temp_folder& folder, const std::vector<std::string>& faults, const std::string& onlyOn = {})
{
    run_options options = in(folder);
    options.launcher = {strace()->string(), "-f", "-qq", "-o", "/dev/null"};
    if (!onlyOn.empty()) {
        // Quiet also about the folder that the path is found in, which it says on standard error.
        options.launcher[2] = "--quiet=attach,personality,exit,path-resolution";
        options.launcher.insert(options.launcher.end(), {"-P", onlyOn});
    }
    // LeakSanitizer, where the program has it, cannot work under a tracer.
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    for (const std::string& fault : faults) {
        options.launcher.emplace_back("-e");
        options.launcher.emplace_back("inject=" + fault);
    }
    return options;
}

void withOldFiles(const temp_folder& folder)
{
    writeBytes(folder / accountsFile, oldText);
    writeBytes(folder / zeroBalanceFile, oldText);
}

// A signal that ends the run while its first new file has a name of ours, between the call that
// names it and the rename: whatever the signal, it waits until the name took the target's place,
// and the run then ends by it. Nothing of ours is left, and the second file keeps its old text.
TEST(ReplaceUnderSignals, NoSignalLeavesANameOfOursBehind)
{
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    for (const int signal : {SIGRTMIN, SIGRTMIN + 5, SIGRTMAX, SIGPWR, SIGSYS, SIGTRAP, SIGSTKFLT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const temp_folder folder;
        withOldFiles(folder);
        const run_result result =
            runProgram(programPath(), tracedRun(folder, {"linkat:signal=" + std::to_string(signal) + ":when=1"}));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(signal, result.signal);
        EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile}), entries(folder.path()));
        EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
        EXPECT_EQ(oldText, readBytes(folder / zeroBalanceFile));
    }
}

// A run that fails while another one succeeds in the same empty folder, with the failing run's
// removals held up (as a loaded machine can hold them up) until the other one is done: the file
// that the successful run wrote stays, whole.
TEST(ReplaceRaces, AFailedRunNeverRemovesWhatASuccessfulRunPutThere)
{
    if (sanitized) {
        GTEST_SKIP() << "the sanitizer's own writes would take the failure meant for the program's";
    }
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    const temp_folder folder;
    const run_options failing = tracedRun(folder, {"write:error=EIO:when=1", "unlink,unlinkat:delay_enter=800000"});
    auto failed = std::async(std::launch::async, [&failing] { return runProgram(programPath(), failing); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const run_result succeeded = runProgram(programPath(), in(folder));
    const run_result failure = failed.get();

    expectFinishedWith(0, succeeded);
    EXPECT_EQ("", succeeded.err);
    expectFinishedWith(1, failure);
    EXPECT_EQ("bank_accounts: cannot write \"bank accounts.txt\": " + std::string(std::strerror(EIO)) + "\n",
              failure.err);
    expectBothFilesWritten(folder.path());
}

// A run as an unprivileged user, held up for 700 ms at the first of `calls`, while another user
// moves a file of his own with `mode` onto the accounts file's name.
run_result runWhileAnotherUserMovesAFileOnTheName(const temp_folder& folder, const std::string& calls, unsigned mode)
{
    constexpr unsigned otherUser = 1;
    const std::optional<unsigned> user = unprivilegedUser();
    const program_for program(user);
    run_options options = tracedRun(folder, {calls + ":delay_enter=700000:when=1"});
    options.userId = user;
    auto run = std::async(std::launch::async, [&program, &options] { return runProgram(program.path(), options); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto theirs = folder / "theirs";
    writeBytes(theirs, "their text\n");
    EXPECT_EQ(0, chown(theirs.c_str(), otherUser, otherUser));
    std::filesystem::permissions(theirs, std::filesystem::perms(mode));
    std::filesystem::rename(theirs, folder / accountsFile);
    return run.get();
}

// Another user's file takes the name, which held nothing when the run reached it, before the new
// file is put there: it is reached as `>` would reach it then, and so refused, not replaced.
TEST(ReplaceRaces, AFileThatAnotherUserPutsAtAnEmptyNameIsNotReplaced)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs to run as root, to give a file to another user and run the program as nobody";
    }
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    const temp_folder folder;
    // Shared, without the sticky bit that would keep each user's names their own.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0777));
    const run_result result = runWhileAnotherUserMovesAFileOnTheName(folder, "linkat", 0644);

    expectFinishedWith(1, result);
    EXPECT_EQ("bank_accounts: cannot write \"bank accounts.txt\": " + std::string(std::strerror(EACCES)) + "\n",
              result.err);
    EXPECT_EQ("their text\n", readBytes(folder / accountsFile));
    EXPECT_EQ(expectedZeroBalance, readBytes(folder / zeroBalanceFile));
    EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile}), entries(folder.path()));
}

// Another user moves a file of his own onto a name that held an old file, while the run's new
// file is about to take its place: his file is never replaced, and the run leaves nothing of its
// own. It came after the file that the run reached, as a later `>` would.
TEST(ReplaceRaces, AFileThatAnotherUserMovesOntoTheNameBeforeThePlaceStays)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs to run as root, to give a file to another user and run the program as nobody";
    }
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    const temp_folder folder;
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0777));
    withOldFiles(folder);
    for (const std::string& file : {accountsFile, zeroBalanceFile}) {
        ASSERT_EQ(0, chown((folder / file).c_str(), *unprivilegedUser(), *unprivilegedUser()));
    }
    const run_result result = runWhileAnotherUserMovesAFileOnTheName(folder, "renameat,renameat2", 0600);

    expectFinishedWith(0, result);
    EXPECT_EQ("", result.err);
    EXPECT_EQ("their text\n", readBytes(folder / accountsFile));
    EXPECT_EQ(expectedZeroBalance, readBytes(folder / zeroBalanceFile));
    EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile}), entries(folder.path()));
}

// Other runs take each name just before the new file would, and something removes what they put
// there before the run looks again, attempt after attempt: once the attempts are spent, each
// file is written as `>` would write it, and the run succeeds.
TEST(ReplaceRaces, ANameThatOtherRunsKeepTakingIsWrittenAsARedirectionWouldWriteIt)
{
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    const temp_folder folder;
    expectCompleteRun(folder, runProgram(programPath(), tracedRun(folder, {"renameat2:error=EEXIST"})));
}

// The open that follows the look misses the file that the look found, as a FUSE lookup misses a
// name that another run has just renamed over: the file is reached again and replaced.
TEST(ReplaceRaces, AnOpenThatMissesTheFileJustFoundReachesItAgain)
{
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    const temp_folder folder;
    withOldFiles(folder);
    // The first open of the name as the program names it is the reach's.
    expectCompleteRun(folder,
                      runProgram(programPath(), tracedRun(folder, {"openat:error=ENOENT:when=1"}, zeroBalanceFile)));
}

// A kill that cannot be caught, after the new file took the name and before the old one is
// removed from the name of ours where it went: both texts stay, the new one at the name.
TEST(ReplaceUnderSignals, AKillAfterThePlaceLeavesTheOldTextUnderANameOfOurs)
{
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    const temp_folder folder;
    withOldFiles(folder);
    const run_result result = runProgram(programPath(), tracedRun(folder, {"unlinkat:signal=SIGKILL:when=1"}));
    EXPECT_EQ(SIGKILL, result.signal);
    EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
    EXPECT_EQ(oldText, readBytes(folder / zeroBalanceFile));
    std::set<std::string> others = entries(folder.path());
    others.erase(accountsFile);
    others.erase(zeroBalanceFile);
    ASSERT_EQ(1U, others.size());
    EXPECT_EQ(0U, others.begin()->rfind(accountsFile + ".", 0)) << *others.begin();
    EXPECT_EQ(oldText, readBytes(folder / *others.begin()));
}

// A new file that has a name of its own from the start, as where the system makes no unnamed
// file: a signal at the exchange of names waits until the old file is gone, so nothing is left.
TEST(ReplaceUnderSignals, ASignalAtTheExchangeOfANewFileNamedFromTheStartLeavesNothing)
{
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    const temp_folder folder;
    withOldFiles(folder);
    // Only the calls on these paths count: the second open is that of an unnamed file.
    run_options options = tracedRun(folder, {"openat:error=EOPNOTSUPP:when=2", "renameat2:signal=SIGTERM:when=1"});
    for (const std::string& path : {std::string("."), accountsFile}) {
        options.launcher.insert(options.launcher.end(), {"-P", path});
    }
    const run_result result = runProgram(programPath(), options);
    EXPECT_EQ(SIGTERM, result.signal);
    EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
    EXPECT_EQ(oldText, readBytes(folder / zeroBalanceFile));
    EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile}), entries(folder.path()));
}

// A file system that cannot exchange names, whichever way it says so: the new file is renamed
// over the old one instead, as `>` would still write it.
TEST(ReplaceRaces, WithoutAnExchangeOfNamesAPlainRenamePutsTheNewFileInPlace)
{
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    for (const char* const error : {"EINVAL", "EOPNOTSUPP"}) {
        SCOPED_TRACE(error);
        const temp_folder folder;
        withOldFiles(folder);
        expectCompleteRun(folder,
                          runProgram(programPath(), tracedRun(folder, {std::string("renameat2:error=") + error})));
    }
}

// A file with a second link is written in place, and a signal comes as it is emptied: the run
// takes it once the whole new text is written and the file closed, and ends by it.
TEST(ReplaceUnderSignals, AFileWrittenInPlaceIsNeverLeftHalfWritten)
{
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    const temp_folder folder;
    withOldFiles(folder);
    std::filesystem::create_hard_link(folder / accountsFile, folder / "link");
    const run_result result = runProgram(programPath(), tracedRun(folder, {"ftruncate:signal=SIGTERM:when=1"}));
    EXPECT_EQ(SIGTERM, result.signal);
    EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
    EXPECT_EQ(expectedAccounts, readBytes(folder / "link"));
    EXPECT_EQ(oldText, readBytes(folder / zeroBalanceFile));
}

// A signal that can be neither held nor caught, at the call that puts the first new file in place:
// it leaves the new file's name of ours behind, and the manual page says which signals can.
TEST(ReplaceUnderSignals, TheManualNamesEverySignalThatLeavesANameOfOurs)
{
    if (!strace()) {
        GTEST_SKIP() << "strace is not installed (Debian: strace) or may not trace here";
    }
    const std::string page = readBytes(MANUAL_PAGE);
    // The C library's own two, below SIGRTMIN, which it keeps from being held or caught.
    for (const auto& [signal, named] : {std::pair{SIGKILL, std::string(".Dv SIGKILL")},
                                        std::pair{32, std::string("32")}, std::pair{33, std::string("33")}}) {
        SCOPED_TRACE(signal);
        const temp_folder folder;
        withOldFiles(folder);
        const run_result result =
            runProgram(programPath(), tracedRun(folder, {"renameat2:signal=" + std::to_string(signal) + ":when=1"}));
        // strace, which cannot end by the C library's own signals, exits with 128 and the signal.
        EXPECT_TRUE(result.signal == signal || result.exitStatus == 128 + signal)
            << result.signal << " " << result.exitStatus;
        ASSERT_EQ(3U, entries(folder.path()).size()) << "a name of ours is left";
        const std::size_t said = page.find("can leave one behind");
        ASSERT_NE(std::string::npos, said) << "the page says what can leave a name of ours behind";
        const std::string sentence = page.substr(said - std::min<std::size_t>(said, 250), 250);
        EXPECT_NE(std::string::npos, sentence.find(named)) << sentence;
    }
}

}  // namespace
