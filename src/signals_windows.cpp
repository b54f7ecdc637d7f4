#include "signals_windows.hpp"
#include "signals.hpp"

#include <windows.h>

namespace {

SRWLOCK cleanupLock = SRWLOCK_INIT;
std::wstring cleanupName;  // guarded by cleanupLock

// Never gives the lock back: the run must not create or rename anything before it ends.
BOOL WINAPI onConsoleEvent(DWORD /*event*/)
{
    AcquireSRWLockExclusive(&cleanupLock);
    if (!cleanupName.empty()) {
        DeleteFileW(cleanupName.c_str());
    }
    // The next handler, in the end the system's own, ends the process.
    return FALSE;
}

}  // namespace

void removeOnConsoleEvent(const std::wstring& name)
{
    cleanupName = name;
}

void keepOnConsoleEvent()
{
    cleanupName.clear();
}

console_events_held::console_events_held()
{
    AcquireSRWLockExclusive(&cleanupLock);
}

console_events_held::~console_events_held()
{
    ReleaseSRWLockExclusive(&cleanupLock);
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails with ERROR_NO_DATA. The
// console's mode is left as it was by its wait for a key.
void setUpSignals()
{
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
