/*
 * Runs a program in a forked child whose streams, limits, identity and mounts are set by the
 * options, and collects its output and the way it ended. All strings, pipes and pointer arrays are
 * made before the fork; the child then waits for one byte on a pipe, so the parent can act on its
 * process id first. It next applies the options in an order where steps that need privileges
 * precede the loss of them, and executes the program. Meanwhile the parent drains both output
 * pipes up to a deadline, kills the child if that passes, and reaps it. The remaining functions
 * find and run tools, and answer what the platform offers.
 */
#include "run_program.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct pipe_ends {
    int read = -1;
    int write = -1;
};

// Both ends close on execve, so a program started meanwhile keeps none of them; the copies that
// dup2 makes lack that flag and survive.
pipe_ends makePipe()
{
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        std::abort();
    }
    return {fds[0], fds[1]};
}

void say(const char* text)
{
    const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
    static_cast<void>(written);
}

// Ends the child with status 127, which the parent sees as an ordinary exit. _exit skips the exit
// handlers and stream buffers copied from the runner, which would otherwise run or be written
// twice.
[[noreturn]] void failInChild(const char* what)
{
    say("test child: ");
    say(what);
    say(" failed\n");
    _exit(127);
}

// Only async-signal-safe calls from here on, as the test runner may have threads.
[[noreturn]] void startChild(char* const* argv, const run_options& options, int input, int output, int error, int go,
                             char* const* environment)
{
    // Blocks until the parent has called beforeStart and written its byte; an end of file instead
    // of a byte counts as failure.
    char started = 0;
    if (read(go, &started, 1) != 1) {
        failInChild("waiting to start");
    }
    if (!options.bindMounts.empty() || options.withoutProc) {
        // Private propagation, set recursively from the root, keeps the mounts below from
        // spreading to the system's own namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failInChild("unshare");
        }
        for (const auto& [source, covered] : options.bindMounts) {
            if (mount(source.c_str(), covered.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                failInChild("mount --bind");
            }
        }
        // Detaching works even while /proc is in use.
        if (options.withoutProc && umount2("/proc", MNT_DETACH) != 0) {
            failInChild("umount /proc");
        }
    }
    // The program must meet each signal as a user's shell leaves it, whatever the runner has.
    for (const int caught : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                             SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSYS, SIGTRAP, SIGBUS, SIGABRT}) {
        // execve resets caught signals by itself but passes ignored ones on, so an ignored signal
        // in the runner would reach the program without this.
        static_cast<void>(signal(caught, SIG_DFL));
    }
    for (int caught = SIGRTMIN; caught <= SIGRTMAX; ++caught) {
        static_cast<void>(signal(caught, SIG_DFL));
    }
    // Standard error copies `output` itself, not STDOUT_FILENO, so it still has the pipe when
    // standard output is closed below. From here on, failure messages reach the parent's captured
    // text.
    if (dup2(input, STDIN_FILENO) < 0 || dup2(options.errorIntoOutput ? output : error, STDERR_FILENO) < 0) {
        failInChild("dup2");
    }
    if (options.output == standard_output::closed) {
        close(STDOUT_FILENO);
    } else if (dup2(output, STDOUT_FILENO) < 0) {
        failInChild("dup2");
    }
    if (chdir(options.workingDirectory.c_str()) != 0) {
        failInChild("chdir");
    }
    if (options.fileMask) {
        umask(static_cast<mode_t>(*options.fileMask));
    }
    if (options.fileSizeLimit) {
        const auto limit = static_cast<rlim_t>(*options.fileSizeLimit);
        const rlimit fileSize{limit, limit};
        // Comes after the loop that restored the defaults, which would undo it; an ignored signal
        // stays ignored through execve.
        if ((options.fileSizeSignalIgnored && signal(SIGXFSZ, SIG_IGN) == SIG_ERR) ||
            setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
            failInChild("setrlimit");
        }
    }
    if (options.descriptorLimit) {
        const rlimit descriptors{*options.descriptorLimit, *options.descriptorLimit};
        if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
            failInChild("setrlimit");
        }
    }
    // Follows the mounts, which need the privileges held in the original namespace.
    if (options.userNamespace && unshare(CLONE_NEWUSER) != 0) {
        failInChild("unshare");
    }
    if (options.userId) {
        const auto id = static_cast<uid_t>(*options.userId);
        // Groups go first and the user last: once setuid has given up root, the other two calls
        // would be refused.
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 || setuid(id) != 0) {
            failInChild("setuid");
        }
    }
    // Only the three standard streams, as a shell gives them, whatever the runner inherited.
    if (close_range(3, ~0U, 0) != 0) {
        failInChild("close_range");
    }
    execve(argv[0], argv, environment);
    failInChild("execve");
}

