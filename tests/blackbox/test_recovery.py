#!/usr/bin/python3
"""Black-box tests of recovery at the borders of a run.

A journal left by an interrupted run meets the world outside that run:
files an operator replaced, restored or copied, another program's writes
and locks, a rebuild of the index. Each case below is played as an operator
would: with the built 2klen and agendadb on real files in a temporary
directory, judged by the bytes of the files (xbase_files, our independent
reader) and by what the programs print.

  * A journal is applied only to the files it was made for; otherwise every
    program refuses with one line naming the journal and `agendadb journal`,
    and changes nothing; `agendadb journal discard|apply` settle it on the
    operator's word.
  * Every program holds the locks of the files before it looks at a journal;
    a paused program (XBASE_PAUSE) shows that no other can slip in between.
  * Both kinds of POSIX lock of other programs exclude 2klen, and 2klen's
    locks exclude them.
  * A list is added exactly once: the commit takes it away, or adds nothing.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES.
"""
import contextlib
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402
from programs import hold_lock, read, release  # noqa: E402

BIN, AGENDADB = programs.TWOKLEN, programs.AGENDADB
TABLE, INDEX, JOURNAL, TAKEN = "agen40.DBF", "agendas.NTX", "commit.jnl", "commit.lst"


def journal_refusal(command=b"agendadb journal discard"):
    """The line of a run refused by a journal that does not match its files,
    naming the command that settles it."""
    return (b"\nError - journal commit.jnl does not match the files it names: "
            b"nothing changed; run " + command + b".\n")


JOURNAL_REFUSAL = journal_refusal()


