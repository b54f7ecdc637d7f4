/*
 * Takes the tested program's path from the one argument left once InitGoogleTest has removed its
 * own flags, and stores it before any test runs.
 */
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace {
std::filesystem::path program;
}

const std::filesystem::path& programPath()
{
    return program;
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " [gtest options] PATH_OF_BANK_ACCOUNTS\n";
        return 2;
    }
    program = std::filesystem::absolute(argv[1]);
    return RUN_ALL_TESTS();
}
