#include "posix/steps.hpp"

#include "posix/identity.hpp"

#include <ctime>
#include <sys/file.h>
#include <utility>

posix_steps::posix_steps(temporary_name chosen, replace_hooks given) : hooks(std::move(given)), pending(chosen)
{
}

step_result posix_steps::reach(const std::filesystem::path& path)
{
    const step_result reached = target.reach(path, hooks.beforeOpeningWhatIsThere);
    if (!reached && hooks.afterOpening) {
        hooks.afterOpening();
    }
    return reached;
}

step_result posix_steps::makePending()
{
    const struct stat& old = target.status();
    // Other hard links, a FIFO or a device: a new file would not be what the user sees.
    if (target.isThere() && (!S_ISREG(old.st_mode) || old.st_nlink != 1)) {
        return {failure_kind::cannot_keep, {}};
    }
    std::optional<location> where = target.find();
    if (!where) {
        return {failure_kind::moved, {}};
    }
    if (!where->takesNewNames) {
        return {failure_kind::refused, {}};
    }
    // With nothing there, it is made as a plain create makes a file.
    constexpr mode_t createdMode = 0666;
    const bool created = !target.isThere();
    return pending.make(std::move(*where), created ? createdMode : old.st_mode, created);
}

step_result posix_steps::fill(const text_writer& write)
{
    if (const step_result filled = pending.fill(write)) {
        return filled;
    }
    return target.isThere() ? keepSetIds(pending.fd(), target.status()) : step_result{};
}

step_result posix_steps::takeIdentity()
{
    if (!target.isThere()) {
        return {};
    }
    return carryIdentity(target.fd(), target.status(), pending.fd(), pending.status());
}

step_result posix_steps::closePending()
{
    return pending.close();
}

namespace {

// Runs that reached the same file take its place one at a time, so that one run's exchange of
// names never comes between another's exchange and its look, nor puts back another's file. Held
// until the file is let go of. False without locks on the file system, or where a program that
// locks the file for itself holds it past a short wait: then no exchange is made.
bool lockAgainstOtherRuns(int fd)
{
    constexpr int mostTries = 100;
    constexpr timespec pause{0, 1000000};
    for (int tries = 1;; ++tries) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK || tries == mostTries) {
            return false;
        }
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

step_result posix_steps::place()
{
    if (!target.isThere()) {
        return pending.place(nullptr, false);
    }
    const bool locked = lockAgainstOtherRuns(target.fd());
    return pending.place(&target.status(), locked);
}

step_result posix_steps::removePending()
{
    return pending.remove();
}

std::filesystem::path posix_steps::forgetPending()
{
    return pending.forget();
}

// A signal's clean-up removes names of ours, and says nothing.
void posix_steps::sayOnEnd(const replace_result& /*soFar*/)
{
}

step_result posix_steps::writeInPlace(const text_writer& write)
{
    return target.writeInPlace(write);
}

// The pending file goes before the target, as everywhere else.
void posix_steps::finish(replace_result& result)
{
    pending.finish(result);
    target.release();
}

std::unique_ptr<replace_steps> platformSteps()
{
    return std::make_unique<posix_steps>();
}
