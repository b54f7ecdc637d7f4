#include "replace_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The replace policy alone, through steps that fail where a case says: what follows each failure
// of each step, over a file and over none. No file is made, so it runs anywhere, as anyone.
namespace {

enum class then { write_in_place, report, start_again, wait_then_write_in_place };

const char* nameOf(then outcome)
{
    switch (outcome) {
    case then::write_in_place:
        return "write in place";
    case then::report:
        return "report";
    case then::start_again:
        return "start again";
    case then::wait_then_write_in_place:
        return "wait, then write in place";
    }
    return "?";
}

const std::map<failure_kind, const char*> kindNames{
    {failure_kind::no_room, "no room"},
    {failure_kind::refused, "refused"},
    {failure_kind::elsewhere, "elsewhere"},
    {failure_kind::target_held, "target held"},
    {failure_kind::pending_held, "pending file held"},
    {failure_kind::cannot_keep, "cannot keep"},
    {failure_kind::moved, "moved"},
    {failure_kind::taken, "taken"},
    {failure_kind::gone, "gone"},
    {failure_kind::failed, "failed"},
};

// The steps in the order the policy takes them; writeInPlace comes only where it decides so.
const std::array<std::string, 6> replaceSteps{"reach", "makePending", "takeIdentity", "fill", "closePending", "place"};

// Steps that fail where told, on the first `failingAttempts` attempts, and keep a log of what
// was called (`log` the steps that make and place the new file, `all` those and the removals).
// The pending file's removals meet what `removals` says, in turn, and then succeed.
class scripted_steps final : public replace_steps {
public:
    scripted_steps(std::map<std::string, step_result> failures, bool fileThere, int failingAttempts = 1,
                   std::vector<step_result> removalResults = {})
        : failAt(std::move(failures)), overAFile(fileThere), failing(failingAttempts),
          removals(std::move(removalResults))
    {
    }

    step_result reach(const std::filesystem::path& path) override
    {
        reached = path;
        ++attempt;
        return step("reach");
    }
    [[nodiscard]] bool reachedAFile() const override { return overAFile; }
    step_result makePending() override { return step("makePending"); }
    step_result takeIdentity() override { return step("takeIdentity"); }
    step_result fill(const text_writer& write) override
    {
        write(filled);
        return step("fill");
    }
    step_result closePending() override { return step("closePending"); }
    step_result place() override
    {
        if (placeResult) {
            log.emplace_back("place");
            all.emplace_back("place");
            return placeResult();
        }
        return step("place");
    }
    step_result removePending() override
    {
        all.emplace_back("removePending");
        if (removals.empty()) {
            return {};
        }
        const step_result met = removals.front();
        removals.erase(removals.begin());
        return met;
    }
    std::filesystem::path forgetPending() override
    {
        all.emplace_back("forgetPending");
        return "pending.tmp";
    }
    void sayOnEnd(const replace_result& soFar) override { saidOnEnd = soFar; }
    step_result writeInPlace(const text_writer& write) override
    {
        write(writtenInPlace);
        return step("writeInPlace");
    }
    void finish(replace_result& result) override
    {
        log.emplace_back("finish");
        reasonAtFinish = result.reason;
        result.notRemoved.push_back({"left.tmp", std::make_error_code(std::errc::permission_denied)});
    }

    std::function<step_result()> placeResult;  // in place of the failures for place, where set
    std::vector<std::string> log;
    std::vector<std::string> all;
    std::filesystem::path reached;
    std::ostringstream filled;
    std::ostringstream writtenInPlace;
    std::error_code reasonAtFinish;
    replace_result saidOnEnd;  // what a run ended from outside would say, as last given

private:
    step_result step(const std::string& name)
    {
        log.push_back(name);
        all.push_back(name);
        const auto failure = failAt.find(name);
        return failure != failAt.end() && attempt <= failing ? failure->second : step_result{};
    }

    std::map<std::string, step_result> failAt;
    bool overAFile;
    int failing;
    std::vector<step_result> removals;
    int attempt = 0;
};

// A run budget whose pauses are only recorded.
struct recorded_pauses {
    explicit recorded_pauses(std::chrono::milliseconds allowed = std::chrono::milliseconds(runRetryMilliseconds))
        : run([this](std::chrono::milliseconds pause) { pauses.push_back(pause.count()); }, allowed)
    {
    }

