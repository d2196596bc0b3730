#!/usr/bin/python3
"""Black-box tests of the list's whole life around a commit, as a nightly
cron job meets it with nobody there to run agendadb.

A run takes its list BBS.DLR by renaming it to commit.lst inside the commit.
Each scenario below stops a run at a chosen point (XBASE_FAULT=stop:N, or a
run paused with XBASE_PAUSE while a writer acts), lets the BBS, another
program or the operator do what they do, then runs the same nightly command
again, and checks the end state: how often each name is an item of the
agenda, which files are left, that the pair is clean, and that the next
night's plain run works. The promise checked everywhere: every name the BBS
wrote ends up as exactly one item, or in a list under the list's own name.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import test_recovery as tr  # noqa: E402
import xbase_files as xf  # noqa: E402

TABLE, INDEX, JOURNAL, TAKEN, LIST = "agen40.DBF", "agendas.NTX", "commit.jnl", "commit.lst", "HUB.DLR"
NOT_FOUND = b"\nError - HUB.DLR not found.\n"
IN_THE_WAY = b"\nError - commit.lst is in the way: it is not a list 2klen took; nothing was added.\n"
CHANGED = b"\nError - HUB.DLR changed while it was read: nothing was added.\n"
CHANGED_HINT = b"2klen: the BBS wrote HUB.DLR during the run: the next run takes it\n"


def state(d):
    return tr.journal_state(d)


def taken_pending(d):
    return state(d) == b"ROLL" and d.exists(TAKEN) and not d.exists(LIST)


def taken_committed(d):
    return state(d) == b"DONE" and d.exists(TAKEN)


class Night(tr.RecoveryTest):
    """A pair after three nights of HUB (items A1..C3), and the tools to stop
    the fourth run, whose list is d\\n, where a scenario needs it."""

    def setUp(self):
        self.d, self.backups = self.hub_runs()

    def stop_where(self, done, what):
        self.crash_where(self.d, done, what)

    def count(self, name):
        """How many items were ever added for `name`: live ones and those
        purged since (a purge only marks the record deleted)."""
        table = xf.read_table(self.d.file(TABLE))
        return sum(1 for r in table.records
                   if r["AGENDA"].rstrip(b" ") == b"DAILY" and r["DONE"] != b"A"
                   and r["CMDSTR"].rstrip(b" ") == name)

    def assert_names(self, **expected):
        """How often each name was added, and the pair clean."""
        for name, times in expected.items():
            self.assertEqual(self.count(b"XX" + name.upper().encode()), times, name)
        self.d.assert_clean(self)

    def assert_settled(self):
        self.assertFalse(xf.live_journal(self.d.path), "a journal is left")
        self.assertFalse(self.d.exists(TAKEN), "commit.lst is left")

    def nightly(self, expect_rc=0):
        out, rc = self.d.twoklen("DAILY", "HUB")
        self.assertEqual(rc, expect_rc, out)
        return out

    def mark_done(self, name):
        """Another program of the suite marks the item of `name` finished,
        in place."""
        table = xf.read_table(self.d.file(TABLE))
        for recno, record in enumerate(table.records, 1):
            if record["CMDSTR"].rstrip(b" ") == b"XX" + name:
                xf.patch(self.d.file(TABLE), table.offset_of(recno, "DONE"), b"Y")
                return
        self.fail("no item " + repr(name))


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


class CrashedNights(Night):
    """Stopped runs, what happens meanwhile, and the same command again."""

    def test_scenarios(self):
        # what, where the run stops, what happens meanwhile, then the status
        # of the same nightly command and how often each name is an item
        def nothing(t):
            pass

        def bbs_appends_to_taken(t):  # the BBS had the list open: its write lands in commit.lst
            append(t.d.file(TAKEN), b"e\n")

        def new_list(t):
            t.d.write(LIST, b"e\r\nf")  # its last line has no line end

        def new_list_and_append(t):
            append(t.d.file(TAKEN), b"g\n")
            t.d.write(LIST, b"e\n")

        def new_list_with_eof_mark(t):
            t.d.write(LIST, b"e\n\x1agarbage after the mark\n")

        def foreign_write(t):
            t.mark_done(b"D")  # the item the run added: bytes the run wrote

        def foreign_write_and_new_list(t):
            t.mark_done(b"D")
            t.d.write(LIST, b"e\n")

        cases = [
            ("pending, nothing else", taken_pending, nothing, 0, dict(d=1)),
            ("pending, BBS appended", taken_pending, bbs_appends_to_taken, 0, dict(d=1, e=1)),
            ("pending, new list", taken_pending, new_list, 0, dict(d=1, e=1, f=1)),
            ("pending, new list and append", taken_pending, new_list_and_append, 0,
             dict(d=1, e=1, g=1)),
            ("pending, new list with a Ctrl-Z", taken_pending, new_list_with_eof_mark, 0,
             dict(d=1, e=1, garbage=0)),
            ("committed, nothing else", taken_committed, nothing, 1, dict(d=1)),
            ("committed, BBS appended", taken_committed, bbs_appends_to_taken, 0,
             dict(d=1, e=1)),
            ("committed, foreign write", taken_committed, foreign_write, 1, dict(d=1)),
            ("committed, foreign write, new list", taken_committed, foreign_write_and_new_list, 0,
             dict(d=1, e=1)),
        ]
        for what, where, meanwhile, rc, names in cases:
            with self.subTest(what):
                self.setUp()
                self.stop_where(where, what)
                meanwhile(self)
                out = self.nightly(rc)
                if rc == 1:
                    self.assertEqual(out, NOT_FOUND)
                self.assert_settled()
                self.assertFalse(self.d.exists(LIST), "every name is in: the list is gone")
                self.assert_names(**names)
                # The next night: a plain run of a plain list.
                self.d.write(LIST, b"z\n")
                self.nightly()
                self.assert_settled()
                self.assert_names(z=1, **names)

    def test_cron_alone_with_a_damaged_journal_says_what_to_do(self):
        self.stop_where(taken_pending, "a taken list")
        xf.patch(self.d.file(TABLE), 1, bytes([90, 1, 1]))  # another program's header date
        before = self.d.snapshot()
        out = self.nightly(1)
        self.assertEqual(out, tr.JOURNAL_REFUSAL)
        self.assertEqual(self.d.snapshot(), before)

    def test_a_missing_list_without_a_journal_opens_nothing(self):
        out = self.nightly(1)
        self.assertEqual(out, NOT_FOUND)


class OperatorCommands(Night):
    """agendadb journal apply and discard in each state: never a name lost
    or added twice, never a half rolled-forward table."""

    def restore_backup_in_place(self):
        for name, data in self.backups[2].items():  # the pair before the fourth run
            with open(self.d.file(name), "r+b") as f:
                f.write(data)
                f.truncate()

    def test_apply_and_discard(self):
        cases = [
            # state, what happens first, command, its status, then the names
            # after the next nightly run (which adds what came back)
            ("pending", None, "apply", 0, dict(d=1)),
            ("pending", None, "discard", 0, dict(d=1)),
            ("committed", None, "apply", 0, dict(d=1)),
            ("committed", None, "discard", 0, dict(d=1)),
            ("committed", "backup", "discard", 0, dict(d=1)),
            ("committed", "backup", "apply", 1, None),
            ("committed", "foreign", "apply", 0, dict(d=1)),
            ("committed", "foreign", "discard", 0, dict(d=1)),
        ]
        for st, first, command, rc, names in cases:
            with self.subTest(state=st, first=first, command=command):
                self.setUp()
                self.stop_where(taken_pending if st == "pending" else taken_committed, st)
                if first == "backup":
                    self.restore_backup_in_place()
                elif first == "foreign":
                    self.mark_done(b"D")  # the suite ran the item and marked it done
                before = self.d.snapshot()
                out, got = self.d.agendadb("journal", command)
                self.assertEqual(got, rc, out)
                if rc == 1:
                    self.assertEqual(self.d.snapshot(), before)
                    self.assertIn(b"nothing changed", out)
                    self.assertIn(b"agendadb journal discard", out)
                    continue
                self.assert_settled()
                # Whatever came back is added by the next night, once.
                if self.d.exists(LIST):
                    self.nightly()
                self.assert_settled()
                self.assertFalse(self.d.exists(LIST))
                self.assert_names(**names)

    def test_discard_rolls_a_half_written_pair_back_around_other_writes(self):
        index = tr.read(self.d.file(INDEX))
        self.crash_where(self.d, lambda d: state(d) == b"ROLL" and tr.read(d.file(INDEX)) != index
                         and not d.exists(TAKEN), "a half-written pair")
        xf.patch(self.d.file(TABLE), 1, bytes([90, 1, 1]))  # another program's header date
        before = self.d.snapshot()
        out = self.nightly(1)  # its list is still there: the run starts
        self.assertTrue(out.endswith(tr.journal_refusal(b"agendadb journal discard")), out)
        self.assertEqual(self.d.snapshot(), before)
        out, rc = self.d.agendadb("journal", "discard")
        self.assertEqual(rc, 0, out)
        self.assertIn(b"dropped the run's record", out)
        self.assertEqual(tr.read(self.d.file(TABLE))[1:4], bytes([90, 1, 1]), "the other's date stays")
        self.nightly()
        self.assert_settled()
        self.assert_names(d=1)


class ReservedName(Night):
    """commit.lst that is not ours is never renamed over, written or removed."""

    def test_files_at_commit_lst(self):
        def hard_link(d):
            os.link(d.file(LIST), d.file(TAKEN))

        def operators_file(d):
            d.write(TAKEN, b"my own notes\n")

        def directory(d):
            os.mkdir(d.file(TAKEN))

        def symlink(d):
            os.symlink("elsewhere", d.file(TAKEN))

        def fifo(d):  # never opened: nothing waits on it
            os.mkfifo(d.file(TAKEN))

        for make in (hard_link, operators_file, directory, symlink, fifo):
            with self.subTest(make.__name__):
                self.setUp()
                self.d.write(LIST, b"d\n")
                make(self.d)
                before = self.d.snapshot()
                kind = os.lstat(self.d.file(TAKEN))
                out = self.nightly(1)
                self.assertTrue(out.endswith(IN_THE_WAY), out)
                self.assertEqual(self.d.snapshot(), before)
                after = os.lstat(self.d.file(TAKEN))
                self.assertEqual((after.st_ino, after.st_mode), (kind.st_ino, kind.st_mode))
                self.assertEqual(self.count(b"XXD"), 0)
                # Once it is moved away, the list is added once.
                if os.path.isdir(self.d.file(TAKEN)) and not os.path.islink(self.d.file(TAKEN)):
                    os.rmdir(self.d.file(TAKEN))
                else:
                    os.remove(self.d.file(TAKEN))
                self.nightly()
                self.assert_settled()
                self.assertFalse(self.d.exists(LIST))
                self.assert_names(d=1)


class WriterDuringTheRun(Night):
    """A BBS that holds the list open and writes while a paused run takes it."""

    def paused_run(self, point, act):
        """Runs the nightly command until its pause point `point`, lets
        act(fd) write through a descriptor opened on the list before the run,
        then lets the run finish; returns its output and status."""
        gate = programs.PauseGate(self.d.path, point)
        fd = os.open(self.d.file(LIST), os.O_WRONLY | os.O_APPEND)
        try:
            running = self.d.run(tr.BIN, "DAILY", "HUB", pause=gate.setting, wait=False)
            self.assertTrue(gate.reached(running), "never reached " + point)
            act(fd)
        finally:
            os.close(fd)
            gate.open()
        out, err = running.communicate(timeout=60)
        gate.clear()
        return out + programs.without_summary(err), running.returncode

    def test_append_after_the_rename_keeps_every_name(self):
        # The writer's name lands in the taken list, past the bytes read:
        # the commit goes in, and the next run reads the list again from there.
        self.d.write(LIST, b"d\n")
        out, rc = self.paused_run("taken", lambda fd: os.write(fd, b"e\n"))
        self.assertEqual(rc, 0, out)
        self.assertEqual(tr.read(self.d.file(TAKEN)), b"d\ne\n")
        self.assert_names(d=1, e=0)
        self.nightly()
        self.assert_settled()
        self.assert_names(d=1, e=1)

    def test_rewrite_in_place_keeping_size_and_time_is_noticed(self):
        self.d.write(LIST, b"d\n")
        path = self.d.file(LIST)
        times = os.stat(path)

        def rewrite(_fd):
            with open(self.d.file(TAKEN), "r+b") as f:
                f.write(b"x\n")
            os.utime(self.d.file(TAKEN), ns=(times.st_atime_ns, times.st_mtime_ns))

        out, rc = self.paused_run("taken", rewrite)
        self.assertEqual(rc, 1, out)
        self.assertTrue(out.endswith(CHANGED + CHANGED_HINT), out)
        self.assertEqual(tr.read(path), b"x\n")
        self.assert_settled()
        self.nightly()
        self.assert_names(d=0, x=1)

    def test_new_list_written_while_the_old_is_taken(self):
        self.d.write(LIST, b"d\n")

        def new_list(_fd):
            self.d.write(LIST, b"e\n")

        out, rc = self.paused_run("taken", new_list)
        self.assertEqual(rc, 0, out)  # the taken list is unchanged: its commit goes in
        self.assertEqual(tr.read(self.d.file(LIST)), b"e\n")
        self.assert_settled()
        self.nightly()
        self.assert_names(d=1, e=1)

    def test_append_after_the_commit_mark_stays_for_the_next_run(self):
        self.d.write(LIST, b"d\n")
        out, rc = self.paused_run("committed", lambda fd: os.write(fd, b"e\n"))
        self.assertEqual(rc, 0, out)
        self.assertFalse(self.d.exists(LIST))
        self.assertEqual(tr.read(self.d.file(TAKEN)), b"d\ne\n")  # kept: e is not read yet
        self.assert_names(d=1, e=0)
        self.nightly()
        self.assert_settled()
        self.assert_names(d=1, e=1)


class HeldWhileSettling(Night):
    """A file the settling of an interrupted run's journal needs, held by
    another program: the error names that file, in both programs, and the
    run after the holder lets go settles and adds each name once."""

    @unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS)
    def test_the_held_file_is_named(self):
        # (file held, as 2klen names it). A POSIX lock on commit.lst does not
        # keep the settling from putting it back under the list's name (the
        # Windows suite holds it with share modes, which do).
        for held, shown in [(JOURNAL, b"COMMIT.JNL"), (INDEX, b"AGENDAS.NTX")]:
            with self.subTest(held=held):
                self.setUp()
                self.stop_where(taken_pending, "commit.lst beside a pending journal")
                holder = programs.hold_lock(self.d.file(held), "flock")
                try:
                    out = self.nightly(expect_rc=1)
                    list_out, list_rc = self.d.agendadb("list")
                    check_out, check_rc = self.d.agendadb("check")
                finally:
                    programs.release(holder)
                self.assertTrue(out.endswith(b"\nError opening %s -> -3\n" % shown), out)
                for done, rc in ((list_out, list_rc), (check_out, check_rc)):
                    self.assertEqual(rc, 1, done)
                    self.assertIn(b"agendadb: cannot open %s: " % held.encode(), done)
                    self.assertIn(b" (-3)", done)
                self.nightly()
                self.assert_settled()
                self.assert_names(a1=1, d=1)


if __name__ == "__main__":
    unittest.main()