class Dir(programs.WorkDir):
    """A temporary directory in which the programs run."""

    def __init__(self, test, fixture=None):
        super().__init__(test, "2klen-recovery-", fixture)

    def run(self, program, *args, fault=None, pause=None, wait=True):
        env = dict(os.environ)
        env.pop("XBASE_FAULT", None)
        env.pop("XBASE_PAUSE", None)
        if fault:
            env["XBASE_FAULT"] = fault
        if pause:
            env["XBASE_PAUSE"] = pause
        if not wait:
            return subprocess.Popen([program, *args], cwd=self.path, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        done = subprocess.run([program, *args], cwd=self.path, env=env, capture_output=True,
                              timeout=120)
        stderr = programs.without_summary(done.stderr) if program == BIN else done.stderr
        self.hints, rest = programs.split_hints(stderr)  # the hints of the last run
        return done.stdout + rest, done.returncode

    def twoklen(self, *args, **kw):
        return self.run(BIN, *args, **kw)

    def agendadb(self, *args, **kw):
        return self.run(AGENDADB, *args, **kw)

    def snapshot(self):
        """Every file of the directory with its bytes; an idle journal is no
        journal, and the history of runs is left out."""
        return {n: read(self.file(n)) for n in sorted(os.listdir(self.path))
                if os.path.isfile(self.file(n)) and n != xf.HISTORY_NAME
                and not (n == JOURNAL and not xf.live_journal(self.path))}

    def items(self, agenda):
        """CMDSTR of the agenda's live items, in record order."""
        table = xf.read_table(self.file(TABLE))
        return [r["CMDSTR"].rstrip(b" ") for _n, r in table.live()
                if r["AGENDA"].rstrip(b" ") == agenda and r["DONE"] != b"A"]

    def assert_clean(self, test):
        out, rc = self.agendadb("check")
        test.assertEqual(rc, 0, out)
        test.assertIn(b"agendadb: clean: ", out)


def journal_state(d):
    return read(d.file(JOURNAL))[8:12] if d.exists(JOURNAL) else None


class RecoveryTest(unittest.TestCase):
    @contextlib.contextmanager
    def held_by(self, d, program, *args):
        """Runs `program` in d until it holds the pair (its pause point
        "held"), keeps it there for the body of the with-block, then lets it
        finish and demands exit 0."""
        gate = programs.PauseGate(d.path, "held")
        running = d.run(program, *args, pause=gate.setting, wait=False)
        try:
            if not gate.reached(tries=1000):
                self.fail("the program never reached its pause point")
            yield
        finally:
            gate.open()
            out, err = running.communicate(timeout=60)
            gate.clear()
        self.assertEqual(running.returncode, 0, out + err)

    def hub_runs(self):
        """A new pair and three runs for DAILY from HUB."""
        d = Dir(self)
        out, rc = d.agendadb("init")
        self.assertEqual(rc, 0, out)
        backups = []
        for i in (1, 2, 3):
            d.write("HUB.DLR", b"a%d\nb%d\nc%d\n" % (i, i, i))
            out, rc = d.twoklen("DAILY", "HUB")
            self.assertEqual(rc, 0, out)
            backups.append({n: read(d.file(n)) for n in (TABLE, INDEX)})
        return d, backups

    def crash_where(self, d, done, what, agenda="DAILY", bbs="HUB", text=b"d\n"):
        """Stops a run at its first changing operation after which done(d)
        holds, trying each in turn on the directory as it was."""
        saved = d.snapshot()
        for n in range(1, 60):
            d.write(bbs + ".DLR", text)
            d.twoklen(agenda, bbs, fault="stop:%d" % n)
            if done(d):
                return
            for name in os.listdir(d.path):
                os.remove(d.file(name))
            for name, data in saved.items():
                d.write(name, data)
        self.fail("no stop left " + what)

    def crash_pending(self, d):
        """A pending journal over a table the run has written into."""
        table = read(d.file(TABLE))
        self.crash_where(d, lambda d: journal_state(d) == b"ROLL" and read(d.file(TABLE)) != table,
                         "a pending journal over changed files")

    def crash_committed(self, d):
        """A committed journal, the list taken to commit.lst."""
        self.crash_where(d, lambda d: journal_state(d) == b"DONE", "a committed journal")


class JournalBoundToItsFiles(RecoveryTest):
    def test_init_refuses_beside_a_leftover_journal(self):
        d, _ = self.hub_runs()
        self.crash_pending(d)
        os.remove(d.file(TABLE))
        os.remove(d.file(INDEX))
        out, rc = d.agendadb("init")
        self.assertEqual(rc, 1, out)
        self.assertIn(b"commit.jnl", out)
        self.assertIn(b"agendadb journal discard", out)
        self.assertFalse(d.exists(TABLE) or d.exists(INDEX))

    def test_a_new_pair_beside_a_journal_is_refused_until_discarded(self):
        d, _ = self.hub_runs()
        self.crash_pending(d)
        keep = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, keep, True)
        # The old files stay alive elsewhere, so no new file reuses an inode number.
        for name in (TABLE, INDEX):
            os.rename(d.file(name), os.path.join(keep, name))
        fresh = Dir(self)
        fresh.agendadb("init")
        for name in (TABLE, INDEX):
            shutil.copy(fresh.file(name), d.file(name))
        d.write("NODE.DLR", b"x.zip\n")
        before = d.snapshot()
        out, rc = d.twoklen("NEWS", "NODE")
        self.assertEqual((out, rc), (b"Adding to Agenda NEWS for NODE\n" + JOURNAL_REFUSAL, 1))
        self.assertEqual(d.snapshot(), before)
        for args in (["check"], ["list"], ["reindex"]):
            out, rc = d.agendadb(*args)
            self.assertEqual(rc, 1, out)
            self.assertIn(b"commit.jnl", out)
            self.assertEqual(d.snapshot(), before, args)
        out, rc = d.agendadb("journal")
        self.assertEqual(rc, 1, out)
        self.assertIn(b"does not match its files", out)
        self.assertIn(b"not the file the journal was made for", out)
        out, rc = d.agendadb("journal", "apply")
        self.assertEqual(rc, 1, out)
        self.assertEqual(d.snapshot(), before)
        out, rc = d.agendadb("journal", "discard")
        self.assertEqual(rc, 0, out)
        self.assertFalse(xf.live_journal(d.path))
        self.assertEqual(read(d.file(TABLE)), before[TABLE])
        out, rc = d.twoklen("NEWS", "NODE")
        self.assertEqual(rc, 0, out)
        self.assertEqual(d.items(b"NEWS"), [b"XXX.ZIP"])
        d.assert_clean(self)

    def test_a_restored_backup_is_never_rolled_back_into(self):
        def copy_onto_the_names(d, backup):
            for name, data in backup.items():
                with open(d.file(name), "r+b") as f:  # the same inode, other bytes
                    f.write(data)
                    f.truncate()

        def move_into_place(d, backup):
            for name, data in backup.items():
                d.write(name + ".new", data)
                os.replace(d.file(name + ".new"), d.file(name))

        for restore in (copy_onto_the_names, move_into_place):
            with self.subTest(restore.__name__):
                d, backups = self.hub_runs()
                self.crash_pending(d)
                restore(d, backups[0])  # the backup after the first run
                d.write("NODE.DLR", b"x.zip\n")
                before = d.snapshot()
                out, rc = d.twoklen("NEWS", "NODE")
                self.assertEqual(rc, 1, out)
                self.assertTrue(out.endswith(JOURNAL_REFUSAL), out)
                self.assertEqual(d.snapshot(), before)
                self.assertEqual({n: read(d.file(n)) for n in backups[0]}, backups[0])
                # The operator says the backup is what counts.
                out, rc = d.agendadb("journal", "discard")
                self.assertEqual(rc, 0, out)
                self.assertEqual({n: read(d.file(n)) for n in backups[0]}, backups[0])
                self.assertEqual(read(d.file("HUB.DLR")), b"d\n", "the list comes back")
                d.assert_clean(self)
                self.assertEqual(d.items(b"DAILY"), [b"XXA1", b"XXB1", b"XXC1"])

    def test_another_programs_writes_after_the_crash_are_kept(self):
        d, _ = self.hub_runs()
        self.crash_pending(d)
        # Another program of the suite rewrites the table's header date.
        with open(d.file(TABLE), "r+b") as f:
            f.seek(1)
            f.write(bytes([90, 1, 1]))
        before = d.snapshot()
        out, rc = d.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 1, out)
        self.assertTrue(out.endswith(JOURNAL_REFUSAL), out)
        self.assertEqual(d.snapshot(), before)
        out, rc = d.agendadb("journal")
        self.assertIn(b"agen40.DBF holds other bytes", out)

    def test_a_pending_journal_over_its_own_files_is_rolled_back(self):
        d, backups = self.hub_runs()
        self.crash_pending(d)
        out, rc = d.twoklen("DAILY", "HUB")  # the list is still there: added now, once
        self.assertEqual(rc, 0, out)
        self.assertEqual(d.items(b"DAILY")[-1:], [b"XXD"])
        self.assertEqual(d.items(b"DAILY").count(b"XXD"), 1)
        d.assert_clean(self)


