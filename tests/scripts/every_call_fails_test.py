#!/usr/bin/env python3
"""Makes each file-system call of a run fail in turn, under strace, and checks what is left.

Usage: every_call_fails_test.py PROGRAM EXPECTED_TEXTS

EXPECTED_TEXTS prints the standard output and the file texts that a run must write. In each
folder, an empty one and one that holds both files with old text, a traced run counts the
file-system calls that the program makes after the dynamic loader. Then each occurrence of
each of those calls fails in a run of its own, with EIO and with the errors that send the
code down another path. The same is done after a first fault that a run recovers from by
taking another way (no unnamed files, no /proc, a move across file systems, which writes in
place). Every such run must either
succeed exactly, or exit with status 1 and a failure line, with the injected error's reason,
for each output it could not write; each file must be whole (its old text, its new text, or
no file where there was none) and nothing else may be left in the folder. A failed close of
a file that the run wrote (a pending file, or a file written in place) must be among the
failures reported, as its text may not have reached the disk; after a pending file's close
fails, its output keeps its old text, or stays missing where there was none.
Exits with status 77 (skipped) where strace is missing or may not trace.
"""
import concurrent.futures
import errno
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from collections import Counter
from dataclasses import dataclass

SKIPPED = 77
RUN_SECONDS = 60
ACCOUNTS = "bank accounts.txt"
ZERO_BALANCE = "null.txt"
STANDARD_OUTPUT = "standard output"
FOLDERS = {
    "empty folder": {},
    "old files": {ACCOUNTS: b"old accounts\n", ZERO_BALANCE: b"old zero-balance accounts\n"},
}

# EIO for every call, and for some the errors that the code handles in a way of their own.
RENAME_ERRORS = ["EXDEV", "EBUSY"]  # another file system, a mount point
OPEN_ERRORS = ["EACCES", "EOPNOTSUPP"]  # no permission, no unnamed files there
MORE_ERRORS = {
    "write": ["ENOSPC"],
    "writev": ["ENOSPC"],
    "pwrite64": ["ENOSPC"],
    "open": OPEN_ERRORS,
    "openat": OPEN_ERRORS,
    "creat": ["EACCES"],
    "rename": RENAME_ERRORS,
    "renameat": RENAME_ERRORS,
    "renameat2": RENAME_ERRORS,
}


@dataclass(frozen=True)
class Switch:
    """A fault that a run may recover from by taking another way, then followed by every fault
    after it, or by those of the calls in `then`. A failure that the run does not recover from
    is not followed: the cleanup after it may rightly fail. strace fails one occurrence per call
    name, so calls of that name after it always succeed."""
    what: str
    mark: re.Pattern  # in the arguments of such a call in a trace
    error: str
    then: frozenset | None = None


SWITCHES = [
    Switch("no unnamed files", re.compile(r"O_TMPFILE"), "EOPNOTSUPP"),
    Switch("no /proc", re.compile(r'"/proc/'), "ENOENT"),
    # The text then goes into the file that was reached, which a failed write may leave partly
    # written, as `>` does: only its close fails after it.
    Switch("another file system", re.compile(r"^\d+\s+rename\w*\("), "EXDEV", frozenset({"close"})),
]
# In strace's classes of calls on files and descriptors, but not about the file system.
NOT_FILE_CALLS = {"execve", "mmap"}

TRACED_CALL = re.compile(r"(\d+)\s+(\w+)\((2<)?")
# With -y, a descriptor as an argument and as a result: its number and the file it is.
DESCRIPTOR_ARGUMENT = re.compile(r"\d+\s+\w+\((\d+)<")
DESCRIPTOR_RESULT = re.compile(r"(\d+)<(.*)>")
# A name given to a file by its descriptor: through /proc, or with AT_EMPTY_PATH.
NAMED_BY_DESCRIPTOR = re.compile(r'\d+\s+linkat\('
                                 r'(?:\w+<[^>]*>, "/proc/self/fd/(\d+)"|(\d+)<[^>]*>(?:\(deleted\))?, ""), '
                                 r'\w+<[^>]*>, "([^"]*)"')
WRITE_CALLS = {"write", "writev", "pwrite64", "pwritev", "pwritev2"}
LOADER_FILE = re.compile(r'/etc/ld\.so\.|\.so(\.\d+)*[>"]')
FAILURE_LINE = re.compile(r'bank_accounts: cannot write ("bank accounts\.txt"|"null\.txt"|standard output): (.*)')


@dataclass(frozen=True)
class Fault:
    call: str
    occurrence: int  # among all calls of that name, the loader's included, as strace counts
    error: str
    written: str = ""  # for a close of a file the run wrote: its name then, as the trace shows it

    def __str__(self):
        return f"{self.call} #{self.occurrence} fails with {self.error}"


