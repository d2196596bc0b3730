#!/usr/bin/python3
"""Black-box tests of the files around a run, as a nightly job meets them.

Each case is played on real files in a temporary directory with the built
programs, and judged by the bytes the directory holds afterwards:

  * Locks on the list: a list another program holds locked is not taken
    (exit 1, nothing changed); while a run takes the list, it holds it
    locked, and a writer that appends without a lock loses nothing.
  * Odd files at the journal's name (a FIFO, a directory, a link, a device,
    an operator's file): never waited on, written over or removed, by any
    program; a list that is not a regular file is refused as such.
  * A journal claiming a 4 GiB body, under a 1 GB address-space limit.
  * A read-only directory, a real full disk (a small tmpfs) and persistent
    write errors: exit 1 with the files byte for byte, or a journal that
    the next program settles, and a message that says which.
  * Output is line-buffered: a killed run's log holds every line it printed.

Resources that need privileges (mounting a tmpfs, running as another user)
are used where the machine allows, and the test is skipped with the reason
otherwise.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES.
"""
import contextlib
import fcntl
import os
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402
from programs import (NOBODY, can_run_as_nobody, hold_lock, programs_for_nobody,  # noqa: E402
                      read, release)

BIN, AGENDADB = programs.TWOKLEN, programs.AGENDADB
TABLE, INDEX, JOURNAL, TAKEN = "agen40.DBF", "agendas.NTX", "commit.jnl", "commit.lst"
STARTED = b"Adding to Agenda DAILY for HUB\n"
LOCKED = b"\nError - HUB.DLR is locked by another program: nothing changed.\n"
NOT_OURS = b"\nError - commit.jnl is not a journal of 2klen: nothing changed; move it away.\n"
JOURNAL_LEFT = b": commit.jnl is left; the next run settles it.\n"


class Dir(programs.WorkDir):
    """A directory the programs run in, with the small fixture's pair."""

    def __init__(self, test, parent=None, fixture="small"):
        super().__init__(test, "2klen-files-", fixture, parent)

    def run(self, program, *args, env_add=None, timeout=60, **popen):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XBASE_")}
        env.update(env_add or {})
        done = subprocess.run([program, *args], cwd=self.path, env=env, capture_output=True,
                              timeout=timeout, **popen)
        stderr = programs.without_summary(done.stderr) if program == BIN else done.stderr
        self.hints, rest = programs.split_hints(stderr)  # the hints of the last run
        return done.stdout + rest, done.returncode

    def twoklen(self, *args, **kw):
        return self.run(BIN, "DAILY", "HUB", *args, **kw)

    def agendadb(self, *args, **kw):
        return self.run(AGENDADB, *args, **kw)

    def snapshot(self):
        """What every entry of the directory is and holds; an idle journal
        is no journal, and the history of runs is left out."""
        shot = {}
        for name in sorted(set(os.listdir(self.path)) - {xf.HISTORY_NAME}):
            st = os.lstat(self.file(name))
            if stat.S_ISREG(st.st_mode):
                if name == JOURNAL and not xf.live_journal(self.path):
                    continue
                shot[name] = read(self.file(name))
            elif stat.S_ISLNK(st.st_mode):
                shot[name] = ("link", os.readlink(self.file(name)))
            else:
                shot[name] = ("kind", stat.S_IFMT(st.st_mode))
        return shot

    def items(self):
        """CMDSTR of the live items of agenda DAILY, in record order."""
        table = xf.read_table(self.file(TABLE))
        return [r["CMDSTR"].rstrip(b" ") for _n, r in table.live()
                if r["AGENDA"].rstrip(b" ") == b"DAILY" and r["DONE"] != b"A"]

    def assert_clean(self, test):
        out, rc = self.agendadb("check")
        test.assertEqual(rc, 0, out)
        test.assertIn(b"agendadb: clean: ", out)


@contextlib.contextmanager
def paused(test, d, point, *args, stdout=subprocess.PIPE):
    """Runs 2klen DAILY HUB in d up to its pause point `point`, yields the
    process there, and lets it go on when the with-block ends."""
    gate = programs.PauseGate(d.path, point)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XBASE_")}
    env["XBASE_PAUSE"] = gate.setting
    proc = subprocess.Popen([BIN, "DAILY", "HUB", *args], cwd=d.path, env=env, stdout=stdout,
                            stderr=subprocess.STDOUT)
    try:
        test.assertTrue(gate.reached(proc), "the run never reached " + point)
        yield proc
    finally:
        gate.open()
        proc.wait(timeout=60)
        gate.clear()


