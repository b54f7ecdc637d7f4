#pragma once

#include <string>
#include <string_view>
#include <system_error>

// Windows' own words for a failure, in the user's language, as one line without a full stop.
std::wstring windowsWords(unsigned long code);
std::wstring reasonWords(std::error_code reason);
std::wstring asOneLine(std::wstring text);

// Between UTF-16 and a code page (CP_UTF8 included).
std::wstring widened(std::string_view text, unsigned codePage);
std::string narrowed(std::wstring_view text, unsigned codePage);
