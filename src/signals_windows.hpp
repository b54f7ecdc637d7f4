#pragma once

#include <string>

// What a console event that ends the program (Ctrl-C, Ctrl-Break, closing the console, logging
// off, shutting down) must put right first. The handler runs on a thread of its own.

// While `name` names a temporary file of ours: such an event removes it. Call both while the
// events are held.
void removeOnConsoleEvent(const std::wstring& name);
void keepOnConsoleEvent();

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
