#pragma once

#include "write_failure.hpp"

#include <filesystem>
#include <functional>
#include <ostream>
#include <windows.h>

// The call that puts the new file in the old one's place, as ReplaceFileW; tests pass one that
// fails with a given code after doing to the files what Windows documents for it.
// Where that call has taken the old file away and no move puts the new one in its place, the
// new file stays under its temporary name, which the result gives.
using replace_call = BOOL(WINAPI*)(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude,
                                   LPVOID reserved);

replace_result replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write,
                           replace_call replace);

// A call that another program's open handle makes fail (a virus scanner's, an indexer's) is
// tried again after 10 ms, then after twice as long each time up to 400 ms, for about this long.
inline constexpr DWORD firstPauseMilliseconds = 10;
inline constexpr DWORD longestPauseMilliseconds = 400;
inline constexpr DWORD retryMilliseconds = 1800;
