#!/usr/bin/env python3
"""Runs the Windows program under Wine on a real terminal, where Wine gives it a console.

Usage: console_wait_test.py WINE PROGRAM.exe
It must ask for a key and wait for it when input and output are the console, and must not
wait when input is the null device, even though output is still the console. What was pasted
with the key must not reach the command interpreter that runs it.
"""
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import time

PROMPT = b"Press any key to continue . . . "


def visible(raw):
    """The text on the screen without blanks: Wine's console draws with escape sequences and
    moves the cursor over blanks instead of writing them."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\s", b"", raw)


def shows(raw, text):
    return visible(text) in visible(raw)


def read_until(master, done, seconds):
    text = b""
    deadline = time.monotonic() + seconds
    while not done(text) and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal is gone once the program ends
                break
            if not chunk:
                break
            text += chunk
    return text


def start(wine, program, folder, stdin_from_null):
    master, terminal = pty.openpty()
    stdin = subprocess.DEVNULL if stdin_from_null else terminal
    child = subprocess.Popen([wine, program], cwd=folder, stdin=stdin, stdout=terminal,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(terminal)
    return master, child


def waits_for_a_key(wine, program):
    with tempfile.TemporaryDirectory() as folder:
        master, child = start(wine, program, folder, stdin_from_null=False)
        shown = read_until(master, lambda text: shows(text, PROMPT), 120)
        if not shows(shown, PROMPT):
            child.kill()
            return "no prompt on the console: %r" % shown
        time.sleep(0.5)
        if child.poll() is not None:
            return "ended without waiting for a key"
        os.write(master, b"q")
        try:
            status = child.wait(60)
        except subprocess.TimeoutExpired:
            child.kill()
            return "a key did not end the wait"
        shown += read_until(master, lambda text: False, 0.5)
        os.close(master)
        if status != 0:
            return "exit status %d" % status
        if b"q" in visible(shown):
            return "the key was echoed: %r" % shown
    return None


def ignores_null_input(wine, program):
    with tempfile.TemporaryDirectory() as folder:
        master, child = start(wine, program, folder, stdin_from_null=True)
        try:
            status = child.wait(120)
        except subprocess.TimeoutExpired:
            child.kill()
            return "waited although input is the null device"
        shown = read_until(master, lambda text: False, 0.5)
        os.close(master)
        if status != 0:
            return "exit status %d" % status
        if shows(shown, PROMPT):
            return "asked for a key although input is the null device"
        if not shows(shown, b"Saving info in new file null.txt..."):
            return "the reports are missing: %r" % shown
    return None


def keeps_a_paste_from_the_shell(wine, program):
    with tempfile.TemporaryDirectory() as folder:
        master, terminal = pty.openpty()
        command = "Z:" + program.replace("/", "\\") + " & set /p LEFT=next: & echo got[!LEFT!]"
        child = subprocess.Popen([wine, "cmd", "/v:on", "/c", command], cwd=folder, stdin=terminal,
                                 stdout=terminal, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(terminal)
        shown = read_until(master, lambda text: shows(text, PROMPT), 120)
        if not shows(shown, PROMPT):
            child.kill()
            return "no prompt on the console: %r" % shown
        os.write(master, b"qpasted\r")
        shown = read_until(master, lambda text: shows(text, b"next:"), 60)
        os.write(master, b"typed\r")
        shown += read_until(master, lambda text: b"got[" in visible(text), 60)
        try:
            child.wait(60)
        except subprocess.TimeoutExpired:
            child.kill()
        os.close(master)
        if b"got[typed]" not in visible(shown):
            return "the command interpreter read %r" % shown
    return None


def main():
    wine, program = sys.argv[1], os.path.abspath(sys.argv[2])
    failures = 0
    for check in (waits_for_a_key, ignores_null_input, keeps_a_paste_from_the_shell):
        problem = check(wine, program)
        print("%s: %s" % (check.__name__, problem or "ok"))
        failures += problem is not None
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
