#include "signals.hpp"

// Windows has no SIGPIPE, and its console wait leaves the console's mode as it was.
void setUpSignals()
{
}
