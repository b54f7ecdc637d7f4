#include "replace_file.hpp"
#include "replace_steps.hpp"

#include <optional>

namespace {

enum class step { reach, make_pending, take_identity, fill, close_pending, place, write_in_place };
enum class next { write_in_place, report, start_again, wait, done };

struct stop {
    // cppcheck-suppress unusedStructMember
    step at;
    step_result why;
};

// The whole policy: what follows when a step did not succeed. `overAFile`: a file was there when
// the target was reached; `mayWait`: the budget for pauses is not spent.
next firstChoice(const stop& failed, bool overAFile, bool mayWait)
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
    case failure_kind::pending_held:
        // A scanner lets go of a new file soon, and a move tried again changes nothing else;
        // held past the budget, it is given up, as `>` would still write the old file.
        return failed.at == step::place && mayWait ? next::wait : next::write_in_place;
    default:
        // Refused, elsewhere, the target held, cannot keep or moved: the file that `>` would
        // write can still be written.
        return next::write_in_place;
    }
}

// As above, where `mayStartAgain` says whether an attempt is left. Once none is, the text is
// written as `>` would write it, however many runs race for the name: a failure is then only a
// real one, and a text that another run removed after it was written is written, as after `>`.
next whatFollows(const stop& failed, bool overAFile, bool mayWait, bool mayStartAgain)
{
    const next chosen = firstChoice(failed, overAFile, mayWait);
    if (chosen != next::start_again || mayStartAgain) {
        return chosen;
    }
    return failed.at == step::write_in_place ? next::done : next::write_in_place;
}

// Replaces the target with a pending file, step by step; where a step fails, which and why. The
// identity comes before the text, so that a file which cannot take it is given up before it
// holds a copy of the text; only the setuid and setgid bits, which a write clears, follow it.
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
    return std::nullopt;
}

// One replace of one file, with its pauses and the result it builds.
class replace_run {
public:
    replace_run(replace_steps& given, const std::filesystem::path& file, const text_writer& writer, run_budget& run)
        : steps(given), target(file), write(writer), budget(run)
    {
    }

    replace_result replace()
    {
        // A name that keeps losing the text to others is written as `>` writes it after a few.
        constexpr int mostAttempts = 3;
        for (int attempt = 1;; ++attempt) {
            lastAttempt = attempt == mostAttempts;
            std::optional<stop> stopped = attemptOnce();
            if (stopped && decide(*stopped) == next::start_again) {
                settlePending(false);
                continue;
            }
            if (stopped && decide(*stopped) == next::done) {
                stopped.reset();
            }
            result.reason = stopped ? reasonOf(stopped->why) : std::error_code();
            // A complete new file that failed to take the place holds the only copy of the text.
            settlePending(stopped && stopped->at == step::place);
            break;
        }
        steps.finish(result);
        return result;
    }

private:
    // The target reached and replaced, or written in place where the policy says so; what
    // stopped it, if anything did.
    std::optional<stop> attemptOnce()
    {
        std::optional<stop> stopped;
        if (step_result reached = steps.reach(target)) {
            stopped = stop{step::reach, reached};
        } else {
            stopped = replaceBeside(steps, write);
            if (!stopped) {
                stopped = placeWaiting();
            }
        }
        if (stopped && decide(*stopped) == next::write_in_place) {
            settlePending(false);
            const step_result written = steps.writeInPlace(write);
            stopped = written ? std::optional(stop{step::write_in_place, written}) : std::nullopt;
        }
        return stopped;
    }

    [[nodiscard]] next decide(const stop& failed) const
    {
        return whatFollows(failed, steps.reachedAFile(), !budget.spent(), !lastAttempt);
    }

    // The move, tried again after a pause for as long as the policy says to wait.
    std::optional<stop> placeWaiting()
    {
        while (step_result r = steps.place()) {
            const stop failed{step::place, r};
            if (decide(failed) != next::wait || !budget.pause()) {
                return failed;
            }
        }
        return std::nullopt;
    }

    // The pending file removed, waiting while another program holds it and the budget lasts;
    // else what became of it goes into the result. `holdsTheText`: it is complete, and the
    // target still has the old text.
    void settlePending(bool holdsTheText)
    {
        step_result removed = steps.removePending();
        while (removed.kind == failure_kind::pending_held && budget.pause()) {
            removed = steps.removePending();
        }
        if (!removed) {
            return;
        }
        if (removed.kind == failure_kind::gone) {
            // Taken away, as a scanner quarantines a file.
            if (holdsTheText) {
                result.lost = true;
                if (steps.reachedAFile()) {
                    result.oldIn = target;
                }
                steps.sayOnEnd(result);
            }
            return;
        }
        const std::filesystem::path name = steps.forgetPending();
        if (holdsTheText) {
            result.keptIn = name;
        } else {
            result.notRemoved.push_back({name, removed.reason});
        }
        steps.sayOnEnd(result);
    }

    static std::error_code reasonOf(const step_result& failure)
    {
        return failure.reason ? failure.reason : std::make_error_code(std::errc::io_error);
    }

    replace_steps& steps;
    const std::filesystem::path& target;
    const text_writer& write;
    retry_budget budget;
    replace_result result;
    bool lastAttempt = false;
};

}  // namespace

replace_result replaceThrough(replace_steps& steps, const std::filesystem::path& target, const text_writer& write,
                              run_budget& run)
{
    return replace_run(steps, target, write, run).replace();
}

replace_result replaceThrough(replace_steps& steps, const std::filesystem::path& target, const text_writer& write)
{
    run_budget alone(sleepFor);
    return replaceThrough(steps, target, write, alone);
}

replace_result replaceFileWithResult(const std::filesystem::path& target, const text_writer& write)
{
    const std::unique_ptr<replace_steps> steps = platformSteps();
    return replaceThrough(*steps, target, write, thisRunsBudget());
}

std::error_code replaceFile(const std::filesystem::path& target, const text_writer& write)
{
    return replaceFileWithResult(target, write).reason;
}
