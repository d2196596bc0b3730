#!/usr/bin/python3
"""Black-box tests of a journal left by an interrupted run that meets the
writes of another xBase program, and of a directory that stops taking
changes while a run holds it.

Each case stops the fourth nightly run of a pair (three nights of HUB,
items A1..C3, then a run whose list is d) at a chosen point, lets another
program write into the pair the way xBase programs do (a recall of a purged
record, a pack in place, an append of a record with its key, a DONE mark),
then runs the nightly command alone, or the one command its refusal names,
and checks every name once, the other program's records kept, and the pair
clean by `agendadb check` and the independent reader of tests/readers.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import test_list_life as ll  # noqa: E402
import test_recovery as tr  # noqa: E402
import xbase_files as xf  # noqa: E402

TABLE, INDEX, JOURNAL, TAKEN, LIST = ll.TABLE, ll.INDEX, ll.JOURNAL, ll.TAKEN, ll.LIST
READERS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "readers")


def rewrite_in_place(path, data):
    """Writes `data` over the file at `path`, keeping its inode, as a program
    that opens a file and rewrites it does."""
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate()


class ForeignProgram:
    """Another xBase program working on the pair while a journal lies beside
    it. It does its work on a copy of the pair with the built tools, which
    write sound files, and puts the bytes back in place: what lands in the
    files is what such a program writes, and the journal never sees it."""

    def __init__(self, test, d):
        self.test, self.d = test, d

    def _on_a_copy(self, *commands):
        work = tempfile.mkdtemp(prefix="2klen-foreign-")
        self.test.addCleanup(shutil.rmtree, work, True)
        for name in (TABLE, INDEX):
            shutil.copy(self.d.file(name), work)
        for program, args, listed in commands:
            if listed is not None:
                with open(os.path.join(work, listed[0]), "wb") as f:
                    f.write(listed[1])
            done = subprocess.run([program, *args], cwd=work, capture_output=True, timeout=60)
            self.test.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for name in (TABLE, INDEX):
            rewrite_in_place(self.d.file(name), programs.read(os.path.join(work, name)))

    def recall(self, name):
        """Writes ' ' back into the deletion flag of the purged item `name`."""
        table = xf.read_table(self.d.file(TABLE))
        for recno, record in enumerate(table.records, 1):
            if record["CMDSTR"].rstrip(b" ") == b"XX" + name and record["_deleted"]:
                xf.patch(self.d.file(TABLE), table.offset_of(recno), b" ")
                return
        self.test.fail("no purged item " + repr(name))

    def pack(self):
        """Packs the table in place and rebuilds its index."""
        self._on_a_copy((tr.AGENDADB, ["pack"], None))

    def append(self, name):
        """Appends an item of agenda WEEKLY from BBS NODE, with its key."""
        self._on_a_copy((tr.BIN, ["WEEKLY", "NODE"], ("NODE.DLR", name + b"\n")))


class Checked(ll.Night):
    def setUp(self):
        super().setUp()
        self.foreign = ForeignProgram(self, self.d)

    def times(self, name, agenda=b"DAILY"):
        """How often `name` is a live item of `agenda`."""
        table = xf.read_table(self.d.file(TABLE))
        return sum(1 for _n, r in table.live() if r["AGENDA"].rstrip(b" ") == agenda
                   and r["DONE"] != b"A" and r["CMDSTR"].rstrip(b" ") == b"XX" + name)

    def assert_sound(self):
        """`agendadb check` finds the pair clean, and the independent reader
        of the index finds an entry for every record, none twice."""
        self.d.assert_clean(self)
        table = xf.read_table(self.d.file(TABLE))
        index = xf.read_index(self.d.file(INDEX))
        self.assertEqual(index.faults, [])
        live = {n for n, _r in table.live()}
        self.assertTrue(live <= {recno for _key, recno in index.entries})
        # The readers of Debian's xBase modules, where this machine has them.
        done = subprocess.run(["perl", os.path.join(READERS, "ntx_walk.pl"), self.d.file(INDEX)],
                              capture_output=True, timeout=60)
        if done.returncode == 0:
            listed = [line for line in done.stdout.splitlines() if line.strip()]
            self.assertEqual(len(listed), len(index.entries), done.stdout)
        done = subprocess.run(["/usr/bin/python3", os.path.join(READERS, "dbf_dump.py"),
                               self.d.file(TABLE)], capture_output=True, timeout=60)
        if done.returncode == 0:
            rows = done.stdout.splitlines()
            self.assertEqual(len(rows), table.count)
            self.assertEqual(sum(1 for r in rows if not r.startswith(b"*")), len(live))


class CommittedJournalMeetsForeignWrites(Checked):
    """Killed after the commit mark: whatever the other program writes, the
    nightly command alone finishes the commit and keeps the other's bytes."""

    def test_cases(self):
        def recall(t):
            t.foreign.recall(b"A1")

        def pack(t):
            t.foreign.pack()

        def recall_and_mark(t):
            t.foreign.recall(b"A1")
            t.mark_done(b"D")

        cases = [
            # what the other program does, whether the recalled A1 is live,
            # and whether D is still an item after the next night's purge
            ("recall of a purged record", recall, 1, 1),
            ("pack in place", pack, 0, 1),
            ("recall, then a DONE mark on the new item", recall_and_mark, 1, 0),
        ]
        for what, meanwhile, a1, d_kept in cases:
            with self.subTest(what):
                self.setUp()
                self.mark_done(b"A1")  # the fourth run purges it
                self.stop_where(ll.taken_committed, what)
                meanwhile(self)
                out = self.nightly(1)
                self.assertEqual(out, ll.NOT_FOUND, self.d.agendadb("journal"))
                self.assert_settled()
                self.assertEqual(self.times(b"D"), 1)
                self.assertEqual(self.times(b"A1"), a1)
                # The recall left a live record whose key the run had taken
                # out: the other program's index is the operator's to rebuild.
                out, rc = self.d.agendadb("reindex")
                self.assertEqual(rc, 0, out)
                self.assert_sound()
                self.d.write(LIST, b"z\n")
                self.nightly()
                self.assert_settled()
                self.assertEqual((self.times(b"D"), self.times(b"Z")), (d_kept, 1))
                self.assert_sound()

    def test_a_backup_put_back_whole_is_refused_with_the_command_that_settles_it(self):
        self.stop_where(ll.taken_committed, "committed")
        for name, data in self.backups[2].items():
            rewrite_in_place(self.d.file(name), data)
        before = self.d.snapshot()
        out = self.nightly(1)
        self.assertEqual(out, tr.journal_refusal(b"agendadb journal discard"))
        self.assertEqual(self.d.snapshot(), before)
        out, rc = self.d.agendadb("journal", "discard")
        self.assertEqual(rc, 0, out)
        self.nightly()
        self.assert_settled()
        self.assertEqual(self.times(b"D"), 1)
        self.assert_sound()


