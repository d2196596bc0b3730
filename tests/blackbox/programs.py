"""How the black-box suites start the programs under test.

Every suite runs 2klen and agendadb through run() here, so that what differs
when they are Windows builds started under Wine has one home:

  * The console. A Windows build ends its lines in CR LF, as a DOS program's
    did; run() checks that every line does and hands the suites the output
    with LF endings, so that they compare the same bytes on both platforms.
  * Output capture. Wine's helper processes inherit the handles of the
    program they start and may outlive it, so a pipe would never see its end:
    under Wine the output goes through temporary files.
  * A stopped process (XBASE_FAULT=stop:N): killed by SIGKILL on POSIX, ended
    with the status 137 on Windows; STOPPED is the status run() reports.
  * A start Wine itself failed. Now and then Wine cannot create the process
    ("ShellExecuteEx failed: Internal error.") and prints so, with status 1,
    before any of the program ran; run() starts it again, a few times.

It also holds what the suites need around a run, so that each has one
home: a temporary work directory with a copy of a fixture (WorkDir), a
process holding a POSIX lock on a file (hold_lock), and the gate of a
program held at a pause point (PauseGate).

Environment: TWOKLEN_BIN, AGENDADB_BIN (the programs); TWOKLEN_WINE, when
set, the Wine loader the programs (Windows .exe files) are started with;
TWOKLEN_SAMPLE, a step for the suites' every-N loops (sampled());
TWOKLEN_FIXTURES, the fixture folders.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

TWOKLEN = os.environ.get("TWOKLEN_BIN", "/work/main/build/2klen")
AGENDADB = os.environ.get("AGENDADB_BIN", os.path.join(os.path.dirname(TWOKLEN), "agendadb"))
WINE = os.environ.get("TWOKLEN_WINE") or None
WINDOWS = WINE is not None
STOPPED = 137 if WINDOWS else -9
SAMPLE_STEP = max(1, int(os.environ.get("TWOKLEN_SAMPLE") or 1))
FIXTURES = os.environ.get("TWOKLEN_FIXTURES") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tests", "fixtures")
PAIR = ("agen40.DBF", "agendas.NTX")
# Why a suite skips a test that holds files the POSIX way.
NOT_ON_WINDOWS = "Windows programs see share modes, not flock locks or POSIX links"


# What Wine prints, on its own, when it could not create the process at all.
WINE_START_FAILED = b"Application could not be started, or no application associated"
WINE_STARTS = 4


@dataclass
class Done:
    stdout: bytes
    stderr: bytes
    returncode: int


# The line 2klen closes its run with on stderr: what it did, and its status.
SUMMARY = re.compile(rb"^2klen: \S+ \S+: \d+ added, \d+ purged, (.*, )?exit \d+(, .*)?\n", re.M)


def without_summary(stderr):
    """What 2klen wrote on stderr less its closing summary line, for the
    suites that judge its other lines (test_history.py judges the summary)."""
    return SUMMARY.sub(b"", stderr)


def split_hints(stderr):
    """2klen's hints (the lines beneath an error that say what to do, on
    stderr, `2klen: ...`) apart from the rest of `stderr`: (hint lines
    without their line ends, the rest). The line of a failed write to
    stdout is no hint."""
    hints, rest = [], b""
    for line in stderr.splitlines(keepends=True):
        if line.startswith(b"2klen: ") and not line.startswith(b"2klen: write error"):
            hints.append(line.rstrip(b"\r\n"))
        else:
            rest += line
    return hints, rest


def available(program):
    """Whether `program` exists and can be started."""
    return os.access(program, os.X_OK) if not WINDOWS else os.path.isfile(program)


def run(program, args, cwd, fault=None, timeout=60):
    """Runs `program` with `args` in `cwd`, with XBASE_FAULT set to `fault`
    (or unset), and returns what it printed, with LF line endings, and its
    exit status."""
    env = dict(os.environ)
    env.pop("XBASE_FAULT", None)
    if fault:
        env["XBASE_FAULT"] = fault
    if not WINDOWS:
        done = subprocess.run([program, *args], cwd=cwd, env=env, capture_output=True,
                              timeout=timeout)
        return Done(done.stdout, done.stderr, done.returncode)
    for attempt in range(WINE_STARTS):
        done = run_under_wine(program, args, cwd, env, timeout)
        if not (done.returncode == 1 and done.stdout.startswith(WINE_START_FAILED)):
            break
        time.sleep(0.5 * (attempt + 1))
    return Done(from_console(done.stdout), from_console(done.stderr), done.returncode)


def run_under_wine(program, args, cwd, env, timeout):
    """One start of a Windows build under Wine: its output as printed."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run([WINE, program, *args], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return Done(out.read(), err.read(), done.returncode)


