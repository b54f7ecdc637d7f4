#include "failure_line.hpp"
#include "system_words_windows.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <windows.h>

std::wstring asOneLine(std::wstring text)
{
    // Some languages end a message in an ideographic full stop, and some messages span lines.
    constexpr std::wstring_view trailing = L" \t\r\n.\u3000\u3002\uFF0E\uFF61";
    const std::size_t last = text.find_last_not_of(trailing);
    text.erase(last == std::wstring::npos ? 0 : last + 1);
    std::wstring line;
    line.reserve(text.size());
    for (const wchar_t ch : text) {
        const bool lineEnd = ch == L'\r' || ch == L'\n';
        if (!lineEnd) {
            line += ch;
        } else if (!line.empty() && line.back() != L' ') {
            line += L' ';
        }
    }
    return line;
}

std::wstring windowsWords(unsigned long code)
{
    wchar_t* words = nullptr;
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

// Our own categories word their messages in UTF-8; the C runtime's are plain ASCII.
std::wstring reasonWords(std::error_code reason)
{
    if (reason.category() == std::system_category()) {
        return windowsWords(static_cast<unsigned long>(reason.value()));
    }
    return asOneLine(widened(reason.message(), CP_UTF8));
}

std::wstring widened(std::string_view text, unsigned codePage)
{
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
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
void writeFailureLine(std::ostream& err, std::string_view start, std::error_code reason)
{
    const std::wstring line = widened(start, CP_UTF8) + reasonWords(reason);
    const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (&err == &std::cerr && GetConsoleMode(console, &mode) != 0) {
        err.flush();
        const std::wstring withEnd = line + L"\r\n";
        DWORD written = 0;
        if (WriteConsoleW(console, withEnd.data(), static_cast<DWORD>(withEnd.size()), &written, nullptr) != 0) {
            return;
        }
    }
    const UINT codePage = GetConsoleOutputCP();
    err << narrowed(line, codePage != 0 ? codePage : CP_UTF8) << std::endl;
}

void clearStreamError()
{
    errno = 0;
    _doserrno = 0;
}

// The runtime's errno loses Windows' reason: a pipe being closed reads as "Invalid argument".
std::error_code streamError()
{
    if (_doserrno != 0) {
        return {static_cast<int>(_doserrno), std::system_category()};
    }
    return {errno != 0 ? errno : EIO, std::generic_category()};
}