class PendingJournalMeetsForeignWrites(Checked):
    """Killed with the list taken, before the commit mark, the run's records
    already in the table; then another program writes into the pair. The
    nightly command refuses with the one command that settles it, and that
    command keeps the other program's records, drops the run's (saying so,
    marks on them included) and brings the list back: every name once."""

    def crashed(self, meanwhile):
        self.setUp()
        self.mark_done(b"A1")  # the run purges it
        self.stop_where(ll.taken_pending, "a taken list")
        meanwhile(self)

    def assert_once(self, w1):
        self.assert_settled()
        self.assertEqual(self.times(b"D"), 1)
        self.assertEqual(self.times(b"A1"), 0, "purged again by the next run")
        self.assertEqual(self.times(b"W1", b"WEEKLY"), w1)
        self.assert_sound()

    def test_cases(self):
        def append(t):
            t.foreign.append(b"w1")

        def append_and_mark(t):
            t.foreign.append(b"w1")
            t.mark_done(b"D")

        def mark(t):
            t.mark_done(b"D")

        def recall(t):
            t.foreign.recall(b"A1")

        cases = [
            # what the other program does; whether the nightly command alone
            # settles it; what the discard says; W1 items at the end
            ("append of a record with its key", append, False,
             [b"dropped the run's record", b"kept record"], 1),
            ("append, and a DONE mark on the run's item", append_and_mark, False,
             [b"marked done by another program since: the mark goes with it", b"kept record"], 1),
            ("a DONE mark on the run's item", mark, False,
             [b"marked done by another program since"], 0),
            ("recall of the record the run purged", recall, True, [], 0),
        ]
        for what, meanwhile, alone, said, w1 in cases:
            with self.subTest(what):
                self.crashed(meanwhile)
                if alone:
                    self.nightly()
                else:
                    before = self.d.snapshot()
                    out = self.nightly(1)
                    self.assertEqual(out, tr.journal_refusal(b"agendadb journal discard"))
                    self.assertEqual(self.d.snapshot(), before)
                    out, rc = self.d.agendadb("journal", "apply")
                    self.assertEqual(rc, 1, out)
                    self.assertIn(b"nothing changed; run 'agendadb journal discard'", out)
                    self.assertEqual(self.d.snapshot(), before)
                    out, rc = self.d.agendadb("journal", "discard")
                    self.assertEqual(rc, 0, out)
                    for words in said:
                        self.assertIn(words, out)
                    self.assertEqual(self.d.read(LIST), b"d\n", "the list comes back")
                    self.nightly()
                self.assert_once(w1)
                self.d.write(LIST, b"z\n")
                self.nightly()
                self.assertEqual(self.times(b"Z"), 1)
                self.assert_once(w1)

    def test_a_stop_at_every_step_of_the_discard(self):
        """A crash, the other program's append, the discard killed at each of
        its changing operations, then the nightly command and, where it
        refuses, the command it names: every name once at the end."""
        for n in range(1, 80):
            with self.subTest(stop=n):
                self.crashed(lambda t: t.foreign.append(b"w1"))
                out, rc = self.d.agendadb("journal", "discard", fault="stop:%d" % n)
                finished = rc == 0
                for _round in range(3):
                    out = self.d.twoklen("DAILY", "HUB")
                    if out[1] == 0 or b"not found" in out[0]:
                        break
                    refusal = out[0].strip().rsplit(b"run ", 1)[-1].rstrip(b".")
                    self.assertEqual(refusal, b"agendadb journal discard", out)
                    done = self.d.agendadb("journal", "discard")
                    self.assertEqual(done[1], 0, done)
                if self.d.exists(LIST):
                    self.nightly()
                self.assert_once(1)
                if finished:
                    return
        self.fail("the discard never finished")


