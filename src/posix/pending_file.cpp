#include "posix/pending_file.hpp"

#include "pending_name.hpp"
#include "posix/descriptor_buf.hpp"
#include "posix/proc.hpp"

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <pthread.h>
#include <utility>

namespace {

// The process id, asked once per process.
pid_t processId()
{
    static pid_t id = 0;
    static const bool forgottenAtFork = pthread_atfork(nullptr, nullptr, [] { id = 0; }) == 0;
    static_cast<void>(forgottenAtFork);
    if (id == 0) {
        id = getpid();
    }
    return id;
}

// `target`, shortened where a pending file's whole name would be too long for the system.
std::string stemFor(std::string target)
{
    const std::size_t longestSuffix =
        pendingSuffix(static_cast<unsigned long>(processId()), pendingNameTries - 1).size();
    const std::size_t room = NAME_MAX - longestSuffix;
    if (target.size() > room) {
        target.resize(room);
        // Not in the middle of a character of several bytes.
        while (!target.empty() && (static_cast<unsigned char>(target.back()) & 0xC0U) == 0x80U) {
            target.pop_back();
        }
        if (!target.empty() && (static_cast<unsigned char>(target.back()) & 0x80U) != 0) {
            target.pop_back();
        }
    }
    return target;
}

// Calls `claim` with one free name after another until it succeeds (returns true) or fails for
// another reason than that the name exists; returns whether one did.
template <class claimer>
bool claimAName(const std::string& stem, const claimer& claim)
{
    for (int attempt = 0; attempt < pendingNameTries; ++attempt) {
        if (claim(stem + pendingSuffix(static_cast<unsigned long>(processId()), attempt))) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

}  // namespace

step_result pending_file::make(location in, mode_t permissions, bool shareable)
{
    static_cast<void>(remove());
    where = std::move(in);
    stem = stemFor(where.name);
    // Unnamed until it is complete, so that not even a killed run leaves it behind. Its name
    // comes from /proc/self/fd; without /proc it is named from the start.
    if (naming == temporary_name::none_where_supported && procView().mounted) {
        fd_ = descriptor(openat(where.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions & 0777U));
        // Without support, older kernels say EISDIR and file systems EOPNOTSUPP.
        if (fd_.valid() || (errno != EOPNOTSUPP && errno != EISDIR)) {
            return !fd_.valid() || fstat(fd_.get(), &self) != 0 ? lastFailure() : step_result{};
        }
    }
    // Others can open a named file by name from the moment it is made: private until it has the
    // old file's permissions, which may be narrower.
    constexpr mode_t privateMode = 0600;
    const mode_t mode = shareable ? permissions & 0777U : privateMode;
    if (!claimAName(stem, [this, mode](const std::string& candidate) { return makeNamed(candidate, mode); })) {
        return lastFailure();
    }
    return {};
}

// The name and its watch are one step: no signal comes between.
bool pending_file::makeNamed(const std::string& candidate, mode_t mode)
{
    const signals_held holding(signal_group::fatal);
    fd_ =
        descriptor(openat(where.folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd_.valid()) {
        return false;
    }
    if (fstat(fd_.get(), &self) != 0) {
        const int reason = errno;
        unlinkat(where.folder, candidate.c_str(), 0);
        fd_ = descriptor();
        errno = reason;
        return false;
    }
    name = candidate;
    onFatalSignal.emplace();
    onFatalSignal->removeName(where.folder, name.c_str(), self);
    return true;
}

step_result pending_file::fill(const text_writer& write) const
{
    descriptor_buf buffer(fd_.get());
    std::ostream out(&buffer);
    write(out);
    const std::error_code failure = buffer.finish();
    return failure ? failureOf(failure) : step_result{};
}

// Gives the unnamed file a free name beside the target. Signals are held from here on.
bool pending_file::nameUnnamed()
{
    held.emplace(signal_group::fatal);
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd_.get());
    return claimAName(stem, [this, &unnamed](const std::string& candidate) {
        // Where /proc has no entry for it, the call made for this, which may need privileges.
        if (linkat(AT_FDCWD, unnamed.c_str(), where.folder, candidate.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
            (errno != ENOENT || linkat(fd_.get(), "", where.folder, candidate.c_str(), AT_EMPTY_PATH) != 0)) {
            return false;
        }
        name = candidate;
        return true;
    });
}

step_result pending_file::close()
{
    if ((name.empty() && !nameUnnamed()) || fd_.closeNow() != 0) {
        return lastFailure();
    }
    return {};
}

step_result pending_file::place(const struct stat* old, bool exchange)
{
    if (old == nullptr) {
        return takeEmptyName();
    }
    // From the look to the old file's removal, so that no signal leaves the old file under the
    // name of ours (a name of ours from the start has only the handler, which knows the new file).
    if (!held) {
        held.emplace(signal_group::fatal);
    }
    // Moved or swapped meanwhile: the file that was reached gets the text. Linked meanwhile: a
    // new file would leave the other name with the old text.
    struct stat named {};
    if (fstatat(where.folder, where.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, *old)) {
        return {failure_kind::moved, {}};
    }
    if (named.st_nlink != 1) {
        return {failure_kind::cannot_keep, {}};
    }
    // Another file was moved onto the name of ours, which the new file lost: it is made again.
    if (fstatat(where.folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? step_result{failure_kind::taken, {}} : lastFailure();
    }
    if (!sameFile(named, self)) {
        return {failure_kind::taken, {}};
    }
    if (exchange && renameat2(where.folder, name.c_str(), where.folder, where.name.c_str(), RENAME_EXCHANGE) == 0) {
        return checkExchanged(*old);
    }
    if (exchange && errno == ENOENT) {
        return {failure_kind::moved, {}};
    }
    // No exchange here (not asked for, or none on this file system): a file that came to the
    // target's name since the look is replaced.
    const bool noExchange = !exchange || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP;
    if (!noExchange || renameat(where.folder, name.c_str(), where.folder, where.name.c_str()) != 0) {
        return lastFailure();
    }
    static_cast<void>(forget());
    return {};
}

// The names exchanged: the old file is removed only where the name of ours holds it, with no
// other link. Else a file came to the target's name since the look, and is put back.
step_result pending_file::checkExchanged(const struct stat& old)
{
    struct stat ours {};
    const bool oldHere = fstatat(where.folder, name.c_str(), &ours, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(ours, old);
    if (oldHere && ours.st_nlink == 1) {
        // Where the removal fails, the old file stays under the name of ours, to be removed again.
        if (unlinkat(where.folder, name.c_str(), 0) == 0) {
            static_cast<void>(forget());
        } else {
            self = ours;
        }
        return {};
    }
    if (renameat2(where.folder, name.c_str(), where.folder, where.name.c_str(), RENAME_EXCHANGE) != 0) {
        return lastFailure();
    }
    return {oldHere ? failure_kind::cannot_keep : failure_kind::moved, {}};
}

// Only while the name is empty: a file that another user or run put there meanwhile is reached
// as `>` would reach it, never replaced unseen.
step_result pending_file::takeEmptyName()
{
    if (renameat2(where.folder, name.c_str(), where.folder, where.name.c_str(), RENAME_NOREPLACE) == 0) {
        static_cast<void>(forget());
        return {};
    }
    // A file system without the flag: a second name, which a link never takes from another file.
    if (errno != EINVAL || linkat(where.folder, name.c_str(), where.folder, where.name.c_str(), 0) != 0) {
        const step_result failure = lastFailure();
        return failure.reason == std::errc::file_exists ? step_result{failure_kind::taken, failure.reason} : failure;
    }
    // The target's name holds it now; the name of ours stays ours, to be removed.
    return {};
}

// With signals held, so that a handler never removes it after the run did.
step_result pending_file::remove()
{
    fd_ = descriptor();
    if (!name.empty()) {
        const signals_held holding(signal_group::fatal);
        if (const int reason = removeIfStill(where.folder, name.c_str(), self); reason != 0) {
            return failureOf({reason, std::generic_category()});
        }
        onFatalSignal.reset();
        name.clear();
    }
    onFatalSignal.reset();
    held.reset();
    return {};
}

std::filesystem::path pending_file::forget()
{
    fd_ = descriptor();
    std::filesystem::path kept = name.empty() ? std::filesystem::path() : where.path / name;
    name.clear();
    onFatalSignal.reset();
    held.reset();
    return kept;
}

void pending_file::finish(replace_result& result)
{
    const std::filesystem::path kept = name.empty() ? std::filesystem::path() : where.path / name;
    if (const step_result removed = remove()) {
        result.notRemoved.push_back({kept, removed.reason});
        static_cast<void>(forget());
    }
}