class KeptJournal(RecoveryTest):
    """A finished commit keeps commit.jnl, idle, for the next to write over."""

    def test_the_idle_journal_is_no_journal_to_any_program(self):
        d, _ = self.hub_runs()
        self.assertTrue(d.exists(JOURNAL))
        self.assertEqual(journal_state(d), b"IDLE")
        inode = os.stat(d.file(JOURNAL)).st_ino
        for args, shows in ((["journal"], b"agendadb: no journal in"), (["check"], b"clean"),
                            (["list", "DAILY"], b"DAILY")):
            out, rc = d.agendadb(*args)
            self.assertEqual(rc, 0, out)
            self.assertIn(shows, out)
            self.assertNotIn(b"interrupted", out)
        out, rc = d.agendadb("reindex")
        self.assertEqual(rc, 0, out)
        # The next run writes over the same file and leaves it idle again.
        d.write("HUB.DLR", b"d\n")
        out, rc = d.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 0, out)
        self.assertEqual(os.stat(d.file(JOURNAL)).st_ino, inode)
        self.assertEqual(journal_state(d), b"IDLE")
        self.assertEqual(d.items(b"DAILY").count(b"XXD"), 1)
        # A new pair may be made beside it: it names no file.
        for name in (TABLE, INDEX):
            os.remove(d.file(name))
        out, rc = d.agendadb("init")
        self.assertEqual(rc, 0, out)
        d.write("HUB.DLR", b"e\n")
        out, rc = d.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 0, out)
        self.assertEqual(d.items(b"DAILY"), [b"XXE"])
        d.assert_clean(self)

    def test_a_journal_copied_with_its_directory_is_written_over_too(self):
        d, _ = self.hub_runs()
        copy = Dir(self)
        shutil.rmtree(copy.path)
        shutil.copytree(d.path, copy.path)  # an idle journal of another inode
        copy.write("HUB.DLR", b"d\n")
        out, rc = copy.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 0, out)
        self.assertEqual(journal_state(copy), b"IDLE")
        self.assertEqual(copy.items(b"DAILY").count(b"XXD"), 1)
        copy.assert_clean(self)

    def test_another_users_journal(self):
        """A new journal gets the table's permissions; an idle journal of
        another user that this one may only read is replaced; one it may not
        even read could be anything, and nothing is changed."""
        why = programs.can_run_as_nobody()
        if why:
            self.skipTest(why)
        d, _ = self.hub_runs()
        os.remove(d.file(JOURNAL))
        os.chmod(d.path, 0o777)
        for name in (TABLE, INDEX):
            os.chmod(d.file(name), 0o666)
        d.write("HUB.DLR", b"d\n")
        out, rc = d.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 0, out)
        self.assertEqual(os.stat(d.file(JOURNAL)).st_mode & 0o777, 0o666)

        program, _ = programs.programs_for_nobody(self)

        def as_nobody(bbs):
            os.chmod(d.file(bbs + ".DLR"), 0o666)
            done = subprocess.run([program, "DAILY", bbs], cwd=d.path, capture_output=True,
                                  timeout=60, user=programs.NOBODY)
            return done.stdout, done.returncode

        os.chmod(d.file(JOURNAL), 0o644)  # root's, readable only
        d.write("HUB.DLR", b"e\n")
        out, rc = as_nobody("HUB")
        self.assertEqual(rc, 0, out)
        self.assertEqual(os.stat(d.file(JOURNAL)).st_uid, 65534)
        self.assertEqual(journal_state(d), b"IDLE")

        os.chown(d.file(JOURNAL), 0, 0)
        os.chmod(d.file(JOURNAL), 0o600)  # root's, unreadable
        d.write("HUB.DLR", b"f\n")
        before = d.snapshot()
        out, rc = as_nobody("HUB")
        self.assertEqual(rc, 1, out)
        self.assertEqual(d.snapshot(), before)
        self.assertEqual([i for i in d.items(b"DAILY") if i in (b"XXD", b"XXE", b"XXF")],
                         [b"XXD", b"XXE"])


