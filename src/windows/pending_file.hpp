#pragma once

#include "replace_file.hpp"
#include "replace_steps.hpp"
#include "windows/stdio_buf.hpp"
#include "windows/target.hpp"

#include <filesystem>
#include <optional>
#include <windows.h>

// The call that puts the new file, open as `file` under the name `existing`, in the old one's
// place in one step; `replace` where a file is there to be replaced. Tests pass one that fails
// with a given code.
using move_call = BOOL (*)(HANDLE file, LPCWSTR existing, LPCWSTR replaced, bool replace);

// The rename by handle, which moves the file that `file` holds whatever its name is by now.
BOOL moveByHandle(HANDLE file, LPCWSTR existing, LPCWSTR replaced, bool replace);

// The pending file: marked for deletion on the create's own handle before anything else, so that
// until it takes the place it goes when its last handle closes, even if the process is killed or
// another program still reads it; filled through `buffer`, a stream over a second handle whose
// close is checked; kept open on `handle_` until it is placed, the mark cleared only for the move
// itself (the target's now), then removed, or, where a removal failed and the caller named it
// elsewhere, forgotten. `pendingName` is empty whenever the file is not ours to remove. What a
// console event may see (`pendingName`, `handle_`, the mark) changes only while the events are
// held.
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

    // Makes it beside the target, under a name of ours: <target>.<pid>.<n>.tmp; encrypted where
    // `attributes` says so, cannot_keep where it would not be.
    step_result make(DWORD attributes = FILE_ATTRIBUTE_NORMAL);
    [[nodiscard]] HANDLE handle() const { return handle_; }
    step_result fill(const text_writer& write);
    // Closes the stream over it, the close checked; the file stays open, marked, on its handle.
    step_result close();
    // Puts it in the target's place, once the target's own handle is let go of; one try.
    step_result place();
    // Closes it, marked to go once no other program holds it, and removes it by name where no
    // mark could be set, one try; a name that is still there and cannot be removed stays ours.
    step_result remove();
    // Lets go of it without removing it, and returns its name beside the target as the caller
    // named it (empty where none is ours).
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
    void disown();
    [[nodiscard]] bool mark(bool toGo);
    [[nodiscard]] bool namesOurFile() const;
    [[nodiscard]] std::filesystem::path shownName() const { return shown(pendingName); }
    [[nodiscard]] std::filesystem::path shown(const std::filesystem::path& name) const;

    const reached_target& target;
    move_call move;
    std::filesystem::path pendingName;
    // Forgotten, but not yet in what a console event says: until it is, an event removes it.
    std::filesystem::path forgotten;
    HANDLE handle_ = INVALID_HANDLE_VALUE;  // ours, apart from the stream's
    std::optional<stdio_buf> buffer;
    bool deleteOnClose = false;
    replace_result onEnd;  // what a console event must say, where anything
};
