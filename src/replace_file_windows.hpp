#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <system_error>
#include <windows.h>

// The call that puts the new file in the old one's place, as ReplaceFileW; tests pass one that
// fails with a given code after doing to the files what Windows documents for it.
// Where that call has taken the old file away and no move puts the new one in its place, the
// new file stays under its temporary name, which the failure's message gives.
using replace_call = BOOL(WINAPI*)(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude,
                                   LPVOID reserved);

std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write,
                            replace_call replace);

// How many times a move that ReplaceFileW left undone is tried, and the pause between tries.
inline constexpr int moveAttempts = 5;
inline constexpr DWORD movePauseMilliseconds = 100;
