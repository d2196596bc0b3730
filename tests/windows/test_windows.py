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
    sets a locale whose OEM code page is 437, where A-umlaut is 0x8E.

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
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402

FIXTURES = os.environ.get("TWOKLEN_FIXTURES") or os.path.join(ROOT, "tests", "fixtures")
WINHOLD = os.environ.get("WINHOLD_BIN", "")
TABLE, INDEX = "agen40.DBF", "agendas.NTX"
BBS_NAME_ERROR = b"\nError - BBS name must have 1 to 8 characters and no path or blank characters.\n"


def adding(agenda, bbs):
    return b"Adding to Agenda %s for %s\n" % (agenda, bbs)


class Dir:
    """A temporary directory holding a copy of the small pair and a list."""

    def __init__(self, test):
        self.path = tempfile.mkdtemp(prefix="2klen-win-")
        test.addCleanup(shutil.rmtree, self.path, True)
        for name in (TABLE, INDEX):
            shutil.copy(os.path.join(FIXTURES, "small", name), self.path)

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, data):
        with open(self.file(name), "wb") as f:
            f.write(data)

    def snapshot(self):
        out = {}
        for name in sorted(os.listdir(self.path)):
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

    def stop(self):
        open(self.release, "wb").close()
        self.process.wait(timeout=30)
        self.log.close()


@unittest.skipUnless(programs.WINDOWS, "Windows builds under Wine only")
class WindowsTests(unittest.TestCase):
    def test_file_held_with_share_mode_0_is_locked(self):
        self.assertTrue(os.path.isfile(WINHOLD), "WINHOLD_BIN names no helper")
        for name, which in [(TABLE, b"AGEN40.DBF"), (INDEX, b"AGENDAS.NTX")]:
            with self.subTest(file=name):
                d = Dir(self)
                d.write("HUB.DLR", b"a.zip\n")
                work = tempfile.mkdtemp(prefix="winhold-")
                self.addCleanup(shutil.rmtree, work, True)
                before = d.snapshot()
                holder = Holder(d.file(name), work)
                try:
                    run = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)
                    reindex = programs.run(programs.AGENDADB, ["reindex"], d.path)
                finally:
                    holder.stop()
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
        work = tempfile.mkdtemp(prefix="winhold-")
        self.addCleanup(shutil.rmtree, work, True)
        before = d.snapshot()
        holder = Holder(d.file("HUB.DLR"), work)
        try:
            run = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path)
        finally:
            holder.stop()
        self.assertEqual((run.stdout, run.returncode),
                         (adding(b"DAILY", b"HUB") * 2 +
                          b"\nError - HUB.DLR is locked by another program: nothing changed.\n", 1))
        self.assertEqual(d.snapshot(), before)
        self.assertEqual(programs.run(programs.TWOKLEN, ["daily", "hub"], d.path).returncode, 0)
        self.assertFalse(os.path.exists(d.file("HUB.DLR")))

    def test_device_names_are_not_bbs_names(self):
        devices = ["CON", "con", "Prn", "AUX", "NUL", "nul.x", "COM1", "com9", "LPT1",
                   "lpt9.dlr", "CON.", "Aux.txt"]
        for bbs in devices:
            with self.subTest(bbs=bbs):
                d = Dir(self)
                d.write("HUB.DLR", b"a.zip\n")
                before = d.snapshot()
                done = programs.run(programs.TWOKLEN, ["daily", bbs], d.path)
                self.assertEqual((done.stdout, done.returncode), (BBS_NAME_ERROR, 1))
                self.assertEqual(d.snapshot(), before)
        # Names that only resemble a device are names of files.
        for bbs in ["CONX", "NULL", "COM10", "COM", "LPT0", "XCON", "PRNA.B"]:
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


if __name__ == "__main__":
    unittest.main()
