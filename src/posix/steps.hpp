#pragma once

#include "posix/pending_file.hpp"
#include "posix/target.hpp"
#include "replace_steps.hpp"

#include <functional>

// Where a test may act between two steps of a replace, as another process could.
struct replace_hooks {
    // The look found something at the target's name: called before it is opened.
    std::function<void()> beforeOpeningWhatIsThere;
    // The target was reached: called before the pending file's place is found.
    std::function<void()> afterOpening;
};

// The replace's steps on POSIX: the target as `>` reaches it (target.hpp), the pending file
// (pending_file.hpp) and what it takes over from the old file (identity.hpp).
class posix_steps final : public replace_steps {
public:
    explicit posix_steps(temporary_name chosen = temporary_name::none_where_supported, replace_hooks given = {});

    step_result reach(const std::filesystem::path& path) override;
    [[nodiscard]] bool reachedAFile() const override { return target.isThere(); }
    step_result makePending() override;
    step_result takeIdentity() override;
    step_result fill(const text_writer& write) override;
    step_result closePending() override;
    step_result place() override;
    step_result removePending() override;
    std::filesystem::path forgetPending() override;
    void sayOnEnd(const replace_result& soFar) override;
    step_result writeInPlace(const text_writer& write) override;
    void finish(replace_result& result) override;

private:
    replace_hooks hooks;
    reached_target target;
    pending_file pending;
};
