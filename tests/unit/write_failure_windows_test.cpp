/*
 * Checks how Windows error codes become text and std::error_code values, and how failed writes are
 * reported through them. The first tests take the steps singly: folding a message into one line,
 * looking up a code's words, converting them to a code page and comparing codes with portable
 * conditions. The later ones run a real stdio stream, a temporary file or a broken pipe, and build
 * their expected values with the same helpers, so a fault in a helper can show up in several
 * tests.
 */
#include "windows/failure_words.hpp"
#include "windows/stdio_buf.hpp"
#include "write_failure.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

TEST(WindowsWords, EndWithoutAFullStopOrALineBreak)
{
    struct Case {
        std::wstring message;
        std::wstring line;
    };
    // Only the ending is stripped: in the two-sentence case the inner full stop stays and its line
    // break becomes one space. A message that is nothing but a full stop and a break gives an
    // empty string.
    const Case cases[] = {
        {L"Access is denied.\r\n", L"Access is denied"},
        {L"\u30a2\u30af\u30bb\u30b9\u304c\u62d2\u5426\u3055\u308c\u307e\u3057\u305f\u3002\r\r\n\r\n",
         L"\u30a2\u30af\u30bb\u30b9\u304c\u62d2\u5426\u3055\u308c\u307e\u3057\u305f"},
        {L"\u62d2\u7edd\u8bbf\u95ee\u3002 \r\n", L"\u62d2\u7edd\u8bbf\u95ee"},
        {L"Fullwidth\uff0e\u3000\r\n", L"Fullwidth"},
        {L"The first line.\r\nThe second line.\r\n", L"The first line. The second line"},
        {L"Pipe closed", L"Pipe closed"},
        {L".\r\n", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message));
        EXPECT_EQ(c.line, asOneLine(c.message));
    }
}

TEST(WindowsWords, AreOneLineInTheUsersLanguage)
{
    // The wording depends on the system's language, so only its form is checked, not its text.
    const std::wstring words = windowsWords(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(words.empty());
    EXPECT_EQ(std::wstring::npos, words.find_first_of(L"\r\n"));
    EXPECT_NE(L'.', words.back());
}

// A console with an OEM code page shows these bytes; the ANSI code page's would come out garbled.
TEST(WindowsWords, TakeTheConsolesCodePage)
{
    struct Case {
        unsigned codePage;
        std::wstring text;
        std::string bytes;
    };
    // The same letter differs by page: U+00E8 is the single byte 8A in 850 but the pair C3 A8 in
    // UTF-8.
    const Case cases[] = {
        {866, L"\u041e\u0442\u043a\u0430\u0437\u0430\u043d\u043e", "\x8e\xe2\xaa\xa0\xa7\xa0\xad\xae"},
        {850, L"Acc\u00e8s refus\u00e9", "Acc\x8as refus\x82"},
        {CP_UTF8, L"Acc\u00e8s", "Acc\xc3\xa8s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        EXPECT_EQ(c.bytes, narrowed(c.text, c.codePage));
    }
}

// Callers compare a reason with the portable conditions, as they would the system category's.
TEST(WindowsCategory, MeansWhatTheSystemCategoryMeans)
{
    struct Case {
        DWORD code;
        std::errc condition;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, std::errc::permission_denied},
        {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_DISK_FULL, std::errc::no_space_on_device},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::error_code reason = windowsError(c.code);
        EXPECT_EQ(reason, c.condition);
        // Equality of two error codes needs the same value and the same category object, so
        // separate calls must share one category instance.
        EXPECT_EQ(windowsError(c.code), reason);
        EXPECT_EQ(std::string::npos, reason.message().find_first_of("\r\n"));
    }
}

// A name of ours left behind is said, even by a replace that succeeded otherwise.
TEST(WriteFailureWindows, NamesEveryFileItCouldNotRemove)
{
    std::FILE* err = std::tmpfile();
    ASSERT_NE(nullptr, err);
    replace_result result;
    result.notRemoved = {{"out.txt.1.0.tmp", windowsError(ERROR_SHARING_VIOLATION)},
                         {"out.txt.1.1.tmp", windowsError(ERROR_ACCESS_DENIED)}};
    EXPECT_TRUE(reportWriteFailure(err, "\"out.txt\"", result));
    // A stream open for update must be repositioned between writing and reading.
    std::rewind(err);
    std::string said(256, '\0');
    // Shrinks the buffer to the bytes read; a report over 256 bytes would be cut and fail the
    // comparison.
    said.resize(std::fread(said.data(), 1, said.size(), err));
    std::fclose(err);
    const auto words = [](DWORD code) { return narrowed(windowsWords(code), CP_UTF8); };
    EXPECT_EQ("bank_accounts: cannot remove \"out.txt.1.0.tmp\": " + words(ERROR_SHARING_VIOLATION) +
                  "\nbank_accounts: cannot remove \"out.txt.1.1.tmp\": " + words(ERROR_ACCESS_DENIED) + "\n",
              said);
}

TEST(WindowsWords, TellAPipeWhoseReaderHasGoneByWindowsCode)
{
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    ASSERT_NE(0, CreatePipe(&reader, &writer, nullptr, 0));
    // With the only read end closed, the later write has to fail.
    CloseHandle(reader);
    // The descriptor takes over the handle and the stream the descriptor, so writer must not be
    // closed separately.
    std::FILE* stream = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_WRONLY), "w");
    ASSERT_NE(nullptr, stream);
    stdio_buf buffer(stream, stdio_buf::ownership::owned);
    std::ostream out(&buffer);
    // Four characters could just sit in a buffer; the flush forces the write that fails.
    out << "lost" << std::flush;
    EXPECT_EQ(windowsError(ERROR_NO_DATA), buffer.error());
}

}  // namespace