// Reads both pipes until they close or the time is up.
bool drain(int out, int err, std::string& outText, std::string& errText, std::chrono::seconds timeout)
{
    // A fixed deadline, so output that trickles in doesn't extend the time allowed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::array<pollfd, 2> fds{pollfd{out, POLLIN, 0}, pollfd{err, POLLIN, 0}};
    std::array<std::string*, 2> texts{&outText, &errText};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to 0 and counts as time up.
        if (left.count() <= 0) {
            return false;
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> chunk{};
            const ssize_t got = read(fds[i].fd, chunk.data(), chunk.size());
            if (got > 0) {
                texts[i]->append(chunk.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips a negative descriptor, so a finished pipe drops out while the other
                // is still read. The loop ends when both are -1.
                fds[i].fd = -1;
            }
        }
    }
    return true;
}

}  // namespace

run_result runProgram(const std::filesystem::path& program, const run_options& options)
{
    // The options' variables precede the inherited ones, so a lookup that stops at the first match
    // finds them when a name occurs twice.
    std::vector<std::string> variables(options.environment);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        variables.emplace_back(*entry);
    }
    std::vector<char*> environment;
    environment.reserve(variables.size() + 1);
    for (std::string& variable : variables) {
        // These pointers go into the strings of `variables`, which must not change or grow from
        // here on.
        environment.push_back(variable.data());
    }
    environment.push_back(nullptr);

    const pipe_ends out = makePipe();
    const pipe_ends err = makePipe();
    const pipe_ends in = makePipe();
    const int nullInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int fullDevice = open("/dev/full", O_WRONLY | O_CLOEXEC);
    const pipe_ends broken = makePipe();
    // With its only read end closed before the fork, a write to this pipe raises SIGPIPE or fails
    // with EPIPE.
    close(broken.read);
    const int input = options.inputStaysOpen ? in.read : nullInput;
    int output = out.write;
    if (options.output == standard_output::full_device) {
        output = fullDevice;
    } else if (options.output == standard_output::broken_pipe) {
        output = broken.write;
    }

    std::vector<std::string> words(options.launcher);
    words.push_back(program.string());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const pipe_ends go = makePipe();
    const pid_t child = fork();
    if (child == 0) {
        startChild(argv.data(), options, input, output, err.write, go.read, environment.data());
    }
    // The parent must drop its write ends, or drain would never see the end of either pipe.
    // `in.write` stays open until the run is over, which keeps a piped input silent without an end
    // of file.
    for (const int fd : {out.write, err.write, in.read, nullInput, fullDevice, broken.write, go.read}) {
        close(fd);
    }
    if (options.beforeStart) {
        options.beforeStart(child);
    }
    const char start = 1;
    if (write(go.write, &start, 1) != 1) {
        std::abort();
    }
    close(go.write);

    run_result result;
    result.timedOut = !drain(out.read, err.read, result.out, result.err, options.timeout);
    if (result.timedOut) {
        kill(child, SIGKILL);
    }
    int status = 0;
    // Reaps the child even after a kill, so none is left as a zombie; a timed-out run normally
    // gives exit status -1 and signal SIGKILL.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    for (const int fd : {out.read, err.read, in.write}) {
        close(fd);
    }
    return result;
}

std::filesystem::path onPath(const std::string& name)
{
    const char* const path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= folders.size();) {
        // With no further colon, find gives npos and min turns it into the end of the text. For
        // "/bin::/usr/bin" the pieces are 0 to 4, an empty one at 5 that is passed over, and 6 to
        // 14; start then becomes 15, past the size of 14, and the loop ends.
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

int runTool(const std::string& tool, const std::vector<std::string>& words)
{
    std::vector<std::string> all{tool};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (std::string& word : all) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet{};
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The actions run in the order added, so standard error follows standard output into the null
    // device.
    posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, tool.c_str(), &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool posixFaultsAvailable()
{
    return true;
}

int fileSizeSignal()
{
    return SIGXFSZ;
}

std::optional<unsigned> unprivilegedUser()
{
    constexpr unsigned nobody = 65534;
    // Root passes most permission checks, so cases about refused access need another user; for
    // anyone else the result is empty and the program runs as the runner does.
    return geteuid() == 0 ? std::optional<unsigned>(nobody) : std::nullopt;
}

void setReadOnly(const std::filesystem::path& file, bool readOnly)
{
    // Replaces the whole mode, so clearing the protection gives 0644 whatever the file had before.
    std::filesystem::permissions(file, std::filesystem::perms(readOnly ? 0444 : 0644));
}
