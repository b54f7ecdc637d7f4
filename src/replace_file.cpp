#include "replace_file.hpp"
#include "replace_steps.hpp"

#include <optional>

namespace {

enum class step { reach, make_pending, take_identity, fill, close_pending, place, write_in_place };
enum class next { write_in_place, report, start_again };

// The whole policy: what follows when `failed` did not succeed. `overAFile`: a file was there
// when the target was reached.
next after(step failed, failure_kind kind, bool overAFile)
{
    switch (failed) {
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
    case failure_kind::no_room:
        // The old file's own room may hold the text, as `>` writes it once it emptied the file.
        return overAFile ? next::write_in_place : next::report;
    default:
        // Refused, busy, cannot keep or moved: the file that `>` would write can still be written.
        return next::write_in_place;
    }
}

struct stop {
    // cppcheck-suppress unusedStructMember
    step at;
    step_result why;
};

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

std::error_code reasonOf(const step_result& failure)
{
    return failure.reason ? failure.reason : std::make_error_code(std::errc::io_error);
}

}  // namespace

replace_result replaceThrough(replace_steps& steps, const std::filesystem::path& target, const text_writer& write)
{
    // A text that still reaches no name after a few attempts is a failure.
    constexpr int mostAttempts = 3;
    replace_result result(std::make_error_code(std::errc::no_such_file_or_directory));
    for (int attempt = 0; attempt < mostAttempts; ++attempt) {
        std::optional<stop> stopped;
        if (step_result reached = steps.reach(target)) {
            stopped = stop{step::reach, reached};
        } else {
            stopped = replaceBeside(steps, write);
        }
        if (stopped && after(stopped->at, stopped->why.kind, steps.reachedAFile()) == next::write_in_place) {
            const step_result written = steps.writeInPlace(write);
            stopped = written ? std::optional(stop{step::write_in_place, written}) : std::nullopt;
        }
        if (!stopped) {
            result.reason.clear();
            break;
        }
        if (after(stopped->at, stopped->why.kind, steps.reachedAFile()) != next::start_again) {
            result.reason = reasonOf(stopped->why);
            break;
        }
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