class ListsAddedExactlyOnce(RecoveryTest):
    def test_a_copied_directory_with_a_committed_journal(self):
        d, _ = self.hub_runs()
        self.crash_committed(d)
        self.assertTrue(d.exists(TAKEN))
        self.assertFalse(d.exists("HUB.DLR"))
        copy = Dir(self)
        shutil.rmtree(copy.path)
        shutil.copytree(d.path, copy.path)  # other inodes, other times
        # The list is not where a run could add it again; the next open of
        # the pair finishes the commit, whatever disk it is on now.
        out, rc = copy.twoklen("DAILY", "HUB")
        self.assertEqual((out, rc), (b"\nError - HUB.DLR not found.\n", 1))
        copy.assert_clean(self)
        self.assertFalse(xf.live_journal(copy.path) or copy.exists(TAKEN))
        self.assertEqual(copy.items(b"DAILY").count(b"XXD"), 1)
        # The BBS writes the same list again: that is a new list, added once more.
        copy.write("HUB.DLR", b"e\n")
        out, rc = copy.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 0, out)
        self.assertEqual(copy.items(b"DAILY")[-2:], [b"XXD", b"XXE"])

    def test_a_list_that_cannot_be_deleted_adds_nothing(self):
        d = Dir(self, "small")
        d.write("HUB.DLR", b"new.zip\n")
        if subprocess.run(["chattr", "+i", d.file("HUB.DLR")], capture_output=True).returncode:
            self.skipTest("chattr +i is not available here")
        self.addCleanup(subprocess.run, ["chattr", "-i", d.file("HUB.DLR")])
        before = d.snapshot()
        for _attempt in range(2):  # a wrapper that retries on exit 1 adds nothing twice
            out, rc = d.twoklen("DAILY", "HUB")
            self.assertEqual(rc, 1, out)
            self.assertTrue(out.endswith(b"\nError - HUB.DLR cannot be deleted: nothing was added.\n"),
                            out)
            self.assertEqual(d.snapshot(), before)