@contextlib.contextmanager
def small_tmpfs(test, size):
    """A tmpfs of `size` mounted for the with-block; skips the test where
    mounting is not allowed."""
    where = tempfile.mkdtemp(prefix="2klen-tmpfs-")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs",
                           where], capture_output=True)
    if done.returncode != 0:
        os.rmdir(where)
        test.skipTest("cannot mount a tmpfs here: %s" % done.stderr.decode().strip())
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", where], capture_output=True)
        os.rmdir(where)


class ListLocks(unittest.TestCase):
    def test_a_list_another_program_holds_locked_is_not_taken(self):
        for kind in ("flock", "shared flock", "lockf", "read lock", "range"):
            with self.subTest(lock=kind):
                d = Dir(self)
                d.write("HUB.DLR", b"a.zip\r\nb.zip\r\n")
                holder = hold_lock(d.file("HUB.DLR"), kind)
                try:
                    before = d.snapshot()
                    out, rc = d.twoklen()
                finally:
                    release(holder)
                self.assertEqual((out, rc), (STARTED * 2 + LOCKED, 1))
                self.assertEqual(d.snapshot(), before)
                out, rc = d.twoklen()  # once the lock is gone, the list goes in once
                self.assertEqual(rc, 0, out)
                self.assertEqual(d.items()[-2:], [b"XXA.ZIP", b"XXB.ZIP"])
                self.assertFalse(os.path.exists(d.file("HUB.DLR")))

    def test_the_run_holds_the_list_locked_while_it_takes_it(self):
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\r\n")
        with paused(self, d, "read") as run:
            with open(d.file("HUB.DLR"), "r+b") as f:
                for lock in (lambda: fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB),
                             lambda: fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB),
                             lambda: fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 10 ** 9)):
                    with self.assertRaises(OSError):
                        lock()
                # A reader's shared lock does no harm, and is not refused.
                fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
        self.assertEqual(run.returncode, 0, run.stdout.read())
        run.stdout.close()
        self.assertEqual(d.items()[-1:], [b"XXA.ZIP"])

    def test_a_writer_appending_while_the_run_takes_the_list_loses_nothing(self):
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\r\n")
        with paused(self, d, "read") as run:
            # The BBS had the list open and appends to it, without a lock.
            with open(d.file("HUB.DLR"), "ab") as bbs:
                bbs.write(b"late.zip\r\n")
        out = run.stdout.read()
        run.stdout.close()
        # What was read goes in; the name appended past it waits in the
        # taken list, which the next run reads again from there.
        self.assertEqual(run.returncode, 0, out)
        self.assertEqual(d.items().count(b"XXA.ZIP"), 1)
        self.assertEqual(d.items().count(b"XXLATE.ZIP"), 0)
        self.assertEqual(read(d.file("commit.lst")), b"a.zip\r\nlate.zip\r\n")
        out, rc = d.twoklen()
        self.assertEqual(rc, 0, out)
        self.assertEqual(d.items().count(b"XXA.ZIP"), 1)
        self.assertEqual(d.items().count(b"XXLATE.ZIP"), 1)
        self.assertFalse(os.path.exists(d.file("commit.lst")))
        d.assert_clean(self)


def make_fifo(path):
    os.mkfifo(path)


def make_directory(path):
    os.mkdir(path)


def make_dangling_link(path):
    os.symlink("nowhere.jnl", path)


def make_device(path):
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # what /dev/null is


def make_operator_file(path):
    with open(path, "wb") as f:
        f.write(b"commit notes of the operator, not a journal\n")


def make_short_file(path):
    with open(path, "wb") as f:
        f.write(b"x")


ODD_JOURNALS = [
    ("FIFO", make_fifo),
    ("directory", make_directory),
    ("dangling link", make_dangling_link),
    ("device", make_device),
    ("operator's file", make_operator_file),
    ("short file", make_short_file),
]


