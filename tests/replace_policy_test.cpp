#include "replace_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The replace policy alone, through steps that fail where a case says: what follows each failure
// of each step, over a file and over none. No file is made, so it runs anywhere, as anyone.
namespace {

enum class then { write_in_place, report, start_again };

const char* nameOf(then outcome)
{
    switch (outcome) {
    case then::write_in_place:
        return "write in place";
    case then::report:
        return "report";
    case then::start_again:
        return "start again";
    }
    return "?";
}

const std::map<failure_kind, const char*> kindNames{
    {failure_kind::no_room, "no room"}, {failure_kind::refused, "refused"},
    {failure_kind::busy, "busy"},       {failure_kind::cannot_keep, "cannot keep"},
    {failure_kind::moved, "moved"},     {failure_kind::taken, "taken"},
    {failure_kind::gone, "gone"},       {failure_kind::failed, "failed"},
};

// The steps in the order the policy takes them; writeInPlace comes only where it decides so.
const std::array<std::string, 6> replaceSteps{"reach", "makePending", "takeIdentity", "fill", "closePending", "place"};

// Steps that fail where told, on the first `failingAttempts` attempts, and keep a log of what
// was called.
class scripted_steps final : public replace_steps {
public:
    scripted_steps(std::map<std::string, step_result> failures, bool fileThere, int failingAttempts = 1)
        : failAt(std::move(failures)), overAFile(fileThere), failing(failingAttempts)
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
    step_result place() override { return step("place"); }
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

    std::vector<std::string> log;
    std::filesystem::path reached;
    std::ostringstream filled;
    std::ostringstream writtenInPlace;
    std::error_code reasonAtFinish;

private:
    step_result step(const std::string& name)
    {
        log.push_back(name);
        const auto failure = failAt.find(name);
        return failure != failAt.end() && attempt <= failing ? failure->second : step_result{};
    }

    std::map<std::string, step_result> failAt;
    bool overAFile;
    int failing;
    int attempt = 0;
};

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
    const replace_result result = replaceThrough(steps, "out.txt", writeNew);
    const std::vector<std::string> upToFailure = attemptUpTo(failingStep);
    const std::vector<std::string> finish{"finish"};
    switch (expected) {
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
    {failure_kind::busy, then::write_in_place, then::write_in_place},
    {failure_kind::cannot_keep, then::write_in_place, then::write_in_place},
    {failure_kind::moved, then::write_in_place, then::write_in_place},
    {failure_kind::gone, then::write_in_place, then::write_in_place},
};

TEST(ReplacePolicy, DecidesWhatFollowsEachFailureOfAStepBeside)
{
    ASSERT_EQ(kindNames.size(), std::size(besideRules)) << "every kind of failure has a rule";
    for (const beside_rule& rule : besideRules) {
        for (const std::string& step : attemptFrom("makePending")) {
            expectOutcome(step, rule.kind, true, rule.overAFile);
            expectOutcome(step, rule.kind, false, rule.overNone);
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

// A name that keeps losing the text to others is given up after three attempts, with the last
// failure's reason.
TEST(ReplacePolicy, GivesUpAfterThreeAttempts)
{
    struct attempts_case {
        const char* what;
        std::map<std::string, step_result> failures;
        std::vector<std::string> attempt;  // the calls of one failed attempt
    };
    const attempts_case cases[] = {
        {"a name taken each time", {{"place", {failure_kind::taken, someReason}}}, attemptFrom("reach")},
        {"the file written in place gone each time",
         {{"takeIdentity", {failure_kind::cannot_keep, {}}}, {"writeInPlace", {failure_kind::gone, someReason}}},
         {"reach", "makePending", "takeIdentity", "writeInPlace"}},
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
            if (failing < 3) {
                expected = expected + attemptFrom("reach");
            }
            expected.emplace_back("finish");
            EXPECT_EQ(expected, steps.log);
            EXPECT_EQ(failing < 3 ? std::error_code() : someReason, result.reason);
        }
    }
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
