#include "expected_run.hpp"

#include <iostream>
#include <map>
#include <span>
#include <string>

// Prints one text that a run is expected to write, for the tests that are not written in C++.
int main(int argc, char** argv)
{
    const std::map<std::string, const std::string&> texts = {
        {"output", expectedOutput},
        {accountsFile, expectedAccounts},
        {zeroBalanceFile, expectedZeroBalance},
    };
    const std::span<char*> arguments(argv, static_cast<std::size_t>(argc));
    const auto text = arguments.size() == 2 ? texts.find(arguments[1]) : texts.end();
    if (text == texts.end()) {
        std::cerr << "usage: expected_run_texts output|\"" << accountsFile << "\"|" << zeroBalanceFile << '\n';
        return 2;
    }
    std::cout << text->second;
    return std::cout.flush() ? 0 : 1;
}
