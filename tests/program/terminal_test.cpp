#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string prompt = "Press any key to continue . . . ";
// What the program asks of the terminal with the prompt, and when it is done: that pastes come
// between the two marks below.
const std::string bracketPastes = "\x1b[?2004h";
const std::string stopBracketing = "\x1b[?2004l";
const std::string pasteStart = "\x1b[200~";
const std::string pasteEnd = "\x1b[201~";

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
        // Everything the wait changes starts out different from the wait's own setting, so that
        // a restore that misses one of them shows.
        termios start = mode();
        start.c_iflag |= IXON | IXOFF;
        start.c_cc[VMIN] = 3;
        start.c_cc[VTIME] = 7;
        if (tcsetattr(terminal, TCSANOW, &start) != 0) {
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

    [[nodiscard]] termios mode() const
    {
        termios settings{};
        tcgetattr(terminal, &settings);
        return settings;
    }

    // What the terminal holds as input that nobody has read, also a line not yet complete.
    [[nodiscard]] std::string unreadInput() const
    {
        termios immediate = mode();
        immediate.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        immediate.c_cc[VMIN] = 0;
        immediate.c_cc[VTIME] = 0;
        tcsetattr(terminal, TCSANOW, &immediate);
        std::string input;
        std::array<char, 256> chunk{};
        ssize_t got = 0;
        while ((got = ::read(terminal, chunk.data(), chunk.size())) > 0) {
            input.append(chunk.data(), static_cast<std::size_t>(got));
        }
        return input;
    }
};

// Only async-signal-safe calls in a child, as the test runner may have threads. An `input` of -1
// is /dev/tty, the controlling terminal by its common name.
// `prepare`, unless null, then sets what the program inherits.
[[noreturn]] void runProgramHere(const temp_folder& folder, int input, int output, char* const* environment = environ,
                                 void (*prepare)() = nullptr)
{
    for (const int caught :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGXCPU, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
        static_cast<void>(signal(caught, SIG_DFL));
    }
    if (prepare != nullptr) {
        prepare();
    }
    if (input < 0) {
        input = open("/dev/tty", O_RDWR);
    }
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
        chdir(folder.path().c_str()) != 0) {
        _exit(127);
    }
    std::array<char*, 2> arguments{const_cast<char*>(programPath().c_str()), nullptr};
    execve(programPath().c_str(), arguments.data(), environment);
    _exit(127);
}

constexpr int detached = -1;

