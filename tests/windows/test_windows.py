#!/usr/bin/python3
"""Black-box tests of the Windows builds that only make sense on Windows.

Run under Wine by tests/windows/run-wine-tests.sh, after the common suites:

  * a table or index that another Windows program holds open with share
    mode 0 (the helper winhold.exe) is refused as locked, nothing changed;
  * a BBS name that Windows takes for a device (CON, NUL, COM1, ... with or
    without an extension) is refused like any bad BBS name, and names that
    only resemble one are files like any other;
  * a table or index marked read-only is refused, nothing changed;
  * a name with a character above 127 is read in the OEM code page: the
    argument names the file spelt with that character, and the table holds
    the character's OEM byte, as a DOS program stored it. run-wine-tests.sh
    sets a locale whose OEM code page is 437, where A-umlaut is 0x8E; an
    argument with a character code page 437 lacks (L-stroke, fullwidth
    letters) is refused, never taken for a look-alike;
  * a list and a journal marked read-only, over two nights: no journal or
    commit.lst is left behind, and the second night works;
  * a holder that lets go after a moment (of the table, the index, the
    journal or the list): the run waits for it and goes through; one that
    does not: -3, nothing changed, and an open error names the file held,
    commit.jnl included;
  * \\?\ paths given to agendadb -C, one longer than 260 characters;
  * a holder of the list that opens it during the run with a share mode
    without delete (read, read-write): the commit waits for it, and fails
    naming the list if it does not let go; with delete sharing the list is
    taken all the same;
  * commit.lst held (share mode 0, read, read-write) while the journal of an
    interrupted run is settled, and a read-only pending journal: the error
    names that file, in both programs.

Every program is started through tests/blackbox/programs.py, which also
checks that each line the program prints ends in CR LF.

Environment: as the common suites, with TWOKLEN_WINE set, and WINHOLD_BIN
(the helper).
"""
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winsupport import (INDEX, JOURNAL, TABLE, TAKEN, Dir, adding, hold, interrupted_in_commit,  # noqa: E402
                        read_only, windows_path)
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402

BBS_NAME_ERROR = b"\nError - BBS name must have 1 to 8 characters and no path or blank characters.\n"


def no_journal_left(test, d):
    """No commit.lst and no journal for an operator: at most an idle one."""
    test.assertFalse(os.path.exists(d.file("commit.lst")))
    test.assertFalse(xf.live_journal(d.path))
    journal = programs.run(programs.AGENDADB, ["journal"], d.path)
    test.assertEqual(journal.returncode, 0, journal.stdout + journal.stderr)
    test.assertNotIn(b"interrupted", journal.stdout + journal.stderr)


