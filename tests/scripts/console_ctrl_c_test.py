#!/usr/bin/env python3
"""Ends a replace with Ctrl-C, under Wine, and checks what is left and what is said.

Usage: console_ctrl_c_test.py WINE UNIT_TESTS.exe
Wine turns a SIGINT, as a terminal's Ctrl-C sends it, into the console's CTRL_C_EVENT. Each
case runs a child case of the unit tests that starts a replace of out.txt and makes a file
"ready" once it is where the case needs it:
- while it writes the new file;
- while it waits to try the move again, as a scanner holds the new file: the run must end
  within 0.2 s of the time Wine takes to end the first case, which waits for nothing;
- in that wait, with a scanner in the run that holds the new file (or tries to) until the run
  ends, sharing reading only, or everything. (A scanner of its own process: under Wine, a
  SIGINT reaches no program while another Wine program runs.)
Each way out.txt must hold its old text, nothing else may be left and nothing is said.
- while it writes out.txt in place, as a log follower holds it: out.txt must then hold the whole
  new text, as the run ends only once that write is done.
The run ends with STATUS_CONTROL_C_EXIT, as Windows' own handler ends it; Wine
hands a Linux parent only the low byte of that status.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

OLD = b"old\n"
MOST_SECONDS = 0.2
CONTROL_C_EXIT = 0xC000013A


def interrupted(wine, unit_tests, case, check_started, scanner=None, left=OLD):
    """Runs `case` in a folder with out.txt, sends SIGINT once it is ready, and returns what
    is wrong, or None, and how long the run took to end after the signal."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "out.txt"), "wb") as old:
            old.write(OLD)
        environment = dict(os.environ, BANK_ACCOUNTS_TEST_FOLDER="Z:" + folder.replace("/", "\\"))
        if scanner:
            environment["BANK_ACCOUNTS_TEST_SCANNER"] = scanner
        child = subprocess.Popen(
            [wine, unit_tests, "--gtest_also_run_disabled_tests", "--gtest_filter=" + case],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        ready = os.path.join(folder, "ready")
        deadline = time.monotonic() + 120
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.005)
        if not os.path.exists(ready):
            child.kill()
            return "the replace never started", 0
        os.remove(ready)
        problem = check_started(sorted(os.listdir(folder)))
        if problem:
            child.kill()
            return problem, 0
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            _, err = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            return "Ctrl-C did not end the run", 0
        took = time.monotonic() - sent
        if child.returncode not in (CONTROL_C_EXIT, CONTROL_C_EXIT & 0xFF):
            return f"exit status {child.returncode:#x}, not STATUS_CONTROL_C_EXIT", took
        files = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as file:
                files[name] = file.read()
        if files != {"out.txt": left} or err:
            return f"left behind: {files!r}, said {err!r}", took
        return None, took


def main():
    wine, unit_tests = sys.argv[1], sys.argv[2]
    cases = [
        ("ReplaceFileWindowsChild.DISABLED_WritesUntilEnded",
         lambda names: None if len(names) == 2 else f"no temporary file beside out.txt: {names}"),
        ("ReplaceFileWindowsChild.DISABLED_KeepsTheOldTextWhenEndedInTheRetryLoop",
         lambda names: None if len(names) == 2 else f"no temporary file beside out.txt: {names}"),
    ]
    failures = 0
    floor = None
    for case, check_started in cases:
        problem, took = interrupted(wine, unit_tests, case, check_started)
        if floor is None:
            floor = took
        elif not problem and took > floor + MOST_SECONDS:
            problem = f"the run ended {took:.2f} s after Ctrl-C, one that waits for nothing {floor:.2f} s"
        print(f"{case}: {problem or 'ok'} ({took:.2f} s)")
        failures += problem is not None
    case, check_started = cases[1]
    for scanner in ("r", "rwd"):
        problem, _ = interrupted(wine, unit_tests, case, check_started, scanner)
        print(f"{case}, a scanner sharing {scanner}: {problem or 'ok'}")
        failures += problem is not None
    case = "ReplaceFileWindowsChild.DISABLED_WritesInPlaceWhenEnded"
    problem, _ = interrupted(wine, unit_tests, case, lambda names: None, left=b"half and the rest\r\n")
    print(f"{case}: {problem or 'ok'}")
    failures += problem is not None
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
