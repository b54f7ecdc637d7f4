/*
 * Runs a program on Windows with chosen standard streams, extra environment entries and a time
 * limit, and reports its output and how it ended. The handles are opened and made inheritable
 * first; the process is then created suspended, shown to the caller, resumed and waited for. The
 * capture files are read after the wait, once this side's handles are closed. The small functions
 * at the end give the fixed Windows answers for POSIX-only features.
 */
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <cwchar>
#include <windows.h>

namespace {

// Handles created with null security attributes are not inherited, so each one meant for the
// program passes through here. The same handle comes back, which lets the call wrap its creation.
HANDLE inheritable(HANDLE handle)
{
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
}

HANDLE createCapture(const std::filesystem::path& file)
{
    return inheritable(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A pipe whose reader is closed before the program starts.
HANDLE brokenPipe()
{
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    CreatePipe(&reader, &writer, nullptr, 0);
    // With the only read end closed, the program's writes fail instead of filling the pipe.
    CloseHandle(reader);
    return inheritable(writer);
}

// Ours, with `added` (NAME=VALUE) after it, as CreateProcessW takes it.
std::wstring environmentWith(const std::vector<std::string>& added)
{
    std::wstring block;
    wchar_t* const ours = GetEnvironmentStringsW();
    // Entries lie end to end, each with its own terminator, and an empty one marks the end; the +
    // 1 steps over the terminator.
    for (const wchar_t* entry = ours; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        block += entry;
        block += L'\0';
    }
    FreeEnvironmentStringsW(ours);
    for (const std::string& entry : added) {
        block += std::filesystem::path(entry).wstring();
        block += L'\0';
    }
    // A second null closes the block: X=2 with A=1 added becomes X=2\0A=1\0\0.
    block += L'\0';
    return block;
}

}  // namespace

// Standard output and error go to files in a folder of their own and are read back after the run.
run_result runProgram(const std::filesystem::path& program, const run_options& options)
{
    const temp_folder captures;
    HANDLE out = options.output == standard_output::broken_pipe ? brokenPipe() : createCapture(captures / "out");
    HANDLE err = createCapture(captures / "err");
    HANDLE input = nullptr;
    HANDLE inputWriter = nullptr;
    if (options.inputStaysOpen) {
        // Only the read end is inherited. The write end stays open here until the program has
        // ended, so its reads block instead of meeting end of file.
        CreatePipe(&input, &inputWriter, nullptr, 0);
        inheritable(input);
    } else {
        input = inheritable(
            CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // Quotes keep a path with blanks together as one argument. CreateProcessW may write into this
    // buffer, so it must be a modifiable string.
    std::wstring commandLine = L"\"" + program.wstring() + L"\"";
    std::wstring environment = environmentWith(options.environment);
    run_result result;
    // Suspended until the caller has seen its process id.
    // Wine's start of a process now and then fails with an internal error on a loaded machine,
    // before the program runs at all: tried again a few times, then reported.
    BOOL started = FALSE;
    DWORD startFailure = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 3; ++attempt) {
        started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment.data(),
                                 options.workingDirectory.c_str(), &startup, &process);
        // The error code is taken at once, before another call can replace it.
        startFailure = started != 0 ? ERROR_SUCCESS : GetLastError();
        if (startFailure != ERROR_INTERNAL_ERROR) {
            break;
        }
        Sleep(100);
    }
    if (started != 0) {
        if (options.beforeStart) {
            options.beforeStart(static_cast<int>(process.dwProcessId));
        }
        ResumeThread(process.hThread);
        // A count of 5 becomes 5000 milliseconds.
        const auto timeout = static_cast<DWORD>(options.timeout.count() * 1000);
        result.timedOut = WaitForSingleObject(process.hProcess, timeout) == WAIT_TIMEOUT;
        if (result.timedOut) {
            TerminateProcess(process.hProcess, 1);
            // TerminateProcess only requests the end; this wait makes sure the program has let go
            // of the capture files before they are read and their folder removed.
            WaitForSingleObject(process.hProcess, INFINITE);
        } else {
            DWORD status = 0;
            GetExitCodeProcess(process.hProcess, &status);
            result.exitStatus = static_cast<int>(status);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        result.err = "CreateProcessW failed with error " + std::to_string(startFailure);
    }
    for (HANDLE handle : {out, err, input, inputWriter}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
    // With a broken pipe no "out" file was created, so there is nothing to read.
    if (options.output != standard_output::broken_pipe) {
        result.out += readBytes(captures / "out");
    }
    result.err += readBytes(captures / "err");
    return result;
}

bool posixFaultsAvailable()
{
    return false;
}

int fileSizeSignal()
{
    return 0;
}

std::optional<unsigned> unprivilegedUser()
{
    return std::nullopt;
}

void setReadOnly(const std::filesystem::path& file, bool readOnly)
{
    // This replaces the whole set of attributes, so flags such as hidden or archive are cleared
    // either way.
    SetFileAttributesW(file.c_str(), readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}
