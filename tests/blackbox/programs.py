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

Environment: TWOKLEN_BIN, AGENDADB_BIN (the programs); TWOKLEN_WINE, when
set, the Wine loader the programs (Windows .exe files) are started with;
TWOKLEN_SAMPLE, a step for the suites' every-N loops (sampled()).
"""
import os
import subprocess
import tempfile
import time
from dataclasses import dataclass

TWOKLEN = os.environ.get("TWOKLEN_BIN", "/work/main/build/2klen")
AGENDADB = os.environ.get("AGENDADB_BIN", os.path.join(os.path.dirname(TWOKLEN), "agendadb"))
WINE = os.environ.get("TWOKLEN_WINE") or None
WINDOWS = WINE is not None
STOPPED = 137 if WINDOWS else -9
SAMPLE_STEP = max(1, int(os.environ.get("TWOKLEN_SAMPLE") or 1))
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
