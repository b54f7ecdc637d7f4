#include "replace_file.hpp"
#include "retry_budget.hpp"
#include "signals.hpp"
#include "windows/failure_words.hpp"
#include "windows/interrupts.hpp"
#include "windows/read_key.hpp"
#include "windows/steps.hpp"
#include "write_failure.hpp"

#include "expected_run.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <algorithm>
#include <chrono>
#include <sddl.h>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace {

const std::string oldText = "old\n";
const std::string newText = lines({"new"});
const std::string otherText = "another program's\n";

replace_result replaceWith(const std::filesystem::path& target, move_call call)
{
    return replaceThrough(*windowsSteps(call), target, [](std::ostream& out) { out << "new\n"; });
}

// What the seam below does in place of the rename by handle: fails with `code`, `failures`
// times, having done to the files what the plan says; after that, the real call.
struct seam_plan {
    DWORD code = ERROR_SUCCESS;
    int failures = 0;
    std::chrono::milliseconds scanned{0};  // a scanner reads the new file, as only one sharing all can
    bool vanishes = false;                 // the new file is moved away, as a quarantine does
    DWORD scannerShares = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The new file is made read-only, which neither its mark to go nor a removal gets past.
    bool readOnly = false;
    bool otherPutThere = false;  // once it vanished, another program's file is put at its name
};

seam_plan plan;
int calls = 0;
std::thread scanner;
std::filesystem::path readyFile;     // made at the first call, where a test waits for it
std::filesystem::path readOnlyFile;  // the new file, once the plan made it read-only

BOOL plannedMove(HANDLE file, LPCWSTR existing, LPCWSTR replaced, bool replace)
{
    ++calls;
    if (calls == 1 && plan.scanned.count() > 0) {
        const HANDLE held = CreateFileW(existing, GENERIC_READ, plan.scannerShares, nullptr, OPEN_EXISTING, 0, nullptr);
        scanner = std::thread([held] {
            std::this_thread::sleep_for(plan.scanned);
            CloseHandle(held);
        });
    }
    if (calls == 1 && !readyFile.empty()) {
        writeBytes(readyFile, "");
    }
    if (calls == 1 && plan.readOnly && SetFileAttributesW(existing, FILE_ATTRIBUTE_READONLY) != 0) {
        readOnlyFile = existing;
    }
    if (calls > plan.failures) {
        return moveByHandle(file, existing, replaced, replace);
    }
    if (plan.vanishes) {
        const std::wstring quarantined = std::wstring(existing) + L".quarantined";
        MoveFileExW(existing, quarantined.c_str(), 0);
        DeleteFileW(quarantined.c_str());
        if (plan.otherPutThere) {
            writeBytes(existing, otherText);
        }
    }
    SetLastError(plan.code);
    return FALSE;
}

replace_result replaceAsPlanned(const std::filesystem::path& target, const seam_plan& planned)
{
    plan = planned;
    calls = 0;
    replace_result result = replaceWith(target, plannedMove);
    if (scanner.joinable()) {
        scanner.join();
    }
    return result;
}

// The name this process gives the new text of out.txt at `attempt`.
std::string temporaryName(int attempt)
{
    return ::temporaryName("out.txt", GetCurrentProcessId(), attempt);
}

const std::string outStart = failureStart("\"out.txt\"");

std::string words(DWORD code)
{
    return narrowed(windowsWords(code), CP_UTF8);
}