class ReservedNames(unittest.TestCase):
    def odd_journal(self, make):
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\r\n")
        try:
            make(d.file(JOURNAL))
        except PermissionError as e:
            self.skipTest("cannot make it here: %s" % e)
        return d

    def test_a_file_at_the_journals_name_that_is_not_ours_is_left_alone(self):
        for what, make in ODD_JOURNALS:
            with self.subTest(journal=what):
                d = self.odd_journal(make)
                before = d.snapshot()
                out, rc = d.twoklen(timeout=20)
                self.assertEqual((out, rc), (STARTED + NOT_OURS, 1))
                for args in (["list"], ["check"], ["reindex"], ["journal"],
                             ["journal", "apply"], ["journal", "discard"]):
                    out, rc = d.agendadb(*args, timeout=20)
                    self.assertEqual(rc, 1, (args, out))
                    self.assertIn(b"commit.jnl", out, args)
                    self.assertIn(b"not a journal of these programs (-22)", out, args)
                self.assertEqual(d.snapshot(), before)
                # agendadb init makes no pair beside it either.
                for name in (TABLE, INDEX):
                    os.remove(d.file(name))
                out, rc = d.agendadb("init", timeout=20)
                self.assertEqual(rc, 1, out)
                self.assertFalse(os.path.exists(d.file(TABLE)))

    def test_a_journal_torn_before_its_header_landed_is_still_ours(self):
        # A commit that created the journal and stopped before its header was
        # written leaves zeros where the header goes.
        for body in (b"", bytes(32), bytes(600)):
            with self.subTest(size=len(body)):
                d = Dir(self)
                d.write("HUB.DLR", b"a.zip\r\n")
                d.write(JOURNAL, body)
                out, rc = d.twoklen()
                self.assertEqual(rc, 0, out)
                self.assertEqual(d.items()[-1:], [b"XXA.ZIP"])
                self.assertEqual(read(d.file(JOURNAL))[:12], b"XBJRNL02IDLE")

    def test_a_list_that_is_not_a_regular_file_is_refused_as_such(self):
        def link(d):
            d.write("REAL.DLR", b"a.zip\r\n")
            os.symlink("REAL.DLR", d.file("HUB.DLR"))

        for what, make in (("link", link),
                           ("FIFO", lambda d: os.mkfifo(d.file("HUB.DLR"))),
                           ("directory", lambda d: os.mkdir(d.file("HUB.DLR")))):
            with self.subTest(list=what):
                d = Dir(self)
                make(d)
                before = d.snapshot()
                out, rc = d.twoklen(timeout=20)
                self.assertEqual((out, rc), (b"\nError - HUB.DLR is not a regular file "
                                             b"(a link, a FIFO, a directory or a device).\n", 1))
                self.assertEqual(d.snapshot(), before)


def huge_journal(path, crc_holds):
    """A pending journal whose header claims a body of almost 4 GiB, a sparse
    file that long, whose one region claims almost 4 GiB of saved bytes."""
    length = 0xFFFFFFF0
    name = TABLE.encode()
    head = (struct.pack("<IH", 1, len(name)) + name + struct.pack("<QQQQI", 0, 0, 1 << 40, 1 << 40, 1)
            + struct.pack("<QII", 0, 0, 0xFFFFFF00))
    crc = zlib.crc32(head)
    if crc_holds:
        zeros = bytes(1 << 24)
        left = length - len(head)
        while left >= len(zeros):
            crc = zlib.crc32(zeros, crc)
            left -= len(zeros)
        crc = zlib.crc32(bytes(left), crc)
    with open(path, "wb") as f:
        f.write(b"XBJRNL02ROLL" + struct.pack("<II", length, crc) + bytes(12) + head)
        f.truncate(32 + length)


LIMIT = ["prlimit", "--as=%d" % 10 ** 9]


