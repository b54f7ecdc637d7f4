/*
 * Runs replaceFile on real files, in a temp_folder of each test's own, and judges it by what is on
 * disk afterwards. Most tests put an old state in place, call the replace, read the target back
 * and list the folder, so that a forgotten temporary file fails the test as a wrong text does.
 * Failures are expected as an error_code, but an exception of the writer must come through to the
 * caller.
 */
#include "replace_file.hpp"

#include "expected_run.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>

namespace {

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

    // Longer than the text that follows, so that writing over it without cutting it off would
    // leave a tail to be seen.
    writeBytes(target, "a much longer old text\nof two lines\n");
    EXPECT_FALSE(replaceWith(target, "second\n"));
    EXPECT_EQ(lines({"second"}), readBytes(target));

    EXPECT_FALSE(replaceWith(target, ""));
    EXPECT_EQ("", readBytes(target));
    EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
}

TEST(ReplaceFile, NeverTouchesFilesLeftBesideItByOtherRuns)
{
    const temp_folder folder;
    const auto target = folder / "out.txt";
    std::set<std::string> names{"out.txt"};
    for (int run = 0; run < 100; ++run) {
        const std::string name = "out.txt." + std::to_string(run) + ".tmp";
        writeBytes(folder / name, "left by another run\n");
        names.insert(name);
    }
    EXPECT_FALSE(replaceWith(target, "new\n"));
    EXPECT_EQ(lines({"new"}), readBytes(target));
    EXPECT_EQ("left by another run\n", readBytes(folder / "out.txt.0.tmp"));
    EXPECT_EQ("left by another run\n", readBytes(folder / "out.txt.99.tmp"));
    EXPECT_EQ(names, entries(folder.path()));
}

TEST(ReplaceFile, LeavesTheTargetAsItWasWhenTheWriterThrows)
{
    const temp_folder folder;
    const auto target = folder / "out.txt";
    writeBytes(target, "old\n");
    const auto throwing = [](std::ostream& out) {
        // The endl flushes, so the exception comes after part of the text has left the stream, not
        // before.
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
    std::filesystem::create_directory(target);
    // A folder with something in it cannot go by a plain remove, and the file shows that its
    // content was left alone.
    writeBytes(target / "kept", "kept\n");
    EXPECT_TRUE(replaceWith(target, "new\n"));
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ("kept\n", readBytes(target / "kept"));
    EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(folder.path()));
}

TEST(ReplaceFile, ReportsAFolderThatDoesNotExist)
{
    const temp_folder folder;
    EXPECT_EQ(std::errc::no_such_file_or_directory, replaceWith(folder / "missing" / "out.txt", "new\n"));
}

}  // namespace