// Whatever the move fails with, the target holds the old text or the new one, written in place
// where `>` would still write it, and a file of ours that had to stay is named.
TEST(ReplaceFileWindows, NoFailureOfTheMoveLosesAText)
{
    const std::chrono::milliseconds tooLong{retryMilliseconds + 1000};
    const std::chrono::milliseconds brief{retryMilliseconds / 4};
    constexpr int always = 1000;
    struct Case {
        const char* what;
        seam_plan plan;
        bool replaced;               // else the old text is kept
        std::set<std::string> left;  // the names in the folder afterwards
        std::string line;            // the failure line, when it failed
        bool notRemoved = false;     // the new file is named as one that could not be removed
    };
    const std::string tmp = temporaryName(0);
    const std::set<std::string> onlyTarget{"out.txt"};
    const Case cases[] = {
        {"a sharing violation for a while", {ERROR_SHARING_VIOLATION, 4}, true, onlyTarget, ""},
        {"access denied for a while", {ERROR_ACCESS_DENIED, 4}, true, onlyTarget, ""},
        {"held by a scanner briefly", {ERROR_SUCCESS, 0, brief}, true, onlyTarget, ""},
        {"a sharing violation all along", {ERROR_SHARING_VIOLATION, always}, true, onlyTarget, ""},
        {"access denied all along", {ERROR_ACCESS_DENIED, always}, true, onlyTarget, ""},
        // Marked to go, it goes once the scanner lets go, and is not ours to name.
        {"a sharing violation all along, the new file held past its removal",
         {ERROR_SHARING_VIOLATION, always, 2 * tooLong},
         true,
         onlyTarget,
         ""},
        {"another file system", {ERROR_NOT_SAME_DEVICE, always}, true, onlyTarget, ""},
        {"a mount point, as Wine says it", {ERROR_LOCK_VIOLATION, always}, true, onlyTarget, ""},
        {"a file system that cannot move it", {ERROR_NOT_SUPPORTED, always}, true, onlyTarget, ""},
        {"a move it takes as invalid", {ERROR_INVALID_PARAMETER, always}, true, onlyTarget, ""},
        {"no room for a second copy", {ERROR_DISK_FULL, always}, true, onlyTarget, ""},
        {"the new file taken away",
         {ERROR_FILE_NOT_FOUND, always, {}, true},
         false,
         onlyTarget,
         outStart + words(ERROR_FILE_NOT_FOUND) + "; the new text was lost; the old text is in \"out.txt\""},
        {"a write fault", {ERROR_WRITE_FAULT, always}, false, onlyTarget, outStart + words(ERROR_WRITE_FAULT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        const auto target = folder / "out.txt";
        writeBytes(target, oldText);
        const replace_result result = replaceAsPlanned(target, c.plan);
        EXPECT_EQ(c.left, entries(folder.path()));
        EXPECT_EQ(!c.replaced, static_cast<bool>(result.reason));
        EXPECT_EQ(c.line, result.reason ? failureLine("\"out.txt\"", result) : "");
        ASSERT_EQ(c.notRemoved ? 1U : 0U, result.notRemoved.size());
        if (c.notRemoved) {
            EXPECT_EQ(tmp, result.notRemoved.front().name.filename().string());
        }
        EXPECT_EQ(c.replaced ? newText : oldText, readBytes(target));
        if (c.left.contains(tmp)) {
            EXPECT_EQ(newText, readBytes(folder / tmp));
        }
    }
}

// Every retry of a replace comes out of one budget, however many calls are held up in turn.
TEST(ReplaceFileWindows, WaitsNoLongerThanItsRetryBudget)
{
    const std::chrono::milliseconds longer{2 * retryMilliseconds + 1000};
    constexpr int always = 1000;
    // The calls themselves, under Wine on a loaded machine.
    const std::chrono::milliseconds callsTake{600};
    struct Case {
        const char* what;
        seam_plan plan;
    };
    const Case cases[] = {
        {"a sharing violation all along, then the new file held against its removal",
         {ERROR_SHARING_VIOLATION, always, longer}},
        {"access denied all along, then the new file held against its removal", {ERROR_ACCESS_DENIED, always, longer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        writeBytes(folder / "out.txt", oldText);
        plan = c.plan;
        calls = 0;
        const auto start = std::chrono::steady_clock::now();
        const replace_result result = replaceWith(folder / "out.txt", plannedMove);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(0U, result.notRemoved.size());
        scanner.join();
        EXPECT_LE(took, std::chrono::milliseconds(retryMilliseconds) + callsTake);
    }
}

FILETIME creationTime(const std::filesystem::path& file)
{
    FILETIME created{};
    const HANDLE handle =
        CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    GetFileTime(handle, &created, nullptr, nullptr);
    CloseHandle(handle);
    return created;
}

std::wstring daclText(const std::filesystem::path& file)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return L"(none)";
    }
    wchar_t* text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
    std::wstring result = text != nullptr ? text : L"(none)";
    LocalFree(text);
    LocalFree(descriptor);
    return result;
}

// The new file takes over what the old one was: its attributes, its creation time and a DACL set
// on the file itself, on each way into the place.
TEST(ReplaceFileWindows, TheNewFileTakesTheOldOnesIdentity)
{
    struct Case {
        const char* what;
        seam_plan plan;
    };
    const Case cases[] = {
        {"moved at once", {}},
        {"moved after a wait", {ERROR_SHARING_VIOLATION, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        const auto target = folder / "out.txt";
        writeBytes(target, oldText);
        // Those that the file system keeps (Wine's keeps no content-indexing flag); `>` refuses a
        // hidden or system file, so those are never carried.
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        const DWORD attributes = GetFileAttributesW(target.c_str());
        ASSERT_NE(0U, attributes & FILE_ATTRIBUTE_ARCHIVE);
        // Everyone may read it, and nothing is inherited.
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_NE(0, ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FR;;;WD)",
                                                                          SDDL_REVISION_1, &descriptor, nullptr));
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  SetNamedSecurityInfoW(const_cast<wchar_t*>(target.c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, dacl, nullptr));
        LocalFree(descriptor);
        const std::wstring access = daclText(target);
        // Some hours after the file system's start of time.
        const FILETIME created{0x10000000, 0x01000000};
        const HANDLE handle =
            CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        SetFileTime(handle, &created, nullptr, nullptr);
        CloseHandle(handle);
        const FILETIME kept = creationTime(target);

        EXPECT_FALSE(replaceAsPlanned(target, c.plan).reason);
        EXPECT_EQ(newText, readBytes(target));
        EXPECT_EQ(attributes, GetFileAttributesW(target.c_str()));
        EXPECT_EQ(access, daclText(target));
        // Only where the file system keeps a creation time that is set (Wine's keeps none).
        if (CompareFileTime(&kept, &created) == 0) {
            const FILETIME now = creationTime(target);
            EXPECT_EQ(0, CompareFileTime(&kept, &now));
        }
        EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
    }
}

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
        return {"(cannot list)"};
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.insert(std::filesystem::path(name).string());
        }
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    return names;
}