    std::vector<long long> pauses;  // in milliseconds
    run_budget run;
};

// The pauses of a file's replace that waits as long as its budget lets it.
const std::vector<long long> wholeFileBudget{10, 20, 40, 80, 160, 140};

const std::error_code someReason = std::make_error_code(std::errc::operation_not_permitted);

void writeNew(std::ostream& out)
{
    out << "new\n";
}

// The steps that a successful attempt calls after `from`, `from` included.
std::vector<std::string> attemptFrom(const std::string& from)
{
    std::vector<std::string> steps;
    bool started = false;
    for (const std::string& s : replaceSteps) {
        started = started || s == from;
        if (started) {
            steps.push_back(s);
        }
    }
    return steps;
}

// The steps that an attempt calls up to `failed`, `failed` included.
std::vector<std::string> attemptUpTo(const std::string& failed)
{
    std::vector<std::string> steps;
    for (const std::string& s : replaceSteps) {
        steps.push_back(s);
        if (s == failed) {
            break;
        }
    }
    return steps;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs one failure of one step through the policy, and checks that what followed is `expected`.
void expectOutcome(const std::string& failingStep, failure_kind kind, bool fileThere, then expected)
{
    SCOPED_TRACE(failingStep + " fails, " + kindNames.at(kind) + (fileThere ? ", over a file" : ", over none") +
                 ": expected " + nameOf(expected));
    scripted_steps steps({{failingStep, {kind, someReason}}}, fileThere);
    recorded_pauses waits;
    const replace_result result = replaceThrough(steps, "out.txt", writeNew, waits.run);
    const std::vector<std::string> upToFailure = attemptUpTo(failingStep);
    const std::vector<std::string> finish{"finish"};
    EXPECT_EQ(expected == then::wait_then_write_in_place ? wholeFileBudget : std::vector<long long>{}, waits.pauses);
    switch (expected) {
    case then::wait_then_write_in_place:
        // Tried again after each pause, then given up for the file that `>` would write.
        EXPECT_EQ(upToFailure + std::vector<std::string>(wholeFileBudget.size(), failingStep) +
                      std::vector<std::string>{"writeInPlace"} + finish,
                  steps.log);
        EXPECT_EQ("new\n", steps.writtenInPlace.str());
        EXPECT_FALSE(result.reason) << result.reason.message();
        break;
    case then::write_in_place:
        EXPECT_EQ(upToFailure + std::vector<std::string>{"writeInPlace"} + finish, steps.log);
        EXPECT_EQ("new\n", steps.writtenInPlace.str());
        EXPECT_FALSE(result.reason) << result.reason.message();
        break;
    case then::report:
        EXPECT_EQ(upToFailure + finish, steps.log);
        EXPECT_EQ(someReason, result.reason);
        break;
    case then::start_again:
        EXPECT_EQ(upToFailure + attemptFrom("reach") + finish, steps.log);
        EXPECT_FALSE(result.reason) << result.reason.message();
        break;
    }
    EXPECT_EQ(result.reason, steps.reasonAtFinish) << "the result's reason is settled before the clean-up";
    EXPECT_EQ(std::filesystem::path("out.txt"), steps.reached);
    ASSERT_EQ(1U, result.notRemoved.size()) << "what the clean-up left is reported";
    EXPECT_EQ(std::filesystem::path("left.tmp"), result.notRemoved[0].name);
}

// The policy, one row per kind of failure of a step between reaching the target and putting the
// new file in its place.
struct beside_rule {
    failure_kind kind;
    then overAFile;
    then overNone;
    std::optional<then> atPlace{};  // where the move decides otherwise than the other steps
};

const beside_rule besideRules[] = {
    // The old text stays.
    {failure_kind::failed, then::report, then::report},
    // Reached again as it is now, as `>` would reach it.
    {failure_kind::taken, then::start_again, then::start_again},
    // The old file's own room may hold the text; with none there, there is nothing to write.
    {failure_kind::no_room, then::write_in_place, then::report},
    // The file that `>` would write can still be written.
    {failure_kind::refused, then::write_in_place, then::write_in_place},
    {failure_kind::elsewhere, then::write_in_place, then::write_in_place},
    {failure_kind::target_held, then::write_in_place, then::write_in_place},
    // Another program lets go of the new file soon: the move is tried again while the budget
    // lasts, then given up. No other step is tried again.
    {failure_kind::pending_held, then::write_in_place, then::write_in_place, then::wait_then_write_in_place},
    {failure_kind::cannot_keep, then::write_in_place, then::write_in_place},
    {failure_kind::moved, then::write_in_place, then::write_in_place},
    {failure_kind::gone, then::write_in_place, then::write_in_place},
};

TEST(ReplacePolicy, DecidesWhatFollowsEachFailureOfAStepBeside)
{
    ASSERT_EQ(kindNames.size(), std::size(besideRules)) << "every kind of failure has a rule";
    for (const beside_rule& rule : besideRules) {
        for (const std::string& step : attemptFrom("makePending")) {
            const bool otherAtPlace = step == "place" && rule.atPlace;
            expectOutcome(step, rule.kind, true, otherAtPlace ? *rule.atPlace : rule.overAFile);
            expectOutcome(step, rule.kind, false, otherAtPlace ? *rule.atPlace : rule.overNone);
        }
    }
}

TEST(ReplacePolicy, ReportsEveryFailureToReachTheTarget)
{
    // What `>` refuses, or cannot reach, whatever the reason.
    for (const auto& [kind, name] : kindNames) {
        for (const bool fileThere : {true, false}) {
            expectOutcome("reach", kind, fileThere, then::report);
        }
    }
}

// A write in place that fails is reported, but where the file lost its last name with nothing at
// the name (another run that created it failed and removed it): nothing has the text, so the run
// starts again.
TEST(ReplacePolicy, StartsAgainOnlyWhereTheFileWrittenInPlaceIsGone)
{
    const std::vector<std::string> firstAttempt{"reach", "makePending", "takeIdentity", "writeInPlace"};
    const std::vector<std::string> finish{"finish"};
    for (const auto& [kind, name] : kindNames) {
        for (const bool fileThere : {true, false}) {
            SCOPED_TRACE(std::string("writeInPlace fails, ") + name + (fileThere ? ", over a file" : ", over none"));
            // The pending file cannot take the identity, so the text goes in place, and that fails.
            scripted_steps steps(
                {{"takeIdentity", {failure_kind::cannot_keep, {}}}, {"writeInPlace", {kind, someReason}}}, fileThere);
            const replace_result result = replaceThrough(steps, "out.txt", writeNew);
            if (kind == failure_kind::gone) {
                EXPECT_EQ(firstAttempt + attemptFrom("reach") + finish, steps.log);
                EXPECT_FALSE(result.reason) << result.reason.message();
            } else {
                EXPECT_EQ(firstAttempt + finish, steps.log);
                EXPECT_EQ(someReason, result.reason);
            }
        }
    }
}

// A name that keeps losing the text to others is given up after three attempts: the text is then
// written as `>` writes it, however many runs race for the name. A failure is only a real one,
// and a text that another run removed after it was written is written, as after `>`.
TEST(ReplacePolicy, WritesAsAShellWouldAfterThreeAttempts)
{
    struct attempts_case {
        const char* what;
        std::map<std::string, step_result> failures;
        std::vector<std::string> attempt;    // the calls of one failed attempt
        std::vector<std::string> afterLast;  // what follows the last of them
    };
    const attempts_case cases[] = {
        {"a name taken each time",
         {{"place", {failure_kind::taken, someReason}}},
         attemptFrom("reach"),
         {"writeInPlace"}},
        {"the file written in place gone each time",
         {{"takeIdentity", {failure_kind::cannot_keep, {}}}, {"writeInPlace", {failure_kind::gone, someReason}}},
         {"reach", "makePending", "takeIdentity", "writeInPlace"},
         {}},
    };
    for (const attempts_case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const int failing : {2, 3, 4}) {
            SCOPED_TRACE(std::to_string(failing) + " attempts fail");
            scripted_steps steps(c.failures, true, failing);
            const replace_result result = replaceThrough(steps, "out.txt", writeNew);
            std::vector<std::string> expected;
            for (int attempt = 1; attempt <= std::min(failing, 3); ++attempt) {
                expected = expected + c.attempt;
            }
            expected = expected + (failing < 3 ? attemptFrom("reach") : c.afterLast);
            expected.emplace_back("finish");
            EXPECT_EQ(expected, steps.log);
            EXPECT_FALSE(result.reason) << result.reason.message();
        }
    }
    // A write in place at the end that fails is a real failure, with its own reason.
    scripted_steps steps({{"place", {failure_kind::taken, someReason}},
                          {"writeInPlace", {failure_kind::failed, std::make_error_code(std::errc::io_error)}}},
                         true, 3);
    EXPECT_EQ(std::errc::io_error, replaceThrough(steps, "out.txt", writeNew).reason);
}

// A failure for which the system gave no words is still a failure, with a reason to show.
TEST(ReplacePolicy, ReportsAFailureWithoutAReasonAsAnInputOutputError)
{
    scripted_steps steps({{"fill", {failure_kind::failed, {}}}}, true);
    EXPECT_EQ(std::errc::io_error, replaceThrough(steps, "out.txt", writeNew).reason);
}

// The text that goes into the pending file is the writer's.
TEST(ReplacePolicy, FillsThePendingFileWithTheWritersText)
{
    scripted_steps steps({}, true);
    EXPECT_FALSE(replaceThrough(steps, "out.txt", writeNew).reason);
    EXPECT_EQ("new\n", steps.filled.str());
    EXPECT_EQ(attemptFrom("reach") + std::vector<std::string>{"finish"}, steps.log);
}

}  // namespace

