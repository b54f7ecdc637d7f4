#include "windows/interrupts.hpp"
#include "signals.hpp"

#include <windows.h>

namespace {

SRWLOCK cleanupLock = SRWLOCK_INIT;
std::function<void()> cleanup;  // guarded by cleanupLock

// Logging off and shutting down reach only services; those are left to the system.
BOOL WINAPI onEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    endAsCtrlCDoes();
}

}  // namespace

// Never gives the lock back: the run must not create or rename anything before it ends.
void endAsCtrlCDoes()
{
    AcquireSRWLockExclusive(&cleanupLock);
    if (cleanup) {
        cleanup();
    }
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

void onConsoleEvent(std::function<void()> putRight)
{
    cleanup = std::move(putRight);
}

void nothingOnConsoleEvent()
{
    cleanup = nullptr;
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
    SetConsoleCtrlHandler(onEvent, TRUE);
}