@dataclass(frozen=True)
class Case:
    folder: str
    faults: tuple  # of Fault, each on a call of another name
    switch: str = ""

    def __str__(self):
        switched = f", {self.switch}" if self.switch else ""
        return f"{' then '.join(map(str, self.faults))} ({self.folder}{switched})"


@dataclass
class Outcome:
    status: int | None  # None when it did not end in time
    out: bytes
    err: bytes
    files: dict  # every name left in the folder, with its bytes
    trace: str


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)


def run(program, folder_name, faults, trace_options):
    """Runs the program under strace, with `faults`, in a new folder set up as `folder_name`."""
    with tempfile.TemporaryDirectory(prefix="bank_accounts_test_") as parent:
        folder = os.path.join(parent, "run")
        os.mkdir(folder)
        for name, text in FOLDERS[folder_name].items():
            with open(os.path.join(folder, name), "wb") as file:
                file.write(text)
        trace = os.path.join(parent, "trace")
        injections = [part for f in faults for part in ("-e", f"inject={f.call}:error={f.error}:when={f.occurrence}")]
        command = ["strace", "-f", "-qq", "-o", trace, *trace_options, *injections, program]
        with subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True) as child:
            try:
                out, err = child.communicate(timeout=RUN_SECONDS)
                status = child.returncode
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                out, err = child.communicate()
                status = None
        files = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as file:
                files[name] = file.read()
        with open(trace, encoding="utf-8", errors="replace") as file:
            return Outcome(status, out, err, files, file.read())


def output_of(written):
    """The output that a file of this name holds the text of, and whether it is that output
    itself (written in place) rather than its pending file; ("", False) for another file."""
    for output in (ACCOUNTS, ZERO_BALANCE):
        if written == output or written.startswith(output + "."):
            return output, written == output
    return "", False


def program_calls(trace):
    """Each file-system call after the dynamic loader's, as (call, occurrence, trace line,
    written), but those on standard error: no failure line could say that a failure line failed.
    For a close of a file that the run wrote, `written` is that file's name, else empty."""
    seen = Counter()
    calls = []
    files = {}  # (process, descriptor): [name, whether written to]
    for line in trace.splitlines():
        match = TRACED_CALL.match(line)
        if not match or match[2] in NOT_FILE_CALLS:
            continue
        process, call = match[1], match[2]
        arguments, _, result = line.rpartition(" = ")
        argument = DESCRIPTOR_ARGUMENT.match(line)
        written = ""
        if call == "close" and argument:
            name, wrote = files.pop((process, argument[1]), ("", False))
            written = name if wrote and output_of(name)[0] else ""
        elif call in WRITE_CALLS and argument and not result.startswith("-1") and (process, argument[1]) in files:
            files[(process, argument[1])][1] = True
        elif named := NAMED_BY_DESCRIPTOR.match(arguments):
            if result.startswith("0") and (process, named[1] or named[2]) in files:
                files[(process, named[1] or named[2])][0] = named[3]
        elif opened := DESCRIPTOR_RESULT.match(result):
            # An unnamed file shows as #inode until a name is given to it.
            files[(process, opened[1])] = [os.path.basename(opened[2]), False]
        seen[call] += 1
        if match[3]:
            continue
        if calls or not LOADER_FILE.search(line):
            calls.append((call, seen[call], line, written))
    return calls


def what_is_wrong(outcome, folder_name, expected, faults):
    """What is wrong with the outcome of a run in which only `faults` were made."""
    if outcome.status is None:
        return [f"did not end within {RUN_SECONDS} s"]
    found = []
    failed = set()
    reported = set()  # (output, reason)
    reasons = {os.strerror(getattr(errno, fault.error)) for fault in faults}
    lines = outcome.err.decode(errors="replace").splitlines()
    for line in lines:
        match = FAILURE_LINE.fullmatch(line)
        if not match:
            found.append(f"not a failure line on standard error: {line!r}")
        elif match[2] not in reasons:
            found.append(f"a failure line whose reason is not an injected error's: {line!r}")
        else:
            failed.add(match[1].strip('"'))
            reported.add((match[1].strip('"'), match[2]))
    for fault in faults:
        output, in_place = output_of(fault.written)
        if not output:
            continue
        file = f"{output!r}, written in place," if in_place else f"the pending file of {output!r} ({fault.written})"
        if (output, os.strerror(getattr(errno, fault.error))) not in reported:
            found.append(f"the failed close of {file} is not reported with its reason")
        old = FOLDERS[folder_name].get(output)
        text = outcome.files.get(output)
        if not in_place and text != old:
            found.append(f"after the failed close of {file}, {output!r} "
                         f"{'is there' if old is None else 'is missing' if text is None else f'holds {text!r}'}")
    if outcome.status != (1 if lines else 0):
        found.append(f"exit status {outcome.status} with {len(lines)} line(s) on standard error")
    output = expected[STANDARD_OUTPUT]
    if outcome.out != output and not (STANDARD_OUTPUT in failed and output.startswith(outcome.out)):
        found.append(f"standard output {outcome.out!r}")
    for name in (ACCOUNTS, ZERO_BALANCE):
        whole = {expected[name], FOLDERS[folder_name].get(name)} if name in failed else {expected[name]}
        text = outcome.files.get(name)
        if text not in whole:
            found.append(f"{name!r} {'is missing' if text is None else f'holds {text!r}'}")
    left = sorted(set(outcome.files) - {ACCOUNTS, ZERO_BALANCE})
    if left:
        found.append(f"left in the folder: {left}")
    return found