// Starts the program in a session of its own, as a terminal window or script(1) starts a shell,
// with `controlling` as its controlling terminal, or `detached` from any, as setsid(1) starts it.
// A session of one is an orphaned group, where a stop signal that a handler raises stops nothing.
pid_t start(const temp_folder& folder, int input, int output, int controlling, char* const* environment = environ)
{
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        if (controlling != detached && ioctl(controlling, TIOCSCTTY, 0) != 0) {
            _exit(127);
        }
        runProgramHere(folder, input, output, environment);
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

// Until the child stops, for at most ten seconds.
bool stops(pid_t child)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (waitpid(child, &status, WUNTRACED | WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return WIFSTOPPED(status);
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

// Reads what the terminal shows until `text` appears, for at most ten seconds, and returns it with
// whatever came along in the same reads.
std::string readUntil(const pseudo_terminal& pty, const std::string& text)
{
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shown.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{pty.master, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::array<char, 4096> chunk{};
        const ssize_t got = read(pty.master, chunk.data(), chunk.size());
        if (got <= 0) {
            break;
        }
        shown.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return shown;
}

// All that the terminal shows from what was written to it so far, which, once the program has
// ended, is all that it will ever show of the program. A mark written to the terminal now comes
// out behind everything before it, the program's writes and the echo of keys it has read, so no
// wait for silence is needed.
std::string allShownSoFar(const pseudo_terminal& pty)
{
    const std::string mark = "<the test's own mark>";
    // Not blocking: output that was stopped, as by Ctrl-S, would hold the test.
    const int terminal = open(ptsname(pty.master), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (terminal < 0 || write(terminal, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size())) {
        ADD_FAILURE() << "cannot write to the terminal: " << std::strerror(errno);
        close(terminal);
        return {};
    }
    close(terminal);
    std::string shown = readUntil(pty, mark);
    const std::size_t at = shown.find(mark);
    if (at == std::string::npos) {
        ADD_FAILURE() << "the terminal did not show what was written to it: " << shown;
        return shown;
    }
    return shown.erase(at, mark.size());
}

std::string readUntilPrompt(const pseudo_terminal& pty)
{
    return readUntil(pty, prompt);
}

// Whether the program reaches the wait: the prompt is out and the wait's mode is set.
bool waits(const pseudo_terminal& pty)
{
    return readUntilPrompt(pty).find(prompt) != std::string::npos && modeBecomes(pty, raw);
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

// The pieces, one after another.
std::string joined(std::initializer_list<std::string_view> pieces)
{
    std::string text;
    for (const std::string_view piece : pieces) {
        text += piece;
    }
    return text;
}

// What differs between two modes, or nothing.
std::string modeDifference(const termios& expected, const termios& actual)
{
    std::string differs;
    const auto compare = [&differs](const char* what, unsigned long one, unsigned long other) {
        if (one != other) {
            differs += std::string(what) + " " + std::to_string(one) + " != " + std::to_string(other) + "; ";
        }
    };
    compare("c_iflag", expected.c_iflag, actual.c_iflag);
    compare("c_oflag", expected.c_oflag, actual.c_oflag);
    compare("c_cflag", expected.c_cflag, actual.c_cflag);
    compare("c_lflag", expected.c_lflag, actual.c_lflag);
    compare("c_line", expected.c_line, actual.c_line);
    for (std::size_t i = 0; i < NCCS; ++i) {
        compare(("c_cc[" + std::to_string(i) + "]").c_str(), expected.c_cc[i], actual.c_cc[i]);
    }
    compare("input speed", cfgetispeed(&expected), cfgetispeed(&actual));
    compare("output speed", cfgetospeed(&expected), cfgetospeed(&actual));
    return differs;
}

void expectSameMode(const termios& expected, const termios& actual)
{
    EXPECT_EQ("", modeDifference(expected, actual));
}

// The lines a terminal shows for `text`: a carriage return goes back to the start of the line,
// and what follows writes over what is there. A control sequence shows nothing.
std::vector<std::string> screen(const std::string& text)
{
    std::vector<std::string> shown(1);
    std::size_t column = 0;
    bool inSequence = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::string& line = shown.back();
        if (inSequence) {
            inSequence = c < 0x40 || c > 0x7e;
        } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            inSequence = true;
            ++i;
        } else if (c == '\n') {
            shown.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            if (column < line.size()) {
                line[column] = c;
            } else {
                line += c;
            }
            ++column;
        }
    }
    return shown;
}

// One run of the program on a terminal of its own, in a folder of its own.
struct run_on_terminal {
    temp_folder folder;
    pseudo_terminal pty;
    termios before = pty.mode();  // as the program finds it
    pid_t child = -1;

    // `input` as for runProgramHere.
    void start(int input) { child = ::start(folder, input, pty.terminal, pty.terminal); }
    void start() { start(pty.terminal); }

    void type(const std::string& keys) const
    {
        ASSERT_EQ(static_cast<ssize_t>(keys.size()), write(pty.master, keys.data(), keys.size()));
    }

    // The program ended by itself with exit status 0 and left the terminal as it found it, with
    // nothing typed left in it.
    void expectEndedCleanly() const
    {
        EXPECT_TRUE(exitedWith(finish(child, 10s), 0));
        expectSameMode(before, pty.mode());
        EXPECT_EQ("", pty.unreadInput());
    }
};

// Waits on the terminal by any of its names: standard input may be /dev/tty, as in `</dev/tty`.
TEST(TerminalWait, WaitsForOneKeyWithoutEchoAndRestoresTheTerminal)
{
    for (const bool byItsCommonName : {false, true}) {
        SCOPED_TRACE(byItsCommonName ? "input from /dev/tty" : "input from the terminal");
        run_on_terminal run;
        run.start(byItsCommonName ? -1 : run.pty.terminal);
        std::string shown = readUntilPrompt(run.pty);
        ASSERT_NE(std::string::npos, shown.find(prompt)) << shown;
        // Echo is off before the prompt is out, so a key typed the moment it shows is not echoed.
        EXPECT_TRUE(raw(run.pty.mode()));
        run.type("q");
        run.expectEndedCleanly();
        shown += allShownSoFar(run.pty);
        EXPECT_EQ(joined({onTerminal(expectedOutput), bracketPastes, prompt, stopBracketing, "\r\n"}), shown);
        EXPECT_EQ(std::string::npos, shown.find('q')) << "the key was echoed";
    }
}

// Only a key pressed after the prompt ends the wait: what was typed before it is discarded.
TEST(TerminalWait, KeepsWaitingUntilAKeyAfterThePrompt)
{
    struct Case {
        const char* what;
        std::string typedAhead;
        std::string echo;
    };
    const Case cases[] = {
        {"nothing typed ahead", "", ""},
        {"an Enter typed ahead", "\n", "\r\n"},
        {"keys typed ahead", "xyz", "xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_on_terminal run;
        // Echoed in the terminal's own time: taken here, so that it cannot fall among the
        // program's output.
        run.type(c.typedAhead);
        ASSERT_EQ(c.echo, readUntil(run.pty, c.echo));
        run.start();
        ASSERT_NE(std::string::npos, readUntilPrompt(run.pty).find(prompt));
        // A wait that took the keys typed ahead would end within the quiet it keeps after a paste.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(stillRunning(run.child));
        run.type("q");
        run.expectEndedCleanly();
    }
}

TEST(TerminalWait, ASignalThatEndsTheWaitRestoresTheTerminalFirst)
{
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGUSR1, SIGXCPU}) {
        SCOPED_TRACE(strsignal(signal));
        run_on_terminal run;
        run.start();
        ASSERT_TRUE(waits(run.pty));
        kill(run.child, signal);
        EXPECT_TRUE(diedOf(finish(run.child, 10s), signal));
        expectSameMode(run.before, run.pty.mode());
    }
}

// The interrupt and quit keys end the run as at any prompt, so that a shell loop stops too; the
// terminal has its mode back first.
TEST(TerminalWait, TheInterruptAndQuitKeysEndTheRunByTheirSignal)
{
    struct Case {
        const char* what;
        std::string key;
        int signal;
    };
    const Case cases[] = {{"Ctrl-C", "\x03", SIGINT}, {"Ctrl-\\", "\x1c", SIGQUIT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_on_terminal run;
        run.start();
        ASSERT_TRUE(waits(run.pty));
        run.type(c.key);
        EXPECT_TRUE(diedOf(finish(run.child, 10s), c.signal));
        expectSameMode(run.before, run.pty.mode());
        EXPECT_EQ(stopBracketing, allShownSoFar(run.pty));
    }
}

// Sent from outside, one after another, each stop and continue shows the prompt again, over the
// one on the line. A session of one is an orphaned group, so SIGTSTP and SIGTTIN stop nothing
// there, but the wait still gives the terminal back and takes it again.
TEST(TerminalWait, APromptShownAgainReplacesTheOneOnTheLine)
{
    struct Case {
        const char* what;
        std::vector<int> signals;  // one round
    };
    const Case cases[] = {
        {"SIGTSTP", {SIGTSTP}},
        {"SIGTTIN", {SIGTTIN}},
        {"SIGSTOP and SIGCONT", {SIGSTOP, SIGCONT}},
        {"SIGCONT alone", {SIGCONT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_on_terminal run;
        run.start();
        std::string shown = readUntilPrompt(run.pty);
        for (int round = 0; round < 3; ++round) {
            for (const int signal : c.signals) {
                kill(run.child, signal);
                if (signal == SIGSTOP) {
                    ASSERT_TRUE(stops(run.child));
                }
            }
            const std::string again = readUntilPrompt(run.pty);
            ASSERT_NE(std::string::npos, again.find(prompt)) << "round " << round;
            shown += again;
        }
        ASSERT_TRUE(modeBecomes(run.pty, raw));
        run.type("q");
        run.expectEndedCleanly();
        shown += allShownSoFar(run.pty);
        EXPECT_EQ(screen(onTerminal(expectedOutput) + prompt + "\r\n"), screen(shown));
    }
}

// Shell commands, `size` bytes of them, as pasted by mistake.
std::string pastedCommands(std::size_t size)
{
    std::string text;
    while (text.size() < size) {
        text += "echo pasted\n";
    }
    text.resize(size);
    return text;
}

std::vector<std::string> inChunks(const std::string& text, std::size_t size)
{
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size(); at += size) {
        chunks.push_back(text.substr(at, size));
    }
    return chunks;
}

// One key ends the wait at once, well before the quiet that a paste must keep; the rest of a
// paste goes however slowly it comes, as over ssh or in tmux.
TEST(TerminalWait, AnyKeyEndsTheWaitAndNothingTypedIsLeftForTheShell)
{
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // typed one after another, `gap` apart
        std::chrono::milliseconds gap{};
        bool oneKey = false;
    };
    const Case cases[] = {
        {"a letter", {"q"}, 0ms, true},
        {"Ctrl-S", {"\x13"}, 0ms, true},
        {"Ctrl-Q", {"\x11"}, 0ms, true},
        {"a letter in UTF-8", {"\xc3\xa9"}, 0ms, true},
        {"the Escape key", {"\x1b"}, 0ms, true},
        {"an arrow key", {"\x1b[A"}, 0ms, true},
        {"a function key with Ctrl", {"\x1b[15;5~"}, 0ms, true},
        {"an arrow key split by a slow link", {"\x1b", "[A"}, 30ms, true},
        {"a pasted command line", {"echo pasted; rm -rf ./x; echo and then some more\n"}},
        {"a long paste arriving in chunks", inChunks(pastedCommands(20000), 512), 2ms},
        {"two keys, then more 150 ms later", {"ab", "cd"}, 150ms},
        {"a paste over a slow link, 8 kB every 80 ms", inChunks(pastedCommands(20000), 8192), 80ms},
        {"a paste in pieces 200 ms apart", inChunks(pastedCommands(600), 100), 200ms},
        {"a paste that goes on for three seconds", inChunks(pastedCommands(3000), 100), 100ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_on_terminal run;
        run.start();
        ASSERT_TRUE(waits(run.pty));
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            std::this_thread::sleep_for(i == 0 ? 0ms : c.gap);
            run.type(c.pieces[i]);
        }
        if (c.oneKey) {
            const auto typed = std::chrono::steady_clock::now();
            EXPECT_EQ(stopBracketing + "\r\n", readUntil(run.pty, "\r\n"));
            EXPECT_LT(std::chrono::steady_clock::now() - typed, 200ms);
        }
        run.expectEndedCleanly();
    }
}

// The terminal marks a paste once the program asks it to, as terminals do. A marked paste goes
// whole, however long between its pieces, and its marks with it; the wait ends at its end mark.
TEST(TerminalWait, APasteTheTerminalMarksIsDiscardedWhateverItsSpeed)
{
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // typed one after another, `gap` apart
        std::chrono::milliseconds gap{};
        std::chrono::milliseconds endsWithin{};  // after the last piece
    };
    const Case cases[] = {
        {"a paste in one piece", {pasteStart + "echo pasted\r" + pasteEnd}, 0ms, 200ms},
        {"pieces 400 ms apart",
         {pasteStart + "cd x; ", "touch BEFORE\r", "echo RAN; touch LEAK\r" + pasteEnd},
         400ms,
         200ms},
        {"marks split between pieces", {"\x1b[20", "0~echo pasted\r\x1b", "[201", "~"}, 300ms, 200ms},
        {"pieces a second apart", inChunks(pasteStart + pastedCommands(100) + pasteEnd, 40), 1s, 200ms},
        {"an end mark that never comes", {pasteStart + "echo pasted\r", "echo more\r"}, 400ms, 7s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_on_terminal run;
        run.start();
        // Marks only once asked for them, with the prompt.
        const std::string shown = readUntil(run.pty, bracketPastes + prompt);
        ASSERT_NE(std::string::npos, shown.find(bracketPastes + prompt)) << shown;
        ASSERT_TRUE(modeBecomes(run.pty, raw));
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            std::this_thread::sleep_for(i == 0 ? 0ms : c.gap);
            ASSERT_TRUE(stillRunning(run.child)) << "the wait ended before piece " << i;
            run.type(c.pieces[i]);
        }
        const auto typed = std::chrono::steady_clock::now();
        EXPECT_EQ(stopBracketing + "\r\n", readUntil(run.pty, "\r\n"));
        EXPECT_LT(std::chrono::steady_clock::now() - typed, c.endsWithin);
        run.expectEndedCleanly();
        EXPECT_EQ("", allShownSoFar(run.pty));
    }
}

// Input that never stops ends the wait all the same, after about five seconds.
TEST(TerminalWait, InputThatNeverStopsEndsTheWaitAfterAboutFiveSeconds)
{
    run_on_terminal run;
    run.start();
    ASSERT_TRUE(waits(run.pty));
    const auto typed = std::chrono::steady_clock::now();
    while (stillRunning(run.child) && std::chrono::steady_clock::now() - typed < 15s) {
        run.type("echo pasted\n");
        std::this_thread::sleep_for(100ms);
    }
    const auto waited = std::chrono::steady_clock::now() - typed;
    EXPECT_TRUE(exitedWith(finish(run.child, 1s), 0));
    EXPECT_GT(waited, 4500ms);
    EXPECT_LT(waited, 8s);
    expectSameMode(run.before, run.pty.mode());
}

// The session of a shell: its leader has `pty` as controlling terminal and starts the program
// as a job of its own, in the foreground or not, then runs `leader` with the program's id and
// the terminal. What that returns is the leader's exit status, returned here; nothing when the
// leader did not exit by itself within twenty seconds.
std::optional<int> inSession(const temp_folder& folder, const pseudo_terminal& pty, bool foreground,
                             const std::function<int(pid_t, int)>& leader, char* const* environment = environ,
                             void (*prepare)() = nullptr)
{
    const std::string terminalName = ptsname(pty.master);
    const pid_t session = fork();
    if (session == 0) {
        setsid();
        const int controlling = open(terminalName.c_str(), O_RDWR);
        if (controlling < 0 || ioctl(controlling, TIOCSCTTY, 0) != 0) {
            _exit(127);
        }
        // As a shell does, so that it may set the terminal while the program has it.
        static_cast<void>(signal(SIGTTOU, SIG_IGN));
        const pid_t program = fork();
        if (program == 0) {
            setpgid(0, 0);
            if (foreground && tcsetpgrp(controlling, getpid()) != 0) {
                _exit(127);
            }
            runProgramHere(folder, controlling, controlling, environment, prepare);
        }
        setpgid(program, program);
        if (foreground && tcsetpgrp(controlling, program) != 0) {
            _exit(126);
        }
        alarm(10);
        _exit(leader(program, controlling));
    }
    const std::optional<int> status = finish(session, 20s);
    if (!status || !WIFEXITED(*status)) {
        ADD_FAILURE() << "the session leader did not exit by itself";
        return std::nullopt;
    }
    return WEXITSTATUS(*status);
}

// In the leader. How the program ended, as a small number: its exit status, 100 and the signal
// that killed it, or 99 when it stopped instead (it is then killed).
int howItEnds(pid_t program)
{
    int status = 0;
    waitpid(program, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        kill(program, SIGKILL);
        return 99;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// In the leader: waits for the program to set its mode, as it does before the prompt.
void untilRaw(int terminal)
{
    termios mode{};
    while (tcgetattr(terminal, &mode) == 0 && !raw(mode)) {
        poll(nullptr, 0, 5);
    }
}

// In the leader: once the program waits, presses a key; then how it ended.
int pressAKeyOnceWaiting(pid_t program, int terminal, int master)
{
    untilRaw(terminal);
    if (write(master, "q", 1) != 1) {
        return 95;
    }
    return howItEnds(program);
}

// In the leader: the program stops as a reader in the background does. 0 when it did.
int stopsAsABackgroundReader(pid_t program)
{
    int status = 0;
    if (waitpid(program, &status, WUNTRACED) != program || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGTTIN) {
        return 94;
    }
    return 0;
}

// The mode a shell sets for itself while the program is stopped: unlike the one the program found.
termios shellMode(termios mode)
{
    mode.c_iflag |= IXANY;
    mode.c_cc[VERASE] = '\b';
    mode.c_cc[VTIME] = 2;
    return mode;
}

// A stop typed at the terminal, Ctrl-Z, rather than a signal sent: the terminal then sends SIGTSTP
// to the program's group.
constexpr int suspendKey = 0;

std::string stopName(int stop)
{
    return stop == suspendKey ? "Ctrl-Z" : strsignal(stop);
}

// In the leader: once the program waits, stops it by `stop`. 0 when it stopped. The suspend key
// also flushes what is on its way to the master: it is typed only once the report and the prompt
// are in the master's buffer, beyond that flush.
int stopOnceWaiting(pid_t program, int terminal, int master, int stop)
{
    untilRaw(terminal);
    const auto shown = static_cast<int>(onTerminal(expectedOutput).size() + bracketPastes.size() + prompt.size());
    int buffered = 0;
    while (ioctl(master, FIONREAD, &buffered) == 0 && buffered < shown) {
        poll(nullptr, 0, 5);
    }
    const bool sent = stop == suspendKey ? write(master, "\x1a", 1) == 1 : kill(program, stop) == 0;
    int status = 0;
    if (!sent || waitpid(program, &status, WUNTRACED) != program || !WIFSTOPPED(status)) {
        return 98;
    }
    return 0;
}

// In the leader, as a shell on a stop: once the program waits, stops it by `stop`, takes the
// terminal back and sets `own` on it, unless that is null. 0 when all that went well.
int stopAndTakeTerminal(pid_t program, const pseudo_terminal& pty, int terminal, int stop, const termios* own)
{
    if (const int failed = stopOnceWaiting(program, terminal, pty.master, stop); failed != 0) {
        return failed;
    }
    if (tcsetpgrp(terminal, getpgrp()) != 0 || (own != nullptr && tcsetattr(terminal, TCSANOW, own) != 0)) {
        return 97;
    }
    return 0;
}

// Stopped and continued in the foreground, by SIGTSTP from outside or by the suspend key, with
// nobody taking the terminal meanwhile.
TEST(TerminalWait, AStoppedWaitGivesTheTerminalBackAndTakesItAgainOnContinuing)
{
    for (const int stop : {SIGTSTP, suspendKey}) {
        SCOPED_TRACE(stopName(stop));
        const run_on_terminal run;
        const auto leader = [&run, stop](pid_t program, int terminal) {
            if (const int failed = stopOnceWaiting(program, terminal, run.pty.master, stop); failed != 0) {
                return failed;
            }
            if (!modeDifference(run.before, run.pty.mode()).empty()) {
                return 96;
            }
            kill(program, SIGCONT);
            return pressAKeyOnceWaiting(program, terminal, run.pty.master);
        };
        EXPECT_EQ(0, inSession(run.folder, run.pty, true, leader));
        expectSameMode(run.before, run.pty.mode());
        EXPECT_EQ("", run.pty.unreadInput());
    }
}

TEST(TerminalWait, ABackgroundJobDoesNotWaitOrStop)
{
    const run_on_terminal run;
    EXPECT_EQ(
        0, inSession(run.folder, run.pty, false, [](pid_t program, int /*terminal*/) { return howItEnds(program); }));
    EXPECT_EQ(onTerminal(expectedOutput), allShownSoFar(run.pty));
    expectSameMode(run.before, run.pty.mode());
}

// The leader stops the waiting program, takes the terminal, sets its own mode or none, and
// continues the program in the background (`bg`), or ends it. The terminal is then the shell's:
// the program stops again as a background reader, as less does, without writing to it, and it
// leaves the shell's mode alone; one still the wait's own, after a SIGSTOP that no handler saw,
// it gives back. Brought back (`fg`), it shows the prompt again and a key ends it.
TEST(TerminalWait, AWaitContinuedInTheBackgroundStopsUntilBroughtBack)
{
    struct Case {
        const char* what;
        int stop;
        int end;          // sent before the program continues, or 0
        bool tostop;      // the shell's mode stops a background job that writes
        bool setsItsOwn;  // the shell sets a mode of its own
        int expected;     // as howItEnds() says
    };
    const Case cases[] = {
        {"stopped and continued", SIGTSTP, 0, false, true, 0},
        {"stopped and terminated", SIGTSTP, SIGTERM, false, true, 100 + SIGTERM},
        {"stopped by SIGSTOP and continued", SIGSTOP, 0, false, true, 0},
        {"stopped and continued, with tostop", SIGTSTP, 0, true, true, 0},
        {"stopped by SIGSTOP and continued, with tostop", SIGSTOP, 0, true, true, 0},
        {"stopped by SIGSTOP and continued, by a shell that sets no mode", SIGSTOP, 0, false, false, 0},
    };
    // The mode is given back, and bracketing turned off with it, on the stop that the wait sees,
    // or, after one it cannot see, where the shell left the wait's mode.
    const auto afterPrompt = [](const Case& c) {
        return c.stop != SIGSTOP || !c.setsItsOwn ? stopBracketing : std::string();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_on_terminal run;
        termios own = shellMode(run.before);
        if (c.tostop) {
            own.c_lflag |= TOSTOP;
        }
        const auto leader = [&c, &own, &run](pid_t program, int terminal) {
            const int failed = stopAndTakeTerminal(program, run.pty, terminal, c.stop, c.setsItsOwn ? &own : nullptr);
            if (failed != 0) {
                return failed;
            }
            if (c.end != 0) {
                kill(program, c.end);
                kill(program, SIGCONT);
                return howItEnds(program);
            }
            kill(program, SIGCONT);
            if (const int stopped = stopsAsABackgroundReader(program); stopped != 0) {
                return stopped;
            }
            if (!modeDifference(c.setsItsOwn ? own : run.before, run.pty.mode()).empty()) {
                return 96;
            }
            if (tcsetpgrp(terminal, program) != 0) {
                return 93;
            }
            kill(program, SIGCONT);
            return pressAKeyOnceWaiting(program, terminal, run.pty.master);
        };
        EXPECT_EQ(c.expected, inSession(run.folder, run.pty, true, leader));
        const std::string broughtBack = joined({"\r", bracketPastes, prompt, stopBracketing, "\r\n"});
        EXPECT_EQ(
            joined({onTerminal(expectedOutput), bracketPastes, prompt, afterPrompt(c), c.end == 0 ? broughtBack : ""}),
            allShownSoFar(run.pty));
        expectSameMode(c.setsItsOwn ? own : run.before, run.pty.mode());
    }
}

// The leader changes the mode while the program is stopped and gives it the terminal again
// (`fg`): the wait begins again in that mode, with the prompt over the one on the line, and
// gives that mode back.
TEST(TerminalWait, AWaitContinuedInTheForegroundBeginsAgainFromTheShellsLatestMode)
{
    for (const int stop : {SIGTSTP, SIGSTOP, suspendKey}) {
        SCOPED_TRACE(stopName(stop));
        const run_on_terminal run;
        const termios own = shellMode(run.before);
        const auto leader = [&run, &own, stop](pid_t program, int terminal) {
            const int failed = stopAndTakeTerminal(program, run.pty, terminal, stop, &own);
            if (failed != 0) {
                return failed;
            }
            if (tcsetpgrp(terminal, program) != 0) {
                return 96;
            }
            kill(program, SIGCONT);
            // A key without Enter: the wait's mode is set again.
            return pressAKeyOnceWaiting(program, terminal, run.pty.master);
        };
        EXPECT_EQ(0, inSession(run.folder, run.pty, true, leader));
        // Shown again over the first prompt, which the cursor may still stand after. A SIGSTOP
        // leaves bracketing on, as nothing sees it.
        const std::string shown =
            joined({onTerminal(expectedOutput), bracketPastes, prompt, stop == SIGSTOP ? "" : stopBracketing, "\r",
                    bracketPastes, prompt, stopBracketing, "\r\n"});
        EXPECT_EQ(shown, allShownSoFar(run.pty));
        expectSameMode(own, run.pty.mode());
    }
}

// The shell takes the terminal back while the program waits, as when a job started with `&`
// and `</dev/tty` outlives the script that started it. The program's next read stops it, as a
// background reader: it gives back the mode it found, unless the shell has set one of its own
// meanwhile, and leaves the key, which was meant for the shell, where it is.
TEST(TerminalWait, AWaitThatLosesTheTerminalGivesTheModeBackUnlessTheShellSetItsOwn)
{
    struct Case {
        const char* what;
        bool setsItsOwn;
        std::string echo;  // of the line typed for the shell
    };
    const Case cases[] = {{"the shell sets no mode", false, ""}, {"the shell sets its own mode", true, "q\r\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_on_terminal run;
        const termios own = shellMode(run.before);
        const auto leader = [&run, &own, &c](pid_t program, int terminal) {
            untilRaw(terminal);
            if (tcsetpgrp(terminal, getpgrp()) != 0 || (c.setsItsOwn && tcsetattr(terminal, TCSANOW, &own) != 0)) {
                return 97;
            }
            // A whole line, which also wakes a program that waits in the shell's mode.
            if (write(run.pty.master, "q\n", 2) != 2) {
                return 95;
            }
            const int stopped = stopsAsABackgroundReader(program);
            kill(program, SIGKILL);
            return stopped;
        };
        EXPECT_EQ(0, inSession(run.folder, run.pty, true, leader));
        const std::string given = c.setsItsOwn ? "" : stopBracketing;
        EXPECT_EQ(joined({onTerminal(expectedOutput), bracketPastes, prompt, given, c.echo}), allShownSoFar(run.pty));
        expectSameMode(c.setsItsOwn ? own : run.before, run.pty.mode());
        EXPECT_EQ("q\n", run.pty.unreadInput());
    }
}

void ignoreReadsInTheBackground()
{
    static_cast<void>(signal(SIGTTIN, SIG_IGN));
}

void holdReadsInTheBackground()
{
    sigset_t ttin{};
    sigemptyset(&ttin);
    sigaddset(&ttin, SIGTTIN);
    sigprocmask(SIG_BLOCK, &ttin, nullptr);
}

// Where a read in the background cannot stop the program, it ends the prompt's line and exits 0
// once continued in the background.
TEST(TerminalWait, AWaitThatCannotStopInTheBackgroundEndsThePromptsLine)
{
    struct Case {
        const char* what;
        void (*prepare)();
    };
    const Case cases[] = {{"SIGTTIN ignored", ignoreReadsInTheBackground},
                          {"SIGTTIN blocked", holdReadsInTheBackground}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_on_terminal run;
        const termios own = shellMode(run.before);
        const auto leader = [&run, &own](pid_t program, int terminal) {
            if (const int failed = stopAndTakeTerminal(program, run.pty, terminal, SIGTSTP, &own); failed != 0) {
                return failed;
            }
            kill(program, SIGCONT);
            return howItEnds(program);
        };
        EXPECT_EQ(0, inSession(run.folder, run.pty, true, leader, environ, c.prepare));
        EXPECT_EQ(joined({onTerminal(expectedOutput), bracketPastes, prompt, stopBracketing, "\r\n"}),
                  allShownSoFar(run.pty));
        expectSameMode(own, run.pty.mode());
    }
}

// Takes the children that lose their parent, so that an orphaned program can still be waited for;
// the program's group stays orphaned, as the test is in another session.
class adopting_orphans {
public:
    adopting_orphans() { adopting = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    adopting_orphans(const adopting_orphans&) = delete;
    adopting_orphans& operator=(const adopting_orphans&) = delete;
    adopting_orphans(adopting_orphans&&) = delete;
    adopting_orphans& operator=(adopting_orphans&&) = delete;
    ~adopting_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    [[nodiscard]] bool adopts() const { return adopting; }

private:
    bool adopting = false;
};

// The program starts as the foreground job of a shell's session, its parent exits at once, so
// that its group is orphaned, and once the program waits the shell takes the terminal back and,
// unless `shellStays`, exits. The program's id, read from the session, or -1.
pid_t startOrphanedThenTakeTheTerminal(const temp_folder& folder, const pseudo_terminal& pty, bool shellStays,
                                       pid_t& shell)
{
    const std::string terminalName = ptsname(pty.master);
    std::array<int, 2> report{};
    if (pipe2(report.data(), O_CLOEXEC) != 0) {
        return -1;
    }
    shell = fork();
    if (shell == 0) {
        setsid();
        const int controlling = open(terminalName.c_str(), O_RDWR);
        if (controlling < 0 || ioctl(controlling, TIOCSCTTY, 0) != 0) {
            _exit(127);
        }
        static_cast<void>(signal(SIGTTOU, SIG_IGN));
        const pid_t parent = fork();
        if (parent == 0) {
            const pid_t program = fork();
            if (program == 0) {
                setpgid(0, 0);
                if (tcsetpgrp(controlling, getpid()) != 0) {
                    _exit(127);
                }
                runProgramHere(folder, controlling, controlling);
            }
            setpgid(program, program);
            const bool told = write(report[1], &program, sizeof program) == sizeof program;
            _exit(told ? 0 : 1);
        }
        waitpid(parent, nullptr, 0);
        untilRaw(controlling);
        if (tcsetpgrp(controlling, getpgrp()) != 0) {
            _exit(126);
        }
        const char taken = 't';
        if (write(report[1], &taken, 1) != 1 || !shellStays) {
            _exit(0);
        }
        alarm(20);
        pause();
        _exit(0);
    }
    close(report[1]);
    pid_t program = -1;
    char taken = 0;
    const bool told = read(report[0], &program, sizeof program) == sizeof program && read(report[0], &taken, 1) == 1;
    close(report[0]);
    return told ? program : -1;
}

// A wait that loses the terminal while its group is orphaned cannot be stopped by a read, which
// the kernel refuses: the program ends the prompt's line and exits 0 as soon as it looks, and
// gives the mode back. The key it woke to was meant for the shell and stays in the terminal.
TEST(TerminalWait, AnOrphanedWaitThatLosesTheTerminalEndsThePromptsLine)
{
    struct Case {
        const char* what;
        bool shellStays;
    };
    const Case cases[] = {{"the shell exits", false}, {"the shell keeps the terminal", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const adopting_orphans adopting;
        ASSERT_TRUE(adopting.adopts()) << std::strerror(errno);
        const run_on_terminal run;
        pid_t shell = -1;
        const pid_t program = startOrphanedThenTakeTheTerminal(run.folder, run.pty, c.shellStays, shell);
        ASSERT_GT(program, 0);
        if (!c.shellStays) {
            EXPECT_TRUE(exitedWith(finish(shell, 10s), 0));
        }
        run.type("q\n");
        EXPECT_TRUE(exitedWith(finish(program, 3s), 0));
        EXPECT_EQ(joined({onTerminal(expectedOutput), bracketPastes, prompt, stopBracketing, "\r\n"}),
                  allShownSoFar(run.pty));
        expectSameMode(run.before, run.pty.mode());
        EXPECT_EQ("q\n", run.pty.unreadInput());
        if (c.shellStays) {
            kill(shell, SIGKILL);
            static_cast<void>(finish(shell, 10s));
        }
    }
}

// LD_PRELOAD reaches only a program that the dynamic loader starts.
bool linkedDynamically(const std::filesystem::path& program)
{
    std::ifstream file(program, std::ios::binary);
    Elf64_Ehdr header{};
    file.read(reinterpret_cast<char*>(&header), sizeof header);
    for (std::size_t i = 0; file && i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        file.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
        file.read(reinterpret_cast<char*>(&segment), sizeof segment);
        if (file && segment.p_type == PT_INTERP) {
            return true;
        }
    }
    return false;
}

// Our environment, with the stop shim preloaded to stop the program at `at`.
class environment_stopping_at {
public:
    explicit environment_stopping_at(const std::string& at)
    {
        // AddressSanitizer refuses to start after a preloaded library unless told that this one
        // may come first.
        const std::string sanitizer = "ASAN_OPTIONS=";
        std::string sanitizerOptions = sanitizer + "verify_asan_link_order=0";
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.starts_with(sanitizer)) {
                sanitizerOptions += ':';
                sanitizerOptions.append(text, sanitizer.size());
            } else {
                entries.push_back(text);
            }
        }
        entries.push_back(sanitizerOptions);
        entries.emplace_back("LD_PRELOAD=" TERMINAL_STOP_SHIM);
        entries.push_back("TERMINAL_STOP_AT=" + at);
        for (std::string& entry : entries) {
            pointers.push_back(entry.data());
        }
        pointers.push_back(nullptr);
    }

    [[nodiscard]] char* const* get() const { return pointers.data(); }

private:
    std::vector<std::string> entries;
    std::vector<char*> pointers;
};

// A stop that lands while the wait sets its mode or gives it back must not leave the terminal
// in the wait's mode once the program has ended.
TEST(TerminalWait, AStopAsTheWaitBeginsOrEndsLeavesTheModeAsFound)
{
    if (!linkedDynamically(programPath())) {
        GTEST_SKIP() << "the program is linked statically, so nothing can be preloaded into it";
    }
    struct Case {
        const char* what;
        const char* at;
        bool afterTheKey;
    };
    const Case cases[] = {
        {"a stop that interrupts setting the wait's mode", "raw", false},
        {"a stop right after the mode is given back", "restore", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_on_terminal run;
        const environment_stopping_at environment(c.at);
        const auto leader = [&run, &c](pid_t program, int terminal) {
            const auto stopAndContinue = [&run, program] {
                int status = 0;
                if (waitpid(program, &status, WUNTRACED) != program || !WIFSTOPPED(status)) {
                    return 98;
                }
                if (!modeDifference(run.before, run.pty.mode()).empty()) {
                    return 96;
                }
                kill(program, SIGCONT);
                return 0;
            };
            if (const int failed = c.afterTheKey ? 0 : stopAndContinue(); failed != 0) {
                return failed;
            }
            untilRaw(terminal);
            if (write(run.pty.master, "q", 1) != 1) {
                return 95;
            }
            if (const int failed = c.afterTheKey ? stopAndContinue() : 0; failed != 0) {
                return failed;
            }
            return howItEnds(program);
        };
        EXPECT_EQ(0, inSession(run.folder, run.pty, true, leader, environment.get()));
        EXPECT_NE(std::string::npos, allShownSoFar(run.pty).find(prompt));
        expectSameMode(run.before, run.pty.mode());
        EXPECT_EQ("", run.pty.unreadInput());
    }
}

// The wait is only for a person at the terminal that controls the run, with both standard input
// and output on it. Anywhere else the program reads nothing, leaves every terminal's mode alone
// and prints no prompt: a detached run (setsid, sudo -b) or `</dev/pts/N` from another window
// would take keys meant for a shell there.
TEST(TerminalWait, DoesNotWaitOrReadUnlessInputAndOutputAreTheControllingTerminal)
{
    enum class stream { terminal, other_terminal, pipe, null_device };
    struct Case {
        const char* what;
        stream input;
        stream output;
        bool controlled;  // by `terminal`, or by no terminal at all
    };
    const Case cases[] = {
        {"output to a pipe", stream::terminal, stream::pipe, true},
        {"input from the null device", stream::null_device, stream::terminal, true},
        {"a detached run", stream::terminal, stream::terminal, false},
        {"input and output on a terminal that does not control the run", stream::other_terminal, stream::other_terminal,
         true},
        {"input from a terminal that does not control the run", stream::other_terminal, stream::terminal, true},
        {"output to a terminal that does not control the run", stream::terminal, stream::other_terminal, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        const pseudo_terminal pty;
        const pseudo_terminal other;
        const termios before = pty.mode();
        std::array<int, 2> outPipe{};
        ASSERT_EQ(0, pipe2(outPipe.data(), O_CLOEXEC));
        const int nullDevice = open("/dev/null", O_RDWR | O_CLOEXEC);
        // A line typed ahead on each terminal, which the program must leave where it is. The
        // terminal echoes it on its own time: taken here, so that it cannot fall among the
        // program's output.
        for (const pseudo_terminal* each : {&pty, &other}) {
            ASSERT_EQ(2, write(each->master, "k\n", 2));
            EXPECT_EQ("k\r\n", readUntil(*each, "k\r\n"));
        }
        const auto descriptor = [&](stream s) {
            switch (s) {
            case stream::terminal:
                return pty.terminal;
            case stream::other_terminal:
                return other.terminal;
            case stream::pipe:
                return outPipe[1];
            case stream::null_device:
                return nullDevice;
            }
            return -1;
        };
        const pid_t child =
            start(folder, descriptor(c.input), descriptor(c.output), c.controlled ? pty.terminal : detached);
        close(outPipe[1]);
        close(nullDevice);
        EXPECT_TRUE(exitedWith(finish(child, 10s), 0));

        std::string shown;
        if (c.output == stream::pipe) {
            std::array<char, 4096> chunk{};
            ssize_t got = 0;
            while ((got = read(outPipe[0], chunk.data(), chunk.size())) > 0) {
                shown.append(chunk.data(), static_cast<std::size_t>(got));
            }
        } else {
            shown = allShownSoFar(c.output == stream::terminal ? pty : other);
        }
        close(outPipe[0]);
        EXPECT_EQ(c.output == stream::pipe ? expectedOutput : onTerminal(expectedOutput), shown);
        for (const pseudo_terminal* each : {&pty, &other}) {
            int pending = 0;
            ASSERT_EQ(0, ioctl(each->terminal, FIONREAD, &pending));
            EXPECT_EQ(2, pending);
            expectSameMode(before, each->mode());
        }
    }
}

}  // namespace
