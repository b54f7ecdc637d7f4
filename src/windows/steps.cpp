#include "windows/steps.hpp"

#include "windows/handle.hpp"

// The pending file goes before the target is let go of; its own end stops the console events.
windows_steps::~windows_steps()
{
    static_cast<void>(pending.remove());
    target.release();
}

step_result windows_steps::reach(const std::filesystem::path& path)
{
    return target.reach(path);
}

step_result windows_steps::makePending()
{
    const target_file& found = target.found();
    // A new file would leave the other names with the old text, put a file in a link's or
    // a device's place, or lose the old file's streams.
    if (target.isDevice() || (target.isFile() && (found.links > 1 || found.link))) {
        return failure(failure_kind::cannot_keep, {});
    }
    if (target.isFile()) {
        if (const step_result read = identity.read(target.path())) {
            return read;
        }
    }
    return pending.make(target.isFile() && (found.attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0 ? FILE_ATTRIBUTE_ENCRYPTED
                                                                                              : FILE_ATTRIBUTE_NORMAL);
}

step_result windows_steps::fill(const text_writer& write)
{
    return pending.fill(write);
}

// The old file's attributes, creation time, owner and the DACL set on it.
step_result windows_steps::takeIdentity()
{
    if (!target.isFile()) {
        return {};
    }
    return identity.giveTo(pending.handle(), target.found());
}

step_result windows_steps::closePending()
{
    return pending.close();
}

step_result windows_steps::place()
{
    // Our own handle on the old file could stop the rename.
    target.release();
    return pending.place();
}

step_result windows_steps::removePending()
{
    return pending.remove();
}

std::filesystem::path windows_steps::forgetPending()
{
    return pending.forget();
}

void windows_steps::sayOnEnd(const replace_result& soFar)
{
    pending.sayOnEnd(soFar);
}

step_result windows_steps::writeInPlace(const text_writer& write)
{
    return target.writeInPlace(write);
}

void windows_steps::finish(replace_result& result)
{
    pending.finish(result);
    target.release();
}

std::unique_ptr<replace_steps> windowsSteps(move_call move)
{
    return std::make_unique<windows_steps>(move);
}

std::unique_ptr<replace_steps> platformSteps()
{
    return windowsSteps(moveByHandle);
}