namespace {

// Every pause comes out of the file's budget and out of what the run has left: a run that
// replaces a held file again and again waits no longer than its own budget.
TEST(ReplacePolicy, WaitsForAHeldNewFileNoLongerThanTheFileAndTheRunAllow)
{
    const step_result held{failure_kind::pending_held, someReason};
    struct budget_case {
        const char* what;
        long long runAllows;
        std::vector<std::vector<long long>> pausesOfEachFile;  // one replace of a file each
    };
    const budget_case cases[] = {
        {"the whole run's budget", runRetryMilliseconds, {wholeFileBudget, wholeFileBudget, {}}},
        {"a run with less left than a file", 100, {{10, 20, 40, 30}, {}}},
        {"a run with nothing left", 0, {{}}},
    };
    for (const budget_case& c : cases) {
        SCOPED_TRACE(c.what);
        recorded_pauses waits{std::chrono::milliseconds(c.runAllows)};
        for (const std::vector<long long>& expected : c.pausesOfEachFile) {
            waits.pauses.clear();
            scripted_steps steps({{"place", held}}, true);
            const replace_result result = replaceThrough(steps, "out.txt", writeNew, waits.run);
            EXPECT_EQ(expected, waits.pauses);
            const std::vector<std::string> thenInPlace{"writeInPlace", "finish"};
            EXPECT_EQ(attemptFrom("reach") + std::vector<std::string>(expected.size(), "place") + thenInPlace,
                      steps.log);
            EXPECT_FALSE(result.reason) << result.reason.message();
        }
    }
}

// A move that another program's hold stops for a while takes the place once it is let go of.
TEST(ReplacePolicy, PlacesTheNewFileOnceItIsLetGoOf)
{
    for (const int heldTries : {1, 3}) {
        SCOPED_TRACE(heldTries);
        recorded_pauses waits;
        scripted_steps steps({}, true);
        int tries = 0;
        steps.placeResult = [&tries, heldTries]() -> step_result {
            return ++tries <= heldTries ? step_result{failure_kind::pending_held, someReason} : step_result{};
        };
        EXPECT_FALSE(replaceThrough(steps, "out.txt", writeNew, waits.run).reason);
        const std::vector<long long> expected(wholeFileBudget.begin(), wholeFileBudget.begin() + heldTries);
        EXPECT_EQ(expected, waits.pauses);
        EXPECT_EQ(attemptFrom("reach") + std::vector<std::string>(static_cast<std::size_t>(heldTries), "place") +
                      std::vector<std::string>{"finish"},
                  steps.log);
        EXPECT_EQ("", steps.writtenInPlace.str());
    }
}

// What became of the pending file once the replace ended says where the texts are: a complete
// new file that failed to take the place holds the new text, one taken away lost it, and any
// other file of ours that stays is a name that could not be removed. A held file is waited for,
// out of the budget the move left.
TEST(ReplacePolicy, BuildsTheResultFromWhatBecameOfThePendingFile)
{
    const step_result held{failure_kind::pending_held, someReason};
    const step_result refused{failure_kind::refused, someReason};
    const step_result gone{failure_kind::gone, someReason};
    const std::map<std::string, step_result> moveFailed{{"place", {failure_kind::failed, someReason}}};
    const std::map<std::string, step_result> writeFailed{{"fill", {failure_kind::failed, someReason}}};
    const std::map<std::string, step_result> moveElsewhere{{"place", {failure_kind::elsewhere, someReason}}};
    struct outcome {
        std::filesystem::path keptIn;
        bool lost = false;
        std::filesystem::path oldIn;
        bool namedNotRemoved = false;  // pending.tmp, before what the clean-up left
    };
    const outcome nothingKept;
    const outcome keptTheText{"pending.tmp", false, {}, false};
    const outcome lostOverAFile{{}, true, "out.txt", false};
    const outcome lostOverNone{{}, true, {}, false};
    const outcome namedAsNotRemoved{{}, false, {}, true};
    struct result_case {
        const char* what;
        std::map<std::string, step_result> failures;
        bool fileThere;
        std::vector<step_result> removals;
        std::vector<long long> pauses;
        outcome expected;
    };
    const result_case cases[] = {
        {"the move failed, the new file removed", moveFailed, true, {}, {}, nothingKept},
        {"the move failed, the new file held for a while", moveFailed, true, {held, held}, {10, 20}, nothingKept},
        {"the move failed, the new file not removable", moveFailed, true, {refused}, {}, keptTheText},
        {"the move failed, the new file held past the budget", moveFailed, true, std::vector<step_result>(7, held),
         wholeFileBudget, keptTheText},
        {"the move failed, the new file taken away", moveFailed, true, {gone}, {}, lostOverAFile},
        {"the move failed over none, the new file taken away", moveFailed, false, {gone}, {}, lostOverNone},
        {"the write failed, the new file not removable", writeFailed, true, {refused}, {}, namedAsNotRemoved},
        {"the write failed, the new file taken away", writeFailed, true, {gone}, {}, nothingKept},
        {"written in place, the new file not removable", moveElsewhere, true, {refused}, {}, namedAsNotRemoved},
        {"the move held past the budget, then the new file",
         {{"place", held}},
         true,
         {held},
         wholeFileBudget,
         namedAsNotRemoved},
    };
    for (const result_case& c : cases) {
        SCOPED_TRACE(c.what);
        recorded_pauses waits;
        scripted_steps steps(c.failures, c.fileThere, 1, c.removals);
        const replace_result result = replaceThrough(steps, "out.txt", writeNew, waits.run);
        EXPECT_EQ(c.pauses, waits.pauses);
        EXPECT_EQ(c.expected.keptIn, result.keptIn);
        EXPECT_EQ(c.expected.lost, result.lost);
        EXPECT_EQ(c.expected.oldIn, result.oldIn);
        std::vector<std::filesystem::path> notRemoved;
        for (const unremoved_name& name : result.notRemoved) {
            notRemoved.push_back(name.name);
        }
        std::vector<std::filesystem::path> expected;
        if (c.expected.namedNotRemoved) {
            expected.emplace_back("pending.tmp");
        }
        expected.emplace_back("left.tmp");
        EXPECT_EQ(expected, notRemoved);
        if (c.expected.namedNotRemoved) {
            EXPECT_EQ(someReason, result.notRemoved.front().reason);
        }
        // A run ended from outside before the report would say the same, but for the clean-up.
        EXPECT_EQ(c.expected.keptIn, steps.saidOnEnd.keptIn);
        EXPECT_EQ(c.expected.lost, steps.saidOnEnd.lost);
        EXPECT_EQ(c.expected.oldIn, steps.saidOnEnd.oldIn);
        EXPECT_EQ(c.expected.namedNotRemoved ? 1U : 0U, steps.saidOnEnd.notRemoved.size());
        // The pending file is settled before the text goes in place, and before the clean-up.
        const auto removal = std::find(steps.all.begin(), steps.all.end(), "removePending");
        ASSERT_NE(steps.all.end(), removal);
        EXPECT_LT(removal, std::find(steps.all.begin(), steps.all.end(), "writeInPlace"));
    }
}

}  // namespace