@unittest.skipUnless(programs.WINDOWS, "Windows builds under Wine only")
class WindowsTests(unittest.TestCase):
    def test_file_held_with_share_mode_0_is_locked(self):
        for name, which in [(TABLE, b"AGEN40.DBF"), (INDEX, b"AGENDAS.NTX")]:
            with self.subTest(file=name):
                d = Dir(self)
                d.write("HUB.DLR", b"a.zip\n")
                before = d.snapshot()
                run, reindex = self.while_held(d, name, (programs.TWOKLEN, ["daily", "hub"]),
                                               (programs.AGENDADB, ["reindex"]))
                self.assertEqual((run.stdout, run.returncode),
                                 (adding(b"DAILY", b"HUB") +
                                  b"\nError opening %s -> -3\n" % which, 1))
                self.assertEqual((reindex.returncode, reindex.stdout), (1, b""))
                self.assertTrue(reindex.stderr.startswith(
                    b"agendadb: cannot open %s: " % name.encode()), reindex.stderr)
                self.assertEqual(d.snapshot(), before)
                # Once the holder lets go, the same run goes through.
                self.assertEqual(programs.run(programs.TWOKLEN, ["daily", "hub"],
                                              d.path).returncode, 0)

    def test_a_list_held_with_share_mode_0_is_not_taken(self):
        # The share mode is the lock of a list on Windows: a list another
        # program holds is left alone, and goes in once it lets go.
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\n")
        before = d.snapshot()
        run, = self.while_held(d, "HUB.DLR", (programs.TWOKLEN, ["daily", "hub"]))
        self.assertEqual((run.stdout, run.returncode),
                         (adding(b"DAILY", b"HUB") * 2 +
                          b"\nError - HUB.DLR is locked by another program: nothing changed.\n", 1))
        self.assertEqual(d.snapshot(), before)
        self.assertEqual(programs.run(programs.TWOKLEN, ["daily", "hub"], d.path).returncode, 0)
        self.assertFalse(os.path.exists(d.file("HUB.DLR")))

    def test_device_names_are_not_bbs_names(self):
        # COM\u00b2 is byte 0xFD in code page 437, a superscript two to Windows.
        devices = ["CON", "con", "Prn", "AUX", "NUL", "nul.x", "COM1", "com9", "LPT1",
                   "lpt9.dlr", "CON.", "Aux.txt", "COM0", "lpt0", "COM\u00b2", "lpt\u00b2.x",
                   "CONIN$", "conout$"]
        for bbs in devices:
            with self.subTest(bbs=bbs):
                d = Dir(self)
                d.write("HUB.DLR", b"a.zip\n")
                before = d.snapshot()
                done = programs.run(programs.TWOKLEN, ["daily", bbs], d.path)
                self.assertEqual((done.stdout, done.returncode), (BBS_NAME_ERROR, 1))
                self.assertEqual(d.snapshot(), before)
        # Names that only resemble a device are names of files.
        for bbs in ["CONX", "NULL", "COM10", "COM", "XCON", "PRNA.B", "CONIN"]:
            with self.subTest(bbs=bbs):
                d = Dir(self)
                d.write(bbs.upper() + ".DLR", b"a.zip\n")
                done = programs.run(programs.TWOKLEN, ["daily", bbs], d.path)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertFalse(os.path.exists(d.file(bbs.upper() + ".DLR")))

    def test_read_only_files_are_refused(self):
        for name, which in [(TABLE, b"AGEN40.DBF"), (INDEX, b"AGENDAS.NTX")]:
            with self.subTest(file=name):
                d = Dir(self)
                d.write("HUB.DLR", b"a.zip\n")
                read_only(self, d.file(name))
                before = d.snapshot()
                done = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)
                self.assertEqual((done.stdout, done.returncode),
                                 (adding(b"DAILY", b"HUB") +
                                  b"\nError opening %s -> -11\n" % which, 1))
                self.assertEqual(d.snapshot(), before)

    def test_names_above_127_are_oem_bytes(self):
        d = Dir(self)
        d.write("\u00c4BC.DLR", b"a.zip\n")  # the file system holds the name in Unicode
        done = programs.run(programs.TWOKLEN, ["daily", "\u00c4bc"], d.path)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertTrue(done.stdout.startswith(adding(b"DAILY", b"\x8eBC") * 2), done.stdout)
        self.assertFalse(os.path.exists(d.file("\u00c4BC.DLR")))
        table = xf.read_table(d.file(TABLE))
        self.assertEqual(table.records[-1]["ID"], b"\x8eBC".ljust(8))
        self.assertEqual(table.records[-1]["CMDSTR"].rstrip(b" "), b"XXA.ZIP")
        # A directory named with such a character, given to agendadb -C.
        os.mkdir(d.file("\u00dcber"))
        for name in (TABLE, INDEX):
            shutil.copy(d.file(name), d.file("\u00dcber"))
        listed = programs.run(programs.AGENDADB, ["-C", "\u00dcber", "check"], d.path)
        self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
        self.assertTrue(listed.stdout.startswith(b"agendadb: clean: "), listed.stdout)

    def test_names_without_an_exact_oem_form_are_refused(self):
        # L-stroke and fullwidth letters are not in code page 437; Windows
        # would map them to L and HUB by best fit.
        for bbs, look_alike in [("\u0141HUB", "LHUB.DLR"), ("\uff48\uff55\uff42", "HUB.DLR")]:
            with self.subTest(bbs=bbs):
                d = Dir(self)
                d.write(look_alike, b"a.zip\n")
                before = d.snapshot()
                done = programs.run(programs.TWOKLEN, ["daily", bbs], d.path)
                self.assertEqual((done.stdout, done.returncode),
                                 (b"\nError - argument 2 has a character the code page of file "
                                  b"names cannot spell exactly.\n", 1))
                self.assertEqual(d.snapshot(), before)
        d = Dir(self)
        os.mkdir(d.file("\u0141"))
        done = programs.run(programs.AGENDADB, ["-C", "\u0141", "check"], d.path)
        self.assertEqual((done.returncode, done.stdout), (2, b""))
        self.assertEqual(done.stderr, b"agendadb: argument 2 has a character the code page of "
                                      b"file names cannot spell exactly\n")

    def test_a_program_in_a_directory_without_an_oem_form_runs(self):
        # Only the arguments after the program's own path name files.
        d = Dir(self)
        os.mkdir(d.file("\u0141bin"))
        program = shutil.copy(programs.TWOKLEN, d.file("\u0141bin"))
        d.write("HUB.DLR", b"a.zip\n")
        done = programs.run(program, ["daily", "hub"], d.path)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertFalse(os.path.exists(d.file("HUB.DLR")))

    def test_read_only_list_and_journal_over_two_nights(self):
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\n")
        read_only(self, d.file("HUB.DLR"))
        night1 = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)
        self.assertEqual(night1.returncode, 0, night1.stdout)
        self.assertFalse(os.path.exists(d.file("HUB.DLR")))
        no_journal_left(self, d)
        self.assertTrue(os.path.exists(d.file("commit.jnl")))  # idle, kept for the next commit
        # Night 2: a read-only list again, and the idle journal read-only too.
        d.write("HUB.DLR", b"b.zip\n")
        read_only(self, d.file("HUB.DLR"))
        read_only(self, d.file("commit.jnl"))
        night2 = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)
        self.assertEqual(night2.returncode, 0, night2.stdout)
        self.assertIn(b"Added file B.ZIP\n", night2.stdout)
        self.assertFalse(os.path.exists(d.file("HUB.DLR")))
        no_journal_left(self, d)
        names = [r["CMDSTR"].rstrip(b" ") for r in xf.read_table(d.file(TABLE)).records]
        self.assertEqual(names[-2:], [b"XXA.ZIP", b"XXB.ZIP"])
        check = programs.run(programs.AGENDADB, ["check"], d.path)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def while_held(self, d, name, *commands):
        """What each (program, args) of `commands` did, run in d one after
        the other while winhold holds d's file `name`."""
        holder = hold(self, d.file(name))
        try:
            return [programs.run(program, args, d.path) for program, args in commands]
        finally:
            holder.stop()

    def test_a_holder_that_lets_go_after_a_moment_is_waited_for(self):
        # As a virus scanner does: the file is held when the run starts and
        # let go 1 s later, within the 1.1 s the run retries for after its
        # first try, which comes after the start.
        for name in (TABLE, INDEX, "commit.jnl"):
            with self.subTest(file=name):
                d = Dir(self)
                if name == "commit.jnl":
                    d.write("HUB.DLR", b"x.zip\n")
                    self.assertEqual(programs.run(programs.TWOKLEN, ["daily", "hub"],
                                                  d.path).returncode, 0)
                d.write("HUB.DLR", b"a.zip\n")
                holder = hold(self, d.file(name))
                timer = threading.Timer(1.0, holder.let_go)
                timer.start()
                try:
                    run = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)
                finally:
                    timer.join()
                    holder.stop()
                self.assertEqual(run.returncode, 0, run.stdout)
                self.assertIn(b"Added file A.ZIP\n", run.stdout)
                self.assertFalse(os.path.exists(d.file("HUB.DLR")))

    def test_a_list_held_for_a_moment_is_waited_for(self):
        # The run stops at its pause point, after the table and the index
        # are open and before it reads the list; the list is let go 0.3 s
        # after the run goes on, so its first try surely meets the holder.
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\n")
        work = tempfile.mkdtemp(prefix="pause-")
        self.addCleanup(shutil.rmtree, work, True)
        go = os.path.join(work, "go")
        holder = hold(self, d.file("HUB.DLR"))
        done = {}
        os.environ["XBASE_PAUSE"] = "held:" + windows_path(go)
        run = threading.Thread(target=lambda: done.update(
            run=programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)))
        run.start()
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(go + ".reached") and time.monotonic() < deadline:
                time.sleep(0.02)
            open(go, "wb").close()
            time.sleep(0.3)
        finally:
            holder.stop()
            run.join()
            del os.environ["XBASE_PAUSE"]
        self.assertEqual(done["run"].returncode, 0, done["run"].stdout)
        self.assertIn(b"Added file A.ZIP\n", done["run"].stdout)
        self.assertFalse(os.path.exists(d.file("HUB.DLR")))

    def test_a_held_journal_is_named(self):
        d = Dir(self)
        d.write("HUB.DLR", b"x.zip\n")
        self.assertEqual(programs.run(programs.TWOKLEN, ["daily", "hub"], d.path).returncode, 0)
        d.write("HUB.DLR", b"a.zip\n")
        before = d.snapshot()
        run, check = self.while_held(d, "commit.jnl", (programs.TWOKLEN, ["daily", "hub"]),
                                     (programs.AGENDADB, ["check"]))
        self.assertEqual((run.stdout, run.returncode),
                         (adding(b"DAILY", b"HUB") + b"\nError opening COMMIT.JNL -> -3\n", 1))
        self.assertEqual(check.returncode, 1)
        self.assertIn(b"commit.jnl", check.stderr)
        self.assertEqual(d.snapshot(), before)

    def test_long_paths_for_agendadb(self):
        d = Dir(self)
        deep = d.path
        while len(deep) < 300:  # past the 260 characters of a plain path
            deep = os.path.join(deep, "agenda files " + "x" * 40)
        os.makedirs(deep)
        for name in (TABLE, INDEX):
            shutil.copy(d.file(name), deep)
        # The same directory, ended with a separator and not.
        for given in ("\\\\?\\" + windows_path(deep), "\\\\?\\" + windows_path(deep) + "\\"):
            with self.subTest(dir=given):
                for command in (["check"], ["list"], ["reindex"], ["check"]):
                    done = programs.run(programs.AGENDADB, ["-C", given] + command, d.path)
                    self.assertEqual(done.returncode, 0, (command, done.stdout, done.stderr))
                self.assertTrue(done.stdout.startswith(b"agendadb: clean: "), done.stdout)
        # Every file went where the path says: no name holding a '/' beside it.
        self.assertEqual(sorted(os.listdir(deep)), sorted([INDEX, TABLE, "agendas.log"]))


    def run_held_at(self, d, point, path, access, share, let_go_after=None):
        """Runs 2klen daily hub in d up to its pause point `point`, makes
        winhold take `path` there (with `access` and `share`), lets the run
        go on, and the holder let go `let_go_after` seconds later (never,
        with None, until the run is over). What the run did."""
        gate = os.path.join(tempfile.mkdtemp(prefix="gate-"), "go")
        self.addCleanup(shutil.rmtree, os.path.dirname(gate), True)
        os.environ["XBASE_PAUSE"] = "%s:%s" % (point, windows_path(gate))
        done = {}
        run = threading.Thread(target=lambda: done.update(
            run=programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)))
        run.start()
        holder = None
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(gate + ".reached") and time.monotonic() < deadline:
                time.sleep(0.02)
            holder = hold(self, path, access, share)
            open(gate, "wb").close()
            if let_go_after is not None:
                time.sleep(let_go_after)
                holder.let_go()
        finally:
            run.join()
            del os.environ["XBASE_PAUSE"]
            if holder is not None:
                holder.stop()
        return done["run"]

    def test_a_list_held_during_the_commit_in_each_share_mode(self):
        # A scanner opens the list for reading after the run has read it. A
        # share mode without delete keeps the commit from taking the list
        # away: the commit waits for it (about a second), and changes
        # nothing if it is still held then. With delete sharing the list is
        # taken while held, as Windows lets a file so opened be renamed.
        cannot = b"\nError - HUB.DLR cannot be deleted: nothing was added.\n"
        for share, let_go_after, taken in [("r", None, False), ("rw", None, False),
                                           ("r", 0.4, True), ("rw", 0.4, True),
                                           ("rwd", None, True)]:
            with self.subTest(share=share, let_go_after=let_go_after):
                d = Dir(self)
                d.write("HUB.DLR", b"a.zip\n")
                before = d.snapshot()
                run = self.run_held_at(d, "read", d.file("HUB.DLR"), "r", share, let_go_after)
                if taken:
                    self.assertEqual(run.returncode, 0, run.stdout)
                    self.assertIn(b"Added file A.ZIP\n", run.stdout)
                    self.assertFalse(d.exists("HUB.DLR"))
                else:
                    self.assertEqual(run.returncode, 1, run.stdout)
                    self.assertTrue(run.stdout.endswith(cannot), run.stdout)
                    self.assertEqual({n: b for n, b in d.snapshot().items() if n != JOURNAL},
                                     {n: b for n, b in before.items() if n != JOURNAL})
                # A list another program still had open when the run ended
                # stays taken (commit.lst) until a later run finds it let go.
                if not (taken and let_go_after is None):
                    self.assertFalse(d.exists(TAKEN))
                self.assertFalse(xf.live_journal(d.path))

    def test_commit_lst_held_while_a_journal_is_settled(self):
        # The list an interrupted run took is in commit.lst; another program
        # holds it when the next run settles the journal: share mode 0 keeps
        # it from being read, share mode read from being renamed back. The
        # error names commit.lst in both programs; once the holder lets go,
        # the next run settles the journal and adds the names once.
        for share in ("0", "r", "rw"):
            with self.subTest(share=share):
                d = Dir(self)
                interrupted_in_commit(self, d)
                holder = hold(self, d.file(TAKEN), "rw" if share == "0" else "r", share)
                try:
                    run = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)
                    listed = programs.run(programs.AGENDADB, ["list"], d.path)
                finally:
                    holder.stop()
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertTrue(run.stdout.endswith(b"\nError opening COMMIT.LST -> -3\n"),
                                run.stdout)
                self.assertEqual(listed.returncode, 1)
                self.assertIn(b" commit.lst: ", listed.stderr)
                self.assertIn(b" (-3)", listed.stderr)
                again = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)
                self.assertEqual(again.returncode, 0, again.stdout)
                self.assertEqual(again.stdout.count(b"Added file A.ZIP\n"), 1, again.stdout)
                no_journal_left(self, d)
                self.assertFalse(d.exists("HUB.DLR"))

    def test_commit_lst_let_go_while_a_journal_is_settled_is_waited_for(self):
        d = Dir(self)
        interrupted_in_commit(self, d)
        holder = hold(self, d.file(TAKEN), "r", "r")
        timer = threading.Timer(0.5, holder.let_go)
        timer.start()
        try:
            run = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)
        finally:
            timer.join()
            holder.stop()
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(run.stdout.count(b"Added file A.ZIP\n"), 1, run.stdout)
        no_journal_left(self, d)

    def test_a_read_only_pending_journal_is_named(self):
        d = Dir(self)
        interrupted_in_commit(self, d)
        read_only(self, d.file(JOURNAL))
        before = d.snapshot()
        run = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)
        # The list is in commit.lst: the run settles the journal first.
        self.assertEqual((run.stdout, run.returncode), (b"\nError opening COMMIT.JNL -> -11\n", 1))
        listed = programs.run(programs.AGENDADB, ["list"], d.path)
        self.assertEqual(listed.returncode, 1)
        self.assertIn(b"cannot open commit.jnl: ", listed.stderr)
        self.assertEqual(d.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