class BoundedJournalReads(unittest.TestCase):
    def setUp(self):
        # A sanitizer's build reserves more address space than the limit.
        try:
            done = subprocess.run(LIMIT + [BIN], capture_output=True, timeout=60)
        except OSError as e:
            self.skipTest("prlimit is not available: %s" % e)
        if b"Syntax:" not in done.stdout:
            self.skipTest("the programs cannot start under a 1 GB address-space limit here "
                          "(a sanitizer's build): %r" % done.stderr[:80])

    def test_a_journal_claiming_4_gib_is_reported_as_damage_within_1_gb(self):
        # Sparse files read fastest from memory: a tmpfs where there is one.
        parent = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
        d = Dir(self, parent)
        d.write("HUB.DLR", b"a.zip\r\n")
        huge_journal(d.file(JOURNAL), crc_holds=True)
        before = d.snapshot()
        out, rc = d.run(*LIMIT, BIN, "DAILY", "HUB", timeout=120)
        self.assertEqual((out, rc), (STARTED + b"\nError - journal commit.jnl does not match the "
                                     b"files it names: nothing changed; run agendadb journal.\n", 1))
        out, rc = d.run(*LIMIT, AGENDADB, "list", timeout=120)
        self.assertEqual(rc, 1, out)
        self.assertIn(b"the journal is damaged", out)
        self.assertEqual(d.snapshot(), before)

    def test_a_torn_journal_claiming_4_gib_is_removed_within_1_gb(self):
        parent = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
        d = Dir(self, parent)
        d.write("HUB.DLR", b"a.zip\r\n")
        huge_journal(d.file(JOURNAL), crc_holds=False)
        out, rc = d.run(*LIMIT, BIN, "DAILY", "HUB", timeout=120)
        self.assertEqual(rc, 0, out)
        self.assertEqual(d.items()[-1:], [b"XXA.ZIP"])
        self.assertLess(os.path.getsize(d.file(JOURNAL)), 1 << 20)


