#pragma once

// Sets up how the run meets signals, once, before it writes anything: a reader that closes a
// pipe, or a limit on the size of files, makes a write fail (EPIPE, EFBIG) and be reported
// instead of ending the program. A signal that ends the program first removes a temporary file
// of ours and gives back the terminal. Nothing to do where there are no such signals.
void setUpSignals();
