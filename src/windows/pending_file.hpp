#pragma once

#include "replace_file.hpp"
#include "replace_steps.hpp"
#include "windows/stdio_buf.hpp"
#include "windows/target.hpp"

#include <filesystem>
#include <optional>
#include <windows.h>

// The call that puts the new file in the old one's place in one step, as MoveFileExW; tests
// pass one that fails with a given code.
using move_call = BOOL(WINAPI*)(LPCWSTR existing, LPCWSTR replaced, DWORD flags);

// The pending file: made with delete-on-close, so that until it takes the place it is removed
// when it closes, even if the process is killed, and by a console event; filled through
// `buffer`; closed without delete-on-close just before it is put in place; then either placed
// (the target's now), removed, or, where a removal failed and the caller named it elsewhere,
// forgotten. `pendingName` is empty whenever the file is not ours to remove. What a console
// event may see (`pendingName`) changes only while the events are held.
class pending_file {
public:
    // For the target that `of` reaches, put in its place through `call`.
    pending_file(const reached_target& of, move_call call) : target(of), move(call) {}
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;
    pending_file(pending_file&&) = delete;
    pending_file& operator=(pending_file&&) = delete;
    ~pending_file()
    {
        static_cast<void>(remove());
        stopConsoleEvents();
    }

    // Makes it beside the target, under a name of ours: <target>.<pid>.<n>.tmp.
    step_result make();
    [[nodiscard]] HANDLE handle() const { return handle_; }
    step_result fill(const text_writer& write);
    step_result close();
    // Puts it in the target's place, once the target's own handle is let go of; one try.
    step_result place();
    // Closes it and removes it unless that close did, one try; a name that cannot be removed
    // stays ours.
    step_result remove();
    // Lets go of it without removing it, and returns its name (empty where none is ours).
    std::filesystem::path forget();
    // What a console event prints from now on, instead of removing a file of ours.
    void sayOnEnd(const replace_result& soFar);
    // A console event no longer acts for it.
    void stopConsoleEvents();
    // Lets go of it and stops the console events acting for it, and adds to `result` a name of
    // ours that it could not remove.
    void finish(replace_result& result);

private:
    void onEvent();
    void closeHandle();

    const reached_target& target;
    move_call move;
    std::filesystem::path pendingName;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::optional<stdio_buf> buffer;
    bool deleteOnClose = false;
    replace_result onEnd;  // what a console event must say, where anything
};
