#pragma once

// Sets up how the run meets signals, once, before it writes anything: a reader that closes a
// pipe, or a file-size limit, makes writing an error (EPIPE, EFBIG) to report instead of ending
// the program, and a signal that ends the program first removes a temporary file of ours and
// gives back the terminal.
// Nothing to do where there are no such signals.
void setUpSignals();
