#include "replace_file.hpp"
#include "replace_file_windows.hpp"
#include "signals.hpp"

#include "expected_run.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace {

// Old texts are put there byte by byte with writeBytes, while the new one passes through the
// stream of replaceFile, so its expected form comes from lines().
const std::string oldText = "old\n";
const std::string newText = lines({"new"});

std::error_code replaceWith(const std::filesystem::path& target, replace_call call)
{
    return replaceFile(
        target, [](std::ostream& out) { out << "new\n"; }, call);
}

// Each stands in for ReplaceFileW: it does to the files what Windows documents for its code,
// then fails with that code.
template <DWORD code>
BOOL WINAPI failsLeavingBoth(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID)
{
    SetLastError(code);
    return FALSE;
}

template <DWORD code>
BOOL WINAPI failsWithTheOldFileGone(LPCWSTR replaced, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID)
{
    DeleteFileW(replaced);
    // Set after the deletion, since DeleteFileW may change the last error itself.
    SetLastError(code);
    return FALSE;
}

BOOL WINAPI failsWithTheOldFileElsewhere(LPCWSTR replaced, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID)
{
    // The old text survives here under a name that replaceFile did not choose: out.txt becomes
    // out.txt.windows~.
    MoveFileW(replaced, (std::wstring(replaced) + L".windows~").c_str());
    SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
    return FALSE;
}

// As a virus scanner does: it holds the new file open, sharing nothing, for `busy`.
HANDLE scanner = INVALID_HANDLE_VALUE;
std::chrono::milliseconds busy{0};
std::thread releaser;

