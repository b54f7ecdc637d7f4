#pragma once

// Reads one key through `getKey`, as the wait for a key does through _getch; Ctrl-C read as a
// key ends the run as the console event does.
void readKey(int (*getKey)());