class ReadOnlyDirectory(unittest.TestCase):
    def nobody_dir(self):
        why = can_run_as_nobody()
        if why:
            self.skipTest(why)
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\r\n")
        out, rc = d.twoklen()  # a first run keeps its idle journal
        self.assertEqual(rc, 0, out)
        d.write("HUB.DLR", b"b.zip\r\n")
        for name in os.listdir(d.path):
            os.chmod(d.file(name), 0o666)
        self.addCleanup(os.chmod, d.path, 0o700)
        return d

    def test_the_run_fails_before_it_writes_and_names_the_directory(self):
        d = self.nobody_dir()
        twoklen, agendadb = programs_for_nobody(self)
        os.chmod(d.path, 0o555)
        before = d.snapshot()
        out, rc = d.run(twoklen, "DAILY", "HUB", user=NOBODY)
        self.assertEqual((out, rc), (b"\nError - directory %s is not writable: nothing changed.\n"
                                     % os.path.realpath(d.path).encode(), 1))
        self.assertEqual(d.snapshot(), before)
        out, rc = d.run(agendadb, "list", user=NOBODY)
        self.assertEqual(rc, 0, out)

    def test_a_commit_the_directory_refuses_leaves_no_journal_in_the_way(self):
        d = self.nobody_dir()
        twoklen, agendadb = programs_for_nobody(self)
        os.chmod(d.path, 0o777)
        before = d.snapshot()
        gate = d.file("gate")
        env = {k: v for k, v in os.environ.items() if not k.startswith("XBASE_")}
        env["XBASE_PAUSE"] = "read:" + gate
        run = subprocess.Popen([twoklen, "DAILY", "HUB"], cwd=d.path, env=env, user=NOBODY,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for _ in range(3000):
            if os.path.exists(gate + ".reached"):
                break
            time.sleep(0.01)
        os.remove(gate + ".reached")
        os.chmod(d.path, 0o555)  # made read-only while the run works
        with open(gate, "w"):
            pass
        out, _ = run.communicate(timeout=60)
        os.remove(gate)
        self.assertEqual(run.returncode, 1, out)
        self.assertNotIn(JOURNAL_LEFT, out)
        self.assertEqual(d.snapshot(), before)
        self.assertFalse(xf.live_journal(d.path))
        out, rc = d.run(agendadb, "list", user=NOBODY)
        self.assertEqual(rc, 0, out)
        os.chmod(d.path, 0o777)
        out, rc = d.run(twoklen, "DAILY", "HUB", user=NOBODY)
        self.assertEqual(rc, 0, out)
        self.assertEqual(d.items().count(b"XXB.ZIP"), 1)

    def test_a_read_only_file_system(self):
        with small_tmpfs(self, "1m") as where:
            d = Dir(self, where)
            d.write("HUB.DLR", b"a.zip\r\n")
            before = d.snapshot()
            done = subprocess.run(["mount", "-o", "remount,ro", where], capture_output=True)
            if done.returncode != 0:
                self.skipTest("cannot remount read-only: %s" % done.stderr.decode().strip())
            out, rc = d.twoklen()
            self.assertEqual((out, rc), (b"\nError - directory %s is not writable: nothing "
                                         b"changed.\n" % os.path.realpath(d.path).encode(), 1))
            self.assertEqual(d.snapshot(), before)


class ResourceFaults(unittest.TestCase):
    NAMES = b"".join(b"f%03d.zip\r\n" % i for i in range(150))

    def test_a_real_full_disk_leaves_the_files_or_a_journal_the_next_run_settles(self):
        outcomes = set()
        for kb in range(16, 80, 4):
            with self.subTest(size_kib=kb), small_tmpfs(self, "%dk" % kb) as where:
                try:
                    d = Dir(self, where)
                    d.write("HUB.DLR", self.NAMES)
                except OSError:
                    continue  # too small to hold the files at all
                before = d.snapshot()
                out, rc = d.twoklen()
                if rc == 0:
                    outcomes.add("done")
                    added = [b"XX" + n.upper() for n in self.NAMES.split(b"\r\n")[:-1]]
                    self.assertEqual(d.items()[-150:], added)
                    self.assertEqual(len(set(d.items()) & set(added)), 150)
                    self.assertFalse(os.path.exists(d.file("HUB.DLR")))
                    continue
                self.assertIn(b"-> -8", out)
                if xf.live_journal(d.path):
                    outcomes.add("journal")
                    self.assertTrue(out.endswith(JOURNAL_LEFT), out)
                    out, rc = d.agendadb("check")
                    self.assertEqual(rc, 0, out)
                else:
                    outcomes.add("unchanged")
                    self.assertNotIn(JOURNAL_LEFT, out)
                self.assertEqual(d.snapshot(), before)
        self.assertIn("unchanged", outcomes)
        self.assertIn("done", outcomes)

    def test_persistent_write_errors(self):
        # From its N-th changing operation on, every one fails, the
        # rollback's too: as a disk that went bad.
        for n in range(1, 40):
            with self.subTest(failing_from=n):
                d = Dir(self)
                d.write("HUB.DLR", b"a.zip\r\nb.zip\r\n")
                before = d.snapshot()
                out, rc = d.twoklen(env_add={"XBASE_FAULT": "failon:%d" % n})
                if rc == 0:
                    break
                left = xf.live_journal(d.path)
                self.assertEqual(out.endswith(JOURNAL_LEFT), left, out)
                if not left:
                    self.assertEqual(d.snapshot(), before)
                out, rc = d.agendadb("check")  # the next program settles it
                self.assertEqual(rc, 0, out)
                if os.path.exists(d.file("HUB.DLR")):  # rolled back
                    self.assertEqual(d.snapshot(), before)
                    out, rc = d.twoklen()
                    self.assertEqual(rc, 0, out)
                else:  # the commit mark had landed: finished
                    self.assertTrue(left)
                self.assertEqual(d.items()[-2:], [b"XXA.ZIP", b"XXB.ZIP"])
                self.assertEqual(d.items().count(b"XXA.ZIP"), 1)
                self.assertFalse(os.path.exists(d.file(TAKEN)))
        else:
            self.fail("the run never got past its faults")


class LineBufferedOutput(unittest.TestCase):
    def test_a_killed_runs_log_holds_every_line_it_printed(self):
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\r\n")
        log_path = d.file("run.log")
        with open(log_path, "wb") as log, paused(self, d, "read", stdout=log) as run:
            run.kill()
        self.assertEqual(read(log_path), STARTED * 2)

    def test_a_killed_agendadb_log_holds_its_journal_line(self):
        d = Dir(self)
        d.write(JOURNAL, bytes(64))  # torn before its header landed: settled, and said so
        gate = d.file("gate")
        env = {k: v for k, v in os.environ.items() if not k.startswith("XBASE_")}
        env["XBASE_PAUSE"] = "held:" + gate
        log_path = d.file("check.log")
        with open(log_path, "wb") as log:
            run = subprocess.Popen([AGENDADB, "check"], cwd=d.path, env=env, stdout=log)
            for _ in range(3000):
                if os.path.exists(gate + ".reached") or run.poll() is not None:
                    break
                time.sleep(0.01)
            run.kill()
            run.wait(timeout=60)
        self.assertEqual(read(log_path), b"agendadb: journal left by an interrupted run: "
                                         b"it was never complete: removed\n")


if __name__ == "__main__":
    unittest.main()
