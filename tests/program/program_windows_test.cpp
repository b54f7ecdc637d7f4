#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <windows.h>

namespace {

const std::string oldZeroBalance = "old zero-balance accounts\n";

// The deepest folder a program can be started in; the new files' names pass MAX_PATH there.
TEST(ProgramWindows, WorksInDeepFoldersAsInShortOnes)
{
    for (const std::size_t length : {240U, 250U, 256U, 258U}) {
        SCOPED_TRACE(length);
        const temp_folder base;
        std::filesystem::path folder = base.path();
        while (folder.native().size() < length) {
            folder /= std::string(std::min<std::size_t>(100, length - folder.native().size() - 1), 'd');
        }
        ASSERT_EQ(length, folder.native().size());
        std::filesystem::create_directories(folder);
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run == 1 ? "creating" : "replacing");
            expectCompleteRun(folder, runProgram(programPath(), in(folder)));
        }
    }
}

TEST(ProgramWindows, GivesAHardLinkedFileTheNewTextUnderEveryName)
{
    const temp_folder folder;
    writeBytes(folder / zeroBalanceFile, oldZeroBalance);
    ASSERT_NE(0, CreateHardLinkW((folder / "other.txt").c_str(), (folder / zeroBalanceFile).c_str(), nullptr));
    const run_result result = runProgram(programPath(), in(folder.path()));
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ(expectedZeroBalance, readBytes(folder / zeroBalanceFile));
    EXPECT_EQ(expectedZeroBalance, readBytes(folder / "other.txt"));
    EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile, "other.txt"}), entries(folder.path()));
}

// As a virus scanner does: opens each new null.txt.*.tmp it finds, once, sharing neither writing
// nor deletion, and holds it for 300 ms.
class scanner {
public:
    explicit scanner(const std::filesystem::path& folder) : watcher([this, folder] { watch(folder); }) {}
    scanner(const scanner&) = delete;
    scanner& operator=(const scanner&) = delete;
    ~scanner()
    {
        stop = true;
        watcher.join();
    }