// Deep folders, where the new file's name passes MAX_PATH.
TEST(ReplaceFileWindows, ReplacesInFoldersOfAnyDepth)
{
    for (const std::size_t length : {200U, 240U, 247U, 248U, 250U, 256U, 258U, 300U, 1000U}) {
        SCOPED_TRACE(length);
        const temp_folder base;
        std::filesystem::path folder = base.path();
        while (folder.native().size() < length) {
            std::size_t part = std::min<std::size_t>(100, length - folder.native().size() - 1);
            // Never leave room for a separator alone, which no part could fill.
            if (part > 1 && length - folder.native().size() - 1 - part == 1) {
                --part;
            }
            folder /= std::string(std::max<std::size_t>(part, 1), 'd');
        }
        ASSERT_EQ(length, folder.native().size());
        std::filesystem::create_directories(extended(folder));
        const auto target = extended(folder / "out.txt");
        for (const bool exists : {false, true}) {
            SCOPED_TRACE(exists ? "replacing" : "creating");
            if (exists) {
                writeBytes(target, oldText);
            }
            EXPECT_FALSE(replaceFile(folder / "out.txt", [](std::ostream& out) { out << "new\n"; }));
            EXPECT_EQ(newText, readBytes(target));
            EXPECT_EQ(std::set<std::string>{"out.txt"}, namesIn(extended(folder)));
        }
    }
}

