#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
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

enum class job {
    own_session,  // the terminal is none of its business: not its controlling terminal
    own_group,    // a group of its own in our session, so that a stop signal really stops it
};

// Only async-signal-safe calls in a child, as the test runner may have threads.
[[noreturn]] void runProgramHere(const temp_folder& folder, int input, int output)
{
    for (const int caught : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
        static_cast<void>(signal(caught, SIG_DFL));
    }
    if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 || chdir(folder.path().c_str()) != 0) {
        _exit(127);
    }
    execl(programPath().c_str(), programPath().c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// Starts the program with the given descriptors as standard streams.
pid_t start(const temp_folder& folder, int input, int output, job kind = job::own_session)
{
    const pid_t child = fork();
    if (child == 0) {
        if (kind == job::own_session) {
            setsid();
        } else {
            setpgid(0, 0);
        }
        runProgramHere(folder, input, output);
    }
    return child;
}

// How the child ended, as waitpid says; nothing when it did not end within `patience` (it is
// then killed) or cannot be waited for, which fails the test.
std::optional<int> finish(pid_t child, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the program did not end within " << patience.count() << " ms";
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (ended != child) {
        ADD_FAILURE() << "cannot wait for the program: " << std::strerror(errno);
        return std::nullopt;
    }
    return status;
}

bool exitedWith(const std::optional<int>& status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool diedOf(const std::optional<int>& status, int signal)
{
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// Looks without reaping, so that finish() still sees how it ended.
bool stillRunning(pid_t child)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool raw(const termios& mode)
{
    return (mode.c_lflag & (ICANON | ECHO)) == 0;
}

// Polls the terminal's mode until `wanted` holds of it, for at most ten seconds.
bool modeBecomes(const pseudo_terminal& pty, bool (*wanted)(const termios&))
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!wanted(pty.mode())) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Reads what the program shows until the prompt appears, for at most ten seconds.
std::string readUntilPrompt(const pseudo_terminal& pty)
{
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shown.find(prompt) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        shown += pty.read(20ms);
    }
    return shown;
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

void expectModeAsBefore(const termios& before, const termios& now)
{
    EXPECT_EQ(before.c_lflag, now.c_lflag);
    EXPECT_EQ(before.c_cc[VMIN], now.c_cc[VMIN]);
}

TEST(TerminalWait, WaitsForOneKeyWithoutEchoAndRestoresTheTerminal)
{
    const temp_folder folder;
    const pseudo_terminal pty;
    const termios before = pty.mode();
    const pid_t child = start(folder, pty.terminal, pty.terminal);

    std::string shown = readUntilPrompt(pty);
    ASSERT_NE(std::string::npos, shown.find(prompt)) << shown;
    // Echo is off before the prompt is out, so a key typed the moment it shows is not echoed.
    EXPECT_TRUE(raw(pty.mode()));
    ASSERT_EQ(1, write(pty.master, "q", 1));
    EXPECT_TRUE(exitedWith(finish(child, 10s), 0));
    shown += pty.read(200ms);
    EXPECT_EQ(onTerminal(expectedOutput) + prompt + "\r\n", shown);
    EXPECT_EQ(std::string::npos, shown.find('q')) << "the key was echoed";
    expectModeAsBefore(before, pty.mode());
}

TEST(TerminalWait, KeepsWaitingUntilAKey)
{
    const temp_folder folder;
    const pseudo_terminal pty;
    const pid_t child = start(folder, pty.terminal, pty.terminal);
    ASSERT_NE(std::string::npos, readUntilPrompt(pty).find(prompt));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(stillRunning(child));
    ASSERT_EQ(1, write(pty.master, "q", 1));
    EXPECT_TRUE(exitedWith(finish(child, 10s), 0));
}

TEST(TerminalWait, ASignalThatEndsTheWaitRestoresTheTerminalFirst)
{
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        const temp_folder folder;
        const pseudo_terminal pty;
        const termios before = pty.mode();
        const pid_t child = start(folder, pty.terminal, pty.terminal);
        ASSERT_NE(std::string::npos, readUntilPrompt(pty).find(prompt));
        ASSERT_TRUE(modeBecomes(pty, raw));
        kill(child, signal);
        EXPECT_TRUE(diedOf(finish(child, 10s), signal));
        expectModeAsBefore(before, pty.mode());
    }
}

TEST(TerminalWait, AStoppedWaitGivesTheTerminalBackAndTakesItAgainOnContinuing)
{
    const temp_folder folder;
    const pseudo_terminal pty;
    const termios before = pty.mode();
    const pid_t child = start(folder, pty.terminal, pty.terminal, job::own_group);
    ASSERT_NE(std::string::npos, readUntilPrompt(pty).find(prompt));
    ASSERT_TRUE(modeBecomes(pty, raw));

    kill(child, SIGTSTP);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, WUNTRACED));
    EXPECT_TRUE(WIFSTOPPED(status));
    expectModeAsBefore(before, pty.mode());

    kill(child, SIGCONT);
    EXPECT_TRUE(modeBecomes(pty, raw));
    EXPECT_TRUE(stillRunning(child));
    ASSERT_EQ(1, write(pty.master, "q", 1));
    EXPECT_TRUE(exitedWith(finish(child, 10s), 0));
    expectModeAsBefore(before, pty.mode());
}

// The terminal is the controlling terminal of a session whose leader holds the foreground;
// the program runs there as a background job. The leader says how it ended: 0 when it exited
// with 0, 2 when it was stopped.
TEST(TerminalWait, ABackgroundJobDoesNotWaitOrStop)
{
    const temp_folder folder;
    const pseudo_terminal pty;
    const termios before = pty.mode();
    const std::string terminalName = ptsname(pty.master);
    const pid_t leader = fork();
    if (leader == 0) {
        setsid();
        const int controlling = open(terminalName.c_str(), O_RDWR);
        if (controlling < 0 || ioctl(controlling, TIOCSCTTY, 0) != 0) {
            _exit(127);
        }
        const pid_t background = fork();
        if (background == 0) {
            setpgid(0, 0);
            runProgramHere(folder, controlling, controlling);
        }
        alarm(10);
        int status = 0;
        waitpid(background, &status, WUNTRACED);
        if (WIFSTOPPED(status)) {
            kill(background, SIGKILL);
            _exit(2);
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    const std::optional<int> status = finish(leader, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exitedWith(status, 0)) << "the leader said " << (WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);
    const std::string shown = pty.read(200ms);
    EXPECT_EQ(onTerminal(expectedOutput), shown);
    expectModeAsBefore(before, pty.mode());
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
        EXPECT_TRUE(exitedWith(finish(child, 10s), 0));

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
