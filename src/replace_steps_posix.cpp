/*
 * Carries out the steps of a replace on POSIX through two objects, the target that was reached and
 * the pending file beside it. The steps for identity, text, closing and placing use `pending`
 * without a check, so makePending must have succeeded first. Names that could not be removed
 * gather in `left` across tries, until finish hands them over.
 */
#include "replace_steps_posix.hpp"

#include "identity_posix.hpp"

#include <utility>

posix_steps::posix_steps(temporary_name chosen, replace_hooks given) : naming(chosen), hooks(std::move(given))
{
}

step_result posix_steps::reach(const std::filesystem::path& path)
{
    letGoOfPending();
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
    std::optional<::place> where = target.find();
    if (!where) {
        return {failure_kind::moved, {}};
    }
    if (!where->takesNewNames) {
        return {failure_kind::refused, {}};
    }
    // With nothing there, it is made as a plain create makes a file.
    constexpr mode_t createdMode = 0666;
    const bool created = !target.isThere();
    // The object stays in `pending` even where made() reports a failure, so the next
    // letGoOfPending still calls its remove().
    pending.emplace(std::move(*where), naming, created ? createdMode : old.st_mode, created);
    return pending->made();
}

step_result posix_steps::fill(const text_writer& write)
{
    if (const step_result filled = pending->fill(write)) {
        return filled;
    }
    if (target.isThere() && !keepSetIds(pending->fd(), target.status())) {
        return {failure_kind::cannot_keep, {}};
    }
    return {};
}

step_result posix_steps::takeIdentity()
{
    if (!target.isThere() || carryIdentity(target.fd(), target.status(), pending->fd(), pending->status())) {
        return {};
    }
    return {failure_kind::cannot_keep, {}};
}

step_result posix_steps::closePending()
{
    return pending->close();
}

step_result posix_steps::place()
{
    return pending->placeOver(target.isThere() ? &target.status() : nullptr);
}

// The pending file goes first, so that its room is free for the text.
step_result posix_steps::writeInPlace(const text_writer& write)
{
    letGoOfPending();
    return target.writeInPlace(write);
}

void posix_steps::finish(replace_result& result)
{
    letGoOfPending();
    target.release();
    // Read only after letGoOfPending, which may add a last name. The clear below is needed because
    // a move need not leave `left` empty.
    result.notRemoved = std::move(left);
    left.clear();
}

void posix_steps::letGoOfPending()
{
    if (pending) {
        pending->remove();
        // Copied before the reset, which destroys the pending file's own list.
        left.insert(left.end(), pending->left().begin(), pending->left().end());
        pending.reset();
    }
}

std::unique_ptr<replace_steps> platformSteps()
{
    return std::make_unique<posix_steps>();
}