// After \\?\ Windows takes a name as it is; before, it makes it whole as it opens any other.
TEST(ReplaceFileWindows, MakesEveryFormOfAPathWhole)
{
    const temp_folder folder;
    std::filesystem::create_directory(folder / "sub");
    const std::wstring base = folder.path().native();
    std::wstring slashed = base;
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    struct Case {
        std::wstring target;
        std::string written;
    };
    const Case cases[] = {
        {slashed + L"/f.txt", "f.txt"},
        {base + L"\\sub\\..\\g.txt", "g.txt"},
        {base + L"\\h.txt.", "h.txt"},
        {base + L"\\.\\sub\\i.txt", "sub/i.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.target));
        for (const bool exists : {false, true}) {
            SCOPED_TRACE(exists ? "replacing" : "creating");
            EXPECT_FALSE(replaceFile(c.target, [](std::ostream& out) { out << "new\n"; }));
            EXPECT_EQ(newText, readBytes(folder / c.written));
        }
    }
    EXPECT_EQ((std::set<std::string>{"f.txt", "g.txt", "h.txt", "sub"}), entries(folder.path()));
    EXPECT_EQ(std::set<std::string>{"i.txt"}, entries(folder / "sub"));
}

// A device takes the text as it is: it can be neither replaced nor truncated.
TEST(ReplaceFileWindows, WritesToADeviceInPlace)
{
    const temp_folder folder;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    for (const wchar_t* device : {LR"(\\.\nul)", L"NUL", L"nul"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(device)));
        EXPECT_FALSE(replaceFile(device, [](std::ostream& out) { out << "new\n"; }));
    }
    std::filesystem::current_path(before);
    EXPECT_EQ(std::set<std::string>{}, entries(folder.path()));
}

// A new file would take the link's place; cmd's > writes through it.
TEST(ReplaceFileWindows, WritesThroughASymbolicLinkToTheFileItNames)
{
    const temp_folder folder;
    writeBytes(folder / "real.txt", oldText);
    const auto link = folder / "null.txt";
    if (CreateSymbolicLinkW(link.c_str(), L"real.txt", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0 ||
        GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "no symbolic link can be made here (Wine 8 reports success and makes none; "
                        "windows_link_test.py makes one from the host)";
    }
    EXPECT_FALSE(replaceFile(link, [](std::ostream& out) { out << "new\n"; }));
    EXPECT_EQ(newText, readBytes(folder / "real.txt"));
    EXPECT_NE(0U, GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ((std::set<std::string>{"null.txt", "real.txt"}), entries(folder.path()));
}

// As `>` does, the file keeps the name it has, whatever the case it is given in.
TEST(ReplaceFileWindows, KeepsTheCaseOfAnExistingName)
{
    const temp_folder folder;
    writeBytes(folder / "OUT.TXT", oldText);
    EXPECT_FALSE(replaceFile(folder / "out.txt", [](std::ostream& out) { out << "new\n"; }));
    EXPECT_EQ(std::set<std::string>{"OUT.TXT"}, entries(folder.path()));
    EXPECT_EQ(newText, readBytes(folder / "OUT.TXT"));
}

TEST(ReplaceFileWindows, WritesAFileWithOtherLinksInPlace)
{
    const temp_folder folder;
    const auto target = folder / "out.txt";
    writeBytes(target, oldText);
    ASSERT_NE(0, CreateHardLinkW((folder / "other.txt").c_str(), target.c_str(), nullptr));
    EXPECT_FALSE(replaceFile(target, [](std::ostream& out) { out << "new\n"; }));
    EXPECT_EQ(newText, readBytes(target));
    EXPECT_EQ(newText, readBytes(folder / "other.txt"));
}

// out.txt held by a reader that does not share its deletion, as log followers hold it, so that it
// is written in place; released as it goes.
class log_follower {
public:
    explicit log_follower(const std::filesystem::path& file)
        : held(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr))
    {
    }
    log_follower(const log_follower&) = delete;
    log_follower& operator=(const log_follower&) = delete;
    log_follower(log_follower&&) = delete;
    log_follower& operator=(log_follower&&) = delete;
    ~log_follower() { CloseHandle(held); }
    [[nodiscard]] bool holds() const { return held != INVALID_HANDLE_VALUE; }

private:
    HANDLE held;
};

// A write in place leaves the old text until the new one is there to take its place, so that a
// kill at any moment finds one or the other, never an empty file.
TEST(ReplaceFileWindows, AWriteInPlaceKeepsTheOldTextUntilTheNewOneIsWritten)
{
    struct Case {
        const char* what;
        std::string old;
    };
    const Case cases[] = {
        {"an old text shorter than the new one", "o\n"},
        {"an old text longer than the new one", std::string(64, 'o') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        const auto target = folder / "out.txt";
        writeBytes(target, c.old);
        const log_follower follower(target);
        ASSERT_TRUE(follower.holds());
        int writes = 0;
        std::string seenAtTheStart;
        EXPECT_FALSE(replaceFile(target, [&](std::ostream& out) {
            if (++writes == 2) {
                seenAtTheStart = readBytes(target);
            }
            out << "new\n";
        }));
        EXPECT_EQ(2, writes);
        EXPECT_EQ(c.old, seenAtTheStart);
        EXPECT_EQ(newText, readBytes(target));
        EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
    }
}

// Run by console_ctrl_c_test.py: out.txt is written in place, as a log follower holds it, and
// Ctrl-C comes in the middle of that write, which must end whole before the run does.
TEST(ReplaceFileWindowsChild, DISABLED_WritesInPlaceWhenEnded)
{
    setUpSignals();
    wchar_t folder[MAX_PATH] = {};
    ASSERT_NE(0U, GetEnvironmentVariableW(L"BANK_ACCOUNTS_TEST_FOLDER", folder, MAX_PATH));
    const std::filesystem::path target = std::filesystem::path(folder) / "out.txt";
    const log_follower follower(target);
    ASSERT_TRUE(follower.holds());
    int writes = 0;
    static_cast<void>(replaceFile(target, [&](std::ostream& out) {
        out << "half" << std::flush;
        if (++writes == 2) {
            writeBytes(std::filesystem::path(folder) / "ready", "");
            Sleep(1500);
        }
        out << " and the rest\n";
    }));
    Sleep(INFINITE);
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
        writeBytes(std::filesystem::path(folder) / "ready", "");
        // Until ended; but never past a minute, so that a parent that failed before its kill
        // cannot leave this holding the test runner's output open.
        Sleep(60000);
        ExitProcess(3);
    }));
}

