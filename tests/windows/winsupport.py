"""What the Windows-only suites share: a work directory with the small
pair, a holder of a file in a share mode of its choice (winhold.exe), the
Windows form of a path, a run interrupted inside its commit, and the code
pages the programs run in.

Environment: as tests/blackbox/programs.py, with TWOKLEN_WINE set, and
WINHOLD_BIN (the helper).
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
import programs  # noqa: E402

WINHOLD = os.environ.get("WINHOLD_BIN", "")
TABLE, INDEX, JOURNAL, TAKEN = "agen40.DBF", "agendas.NTX", "commit.jnl", "commit.lst"


def adding(agenda, bbs):
    return b"Adding to Agenda %s for %s\n" % (agenda, bbs)


class Dir(programs.WorkDir):
    """A temporary directory holding a copy of the small pair."""

    def __init__(self, test, parent=None):
        super().__init__(test, "2klen-win-", "small", parent=parent)

    def snapshot(self):
        out = {}
        # The history of runs beside the pair is no part of what is judged.
        for name in sorted(set(os.listdir(self.path)) - {"agendas.log"}):
            if os.path.isfile(self.file(name)):
                with open(self.file(name), "rb") as f:
                    out[name] = f.read()
        return out


class Holder:
    """winhold.exe holding a file open until released: with `access` "rw"
    or "r" and the share mode `share` ("0", or letters of r, w, d)."""

    def __init__(self, path, work, access="rw", share="0"):
        self.ready = os.path.join(work, "ready")
        self.release = os.path.join(work, "release")
        self.log = open(os.path.join(work, "winhold.log"), "wb")
        self.process = subprocess.Popen(
            [programs.WINE, WINHOLD, path, self.ready, self.release, access, share],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("winhold did not take the file")
            time.sleep(0.02)

    def let_go(self):
        open(self.release, "wb").close()

    def stop(self):
        self.let_go()
        self.process.wait(timeout=30)
        self.log.close()


def hold(test, path, access="rw", share="0"):
    """A Holder of `path`, in a work directory of its own that the test removes."""
    test.assertTrue(os.path.isfile(WINHOLD), "WINHOLD_BIN names no helper")
    work = tempfile.mkdtemp(prefix="winhold-")
    test.addCleanup(shutil.rmtree, work, True)
    return Holder(path, work, access, share)


def windows_path(path):
    """The path Wine's drive Z: gives a POSIX path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_only(test, path):
    """Marks a file read-only as Wine keeps the attribute: no write permission."""
    os.chmod(path, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    test.addCleanup(lambda: os.path.exists(path) and os.chmod(path, stat.S_IRUSR | stat.S_IWUSR))


def started(program, args, cwd, pause):
    """`program` started under Wine with XBASE_PAUSE=`pause`, not waited for."""
    env = dict(os.environ)
    env["XBASE_PAUSE"] = pause
    env.pop("XBASE_FAULT", None)
    return subprocess.Popen([programs.WINE, program, *args], cwd=cwd, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def interrupted_in_commit(test, d, bbs="HUB", names=b"a.zip\r\n"):
    """Leaves in d what a run cut short right after it took its list leaves:
    a pending journal, the list as commit.lst. The run is held at its pause
    point "taken" and killed there."""
    d.write(bbs + ".DLR", names)
    gate = os.path.join(tempfile.mkdtemp(prefix="gate-"), "go")
    test.addCleanup(shutil.rmtree, os.path.dirname(gate), True)
    run = started(programs.TWOKLEN, ["daily", bbs], d.path, "taken:" + windows_path(gate))
    deadline = time.monotonic() + 60
    while not os.path.exists(gate + ".reached") and time.monotonic() < deadline:
        time.sleep(0.02)
    run.kill()
    run.wait(timeout=30)
    test.assertTrue(os.path.exists(gate + ".reached"), "the run never took its list")
    test.assertTrue(d.exists(TAKEN) and not d.exists(bbs + ".DLR"))
    with open(d.file(JOURNAL), "rb") as f:
        test.assertEqual(f.read()[8:12], b"ROLL")


def code_pages():
    """(ANSI, OEM) code pages of the programs as Wine runs them now."""
    done = programs.run(WINHOLD, ["--code-pages"], tempfile.gettempdir())
    assert done.returncode == 0, done.stdout + done.stderr
    ansi, oem = done.stdout.split()
    return int(ansi), int(oem)
