#pragma once

#include <chrono>
#include <functional>

// # Retries
// A step that another program's open handle makes fail (a virus scanner's, an indexer's, on the
// new file) is tried again after 10 ms, then after twice as long each time up to 160 ms. Every
// pause of one file's replace, whichever step it follows, comes out of one budget of
// retryMilliseconds, and every pause of a run, which replaces two files, out of one of
// runRetryMilliseconds: a run waits no longer than that, besides the time the steps take.
inline constexpr int firstPauseMilliseconds = 10;
inline constexpr int longestPauseMilliseconds = 160;
inline constexpr int retryMilliseconds = 450;
inline constexpr int runRetryMilliseconds = 2 * retryMilliseconds;

using pause_call = std::function<void(std::chrono::milliseconds)>;

// What a whole run may still wait, and how it waits (tests pass a pause that only records).
class run_budget {
public:
    explicit run_budget(pause_call pause,
                        std::chrono::milliseconds allowed = std::chrono::milliseconds(runRetryMilliseconds));

    // Pauses for `wanted`, or for what is left where that is less; returns how long it paused.
    std::chrono::milliseconds pause(std::chrono::milliseconds wanted);
    [[nodiscard]] bool spent() const { return remaining.count() <= 0; }

private:
    pause_call pauseFor;
    std::chrono::milliseconds remaining;
};

// A pause of the thread, as a real run pauses.
void sleepFor(std::chrono::milliseconds pause);

// The run budget of this process, which pauses by sleeping.
run_budget& thisRunsBudget();

// The pauses of one file's replace, out of its own budget and what the run has left.
class retry_budget {
public:
    explicit retry_budget(run_budget& of) : run(of) {}

    // Pauses before the next try; false, without a pause, once either budget is spent.
    bool pause();
    [[nodiscard]] bool spent() const;

private:
    run_budget& run;
    std::chrono::milliseconds next{firstPauseMilliseconds};
    std::chrono::milliseconds waited{0};
};