// Run by console_ctrl_c_test.py: a scanner holds the new file, so the replace is waiting to try
// the move again when Ctrl-C comes. The run must end at once, with the old text kept and nothing
// of ours left.
TEST(ReplaceFileWindowsChild, DISABLED_KeepsTheOldTextWhenEndedInTheRetryLoop)
{
    setUpSignals();
    wchar_t folder[MAX_PATH] = {};
    ASSERT_NE(0U, GetEnvironmentVariableW(L"BANK_ACCOUNTS_TEST_FOLDER", folder, MAX_PATH));
    readyFile = std::filesystem::path(folder) / "ready";
    seam_plan planned{ERROR_SHARING_VIOLATION, 1000};
    // A scanner that holds the new file until the run ends, sharing what the variable names.
    wchar_t sharing[8] = {};
    if (GetEnvironmentVariableW(L"BANK_ACCOUNTS_TEST_SCANNER", sharing, 8) != 0) {
        planned.scanned = std::chrono::hours(1);
        planned.scannerShares = std::wstring_view(sharing) == L"r"
                                    ? FILE_SHARE_READ
                                    : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    }
    const replace_result result = replaceAsPlanned(std::filesystem::path(folder) / "out.txt", planned);
    static_cast<void>(reportWriteFailure(stderr, "\"out.txt\"", result));
    Sleep(INFINITE);
}