def counted_calls(program, folder_name, expected, first, problems):
    """The calls of a run with the faults `first` that come after the last of them, or None
    when that run fails."""
    outcome = run(program, folder_name, first, ["-y", "-e", "trace=%file,%desc"])
    label = " then ".join([folder_name, *map(str, first)])
    problems += [f"the counting run ({label}): {problem}"
                 for problem in what_is_wrong(outcome, folder_name, expected, first)]
    if outcome.status != 0:
        print(f"{label}: the run fails, so no more faults are made after that")
        return None
    calls = program_calls(outcome.trace)
    injected = [index for index, (_, _, line, _) in enumerate(calls) if line.endswith("(INJECTED)")]
    calls = calls[injected[-1] + 1:] if injected else calls
    if not calls and not first:
        problems.append(f"no file-system call counted ({label})")
    tally = sorted(Counter(call for call, _, _, _ in calls).items())
    written = [name for _, _, _, name in calls if name]
    print(f"{label}: {len(calls)} calls: " + ", ".join(f"{call} {count}" for call, count in tally)
          + f"; closes of written files: {', '.join(written) or 'none'}")
    return calls


def plan(program, folder_name, expected, problems):
    def each_fault(calls, first=(), switch=None):
        then = switch.then if switch else None
        return [Case(folder_name, (*first, Fault(call, occurrence, error, written)), switch.what if switch else "")
                for call, occurrence, _, written in calls if all(call != fault.call for fault in first)
                if then is None or call in then
                for error in ["EIO", *MORE_ERRORS.get(call, [])]]

    calls = counted_calls(program, folder_name, expected, (), problems) or []
    cases = each_fault(calls)
    for switch in SWITCHES:
        for call, occurrence, line, _ in calls:
            if switch.mark.search(line.rpartition(" = ")[0]):  # in the arguments, not in what it returned
                first = (Fault(call, occurrence, switch.error),)
                switched = counted_calls(program, folder_name, expected, first, problems)
                if switched is not None:
                    cases += each_fault(switched, first, switch)
    return cases


def check(program, expected, case, filter_options):
    calls = ",".join(fault.call for fault in case.faults)
    outcome = run(program, case.folder, case.faults, [*filter_options, "-e", f"trace={calls}"])
    if outcome.trace.count("(INJECTED)") != len(case.faults):
        return ["a fault was not made: this run made other calls than the counted one"]
    return what_is_wrong(outcome, case.folder, expected, case.faults)


def main(program, expected_texts):
    if shutil.which("strace") is None:
        skip("strace is not installed")
    def probe(*options):
        return subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, *options, "-e", "trace=none", "true"],
                              capture_output=True)

    plain = probe()
    if plain.returncode != 0:
        skip(f"strace may not trace here: {plain.stderr.decode(errors='replace').strip()}")
    # Where the kernel can pass over the calls that are not traced, runs take a third of the time.
    filtered = probe("--seccomp-bpf")
    filter_options = ["--seccomp-bpf"] if filtered.returncode == 0 and not filtered.stderr else []

    def text(name):
        return subprocess.run([expected_texts, name], check=True, capture_output=True).stdout

    expected = {STANDARD_OUTPUT: text("output"), ACCOUNTS: text(ACCOUNTS), ZERO_BALANCE: text(ZERO_BALANCE)}
    problems = []
    cases = [case for folder_name in FOLDERS for case in plan(program, folder_name, expected, problems)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for case, found in zip(cases, pool.map(lambda case: check(program, expected, case, filter_options), cases)):
            problems += [f"{case}: {problem}" for problem in found]
    for problem in problems:
        print(problem)
    switched = sum(1 for case in cases if case.switch)
    print(f"{len(cases)} runs with failing calls ({switched} after a switch): {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(os.path.abspath(sys.argv[1]), sys.argv[2]))
