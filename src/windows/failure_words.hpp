#pragma once

#include <string>
#include <string_view>
#include <system_error>

// Windows' codes in a category of ours: message() gives Windows' own words in the user's
// language as one UTF-8 line without a full stop, and the codes mean the same generic conditions
// as in the system category.
const std::error_category& windowsCategory();
std::error_code windowsError(unsigned long code);
std::error_code lastWindowsError();

// Windows' own words for a failure, as one line without a full stop.
std::wstring windowsWords(unsigned long code);
std::wstring asOneLine(std::wstring text);

// Between UTF-16 and a code page (CP_UTF8 included).
std::wstring widened(std::string_view text, unsigned codePage);
std::string narrowed(std::wstring_view text, unsigned codePage);