BOOL WINAPI failsWhileTheNewFileIsScanned(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR, DWORD, LPVOID, LPVOID)
{
    // A share mode of 0 makes other opens fail, and a move too, until the handle is closed. It is
    // opened here and not in the thread, so that the file is surely held when this function
    // returns.
    scanner = CreateFileW(replacement, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    releaser = std::thread([] {
        std::this_thread::sleep_for(busy);
        CloseHandle(scanner);
    });
    DeleteFileW(replaced);
    SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    return FALSE;
}

std::string temporaryName(int attempt)
{
    // The leading colons are needed: this function hides the global one of the same name. The
    // process id is the test's own, because replaceFile runs in this process.
    return ::temporaryName("out.txt", GetCurrentProcessId(), attempt);
}

// Whatever the call fails with, one of the texts is under the target's name and the other, if
// it had to stay, is where the failure line says.
TEST(ReplaceFileWindows, NoFailureOfTheReplaceCallLosesAText)
{
    // One outlasts all pauses between the move attempts by a second, so that they run out; the
    // other ends after about two pauses, so that a later attempt succeeds.
    const auto tooLong = std::chrono::milliseconds(moveAttempts * movePauseMilliseconds + 1000);
    const auto brief = std::chrono::milliseconds(movePauseMilliseconds * 2);
    struct Case {
        const char* what;
        replace_call call;
        std::chrono::milliseconds scanned;
        bool replaced;                     // else reported with the old text kept
        std::set<std::string> otherNames;  // besides out.txt
        std::string keptText;              // what the line says of a text left elsewhere
    };
    const Case cases[] = {
        {"not moved, the old file gone", failsWithTheOldFileGone<ERROR_UNABLE_TO_MOVE_REPLACEMENT>, {}, true, {}, ""},
        {"not moved, the old file under Windows' name",
         failsWithTheOldFileElsewhere,
         {},
         true,
         {"out.txt.windows~"},
         ""},
        {"the old file gone before the call", failsWithTheOldFileGone<ERROR_FILE_NOT_FOUND>, {}, true, {}, ""},
        {"not moved while a scanner holds it briefly", failsWhileTheNewFileIsScanned, brief, true, {}, ""},
        {"not moved while a scanner holds it",
         failsWhileTheNewFileIsScanned,
         tooLong,
         false,
         {temporaryName(0)},
         "; the new text is in \"" + temporaryName(0) + "\""},
        {"an invalid name", failsLeavingBoth<ERROR_INVALID_NAME>, {}, true, {}, ""},
        {"an invalid function", failsLeavingBoth<ERROR_INVALID_FUNCTION>, {}, true, {}, ""},
        {"not supported", failsLeavingBoth<ERROR_NOT_SUPPORTED>, {}, true, {}, ""},
        {"an invalid parameter", failsLeavingBoth<ERROR_INVALID_PARAMETER>, {}, true, {}, ""},
        {"the old file not removable", failsLeavingBoth<ERROR_UNABLE_TO_REMOVE_REPLACED>, {}, false, {}, ""},
        {"access denied", failsLeavingBoth<ERROR_ACCESS_DENIED>, {}, false, {}, ""},
        {"a sharing violation", failsLeavingBoth<ERROR_SHARING_VIOLATION>, {}, false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        const auto target = folder / "out.txt";
        writeBytes(target, oldText);
        busy = c.scanned;
        const std::error_code failure = replaceWith(target, c.call);
        if (releaser.joinable()) {
            releaser.join();
        }
        std::set<std::string> names = c.otherNames;
        // An empty keptText means that out.txt exists, with the new or the old text. For the
        // scanner that stays too long it is not empty: the old file is gone, the new one never
        // moved, and the only name expected is temporaryName(0).
        if (c.keptText.empty()) {
            names.insert("out.txt");
        }
        EXPECT_EQ(names, entries(folder.path()));
        if (c.replaced) {
            EXPECT_FALSE(failure) << failure.message();
            EXPECT_EQ(newText, readBytes(target));
        } else {
            EXPECT_TRUE(failure);
        }
        if (!c.replaced && c.keptText.empty()) {
            EXPECT_EQ(oldText, readBytes(target));
        }
        if (!c.keptText.empty()) {
            EXPECT_FALSE(std::filesystem::exists(target));
            EXPECT_EQ(newText, readBytes(folder / temporaryName(0)));
            // Only the end is compared, which leaves the wording of the reason before it open.
            EXPECT_TRUE(failure.message().ends_with(c.keptText)) << failure.message();
        }
        if (c.call == failsWithTheOldFileElsewhere) {
            EXPECT_EQ(oldText, readBytes(folder / "out.txt.windows~"));
        }
    }
}

// ReplaceFileW keeps these itself; a move must carry them over.
TEST(ReplaceFileWindows, AMoveInsteadOfTheReplaceCallKeepsTheAttributes)
{
    const temp_folder folder;
    const auto target = folder / "out.txt";
    writeBytes(target, oldText);
    // Those that the file system keeps (Wine's keeps no content-indexing flag).
    SetFileAttributesW(target.c_str(),
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    // Read back instead of assumed, as the file system may drop a flag. The hidden one must have
    // stuck, or there would be nothing to carry over.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    ASSERT_NE(0U, attributes & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_FALSE(replaceWith(target, failsLeavingBoth<ERROR_INVALID_NAME>));
    EXPECT_EQ(newText, readBytes(target));
    EXPECT_EQ(attributes, GetFileAttributesW(target.c_str()));
}

// The prefix lifts the MAX_PATH limit but also turns off the clean-up of paths, so the path must
// be absolute and use backslashes.
std::filesystem::path extended(const std::filesystem::path& path)
{
    return LR"(\\?\)" + path.native();
}

// The C runtime's directory listing stops at MAX_PATH; FindFirstFileW does not.
std::set<std::string> namesIn(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((folder / "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // No test expects this name, so a failed listing shows up as a mismatch and not as an
        // empty folder.
        return {"(cannot list)"};
    }
    // FindFirstFileW has already filled in the first entry, so it is handled before the next is
    // asked for.
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.insert(std::filesystem::path(name).string());
        }
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    return names;
}

// Deep folders, where the new file's name or ReplaceFileW's own backup name passes MAX_PATH.
TEST(ReplaceFileWindows, ReplacesInFoldersOfAnyDepth)
{
    // The lengths lie on both sides of the limits. With the 8 characters of \out.txt, a folder of
    // 250 gives a target of 258, which fits MAX_PATH (260 with the closing null), and one of 256
    // gives 264, which does not.
    for (const std::size_t length : {200U, 240U, 247U, 248U, 250U, 256U, 258U, 300U, 1000U}) {
        SCOPED_TRACE(length);
        const temp_folder base;
        std::filesystem::path folder = base.path();
        while (folder.native().size() < length) {
            // Each round adds a separator and up to 100 letters. From a base of 50 to a length of
            // 200: 100 letters make 151, then 48 make 200. Inside the loop at least one character
            // is missing, so the subtraction cannot wrap.
            const std::size_t part = std::min<std::size_t>(100, length - folder.native().size() - 1);
            folder /= std::string(std::max<std::size_t>(part, 1), 'd');
        }
        ASSERT_EQ(length, folder.native().size());
        std::filesystem::create_directories(extended(folder));
        const auto target = extended(folder / "out.txt");
        // The order matters: the first round needs a folder without the file, and the second
        // writes the old text over what the first made.
        for (const bool exists : {false, true}) {
            SCOPED_TRACE(exists ? "replacing" : "creating");
            if (exists) {
                writeBytes(target, oldText);
            }
            // Gets the plain path, unlike the helpers around it, so that replaceFile has to cope
            // with the length itself.
            EXPECT_FALSE(replaceFile(folder / "out.txt", [](std::ostream& out) { out << "new\n"; }));
            EXPECT_EQ(newText, readBytes(target));
            EXPECT_EQ(std::set<std::string>{"out.txt"}, namesIn(extended(folder)));
        }
    }
}

TEST(ReplaceFileWindows, WritesAFileWithOtherLinksInPlace)
{
    const temp_folder folder;
    const auto target = folder / "out.txt";
    writeBytes(target, oldText);
    // Putting a new file at the name would leave the old text under other.txt, so both names are
    // read below.
    ASSERT_NE(0, CreateHardLinkW((folder / "other.txt").c_str(), target.c_str(), nullptr));
    EXPECT_FALSE(replaceFile(target, [](std::ostream& out) { out << "new\n"; }));
    EXPECT_EQ(newText, readBytes(target));
    EXPECT_EQ(newText, readBytes(folder / "other.txt"));
}

// Run in a process of its own by the next test and by console_ctrl_c_test.py: it starts a
// replace and stays in the middle of it until the process is ended.
TEST(ReplaceFileWindowsChild, DISABLED_WritesUntilEnded)
{
    setUpSignals();
    wchar_t folder[MAX_PATH] = {};
    ASSERT_NE(0U, GetEnvironmentVariableW(L"BANK_ACCOUNTS_TEST_FOLDER", folder, MAX_PATH));
    const std::filesystem::path target = std::filesystem::path(folder) / "out.txt";
    static_cast<void>(replaceFile(target, [&](std::ostream& out) {
        out << "half" << std::flush;
        // Made after the flush, so that whoever waits for it knows that the replace is under way.
        // The sleep then keeps the writer from returning.
        writeBytes(std::filesystem::path(folder) / "ready", "");
        Sleep(INFINITE);
    }));
}

TEST(ReplaceFileWindows, LeavesNoTemporaryFileWhenKilledWhileWriting)
{
    const temp_folder folder;
    writeBytes(folder / "out.txt", oldText);
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) +
                               L"\" --gtest_also_run_disabled_tests "
                               L"--gtest_filter=ReplaceFileWindowsChild.DISABLED_WritesUntilEnded";
    // Must come before CreateProcessW, because the child gets a copy of the environment as it is
    // then.
    SetEnvironmentVariableW(L"BANK_ACCOUNTS_TEST_FOLDER", folder.path().c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_NE(0,
              CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    // Waits at most 300 times 50 ms, about 15 seconds, for the child to be in the middle of its
    // write.
    for (int tries = 0; tries < 300 && !std::filesystem::exists(folder / "ready"); ++tries) {
        Sleep(50);
    }
    // Fails if the child never got that far, and takes the file out of the count that follows.
    EXPECT_TRUE(std::filesystem::remove(folder / "ready"));
    EXPECT_EQ(2U, entries(folder.path()).size()) << "the temporary file beside out.txt";
    // Runs no handler or destructor in the child, so no code of its own can tidy up. The call does
    // not wait for the end, hence the wait before the folder is listed.
    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
    EXPECT_EQ(oldText, readBytes(folder / "out.txt"));
}

}  // namespace