def from_console(data):
    """The output of a Windows build with LF line endings; every line must
    have ended in CR LF."""
    if b"\n" in data.replace(b"\r\n", b""):
        raise AssertionError("a line not ended by CR LF: %r" % data)
    return data.replace(b"\r\n", b"\n")



def sampled(numbers):
    """The steps of an every-N loop to try: all of them, or with
    TWOKLEN_SAMPLE=K (where starting a program is slow, as under Wine) the
    first, the last and every K-th."""
    numbers = list(numbers)
    if SAMPLE_STEP == 1:
        return numbers
    return [n for i, n in enumerate(numbers) if i % SAMPLE_STEP == 0 or i == len(numbers) - 1]


def read(path):
    """The bytes of the file at `path`."""
    with open(path, "rb") as f:
        return f.read()


class WorkDir:
    """A temporary directory the programs run in, removed when the test
    ends. With `fixture` it holds a copy of that fixture's files `names`
    (its pair, or every file of it with names=None)."""

    def __init__(self, test, prefix, fixture=None, parent=None, names=PAIR):
        self.path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        test.addCleanup(shutil.rmtree, self.path, True)
        if fixture:
            folder = os.path.join(FIXTURES, fixture)
            for name in names or os.listdir(folder):
                shutil.copy(os.path.join(folder, name), self.path)

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, data):
        with open(self.file(name), "wb") as f:
            f.write(data)

    def read(self, name):
        return read(self.file(name))

    def exists(self, name):
        """Whether any entry, a dangling link too, stands at `name`."""
        return os.path.lexists(self.file(name))


class ToolDir(WorkDir):
    """A WorkDir whose programs run through run(), agendadb unless told."""

    def run(self, *args, fault=None, program=AGENDADB):
        """What `program` printed on stdout and stderr (less 2klen's closing
        summary), and its status."""
        done = run(program, args, self.path, fault=fault, timeout=120)
        stderr = without_summary(done.stderr) if program == TWOKLEN else done.stderr
        return done.stdout, stderr, done.returncode


# The locks another program may hold on a file, as lines of Python.
LOCKS = {
    "flock": "fcntl.flock(f, fcntl.LOCK_EX)",
    "shared flock": "fcntl.flock(f, fcntl.LOCK_SH)",
    "lockf": "fcntl.lockf(f, fcntl.LOCK_EX)",
    "read lock": "fcntl.lockf(f, fcntl.LOCK_SH)",
    # A shared-mode xBase program's record lock, far past the data.
    "range": "fcntl.lockf(f, fcntl.LOCK_EX, 1, 1000000000)",
}


def hold_lock(path, kind):
    """A process holding a lock of `kind` (a key of LOCKS) on `path` until
    release(); it holds the lock when this returns."""
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl,sys\nf=open(sys.argv[1],'r+b')\n%s\nprint('held',flush=True)\n"
         "sys.stdin.read()" % LOCKS[kind], path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"held\n"
    return holder


def release(holder):
    """Lets a hold_lock() process drop its lock and end."""
    holder.stdin.close()
    holder.wait(timeout=10)
    holder.stdout.close()


# The user the suites run the programs as where they need one without root's
# rights.
NOBODY = 65534


def can_run_as_nobody():
    """None where a program can be run as NOBODY here, else why not."""
    if os.geteuid() != 0:
        return "needs root to run as another user"
    try:
        subprocess.run(["/bin/true"], user=NOBODY, check=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return "cannot run a program as another user here"
    return None


def programs_for_nobody(test):
    """Copies of 2klen and agendadb where another user may run them (the
    build tree may lie where only root can enter), removed when the test
    ends."""
    bindir = tempfile.mkdtemp(prefix="2klen-bin-")
    test.addCleanup(shutil.rmtree, bindir, True)
    os.chmod(bindir, 0o755)
    return shutil.copy(TWOKLEN, bindir), shutil.copy(AGENDADB, bindir)


class PauseGate:
    """The files through which a test holds a program at one of its pause
    points: with XBASE_PAUSE=setting the program makes `path`.reached when
    it gets to `point`, then waits there until `path` exists."""

    def __init__(self, directory, point):
        self.path = os.path.join(directory, "gate")
        self.setting = "%s:%s" % (point, self.path)

    def reached(self, process=None, tries=3000):
        """Whether the program got to the point within `tries` looks 10 ms
        apart; with `process`, it stops looking once that has exited."""
        for _ in range(tries):
            if os.path.exists(self.path + ".reached"):
                return True
            if process is not None and process.poll() is not None:
                break
            time.sleep(0.01)
        return os.path.exists(self.path + ".reached")

    def open(self):
        """Lets the program go on."""
        with open(self.path, "w"):
            pass

    def clear(self):
        """Removes the gate's files, once the program has ended."""
        for made in (self.path, self.path + ".reached"):
            if os.path.exists(made):
                os.remove(made)
