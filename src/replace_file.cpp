#include "replace_file.hpp"
#include "replace_steps.hpp"

#include <optional>

namespace {

enum class step { reach, make_pending, take_identity, fill, close_pending, place, write_in_place };
enum class next { write_in_place, report, start_again };

struct stop {
    // cppcheck-suppress unusedStructMember
    step at;
    step_result why;
};

// The whole policy: what follows when a step did not succeed. `overAFile`: a file was there when
// the target was reached.
next after(const stop& failed, bool overAFile)
{
    const failure_kind kind = failed.why.kind;
    switch (failed.at) {
    case step::reach:
        return next::report;  // what `>` refuses, or cannot reach
    case step::write_in_place:
        // Another run that created the file failed and removed it: nothing has the text.
        return kind == failure_kind::gone ? next::start_again : next::report;
    default:
        break;
    }
    switch (kind) {
    case failure_kind::failed:
        return next::report;  // the old text stays
    case failure_kind::taken:
        return next::start_again;  // reached as it is now, as `>` would reach it
    case failure_kind::no_room:
        // The old file's own room may hold the text, as `>` writes it once it emptied the file.
        return overAFile ? next::write_in_place : next::report;
    default:
        // Refused, busy, cannot keep or moved: the file that `>` would write can still be written.
        return next::write_in_place;
    }
}

// Replaces the target with a pending file, step by step; where a step fails, which and why. The
// identity comes before the text, so that a file which cannot take it is given up before it
// holds a copy of the text.
std::optional<stop> replaceBeside(replace_steps& steps, const text_writer& write)
{
    if (step_result r = steps.makePending()) {
        return stop{step::make_pending, r};
    }
    if (step_result r = steps.takeIdentity()) {
        return stop{step::take_identity, r};
    }
    if (step_result r = steps.fill(write)) {
        return stop{step::fill, r};
    }
    if (step_result r = steps.closePending()) {
        return stop{step::close_pending, r};
    }
    if (step_result r = steps.place()) {
        return stop{step::place, r};
    }
    return std::nullopt;
}

// One attempt: the target reached and replaced, or written in place where the policy says so;
// what stopped it, if anything did.
std::optional<stop> attemptOnce(replace_steps& steps, const std::filesystem::path& target, const text_writer& write)
{
    std::optional<stop> stopped;
    if (step_result reached = steps.reach(target)) {
        stopped = stop{step::reach, reached};
    } else {
        stopped = replaceBeside(steps, write);
    }
    if (stopped && after(*stopped, steps.reachedAFile()) == next::write_in_place) {
        const step_result written = steps.writeInPlace(write);
        stopped = written ? std::optional(stop{step::write_in_place, written}) : std::nullopt;
    }
    return stopped;
}

std::error_code reasonOf(const step_result& failure)
{
    return failure.reason ? failure.reason : std::make_error_code(std::errc::io_error);
}

}  // namespace

replace_result replaceThrough(replace_steps& steps, const std::filesystem::path& target, const text_writer& write)
{
    // A name that keeps losing the text to others is given up after a few attempts.
    constexpr int mostAttempts = 3;
    replace_result result;
    for (int attempt = 1;; ++attempt) {
        const std::optional<stop> stopped = attemptOnce(steps, target, write);
        if (stopped && attempt < mostAttempts && after(*stopped, steps.reachedAFile()) == next::start_again) {
            continue;
        }
        result.reason = stopped ? reasonOf(stopped->why) : std::error_code();
        break;
    }
    steps.finish(result);
    return result;
}

replace_result replaceFileWithResult(const std::filesystem::path& target, const text_writer& write)
{
    const std::unique_ptr<replace_steps> steps = platformSteps();
    return replaceThrough(*steps, target, write);
}

std::error_code replaceFile(const std::filesystem::path& target, const text_writer& write)
{
    return replaceFileWithResult(target, write).reason;
}
