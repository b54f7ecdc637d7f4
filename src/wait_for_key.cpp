/*
 * Prompts and waits for one key, but only at a console.
 */
#include "wait_for_key.hpp"
#include "wait_for_key_console.hpp"

void waitForKeyOnConsole(std::ostream& out)
{
    if (!onConsole()) {
        return;
    }
    readKeyAfter(out, "Press any key to continue . . . ");
    out << std::endl;
}
