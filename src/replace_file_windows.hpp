#pragma once

#include "replace_steps.hpp"

#include <memory>
#include <windows.h>

// The call that puts the new file in the old one's place in one step, as MoveFileExW; tests
// pass one that fails with a given code.
using move_call = BOOL(WINAPI*)(LPCWSTR existing, LPCWSTR replaced, DWORD flags);

// The steps of a replace on Windows, which put the new file in place through `move`.
std::unique_ptr<replace_steps> windowsSteps(move_call move);

// # Retries
// A call that another program's open handle makes fail (a virus scanner's, an indexer's, on the
// new file) is tried again after 10 ms, then after twice as long each time up to 160 ms. A
// target that such a handle holds is written in place at once. Every pause of one replace,
// whichever call it follows, comes out of one budget of retryMilliseconds: a replace waits no
// longer than that, and a run, which replaces two files, no longer than runRetryMilliseconds,
// besides the time the calls themselves take.
inline constexpr DWORD firstPauseMilliseconds = 10;
inline constexpr DWORD longestPauseMilliseconds = 160;
inline constexpr DWORD retryMilliseconds = 450;
inline constexpr DWORD runRetryMilliseconds = 2 * retryMilliseconds;
