#!/usr/bin/env python3
"""Ends a replace with Ctrl-C while it writes, under Wine, and checks what is left.

Usage: console_ctrl_c_test.py WINE UNIT_TESTS.exe
Wine turns a SIGINT, as a terminal's Ctrl-C sends it, into the console's CTRL_C_EVENT. The
unit tests' child case starts a replace of out.txt and waits in the middle of it; once the
event has ended it, out.txt must hold its old text and nothing else may be in the folder.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

OLD = b"old\n"


def main():
    wine, unit_tests = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "out.txt"), "wb") as old:
            old.write(OLD)
        environment = dict(os.environ, BANK_ACCOUNTS_TEST_FOLDER="Z:" + folder.replace("/", "\\"))
        child = subprocess.Popen(
            [wine, unit_tests, "--gtest_also_run_disabled_tests",
             "--gtest_filter=ReplaceFileWindowsChild.DISABLED_WritesUntilEnded"],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = os.path.join(folder, "ready")
        deadline = time.monotonic() + 120
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not os.path.exists(ready):
            child.kill()
            sys.exit("the replace never started")
        os.remove(ready)
        if len(os.listdir(folder)) != 2:
            child.kill()
            sys.exit(f"no temporary file beside out.txt: {sorted(os.listdir(folder))}")
        child.send_signal(signal.SIGINT)
        try:
            child.wait(30)
        except subprocess.TimeoutExpired:
            child.kill()
            sys.exit("Ctrl-C did not end the run")
        left = sorted(os.listdir(folder))
        with open(os.path.join(folder, "out.txt"), "rb") as target:
            text = target.read()
        if left != ["out.txt"] or text != OLD:
            sys.exit(f"left behind: {left}, out.txt holds {text!r}")
    print("Ctrl-C removed the temporary file and kept the old text")


if __name__ == "__main__":
    main()
