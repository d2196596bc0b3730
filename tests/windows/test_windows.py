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
  * examples/NIGHTLY.BAT under Wine's cmd, with a BBS without a list.

Every program is started through tests/blackbox/programs.py, which also
checks that each line the program prints ends in CR LF.

Environment: as the common suites, with TWOKLEN_WINE set, and WINHOLD_BIN
(the helper).
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402

WINHOLD = os.environ.get("WINHOLD_BIN", "")
TABLE, INDEX = "agen40.DBF", "agendas.NTX"
BBS_NAME_ERROR = b"\nError - BBS name must have 1 to 8 characters and no path or blank characters.\n"


def adding(agenda, bbs):
    return b"Adding to Agenda %s for %s\n" % (agenda, bbs)


class Dir(programs.WorkDir):
    """A temporary directory holding a copy of the small pair and a list."""

    def __init__(self, test):
        super().__init__(test, "2klen-win-", "small")

    def snapshot(self):
        out = {}
        # The history of runs beside the pair is no part of what is judged.
        for name in sorted(set(os.listdir(self.path)) - {"agendas.log"}):
            with open(self.file(name), "rb") as f:
                out[name] = f.read()
        return out


class Holder:
    """winhold.exe holding a file open with share mode 0 until released."""

    def __init__(self, path, work):
        self.ready = os.path.join(work, "ready")
        self.release = os.path.join(work, "release")
        self.log = open(os.path.join(work, "winhold.log"), "wb")
        self.process = subprocess.Popen([programs.WINE, WINHOLD, path, self.ready, self.release],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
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


def windows_path(path):
    """The path Wine's drive Z: gives a POSIX path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_only(test, path):
    """Marks a file read-only as Wine keeps the attribute: no write permission."""
    os.chmod(path, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    test.addCleanup(lambda: os.path.exists(path) and os.chmod(path, stat.S_IRUSR | stat.S_IWUSR))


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
                # Wine keeps the read-only attribute as a file without write
                # permission (and, run as root, would let a program write it).
                os.chmod(d.file(name), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
                self.addCleanup(os.chmod, d.file(name), stat.S_IRUSR | stat.S_IWUSR)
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

    def hold(self, path):
        """winhold holding `path` with share mode 0, in a work directory of
        its own that the test removes."""
        self.assertTrue(os.path.isfile(WINHOLD), "WINHOLD_BIN names no helper")
        work = tempfile.mkdtemp(prefix="winhold-")
        self.addCleanup(shutil.rmtree, work, True)
        return Holder(path, work)

    def while_held(self, d, name, *commands):
        """What each (program, args) of `commands` did, run in d one after
        the other while winhold holds d's file `name`."""
        holder = self.hold(d.file(name))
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
                holder = self.hold(d.file(name))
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
        holder = self.hold(d.file("HUB.DLR"))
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

    def test_nightly_batch_file_of_the_examples(self):
        with open(os.path.join(ROOT, "examples", "NIGHTLY.BAT"), encoding="ascii") as f:
            batch = f.read()
        d = Dir(self)
        batch = batch.replace("CD /D C:\\BBS\\AGENDA", "CD /D " + windows_path(d.path))
        self.assertIn(windows_path(d.path), batch)
        d.write("NIGHTLY.BAT", batch.replace("\n", "\r\n").encode("ascii"))
        shutil.copy(programs.TWOKLEN, d.file("2KLEN.EXE"))

        def night():
            done = subprocess.run([programs.WINE, "cmd", "/c", "NIGHTLY.BAT"], cwd=d.path,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            return done.returncode, done.stdout.replace(b"\r\n", b"\n")

        first = len(xf.read_table(d.file(TABLE)).records)

        def items():
            return [(r["ID"].rstrip(b" "), r["CMDSTR"].rstrip(b" "))
                    for r in xf.read_table(d.file(TABLE)).records[first:]]

        # HUB has a list, NODE2 none: HUB's files are added, no failure.
        d.write("HUB.DLR", b"a.zip\n")
        self.assertEqual(night(), (0, b""))
        self.assertEqual(items(), [(b"HUB", b"XXA.ZIP")])
        self.assertFalse(os.path.exists(d.file("HUB.DLR")))
        # Neither has a list.
        self.assertEqual(night(), (0, b""))
        # HUB's run fails (a line too long): reported, its list kept, and
        # NODE2's run still goes through.
        d.write("HUB.DLR", b"x" * 40 + b"\n")
        d.write("NODE2.DLR", b"b.zip\n")
        self.assertEqual(night(), (1, b"2klen failed for HUB: see NIGHTLY.LOG; HUB.DLR is kept for "
                                      b"the next night\n"))
        self.assertEqual(items(), [(b"HUB", b"XXA.ZIP"), (b"NODE2", b"XXB.ZIP")])
        self.assertTrue(os.path.exists(d.file("HUB.DLR")))
        self.assertFalse(os.path.exists(d.file("NODE2.DLR")))
        with open(d.file("NIGHTLY.LOG"), "rb") as f:
            log = f.read()
        self.assertIn(b"line 1 of HUB.DLR is longer than 37 characters", log)
        self.assertIn(b"Added file B.ZIP", log)


if __name__ == "__main__":
    unittest.main()
