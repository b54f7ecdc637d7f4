#!/usr/bin/env python3
"""Runs the Windows program under Wine with null.txt a symbolic link made from Linux, as a Wine
user's home has them: the file it names must get the text, and the link must stay a link; a
link that names no file yet, as cmd's `>` makes the file it names.

Usage: windows_link_test.py WINE PROGRAM.exe
Wine shows such a link to a Windows program as a plain file, without a reparse point.
"""
import os
import subprocess
import sys
import tempfile

ZERO_BALANCE = b"(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );\r\n"


def check(wine, program, dangling):
    with tempfile.TemporaryDirectory() as folder:
        os.mkdir(os.path.join(folder, "elsewhere"))
        real = os.path.join(folder, "elsewhere", "real.txt")
        if not dangling:
            with open(real, "wb") as file:
                file.write(b"old\n")
        link = os.path.join(folder, "null.txt")
        os.symlink(os.path.join("elsewhere", "real.txt"), link)
        run = subprocess.run([wine, program], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        problems = []
        if run.returncode != 0 or run.stderr:
            problems.append(f"exit status {run.returncode}, said {run.stderr!r}")
        if not os.path.islink(link) or os.readlink(link) != os.path.join("elsewhere", "real.txt"):
            problems.append("null.txt is no longer the link")
        if not os.path.exists(real):
            problems.append("the file it names is gone")
        else:
            with open(real, "rb") as file:
                text = file.read()
            if text != ZERO_BALANCE:
                problems.append(f"the file it names holds {text!r}")
        names = sorted(os.listdir(folder))
        if names != ["bank accounts.txt", "elsewhere", "null.txt"]:
            problems.append(f"the folder holds {names}")
    what = "a link that names no file" if dangling else "a link"
    for problem in problems:
        print(f"{what}: {problem}")
    if not problems:
        print(f"{what}: the link stayed, and the file it names got the text")
    return len(problems)


def main():
    wine, program = sys.argv[1], os.path.abspath(sys.argv[2])
    failures = check(wine, program, False) + check(wine, program, True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