// A file of ours is named as the user named the target, beside it: never by the whole path
// that the system was handed.
TEST(ReplaceFileWindows, NamesAFileOfOursAsTheUserNamedTheTarget)
{
    const temp_folder folder;
    writeBytes(folder / "out.txt", oldText);
    wchar_t before[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_NE(0, SetCurrentDirectoryW(folder.path().c_str()));
    struct Case {
        std::filesystem::path target;
        std::filesystem::path shown;
    };
    const Case cases[] = {
        {"out.txt", temporaryName(0)},
        {"./out.txt", std::filesystem::path(".") / temporaryName(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string());
        reached_target target;
        ASSERT_FALSE(target.reach(c.target));
        pending_file pending(target, moveByHandle);
        ASSERT_FALSE(pending.make());
        const std::filesystem::path shown = pending.forget();
        EXPECT_EQ(c.shown, shown);
        DeleteFileW((folder / temporaryName(0)).c_str());
    }
    SetCurrentDirectoryW(before);
}

// A DACL set on the file is its own grants, which a new file would otherwise lose: it only
// inherits from its folder (SetSecurityInfo's documentation: an unprotected DACL set on a file
// keeps its explicit entries and takes the inheritable ones). Wine makes up a DACL of explicit
// entries alone from the Unix mode, so there such a one is left to the mode.
TEST(ReplaceFileWindows, CarriesADaclThatIsTheFilesOwn)
{
    struct Case {
        const char* what;
        bool isProtected, setHere, inherited, wine;
        bool carried;
    };
    const Case cases[] = {
        {"inherited only", false, false, true, false, false},
        {"explicit entries only, on Windows", false, true, false, false, true},
        {"explicit entries only, under Wine", false, true, false, true, false},
        {"explicit and inherited entries", false, true, true, true, true},
        {"protected", true, true, false, true, true},
        {"protected and empty", true, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.carried, daclIsCarried(c.isProtected, c.setHere, c.inherited, c.wine));
    }
}

DWORD attributesOf(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileInformationByHandle(file, &information) != 0 ? information.dwFileAttributes : 0;
}

// An encrypted or compressed old file gets a new file that is so too, or none, so that the text
// is written in place (cannot_keep): never a plain file in its place. CreateFileW's documentation:
// FILE_ATTRIBUTE_ENCRYPTED on a create encrypts the new file; FSCTL_SET_COMPRESSION compresses an
// open one. Wine's file system has neither, which the first branch then shows.
TEST(ReplaceFileWindows, KeepsAnEncryptedOrCompressedFileSoOrWritesItInPlace)
{
    const temp_folder folder;
    writeBytes(folder / "out.txt", oldText);
    {
        SCOPED_TRACE("encrypted");
        reached_target target;
        ASSERT_FALSE(target.reach(folder / "out.txt"));
        pending_file pending(target, moveByHandle);
        const step_result made = pending.make(FILE_ATTRIBUTE_ENCRYPTED);
        if (made) {
            EXPECT_EQ(failure_kind::cannot_keep, made.kind);
        } else {
            EXPECT_NE(0U, attributesOf(pending.handle()) & FILE_ATTRIBUTE_ENCRYPTED);
        }
    }
    {
        SCOPED_TRACE("compressed");
        reached_target target;
        ASSERT_FALSE(target.reach(folder / "out.txt"));
        pending_file pending(target, moveByHandle);
        ASSERT_FALSE(pending.make());
        const step_result carried = carryCompression(pending.handle(), FILE_ATTRIBUTE_COMPRESSED);
        if (carried) {
            EXPECT_EQ(failure_kind::cannot_keep, carried.kind);
        } else {
            EXPECT_NE(0U, attributesOf(pending.handle()) & FILE_ATTRIBUTE_COMPRESSED);
        }
    }
    EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
}

// Run by the next test: Ctrl-C comes as a key while the run waits for one.
TEST(ReplaceFileWindowsChild, DISABLED_ReadsCtrlCAsAKey)
{
    setUpSignals();
    constexpr int ctrlC = 3;
    readKey([] { return ctrlC; });
}

// _getch sets the console's mode to 0 while it reads, and with ENABLE_PROCESSED_INPUT off,
// Windows hands Ctrl-C to the reader as the byte 3 (SetConsoleMode's documentation); Wine
// raises the event anyway, so the key is handed over through the reader's seam here.
TEST(ReplaceFileWindows, EndsAsCtrlCDoesWhenCtrlCComesAsAKey)
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) +
                               L"\" --gtest_also_run_disabled_tests "
                               L"--gtest_filter=ReplaceFileWindowsChild.DISABLED_ReadsCtrlCAsAKey";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_NE(0, CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                nullptr, &startup, &child));
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(static_cast<DWORD>(STATUS_CONTROL_C_EXIT), status);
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
    SetEnvironmentVariableW(L"BANK_ACCOUNTS_TEST_FOLDER", folder.path().c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_NE(0,
              CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    // Removed once the child has written and closed it.
    bool ready = false;
    for (int tries = 0; tries < 300 && !ready; ++tries) {
        std::error_code notYet;
        ready = std::filesystem::remove(folder / "ready", notYet);
        if (!ready) {
            Sleep(50);
        }
    }
    EXPECT_TRUE(ready) << "the child never said it was writing";
    EXPECT_EQ(2U, entries(folder.path()).size()) << "the temporary file beside out.txt";
    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
    EXPECT_EQ(oldText, readBytes(folder / "out.txt"));
}

// The moment of a replace at which a console event comes, right after the step it names.
enum class moment { first_place, forget, say_on_end, write_in_place };

// The real steps, with the console event's handler run at `at`, as Ctrl-C would run it then.
class event_at final : public replace_steps {
public:
    explicit event_at(moment when) : real(windowsSteps(plannedMove)), at(when) {}

    step_result reach(const std::filesystem::path& target) override { return real->reach(target); }
    [[nodiscard]] bool reachedAFile() const override { return real->reachedAFile(); }
    step_result makePending() override { return real->makePending(); }
    step_result takeIdentity() override { return real->takeIdentity(); }
    step_result fill(const text_writer& write) override { return real->fill(write); }
    step_result closePending() override { return real->closePending(); }
    step_result place() override
    {
        const step_result placed = real->place();
        comeAt(moment::first_place);
        return placed;
    }
    step_result removePending() override { return real->removePending(); }
    std::filesystem::path forgetPending() override
    {
        // Let go of by the program that held it against every removal, once the replace gave up.
        if (letGo && !readOnlyFile.empty()) {
            SetFileAttributesW(readOnlyFile.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        std::filesystem::path name = real->forgetPending();
        comeAt(moment::forget);
        return name;
    }
    void sayOnEnd(const replace_result& soFar) override
    {
        real->sayOnEnd(soFar);
        comeAt(moment::say_on_end);
    }
    step_result writeInPlace(const text_writer& write) override
    {
        const step_result written = real->writeInPlace(write);
        comeAt(moment::write_in_place);
        return written;
    }
    void finish(replace_result& result) override { real->finish(result); }

    bool letGo = false;

private:
    void comeAt(moment now) const
    {
        if (now == at) {
            endAsCtrlCDoes();
        }
    }

    std::unique_ptr<replace_steps> real;
    moment at;
};

// What a console event must say and leave when it ends a replace of out.txt at a moment where
// a file of ours is, or may be, there.
struct ended_case {
    const char* what;
    seam_plan plan;
    moment at;
    bool letGo;  // the new file can be removed again once the replace has forgotten it
    enum class says { nothing, kept_in, not_removed } said;
    std::string outText;
    std::string tmpText;  // what is left at the new file's name, if anything
};

constexpr int everyTry = 1000;
const ended_case endedCases[] = {
    {"the failed move's new file, which no removal got past, named as the one with the new text",
     {.code = ERROR_WRITE_FAULT, .failures = everyTry, .readOnly = true},
     moment::say_on_end,
     false,
     ended_case::says::kept_in,
     oldText,
     newText},
    {"that file forgotten by the replace, not yet named by it, and still not removable",
     {.code = ERROR_WRITE_FAULT, .failures = everyTry, .readOnly = true},
     moment::forget,
     false,
     ended_case::says::not_removed,
     oldText,
     newText},
    {"that file forgotten by the replace, not yet named by it, and removable again",
     {.code = ERROR_WRITE_FAULT, .failures = everyTry, .readOnly = true},
     moment::forget,
     true,
     ended_case::says::nothing,
     oldText,
     ""},
    {"a new file of ours that will not go, while the replace waits to move it",
     {.code = ERROR_SHARING_VIOLATION, .failures = everyTry, .readOnly = true},
     moment::first_place,
     false,
     ended_case::says::not_removed,
     oldText,
     newText},
    // Not ours: the event leaves it, as the replace did.
    {"another program's file at the name of ours, once the new file was taken away",
     {.code = ERROR_NOT_SAME_DEVICE, .failures = everyTry, .vanishes = true, .otherPutThere = true},
     moment::write_in_place,
     false,
     ended_case::says::nothing,
     newText,
     otherText},
};

// Run by the next test: replaces out.txt in the folder it is given through the steps of the case
// it is given, which end the run at the case's moment.
TEST(ReplaceFileWindowsChild, DISABLED_EndsAtAChosenMoment)
{
    wchar_t folder[MAX_PATH] = {};
    ASSERT_NE(0U, GetEnvironmentVariableW(L"BANK_ACCOUNTS_TEST_FOLDER", folder, MAX_PATH));
    wchar_t index[8] = {};
    ASSERT_NE(0U, GetEnvironmentVariableW(L"BANK_ACCOUNTS_TEST_CASE", index, 8));
    const ended_case& c = endedCases[std::stoul(index)];
    ASSERT_NE(0, SetCurrentDirectoryW(folder));
    plan = c.plan;
    event_at steps(c.at);
    steps.letGo = c.letGo;
    static_cast<void>(replaceThrough(steps, "out.txt", [](std::ostream& out) { out << "new\n"; }));
}

// A console event that ends a replace removes a file of ours or names it: it says where the new
// text is kept, or which name of ours it could not remove, and that file is the one left.
TEST(ReplaceFileWindows, AConsoleEventRemovesOrNamesEveryFileOfOurs)
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    for (std::size_t index = 0; index < std::size(endedCases); ++index) {
        const ended_case& c = endedCases[index];
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        writeBytes(folder / "out.txt", oldText);
        const temp_folder captures;
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const HANDLE err = CreateFileW((captures / "err").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        const HANDLE out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
        SetEnvironmentVariableW(L"BANK_ACCOUNTS_TEST_FOLDER", folder.path().c_str());
        SetEnvironmentVariableW(L"BANK_ACCOUNTS_TEST_CASE", std::to_wstring(index).c_str());
        std::wstring commandLine = L"\"" + std::wstring(self) +
                                   L"\" --gtest_also_run_disabled_tests "
                                   L"--gtest_filter=ReplaceFileWindowsChild.DISABLED_EndsAtAChosenMoment";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION child{};
        const BOOL started = CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                            nullptr, &startup, &child);
        CloseHandle(out);
        CloseHandle(err);
        ASSERT_NE(0, started);
        WaitForSingleObject(child.hProcess, INFINITE);
        DWORD status = 0;
        GetExitCodeProcess(child.hProcess, &status);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);

        const std::string tmp = ::temporaryName("out.txt", child.dwProcessId, 0);
        const std::string said[] = {
            "",
            lines({outStart + words(ERROR_WRITE_FAULT) + "; the new text is in " + quoted(tmp)}),
            lines({"bank_accounts: cannot remove " + quoted(tmp) + ": " + words(ERROR_ACCESS_DENIED)}),
        };
        EXPECT_EQ(static_cast<DWORD>(STATUS_CONTROL_C_EXIT), status);
        EXPECT_EQ(said[static_cast<std::size_t>(c.said)], readBytes(captures / "err"));
        std::set<std::string> left{"out.txt"};
        if (!c.tmpText.empty()) {
            left.insert(tmp);
        }
        EXPECT_EQ(left, entries(folder.path()));
        EXPECT_EQ(c.outText, readBytes(folder / "out.txt"));
        if (!c.tmpText.empty()) {
            EXPECT_EQ(c.tmpText, readBytes(folder / tmp));
        }
        for (const std::string& name : entries(folder.path())) {
            SetFileAttributesW((folder / name).c_str(), FILE_ATTRIBUTE_NORMAL);
        }
    }
}

}  // namespace
