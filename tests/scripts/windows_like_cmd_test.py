#!/usr/bin/env python3
"""Runs the Windows program under Wine where cmd's `>` succeeds or is refused for a reason other
than a read-only attribute, and checks that the program does as `>` does, at once.

Usage: windows_like_cmd_test.py WINE PROGRAM.exe HOLD_FILE.exe CASE
CASE is one of immutable, held, held_by_writer, held_by_deleter, mount_point, no_room. `cmd /c "echo x> null.txt"` is tried first in the
same setting. Where it wrote the file, the program must exit 0 with the new text in null.txt;
where it was refused, the program must exit 1 with one failure line for null.txt and keep the
old text. Either way nothing else may be left, and the run may take at most a second longer
than one in a plain folder. Exits with status 77 (skipped) where the case cannot be set up
(chattr and mount need root).
"""
import os
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
OLD = b"old\n"
ZERO_BALANCE = b"(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );\r\n"
SLOWER_SECONDS = 1.0
NAMES = ["bank accounts.txt", "null.txt"]


def chattr(flag, path):
    return subprocess.run(["chattr", flag, path], capture_output=True).returncode == 0


class Immutable:
    """A file no one may write, not even its owner, without a read-only attribute."""
    what = "null.txt immutable"
    old = OLD
    others = []

    def __init__(self, wine, hold_file, folder):
        self.file = os.path.join(folder, "null.txt")

    def __enter__(self):
        return self if chattr("+i", self.file) else None

    def __exit__(self, *_):
        chattr("-i", self.file)


class Held:
    """null.txt held by a reader that shares reading and writing but not deletion, as log followers do."""
    what = "null.txt held without delete sharing"
    old = OLD
    others = []
    sharing, access = "rw", "r"

    def __init__(self, wine, hold_file, folder):
        self.command = [wine, hold_file, "Z:" + os.path.join(folder, "null.txt").replace("/", "\\"),
                        self.sharing, self.access]

    def __enter__(self):
        self.holder = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        return self if self.holder.stdout.readline().strip() == b"held" else None

    def __exit__(self, *_):
        self.holder.stdin.close()
        self.holder.wait(timeout=60)


class HeldByWriter(Held):
    """null.txt held by a writer that shares everything."""
    what = "null.txt held by a writer"
    sharing, access = "rwd", "rw"


class HeldByDeleter(Held):
    """null.txt held with delete access by a program that shares everything."""
    what = "null.txt held by a deleter"
    sharing, access = "rwd", "d"


class MountPoint:
    """null.txt a file bound over from elsewhere, which no rename may replace."""
    what = "null.txt a mount point"
    old = OLD
    others = []

    def __init__(self, wine, hold_file, folder):
        self.file = os.path.join(folder, "null.txt")

    def __enter__(self):
        self.source = tempfile.TemporaryDirectory()
        bound = os.path.join(self.source.name, "bound.txt")
        with open(bound, "wb") as file:
            file.write(self.old)
        if subprocess.run(["mount", "--bind", bound, self.file], capture_output=True).returncode != 0:
            self.source.cleanup()
            return None
        return self

    def __exit__(self, *_):
        subprocess.run(["umount", self.file], capture_output=True)
        self.source.cleanup()


class NoRoom:
    """A drive with room for each file's text in the file's own place, but not for a second copy."""
    what = "no room for a second copy"
    old = OLD * 2048  # two pages of the file system
    others = ["filler"]

    def __init__(self, wine, hold_file, folder):
        self.folder = folder

    def __enter__(self):
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", self.folder],
                          capture_output=True).returncode != 0:
            return None
        with open(os.path.join(self.folder, "null.txt"), "wb") as file:
            file.write(self.old)
        with open(os.path.join(self.folder, "bank accounts.txt"), "wb") as file:
            file.write(OLD)
        with open(os.path.join(self.folder, "filler"), "wb", buffering=0) as file:
            try:
                while True:
                    file.write(b"f" * 512)
            except OSError:
                pass
        return self

    def __exit__(self, *_):
        subprocess.run(["umount", self.folder], capture_output=True)


def run(wine, program, folder):
    start = time.monotonic()
    done = subprocess.run([wine, program], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return done, time.monotonic() - start


def check(wine, program, hold_file, case, plain):
    with tempfile.TemporaryDirectory() as folder:
        null = os.path.join(folder, "null.txt")
        with open(null, "wb") as file:
            file.write(case.old)
        setting = case(wine, hold_file, folder)
        with setting as ready:
            if ready is None:
                return None, "cannot be set up here"
            subprocess.run([wine, "cmd", "/c", "echo x> null.txt"], cwd=folder, capture_output=True, timeout=120)
            with open(null, "rb") as file:
                cmd_wrote = file.read() != case.old
            if cmd_wrote:
                with open(null, "wb") as file:
                    file.write(case.old)
            # Wine's start-up varies with what else runs: a plain run just before sets the mark.
            _, plain_seconds = run(wine, program, plain)
            done, seconds = run(wine, program, folder)
            with open(null, "rb") as file:
                text = file.read()
            names = sorted(os.listdir(folder))
        problems = []
        err = done.stderr.decode(errors="replace")
        if cmd_wrote and (done.returncode != 0 or err or text != ZERO_BALANCE):
            problems.append(f"cmd wrote it; the program exited {done.returncode}, said {err!r}, left {text!r}")
        if not cmd_wrote and (done.returncode != 1 or text != case.old or len(err.splitlines()) != 1
                              or not err.startswith('bank_accounts: cannot write "null.txt": ')):
            problems.append(f"cmd was refused; the program exited {done.returncode}, said {err!r}, left {text!r}")
        if names != sorted(NAMES + case.others):
            problems.append(f"the folder holds {names}")
        if seconds > plain_seconds + SLOWER_SECONDS:
            problems.append(f"the run took {seconds:.2f} s, one in a plain folder {plain_seconds:.2f} s")
        return problems, None


CASES = {"immutable": Immutable, "held": Held, "held_by_writer": HeldByWriter, "held_by_deleter": HeldByDeleter,
         "mount_point": MountPoint, "no_room": NoRoom}


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in CASES:
        sys.exit(__doc__)
    wine, program, hold_file = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    case = CASES[sys.argv[4]]
    with tempfile.TemporaryDirectory() as plain:
        problems, skip = check(wine, program, hold_file, case, plain)
    if skip:
        print(f"{case.what}: skipped: {skip}")
        return SKIPPED
    print(f"{case.what}: {'; '.join(problems) or 'ok'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
