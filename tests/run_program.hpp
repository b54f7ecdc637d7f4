#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The program under test, as given on the test runner's command line.
const std::filesystem::path& programPath();

enum class standard_output {
    pipe,         // captured
    full_device,  // every write fails for lack of space
    closed,
};

struct run_options {
    std::filesystem::path workingDirectory;
    standard_output output = standard_output::pipe;
    // Standard input: the null device, or a pipe that stays open and silent while it runs.
    bool inputStaysOpen = false;
    std::optional<long long> fileSizeLimit;  // bytes, with the signal for exceeding it ignored
    std::optional<unsigned> userId;          // run as this user, and as its group of the same number
    std::vector<std::string> environment;    // NAME=VALUE, added to ours
    std::chrono::seconds timeout{30};
};

struct run_result {
    int exitStatus = -1;  // -1 when it did not exit by itself
    bool timedOut = false;
    std::string out;
    std::string err;
};

run_result runProgram(const std::filesystem::path& program, const run_options& options);

// Whether this system can run the cases that need POSIX facilities.
bool posixFaultsAvailable();

// When the tests run with all privileges, a user without them to run the program as.
std::optional<unsigned> unprivilegedUser();
