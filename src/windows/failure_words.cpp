/*
 * Turns Windows error codes into std::error_code values and readable text, and writes lines to a C
 * stream. windowsWords asks the system for UTF-16 words and tidies them with asOneLine; message()
 * and reasonWords narrow the result to UTF-8. writeLine widens its UTF-8 line again, so that a
 * console gets UTF-16 and other outputs get bytes in a code page.
 */
#include "windows/failure_words.hpp"
#include "write_failure.hpp"

#include <io.h>
#include <windows.h>

namespace {

class windows_category final : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "windows"; }
    [[nodiscard]] std::string message(int code) const override
    {
        return narrowed(windowsWords(static_cast<unsigned long>(code)), CP_UTF8);
    }
    [[nodiscard]] std::error_condition default_error_condition(int code) const noexcept override
    {
        // Lets a code compare equal to a std::errc value, as writeFailure needs for
        // no_space_on_device.
        return std::system_category().default_error_condition(code);
    }
};

}  // namespace

const std::error_category& windowsCategory()
{
    // Error categories compare by address, so the codes must share this one object.
    static const windows_category category;
    return category;
}

std::error_code windowsError(unsigned long code)
{
    // A code above 0x7FFFFFFF turns negative here; message() casts it back to the same value.
    return {static_cast<int>(code), windowsCategory()};
}

// Call it right after the failing call, since a later one may overwrite the code.
std::error_code lastWindowsError()
{
    return windowsError(GetLastError());
}

std::wstring asOneLine(std::wstring text)
{
    // Some languages end a message in an ideographic full stop, and some messages span lines.
    constexpr std::wstring_view trailing = L" \t\r\n.\u3000\u3002\uFF0E\uFF61";
    const std::size_t last = text.find_last_not_of(trailing);
    // In "Denied.\r\n" the last kept character is at 5, so 6 remain; text of trailing characters
    // alone becomes empty.
    text.erase(last == std::wstring::npos ? 0 : last + 1);
    std::wstring line;
    line.reserve(text.size());
    for (const wchar_t ch : text) {
        const bool lineEnd = ch == L'\r' || ch == L'\n';
        if (!lineEnd) {
            line += ch;
        } else if (!line.empty() && line.back() != L' ') {
            // "a\r\nb" becomes "a b", because the \n finds the space already there.
            line += L' ';
        }
    }
    return line;
}

std::wstring windowsWords(unsigned long code)
{
    wchar_t* words = nullptr;
    // The system allocates the buffer, so it takes the pointer's address; inserts such as %1 stay
    // as text, since no arguments are passed.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    if (length == 0) {
        return L"error " + std::to_wstring(code);
    }
    std::wstring text(words, length);
    LocalFree(words);
    return asOneLine(std::move(text));
}

// The runtime's system category words its messages in the ANSI code page; ours, and the
// runtime's generic one, in UTF-8 (plain ASCII).
std::string reasonWords(std::error_code reason)
{
    if (reason.category() == std::system_category()) {
        return narrowed(windowsWords(static_cast<unsigned long>(reason.value())), CP_UTF8);
    }
    return narrowed(asOneLine(widened(reason.message(), CP_UTF8)), CP_UTF8);
}

std::wstring widened(std::string_view text, unsigned codePage)
{
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    // The first call only measures, without a terminating null because the length is given; a
    // failure gives 0 and so an empty string.
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0)), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

std::string narrowed(std::wstring_view text, unsigned codePage)
{
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    std::string bytes(
        static_cast<std::size_t>(WideCharToMultiByte(codePage, 0, text.data(), size, nullptr, 0, nullptr, nullptr)),
        '\0');
    WideCharToMultiByte(codePage, 0, text.data(), size, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
    return bytes;
}

// A console takes the line as it is; anything else gets the bytes of the console's code page,
// or UTF-8 where the program has no console.
void writeLine(std::FILE* err, std::string_view line)
{
    const std::wstring wide = widened(line, CP_UTF8);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the runtime hands out handles as integers
    const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(err)));
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) != 0) {
        // Text still buffered in the stream must come out before this line, which bypasses it.
        static_cast<void>(std::fflush(err));
        const std::wstring withEnd = wide + L"\r\n";
        DWORD written = 0;
        if (WriteConsoleW(console, withEnd.data(), static_cast<DWORD>(withEnd.size()), &written, nullptr) != 0) {
            return;
        }
    }
    // Also reached when the console write fails.
    const UINT codePage = GetConsoleOutputCP();
    const std::string bytes = narrowed(wide, codePage != 0 ? codePage : CP_UTF8);
    static_cast<void>(std::fwrite(bytes.data(), 1, bytes.size(), err));
    static_cast<void>(std::fputc('\n', err));
    static_cast<void>(std::fflush(err));
}
