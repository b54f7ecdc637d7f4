#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string waitPrompt = "Press any key to continue . . .";
const std::string shellPrompt = "shell$";

// What a command printed on its standard output, or nothing when it could not run or failed.
std::optional<std::string> outputOf(const std::vector<std::string>& command)
{
    std::vector<char*> arguments;
    arguments.reserve(command.size() + 1);
    for (const std::string& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    std::array<int, 2> pipeEnds{};
    if (pipe2(pipeEnds.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions{};
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    pid_t child = -1;
    const int failed = posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string output;
    std::array<char, 4096> chunk{};
    ssize_t got = 0;
    while (failed == 0 && (got = read(pipeEnds[0], chunk.data(), chunk.size())) > 0) {
        output.append(chunk.data(), static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    if (failed != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

bool tmuxRuns()
{
    return outputOf({"tmux", "-V"}).has_value();
}

// An interactive bash with job control in a detached tmux session of its own server, started in
// `folder`; the test types at it and reads its screen.
class shell_in_tmux {
public:
    explicit shell_in_tmux(const std::filesystem::path& folder) : socket((sockets / "server").string())
    {
        const std::string home = "HOME=" + folder.string();
        started = tmux({"-f",
                        "/dev/null",
                        "new-session",
                        "-d",
                        "-x",
                        "150",
                        "-y",
                        "50",
                        "-c",
                        folder.string(),
                        "env",
                        "-i",
                        "PATH=/usr/bin:/bin",
                        "TERM=screen",
                        home,
                        "HISTFILE=/dev/null",
                        "PS1=" + shellPrompt + " ",
                        "bash",
                        "--norc",
                        "--noprofile",
                        "-i"})
                      .has_value();
    }
    shell_in_tmux(const shell_in_tmux&) = delete;
    shell_in_tmux& operator=(const shell_in_tmux&) = delete;
    shell_in_tmux(shell_in_tmux&&) = delete;
    shell_in_tmux& operator=(shell_in_tmux&&) = delete;
    ~shell_in_tmux() { static_cast<void>(tmux({"kill-server"})); }

    [[nodiscard]] bool ready() const { return started && lastLineBecomes(shellPrompt); }

    [[nodiscard]] std::optional<std::string> tmux(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"tmux", "-S", socket});
        return outputOf(arguments);
    }

    // Keys by tmux's names, as `send-keys` takes them: "C-z", "Enter".
    void press(const std::string& key) const { EXPECT_TRUE(tmux({"send-keys", key})); }

    // Text as it is, then Enter, at once.
    void enter(const std::string& line) const { EXPECT_TRUE(tmux({"send-keys", "-l", line + "\r"})); }

    // Bytes as a terminal sends them, given in hex.
    void sendBytes(const std::string& bytes) const
    {
        std::vector<std::string> arguments{"send-keys", "-H"};
        for (const char c : bytes) {
            std::ostringstream hex;
            hex << std::hex << static_cast<unsigned>(static_cast<unsigned char>(c));
            arguments.push_back(hex.str());
        }
        EXPECT_TRUE(tmux(arguments));
    }

    // The screen and what scrolled off it, each line without the spaces after it.
    [[nodiscard]] std::vector<std::string> lines() const
    {
        std::vector<std::string> shown;
        std::istringstream text(tmux({"capture-pane", "-p", "-J", "-S", "-"}).value_or(""));
        for (std::string line; std::getline(text, line);) {
            shown.push_back(line.erase(line.find_last_not_of(' ') + 1));
        }
        while (!shown.empty() && shown.back().empty()) {
            shown.pop_back();
        }
        return shown;
    }

    // The lines, for a failure's message.
    [[nodiscard]] std::string screen() const
    {
        std::string text = "the screen:\n";
        for (const std::string& line : lines()) {
            text += line + "\n";
        }
        return text;
    }

    [[nodiscard]] std::string lastLine() const
    {
        const std::vector<std::string> shown = lines();
        return shown.empty() ? std::string() : shown.back();
    }

    // Until the last line on the screen is `text`, for at most ten seconds.
    [[nodiscard]] bool lastLineBecomes(const std::string& text) const
    {
        return within(10s, [this, &text] { return lastLine() == text; });
    }

    // Whether a line holding `text` comes on the screen.
    [[nodiscard]] bool showsALineWith(const std::string& text) const
    {
        return within(10s, [this, &text] { return linesWith(text) > 0; });
    }

    // How many lines on the screen hold `text`.
    [[nodiscard]] std::size_t linesWith(const std::string& text) const
    {
        std::size_t count = 0;
        for (const std::string& line : lines()) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // The shell's one child: the job that it runs.
    [[nodiscard]] std::optional<pid_t> job() const
    {
        const std::optional<std::string> shell = tmux({"display-message", "-p", "#{pane_pid}"});
        if (!shell) {
            return std::nullopt;
        }
        const std::string id = shell->substr(0, shell->find('\n'));
        std::ifstream children("/proc/" + id + "/task/" + id + "/children");
        pid_t child = -1;
        if (!(children >> child)) {
            return std::nullopt;
        }
        return child;
    }

    static bool within(std::chrono::milliseconds patience, const std::function<bool()>& holds)
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!holds()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

private:
    temp_folder sockets;
    std::string socket;
    bool started = false;
};

// Asks the shell about its jobs until it says that the program stopped as a background reader.
bool reportedStoppedAsAReader(const shell_in_tmux& shell)
{
    return shell_in_tmux::within(10s, [&shell] {
        shell.enter("jobs -l");
        return shell_in_tmux::within(1s, [&shell] { return shell.linesWith("Stopped (tty input)") > 0; });
    });
}

// Starts the program at the shell, does `meanwhile` while it waits, brings it back by `fg` and
// presses a key where `broughtBack`, and checks that it ended well and left the shell alone.
void runUnderAShell(const std::function<bool(const shell_in_tmux&, pid_t)>& meanwhile, bool broughtBack)
{
    const temp_folder folder;
    const shell_in_tmux shell(folder.path());
    ASSERT_TRUE(shell.ready()) << "no shell prompt in tmux";
    // Built up, not with operator+, which GCC 12 warns about wrongly when optimising.
    std::string command = "'";
    command += programPath().string();
    command += "'";
    shell.enter(command);
    ASSERT_TRUE(shell.lastLineBecomes(waitPrompt)) << shell.screen();
    const std::optional<pid_t> program = shell.job();
    ASSERT_TRUE(program);
    ASSERT_TRUE(meanwhile(shell, *program)) << shell.screen();
    if (broughtBack) {
        shell.enter("fg");
        ASSERT_TRUE(shell.lastLineBecomes(waitPrompt)) << shell.screen();
        // The first key ends the wait; the rest goes with it.
        shell.enter("touch TYPED");
    }
    // Nothing of what was typed or pasted is on the shell's line, nor run.
    ASSERT_TRUE(shell.lastLineBecomes(shellPrompt)) << shell.screen();
    shell.enter("echo \"status=$?\"");
    // The prompt is on the last line already: the answer must come first.
    ASSERT_TRUE(shell.showsALineWith("status=")) << shell.screen();
    ASSERT_TRUE(shell.lastLineBecomes(shellPrompt)) << shell.screen();
    const std::vector<std::string> shown = shell.lines();
    ASSERT_GE(shown.size(), 3U);
    EXPECT_EQ(shellPrompt + " echo \"status=$?\"", shown[shown.size() - 3]) << shell.screen();
    EXPECT_EQ("status=0", shown[shown.size() - 2]);
    EXPECT_FALSE(std::filesystem::exists(folder / "TYPED"));
    EXPECT_FALSE(std::filesystem::exists(folder / "LEAK"));
    EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
    EXPECT_EQ(expectedZeroBalance, readBytes(folder / zeroBalanceFile));
}

// Stopped while it waits, then continued in the background, the run stops again as a reader in
// the background; the shell's `fg` brings the prompt back. Nothing typed at the wait, nor any of
// a paste that comes slowly, reaches the shell.
TEST(TerminalWaitUnderAShell, JobControlAndSlowPastesLeaveTheShellAlone)
{
    if (!tmuxRuns()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    struct Case {
        const char* what;
        // Between the prompt and the key; false where the shell did not show what it should.
        std::function<bool(const shell_in_tmux&, pid_t)> meanwhile;
        bool broughtBack;  // by `fg`, to a prompt shown again
    };
    const Case cases[] = {
        {"Ctrl-Z, then bg",
         [](const shell_in_tmux& shell, pid_t /*program*/) {
             shell.press("C-z");
             if (!shell.lastLineBecomes(shellPrompt) || shell.linesWith("Stopped") != 1) {
                 return false;
             }
             shell.enter("bg");
             return reportedStoppedAsAReader(shell);
         },
         true},
        {"kill -STOP, then kill -CONT",
         [](const shell_in_tmux& shell, pid_t program) {
             if (kill(program, SIGSTOP) != 0 || !shell.lastLineBecomes(shellPrompt) || kill(program, SIGCONT) != 0) {
                 return false;
             }
             return reportedStoppedAsAReader(shell);
         },
         true},
        {"a paste in pieces, each after a pause longer than a key's",
         [](const shell_in_tmux& shell, pid_t /*program*/) {
             // An end mark split between two pieces, too.
             const std::string pieces[] = {"\x1b[200~echo first", "\rtouch LEAK\r", "echo last\r\x1b[20", "1~"};
             for (const std::string& piece : pieces) {
                 shell.sendBytes(piece);
                 std::this_thread::sleep_for(400ms);
             }
             return true;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runUnderAShell(c.meanwhile, c.broughtBack);
    }
}

}  // namespace
