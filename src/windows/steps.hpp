#pragma once

#include "replace_steps.hpp"
#include "windows/identity.hpp"
#include "windows/pending_file.hpp"
#include "windows/target.hpp"

#include <memory>

// The replace's steps on Windows: the target as cmd's `>` reaches it (target.hpp), the
// pending file (pending_file.hpp) and what it takes over from the old file
// (identity.hpp).
class windows_steps final : public replace_steps {
public:
    explicit windows_steps(move_call call) : pending(target, call) {}
    windows_steps(const windows_steps&) = delete;
    windows_steps& operator=(const windows_steps&) = delete;
    windows_steps(windows_steps&&) = delete;
    windows_steps& operator=(windows_steps&&) = delete;
    ~windows_steps() override;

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
    reached_target target;
    file_identity identity;
    pending_file pending;
};

// The steps of a replace on Windows, which put the new file in place through `move`.
std::unique_ptr<replace_steps> windowsSteps(move_call move);
