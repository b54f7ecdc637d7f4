/*
 * Runs replaceFile on real files in a temporary folder made afresh for each test, and judges it
 * from outside: by the error it returns or the exception it lets through, the bytes then at the
 * target, and the names left in the folder. Comparing the whole listing also catches a temporary
 * file left beside the target, which reading the target alone would miss.
 */
#include "replace_file.hpp"

#include "expected_run.hpp"
#include "process_id.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>

namespace {

// The result converts to true on an error, so EXPECT_FALSE around a call means that the replace
// succeeded.
std::error_code replaceWith(const std::filesystem::path& target, const std::string& text)
{
    return replaceFile(target, [&text](std::ostream& out) { out << text << std::flush; });
}

TEST(ReplaceFile, CreatesOrReplacesTheWholeFile)
{
    const temp_folder folder;
    const auto target = folder / "out.txt";
    EXPECT_FALSE(replaceWith(target, "first\n"));
    EXPECT_EQ(lines({"first"}), readBytes(target));

    // The old text is 36 bytes and the new one 7, so a write over it without truncation would
    // leave a tail that the next comparison shows.
    writeBytes(target, "a much longer old text\nof two lines\n");
    EXPECT_FALSE(replaceWith(target, "second\n"));
    EXPECT_EQ(lines({"second"}), readBytes(target));

    EXPECT_FALSE(replaceWith(target, ""));
    EXPECT_EQ("", readBytes(target));
    EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
}

// A run killed long ago may have had this process's id, and left the names that this run tries
// first. Fewer than the names a run tries (pendingNameTries), so the new file still
// takes the place: each is passed over, never reused or removed.
TEST(ReplaceFile, NeverTouchesFilesLeftBesideItByOtherRuns)
{
    constexpr int leftNames = 50;
    const temp_folder folder;
    const auto target = folder / "out.txt";
    std::set<std::string> names{"out.txt"};
    // Takes the names of attempts 0 to 49.
    for (int attempt = 0; attempt < leftNames; ++attempt) {
        const std::string name = temporaryName("out.txt", thisProcessId(), attempt);
        writeBytes(folder / name, "left by another run\n");
        names.insert(name);
    }
    EXPECT_FALSE(replaceWith(target, "new\n"));
    EXPECT_EQ(lines({"new"}), readBytes(target));
    EXPECT_EQ(names, entries(folder.path()));
    for (const std::string& name : names) {
        if (name != "out.txt") {
            EXPECT_EQ("left by another run\n", readBytes(folder / name)) << name;
        }
    }
}

TEST(ReplaceFile, LeavesTheTargetAsItWasWhenTheWriterThrows)
{
    const temp_folder folder;
    const auto target = folder / "out.txt";
    writeBytes(target, "old\n");
    // std::endl flushes, so the half text has left the stream's buffer before the throw.
    const auto throwing = [](std::ostream& out) {
        out << "half" << std::endl;
        throw std::bad_alloc();
    };
    EXPECT_THROW(static_cast<void>(replaceFile(target, throwing)), std::bad_alloc);
    EXPECT_EQ("old\n", readBytes(target));
    EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
}

TEST(ReplaceFile, LeavesNothingBehindWhenTheTargetCannotBeReplaced)
{
    const temp_folder folder;
    const auto target = folder / "out.txt";
    // A directory with a file in it cannot give way to a renamed file.
    std::filesystem::create_directory(target);
    writeBytes(target / "kept", "kept\n");
    EXPECT_TRUE(replaceWith(target, "new\n"));
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ("kept\n", readBytes(target / "kept"));
    EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
}

TEST(ReplaceFile, ReportsAFolderThatDoesNotExist)
{
    const temp_folder folder;
    // std::errc compares as a portable condition, so the platform's own error number need not
    // equal it.
    EXPECT_EQ(std::errc::no_such_file_or_directory, replaceWith(folder / "missing" / "out.txt", "new\n"));
}

}  // namespace
