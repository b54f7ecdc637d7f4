#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string prompt = "Press any key to continue . . . ";

// A pseudo-terminal: the test types into and reads from `master`; the program gets `terminal`.
struct pseudo_terminal {
    int master = -1;
    int terminal = -1;

    pseudo_terminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            std::abort();
        }
        terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0) {
            std::abort();
        }
    }
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;
    ~pseudo_terminal()
    {
        close(master);
        close(terminal);
    }

    // Everything the program has written so far, waiting at most `patience` for more.
    [[nodiscard]] std::string read(std::chrono::milliseconds patience) const
    {
        std::string text;
        pollfd ready{master, POLLIN, 0};
        while (poll(&ready, 1, static_cast<int>(patience.count())) > 0) {
            std::array<char, 4096> chunk{};
            const ssize_t got = ::read(master, chunk.data(), chunk.size());
            if (got <= 0) {
                break;
            }
            text.append(chunk.data(), static_cast<std::size_t>(got));
        }
        return text;
    }

    [[nodiscard]] termios mode() const
    {
        termios settings{};
        tcgetattr(terminal, &settings);
        return settings;
    }
};

// Starts the program in its own session with the given descriptors as standard streams.
pid_t start(const temp_folder& folder, int input, int output)
{
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 || chdir(folder.path().c_str()) != 0) {
            _exit(127);
        }
        execl(programPath().c_str(), programPath().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// The exit status, or -1 when it has not ended within `patience` (it is then killed).
int finish(pid_t child, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool stillRunning(pid_t child)
{
    int status = 0;
    return waitpid(child, &status, WNOHANG) == 0;
}

// The terminal turns each line end into CR LF on the way out.
std::string onTerminal(const std::string& text)
{
    std::string shown;
    for (const char c : text) {
        shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return shown;
}

TEST(TerminalWait, WaitsForOneKeyWithoutEchoAndRestoresTheTerminal)
{
    const temp_folder folder;
    const pseudo_terminal pty;
    const termios before = pty.mode();
    const pid_t child = start(folder, pty.terminal, pty.terminal);

    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shown.find(prompt) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        shown += pty.read(100ms);
    }
    ASSERT_NE(std::string::npos, shown.find(prompt)) << shown;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(stillRunning(child));
    const termios waiting = pty.mode();
    EXPECT_EQ(0U, waiting.c_lflag & (ICANON | ECHO));

    ASSERT_EQ(1, write(pty.master, "q", 1));
    EXPECT_EQ(0, finish(child, 10s));
    shown += pty.read(200ms);
    EXPECT_EQ(onTerminal(expectedOutput) + prompt + "\r\n", shown);
    EXPECT_EQ(std::string::npos, shown.find('q')) << "the key was echoed";
    EXPECT_EQ(before.c_lflag, pty.mode().c_lflag);
    EXPECT_EQ(before.c_cc[VMIN], pty.mode().c_cc[VMIN]);
}

TEST(TerminalWait, DoesNotWaitOrReadUnlessInputAndOutputAreBothTheTerminal)
{
    struct Case {
        const char* what;
        bool inputIsTerminal;
    };
    const Case cases[] = {{"output to a pipe", true}, {"input from the null device", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        const pseudo_terminal pty;
        std::array<int, 2> outPipe{};
        ASSERT_EQ(0, pipe2(outPipe.data(), O_CLOEXEC));
        const int nullDevice = open("/dev/null", O_RDWR | O_CLOEXEC);
        // A line typed ahead, which the program must leave where it is.
        ASSERT_EQ(2, write(pty.master, "k\n", 2));

        const pid_t child =
            c.inputIsTerminal ? start(folder, pty.terminal, outPipe[1]) : start(folder, nullDevice, pty.terminal);
        close(outPipe[1]);
        close(nullDevice);
        EXPECT_EQ(0, finish(child, 10s));

        std::string shown = c.inputIsTerminal ? std::string() : pty.read(200ms);
        if (c.inputIsTerminal) {
            std::array<char, 4096> chunk{};
            ssize_t got = 0;
            while ((got = read(outPipe[0], chunk.data(), chunk.size())) > 0) {
                shown.append(chunk.data(), static_cast<std::size_t>(got));
            }
        }
        close(outPipe[0]);
        // A line typed ahead is echoed by the terminal before the program starts.
        EXPECT_EQ(c.inputIsTerminal ? expectedOutput : "k\r\n" + onTerminal(expectedOutput), shown);
        int pending = 0;
        ASSERT_EQ(0, ioctl(pty.terminal, FIONREAD, &pending));
        EXPECT_EQ(2, pending);
    }
}

}  // namespace
