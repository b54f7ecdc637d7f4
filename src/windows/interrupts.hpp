#pragma once

#include <functional>

// A console event that ends the run (Ctrl-C, Ctrl-Break, closing the console) first does what
// was last set here, then ends the run with STATUS_CONTROL_C_EXIT, as Windows' own handler
// would. The handler runs on a thread of its own. Set and clear it while the events are held.
void onConsoleEvent(std::function<void()> putRight);
void nothingOnConsoleEvent();
// Ends the run as a Ctrl-C event does, for a Ctrl-C that arrived as a key.
[[noreturn]] void endAsCtrlCDoes();

// Makes the handler wait while it lives, so that creating or renaming a file and telling the
// handler about it happen as one step. Once the handler has run, the program ends instead.
class console_events_held {
public:
    console_events_held();
    console_events_held(const console_events_held&) = delete;
    console_events_held& operator=(const console_events_held&) = delete;
    console_events_held(console_events_held&&) = delete;
    console_events_held& operator=(console_events_held&&) = delete;
    ~console_events_held();
};
