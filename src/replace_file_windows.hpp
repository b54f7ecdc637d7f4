#pragma once

#include "replace_steps.hpp"

#include <memory>
#include <windows.h>

// The call that puts the new file in the old one's place, as ReplaceFileW; tests pass one that
// fails with a given code after doing to the files what Windows documents for it.
// Where that call has taken the old file away and no move puts the new one in its place, the
// new file stays under its temporary name, which the result gives.
using replace_call = BOOL(WINAPI*)(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude,
                                   LPVOID reserved);

// The steps of a replace on Windows, which put the new file in place through `replace`.
std::unique_ptr<replace_steps> windowsSteps(replace_call replace);

// # Retries
// A call that another program's open handle makes fail (a virus scanner's, an indexer's) is
// tried again after 10 ms, then after twice as long each time up to 400 ms. Every pause of one
// replace, whichever call it follows, comes out of one budget of retryMilliseconds: a replace
// waits no longer than that, and a run, which replaces two files, no longer than
// runRetryMilliseconds, besides the time the calls themselves take.
inline constexpr DWORD firstPauseMilliseconds = 10;
inline constexpr DWORD longestPauseMilliseconds = 400;
inline constexpr DWORD retryMilliseconds = 1800;
inline constexpr DWORD runRetryMilliseconds = 2 * retryMilliseconds;
