// Preloaded into the program: raises SIGTSTP at the one moment that TERMINAL_STOP_AT names, so
// that a test can stop the program exactly there. "restore": right after the first tcsetattr
// that turns echo back on. "raw": during the first one that turns it off, which then fails with
// EINTR as if the stop had interrupted it.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <termios.h>

namespace {

using set_mode = int (*)(int, int, const termios*);

set_mode realSetMode = nullptr;
bool atRestore = false;
bool atRaw = false;
bool fired = false;

// Looked up before main, as the program also sets the mode from signal handlers.
__attribute__((constructor)) void findRealSetMode()
{
    realSetMode = reinterpret_cast<set_mode>(dlsym(RTLD_NEXT, "tcsetattr"));
    const char* const at = std::getenv("TERMINAL_STOP_AT");
    atRestore = at != nullptr && std::strcmp(at, "restore") == 0;
    atRaw = at != nullptr && std::strcmp(at, "raw") == 0;
}

}  // namespace

// The C library names the parameters with names reserved to it.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int tcsetattr(int fd, int action, const termios* mode) noexcept
{
    const bool echo = (mode->c_lflag & ECHO) != 0;
    if (!fired && atRaw && !echo) {
        fired = true;
        static_cast<void>(std::raise(SIGTSTP));
        errno = EINTR;
        return -1;
    }
    const int result = realSetMode(fd, action, mode);
    if (!fired && atRestore && echo) {
        fired = true;
        static_cast<void>(std::raise(SIGTSTP));
    }
    return result;
}