class Locks(RecoveryTest):
    def test_every_kind_of_lock_on_either_file_excludes_the_run(self):
        for name, shown in ((TABLE, b"AGEN40.DBF"), (INDEX, b"AGENDAS.NTX")):
            for kind in ("flock", "lockf", "range"):
                with self.subTest(file=name, lock=kind):
                    d = Dir(self, "small")
                    d.write("HUB.DLR", b"a.zip\n")
                    holder = hold_lock(d.file(name), kind)
                    try:
                        before = d.snapshot()
                        out, rc = d.twoklen("DAILY", "HUB")
                    finally:
                        release(holder)
                    self.assertEqual((out, rc), (b"Adding to Agenda DAILY for HUB\n"
                                                 b"\nError opening %s -> -3\n" % shown, 1))
                    self.assertEqual(d.snapshot(), before)

    def test_the_runs_locks_exclude_other_programs(self):
        d = Dir(self, "small")
        d.write("HUB.DLR", b"a.zip\n")
        with self.held_by(d, BIN, "DAILY", "HUB"):
            for name in (TABLE, INDEX):
                with open(d.file(name), "r+b") as f:
                    for lock in (lambda: fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB),
                                 lambda: fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB),
                                 lambda: fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 10 ** 9)):
                        with self.assertRaises(OSError):
                            lock()


class LockedBeforeTheJournalIsRead(RecoveryTest):
    def test_no_commit_slips_in_while_reindex_holds_the_pair(self):
        d, _ = self.hub_runs()
        self.crash_pending(d)  # reindex must settle this under its own locks
        with self.held_by(d, AGENDADB, "reindex"):
            self.assertFalse(xf.live_journal(d.path), "settled before the pause, under the locks")
            d.write("NODE.DLR", b"x.zip\n")
            before = {n: read(d.file(n)) for n in (TABLE, INDEX, "NODE.DLR")}
            out, rc = d.twoklen("NEWS", "NODE", fault="stop:8")
            self.assertEqual(rc, 1, out)
            self.assertIn(b"-> -3", out)
            self.assertEqual({n: read(d.file(n)) for n in before}, before)
            self.assertFalse(xf.live_journal(d.path), "the run stopped before it could write one")
        d.assert_clean(self)
        out, rc = d.twoklen("NEWS", "NODE")
        self.assertEqual(rc, 0, out)
        d.assert_clean(self)
        self.assertEqual(d.items(b"NEWS"), [b"XXX.ZIP"])
        # The interrupted run was rolled back, its list kept: the retry adds it once.
        out, rc = d.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 0, out)
        self.assertEqual(d.items(b"DAILY").count(b"XXD"), 1)
        d.assert_clean(self)

    def test_no_rebuild_slips_in_while_a_run_holds_the_pair(self):
        d = Dir(self, "small")
        d.write("HUB.DLR", b"a.zip\n")
        with self.held_by(d, BIN, "DAILY", "HUB"):
            for args in (["reindex"], ["check"]):
                out, rc = d.agendadb(*args)
                self.assertEqual(rc, 1, out)
                self.assertIn(b"(-3)", out)
        d.assert_clean(self)


if __name__ == "__main__":
    unittest.main()