    [[nodiscard]] int caught() const { return count; }

private:
    void watch(const std::filesystem::path& folder)
    {
        const std::filesystem::path pattern = folder / (zeroBalanceFile + ".*.tmp");
        std::set<std::wstring> scanned;
        while (!stop) {
            WIN32_FIND_DATAW found{};
            const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) {
                continue;
            }
            do {
                if (scanned.contains(found.cFileName)) {
                    continue;
                }
                const HANDLE held = CreateFileW((folder / found.cFileName).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                nullptr, OPEN_EXISTING, 0, nullptr);
                if (held != INVALID_HANDLE_VALUE) {
                    scanned.insert(found.cFileName);
                    ++count;
                    Sleep(300);
                    CloseHandle(held);
                }
            } while (FindNextFileW(search, &found) != 0);
            FindClose(search);
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::thread watcher;
};

TEST(ProgramWindows, OutlastsAScannerThatHoldsTheNewFile)
{
    const temp_folder folder;
    writeBytes(folder / zeroBalanceFile, oldZeroBalance);
    const scanner holder(folder.path());
    constexpr int wanted = 10;
    for (int run = 0; run < 200 && holder.caught() < wanted && !HasFailure(); ++run) {
        SCOPED_TRACE(run);
        expectCompleteRun(folder.path(), runProgram(programPath(), in(folder.path())));
    }
    if (!HasFailure() && holder.caught() < wanted) {
        GTEST_SKIP() << "the scanner caught only " << holder.caught() << " new files in 200 runs";
    }
}

bool holdsAFileOfOurs(const std::filesystem::path& folder)
{
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((folder / "*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return true;
}

// Watches a run in `folder` for the first file of its own, then kills it as taskkill /F does
// (TerminateProcess) once `moment` has passed; with no moment it only notes when that file came.
class killer {
public:
    killer(const std::filesystem::path& folder, std::optional<std::chrono::nanoseconds> moment)
        : where(folder), when(moment)
    {
    }
    killer(const killer&) = delete;
    killer& operator=(const killer&) = delete;
    ~killer()
    {
        if (watcher.joinable()) {
            watcher.join();
        }
    }

    // For run_options::beforeStart.
    void watch(int processId)
    {
        const HANDLE run = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(processId));
        watcher = std::thread([this, run] {
            while (!holdsAFileOfOurs(where) && WaitForSingleObject(run, 0) == WAIT_TIMEOUT) {
                SwitchToThread();
            }
            seen = std::chrono::steady_clock::now();
            if (when) {
                while (std::chrono::steady_clock::now() - seen < *when) {
                }
                killed = TerminateProcess(run, 9) != 0;
            }
            CloseHandle(run);
        });
    }

    // Once the run has ended.
    [[nodiscard]] std::chrono::steady_clock::time_point sawAFileOfOurs()
    {
        watcher.join();
        return seen;
    }
    [[nodiscard]] bool didKill() const { return killed; }
    [[nodiscard]] bool watched() const { return watcher.joinable(); }

private:
    std::filesystem::path where;
    std::optional<std::chrono::nanoseconds> when;
    std::thread watcher;
    std::chrono::steady_clock::time_point seen;
    bool killed = false;
};

// Kills runs at a random moment after the first file of their own appears, within the time a
// run takes from there to its end. Each target must hold its old text or its new one under its
// own name.
TEST(ProgramWindows, AKillAtAnyMomentLeavesEachTargetWhole)
{
    constexpr int rounds = 200;
    constexpr int calibrating = 5;
    std::mt19937 random(std::random_device{}());
    std::chrono::nanoseconds window{0};  // from the first file of ours to the end of a run, the longest seen
    int killed = 0;
    int leftOver = 0;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        const temp_folder folder;
        writeBytes(folder / accountsFile, "old accounts\n");
        writeBytes(folder / zeroBalanceFile, oldZeroBalance);
        std::optional<std::chrono::nanoseconds> moment;
        if (round >= calibrating) {
            moment = std::chrono::nanoseconds(std::uniform_int_distribution<long long>(0, window.count())(random));
        }
        killer kill(folder.path(), moment);
        run_options options = in(folder.path());
        options.beforeStart = [&kill](int processId) { kill.watch(processId); };
        const run_result result = runProgram(programPath(), options);
        const auto ended = std::chrono::steady_clock::now();
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(kill.watched()) << result.err;
        const auto seen = kill.sawAFileOfOurs();
        if (!moment) {
            window = std::max(window, std::chrono::duration_cast<std::chrono::nanoseconds>(ended - seen));
        }
        killed += kill.didKill() ? 1 : 0;
        const std::set<std::string> names = entries(folder.path());
        for (const auto& [file, before, after] :
             {std::tuple{accountsFile, std::string("old accounts\n"), expectedAccounts},
              std::tuple{zeroBalanceFile, oldZeroBalance, expectedZeroBalance}}) {
            SCOPED_TRACE(file);
            ASSERT_TRUE(names.contains(file)) << testing::PrintToString(names);
            const std::string text = readBytes(folder / file);
            EXPECT_TRUE(text == before || text == after) << text;
        }
        leftOver += names.size() > 2 ? 1 : 0;
    }
    std::cout << killed << " runs killed, " << leftOver << " left a file of their own\n";
    if (killed < rounds / 2) {
        GTEST_SKIP() << "only " << killed << " of " << rounds << " runs were killed before they ended";
    }
}

// Windows' words in UTF-8, as a program without a console writes them; for a language that
// ends its messages in a plain full stop.
std::string windowsWords(DWORD code)
{
    wchar_t words[512] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, words, 512, nullptr);
    std::string text(512 * 3, '\0');
    text.resize(static_cast<std::size_t>(
        WideCharToMultiByte(CP_UTF8, 0, words, -1, text.data(), static_cast<int>(text.size()), nullptr, nullptr) - 1));
    text.erase(text.find_last_not_of(" .\r\n") + 1);
    return text;
}

bool japanese()
{
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE;
}