def make_immutable(d):
    """chattr +i on the directory: no name in it can be made, renamed or
    removed, by root too; None, or why it cannot be done here."""
    done = subprocess.run(["chattr", "+i", d.path], capture_output=True)
    if done.returncode:
        return "chattr +i is not available here: %r" % done.stderr
    return None


def undo_immutable(d):
    subprocess.run(["chattr", "-i", d.path], capture_output=True)


def mount_read_only(d):
    """A read-only bind mount of the directory over itself: what the programs
    started afterwards see; None, or why it cannot be done here."""
    done = subprocess.run(["mount", "--bind", d.path, d.path], capture_output=True)
    if done.returncode:
        return "cannot bind-mount here: %r" % done.stderr
    done = subprocess.run(["mount", "-o", "remount,bind,ro", d.path], capture_output=True)
    if done.returncode:
        subprocess.run(["umount", d.path], capture_output=True)
        return "cannot remount read-only here: %r" % done.stderr
    return None


def undo_mount(d):
    subprocess.run(["umount", d.path], capture_output=True)


class ReadOnlyDirectory(Checked):
    """The directory stops taking changes while a run holds its list taken
    or committed: every program names the directory and says what to do,
    readers read the settled files, and once the directory is writable again
    the nightly command alone settles everything."""

    def paused_then(self, point, make):
        """The fourth run held at `point` while the directory is made
        read-only, then let go: it exits 0, its commit in."""
        self.d.write(LIST, b"d\n")
        # The gate lies elsewhere: the directory will refuse new names.
        gate = programs.PauseGate(programs.WorkDir(self, "2klen-gate-").path, point)
        running = self.d.run(tr.BIN, "DAILY", "HUB", pause=gate.setting, wait=False)
        self.assertTrue(gate.reached(running), "never reached " + point)
        why = make(self.d)
        gate.open()
        out, err = running.communicate(timeout=60)
        return why, out + programs.without_summary(err), running.returncode

    def test_cases(self):
        dir_line = (b"does not allow changes (permission denied, -11); make it writable, "
                    b"then run the command again\n")
        cases = [
            # how, where the run is held or killed, whether readers read on
            ("immutable", "taken", True),
            ("immutable", "committed", True),
            ("read-only mount", ll.taken_pending, False),
            ("read-only mount", ll.taken_committed, False),
        ]
        for how, where, readers_read in cases:
            with self.subTest(how=how, where=str(where)):
                self.setUp()
                make, undo = ((make_immutable, undo_immutable) if how == "immutable"
                              else (mount_read_only, undo_mount))
                if isinstance(where, str):
                    why, out, rc = self.paused_then(where, make)
                    if why:
                        self.skipTest(why)
                    self.assertEqual(rc, 0, out)
                    self.assertTrue(out.endswith(
                        b"Note - directory " + os.path.realpath(self.d.path).encode() +
                        b" does not allow changes: commit.jnl stays until it does; "
                        b"the next run settles it.\n"), out)
                    self.assertTrue(self.d.exists(TAKEN))
                else:
                    self.stop_where(where, "a taken list")
                    why = make(self.d)
                if why:
                    self.skipTest(why)
                self.addCleanup(undo, self.d)
                shown = os.path.realpath(self.d.path).encode()
                out, rc = self.d.agendadb("list")
                if readers_read:
                    # The journal itself still takes writes: settling keeps
                    # the taken list it cannot remove, recorded in the idle
                    # journal, and every command works on.
                    self.assertEqual(rc, 0, out)
                    self.assertIn(b"XXD", out)
                    self.assertFalse(xf.live_journal(self.d.path))
                    self.assertTrue(self.d.exists(TAKEN))
                    out, rc = self.d.agendadb("check")
                    self.assertEqual(rc, 0, out)
                else:
                    self.assertEqual(rc, 1, out)
                    self.assertEqual(out, b"agendadb: cannot settle the journal commit.jnl: "
                                     b"directory " + shown + b" " + dir_line)
                    for args in (["check"], ["done", "DAILY", "1"], ["journal", "discard"]):
                        out, rc = self.d.agendadb(*args)
                        self.assertEqual(rc, 1, out)
                        self.assertIn(b"directory " + shown + b" ", out, args)
                        self.assertNotIn(b"agen40.DBF", out, args)
                out, rc = self.d.twoklen("DAILY", "HUB")
                self.assertEqual(rc, 1, out)
                self.assertIn(b"directory " + shown, out)
                self.assertIn(b"nothing changed", out)
                undo(self.d)
                # Writable again: the nightly command alone settles it.
                self.d.write(LIST, b"z\n")
                self.nightly()
                self.assert_settled()
                self.assertEqual((self.times(b"D"), self.times(b"Z")), (1, 1))
                self.assert_sound()


if __name__ == "__main__":
    unittest.main()
