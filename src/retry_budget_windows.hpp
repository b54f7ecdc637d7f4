#pragma once

#include <algorithm>
#include <windows.h>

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

// Another program's handle that shares nothing, as a virus scanner or an indexer holds one.
inline bool heldByAnother(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// The pauses of one replace, all out of one budget.
class retry_budget {
public:
    // Pauses before the next try; false once the budget is spent.
    bool pause()
    {
        if (waited >= retryMilliseconds) {
            return false;
        }
        const DWORD now = std::min(next, retryMilliseconds - waited);
        Sleep(now);
        waited += now;
        next = std::min(next * 2, longestPauseMilliseconds);
        return true;
    }

    // `call` (which gives a Windows code) until another program's handle no longer stops it.
    template <typename Call>
    DWORD retried(Call call)
    {
        DWORD code = call();
        while (heldByAnother(code) && pause()) {
            code = call();
        }
        return code;
    }

private:
    DWORD next = firstPauseMilliseconds;
    DWORD waited = 0;
};