// Refused as cmd's open for `>` refuses it, in Windows' words; the other file is still written.
// CreateFileW's documentation: CREATE_ALWAYS with FILE_ATTRIBUTE_NORMAL fails with
// ERROR_ACCESS_DENIED on a file that has FILE_ATTRIBUTE_HIDDEN or FILE_ATTRIBUTE_SYSTEM, which
// Wine's open does not do.
TEST(ProgramWindows, RefusesAReadOnlyFileInWindowsWordsAndStillReplacesTheOther)
{
    struct Case {
        const char* what;
        DWORD attributes;
    };
    const Case cases[] = {
        {"read-only", FILE_ATTRIBUTE_READONLY},
        {"hidden", FILE_ATTRIBUTE_HIDDEN},
        {"system", FILE_ATTRIBUTE_SYSTEM},
    };
    if (japanese()) {
        GTEST_SKIP() << "Japanese messages end in an ideographic full stop";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        writeBytes(folder / accountsFile, "old accounts\n");
        writeBytes(folder / zeroBalanceFile, oldZeroBalance);
        const std::filesystem::path zeroBalance = folder / zeroBalanceFile;
        ASSERT_NE(0, SetFileAttributesW(zeroBalance.c_str(), c.attributes));
        const run_result result = runProgram(programPath(), in(folder));
        SetFileAttributesW(zeroBalance.c_str(), FILE_ATTRIBUTE_NORMAL);
        expectFinishedWith(1, result);
        EXPECT_EQ(expectedOutput, result.out);
        EXPECT_EQ(failureStart(quoted(zeroBalanceFile)) + windowsWords(ERROR_ACCESS_DENIED) + lineEnd, result.err);
        EXPECT_EQ(oldZeroBalance, readBytes(folder / zeroBalanceFile));
        EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
        EXPECT_EQ((std::set<std::string>{accountsFile, zeroBalanceFile}), entries(folder.path()));
    }
}

TEST(ProgramWindows, SaysAPipeWhoseReaderHasGoneInWindowsWords)
{
    const temp_folder folder;
    run_options options = in(folder.path());
    options.output = standard_output::broken_pipe;
    const run_result result = runProgram(programPath(), options);
    if (japanese()) {
        GTEST_SKIP() << "Japanese messages end in an ideographic full stop";
    }
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ(failureStart("standard output") + windowsWords(ERROR_NO_DATA) + lineEnd, result.err);
    EXPECT_EQ(expectedZeroBalance, readBytes(folder / zeroBalanceFile));
}

// Japanese messages end in an ideographic full stop and more than one line end. Wine takes the
// language from LC_ALL when a process starts: the tests have a run of their own with it set.
TEST(ProgramWindows, WritesAJapaneseFailureAsOneLine)
{
    if (!japanese()) {
        GTEST_SKIP() << "needs a Japanese user interface";
    }
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "a read-only file" : "a folder in the file's place");
        const temp_folder folder;
        if (readOnly) {
            writeBytes(folder / zeroBalanceFile, oldZeroBalance);
            setReadOnly(folder / zeroBalanceFile, true);
        } else {
            std::filesystem::create_directory(folder / zeroBalanceFile);
        }
        const run_result result = runProgram(programPath(), in(folder.path()));
        setReadOnly(folder / zeroBalanceFile, false);
        EXPECT_EQ(1, result.exitStatus);
        const std::string start = failureStart(quoted(zeroBalanceFile));
        ASSERT_EQ(0U, result.err.find(start)) << result.err;
        const std::string reason = result.err.substr(start.size());
        ASSERT_TRUE(reason.ends_with(lineEnd)) << reason;
        const std::string words = reason.substr(0, reason.size() - lineEnd.size());
        EXPECT_EQ(std::string::npos, words.find_first_of("\r\n")) << reason;
        EXPECT_TRUE(std::any_of(words.begin(), words.end(), [](char c) { return (c & 0x80) != 0; })) << reason;
        EXPECT_FALSE(words.ends_with("\xe3\x80\x82")) << reason;
    }
}

}  // namespace
