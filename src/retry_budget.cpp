/*
 * Grants the pauses between tries, each cut to what the file and the run may still wait. A pause
 * of zero means that a budget is spent.
 */
#include "retry_budget.hpp"

#include <algorithm>
#include <thread>
#include <utility>

run_budget::run_budget(pause_call pause, std::chrono::milliseconds allowed)
    : pauseFor(std::move(pause)), remaining(allowed)
{
}

std::chrono::milliseconds run_budget::pause(std::chrono::milliseconds wanted)
{
    const std::chrono::milliseconds now = std::min(wanted, remaining);
    if (now.count() > 0) {
        pauseFor(now);
        remaining -= now;
    }
    return now;
}

void sleepFor(std::chrono::milliseconds pause)
{
    std::this_thread::sleep_for(pause);
}

run_budget& thisRunsBudget()
{
    static run_budget budget(sleepFor);
    return budget;
}

bool retry_budget::spent() const
{
    return waited >= std::chrono::milliseconds(retryMilliseconds) || run.spent();
}

bool retry_budget::pause()
{
    const std::chrono::milliseconds fileBudget{retryMilliseconds};
    // With enough left in the run, the pauses are 10, 20, 40, 80 and 160 ms, 310 in all; the sixth
    // is cut from 160 to 140, and the seventh is zero.
    const std::chrono::milliseconds paused = run.pause(std::min(next, fileBudget - waited));
    if (paused.count() == 0) {
        return false;
    }
    waited += paused;
    next = std::min(next * 2, std::chrono::milliseconds(longestPauseMilliseconds));
    return true;
}
