#!/usr/bin/python3
"""examples/NIGHTLY.BAT, the nightly batch file of docs/windows.md, run
under Wine's cmd through each case a night may bring:

  * HUB has a list, NODE2 none: HUB's files are added, nothing reported;
  * neither has a list: nothing run, nothing reported;
  * HUB's run fails (a line too long): reported, its list kept, NODE2's
    run still goes through;
  * a COMMIT.LST that is not a list 2klen took lies there: HUB's run is
    refused and reported (its list is kept); NODE2, without a list, is not
    a failure, although 2klen ran for it;
  * the list of a run cut short is in COMMIT.LST: the next night's run
    settles it and adds its names once;
  * a run cut short inside its commit (its list left as COMMIT.LST) is
    reported; the BBS after it, without a list, is not;
  * the directory cannot be reached: nothing run, status 2.

Environment: as tests/windows/test_windows.py.
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winsupport import ROOT, TAKEN, Dir, interrupted_in_commit, windows_path  # noqa: E402
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402

KEPT = b"2klen failed for %s: see NIGHTLY.LOG; its list is kept for the next night\n"


@unittest.skipUnless(programs.WINDOWS, "Windows builds under Wine only")
class NightlyBatch(unittest.TestCase):
    def setUp(self):
        self.d = Dir(self)
        self.first = len(xf.read_table(self.d.file("agen40.DBF")).records)

    def install(self, directory):
        """The batch file of the examples, its CD /D pointed at `directory`."""
        with open(os.path.join(ROOT, "examples", "NIGHTLY.BAT"), encoding="ascii") as f:
            batch = f.read()
        self.assertIn("SET AGENDA=C:\\BBS\\AGENDA\n", batch)
        batch = batch.replace("SET AGENDA=C:\\BBS\\AGENDA\n", "SET AGENDA=%s\n" % windows_path(directory))
        self.d.write("NIGHTLY.BAT", batch.replace("\n", "\r\n").encode("ascii"))
        shutil.copy(programs.TWOKLEN, self.d.file("2KLEN.EXE"))

    def night(self, fault=None):
        env = dict(os.environ)
        env.pop("XBASE_FAULT", None)
        if fault:
            env["XBASE_FAULT"] = fault
        done = subprocess.run([programs.WINE, "cmd", "/c", "NIGHTLY.BAT"], cwd=self.d.path, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return done.returncode, done.stdout.replace(b"\r\n", b"\n")

    def items(self):
        return [(r["ID"].rstrip(b" "), r["CMDSTR"].rstrip(b" "))
                for r in xf.read_table(self.d.file("agen40.DBF")).records[self.first:]]

    def log(self):
        return self.d.read("NIGHTLY.LOG")

    def stop_after_the_list_is_taken(self):
        """The stop (XBASE_FAULT=stop:N) of a run for HUB that leaves its
        list as COMMIT.LST beside a pending journal, found by trying."""
        for n in range(1, 60):
            d = Dir(self)
            d.write("HUB.DLR", b"x.zip\n")
            done = programs.run(programs.TWOKLEN, ["daily", "hub"], d.path, fault="stop:%d" % n)
            if done.returncode == programs.STOPPED and d.exists(TAKEN) and not d.exists("HUB.DLR"):
                return "stop:%d" % n
        self.fail("no stop leaves the list as commit.lst")

    def test_each_night(self):
        self.install(self.d.path)
        d = self.d
        d.write("HUB.DLR", b"a.zip\n")
        self.assertEqual(self.night(), (0, b""))
        self.assertEqual(self.items(), [(b"HUB", b"XXA.ZIP")])
        self.assertFalse(d.exists("HUB.DLR"))
        # Neither has a list.
        self.assertEqual(self.night(), (0, b""))
        # HUB's run fails: reported, its list kept; NODE2's goes through.
        d.write("HUB.DLR", b"x" * 40 + b"\n")
        d.write("NODE2.DLR", b"b.zip\n")
        self.assertEqual(self.night(), (1, KEPT % b"HUB"))
        self.assertEqual(self.items(), [(b"HUB", b"XXA.ZIP"), (b"NODE2", b"XXB.ZIP")])
        self.assertTrue(d.exists("HUB.DLR"))
        self.assertFalse(d.exists("NODE2.DLR"))
        self.assertIn(b"line 1 of HUB.DLR is longer than 37 characters", self.log())
        self.assertIn(b"Added file B.ZIP", self.log())
        # A COMMIT.LST that is not a list 2klen took: HUB is refused and
        # reported; NODE2 has no list, and its run's "not found" is no failure.
        d.write("HUB.DLR", b"c.zip\n")
        d.write(TAKEN, b"someone else's\n")
        self.assertEqual(self.night(), (1, KEPT % b"HUB"))
        self.assertIn(b"commit.lst is in the way", self.log())
        self.assertIn(b"NODE2.DLR not found", self.log())
        os.remove(d.file(TAKEN))
        # The list of a run cut short is in COMMIT.LST: the night's first
        # run settles it, puts it back and adds it.
        os.remove(d.file("HUB.DLR"))
        interrupted_in_commit(self, d, names=b"d.zip\n")
        self.assertEqual(self.night(), (0, b""))
        self.assertEqual(self.items()[-1:], [(b"HUB", b"XXD.ZIP")])
        self.assertFalse(d.exists(TAKEN) or d.exists("HUB.DLR"))

    def test_a_run_cut_short_in_its_commit_is_reported(self):
        stop = self.stop_after_the_list_is_taken()
        self.install(self.d.path)
        self.d.write("HUB.DLR", b"e.zip\n")
        # HUB's run stops with its list in COMMIT.LST: reported. NODE2 has
        # no list; the COMMIT.LST it finds was there before its run.
        self.assertEqual(self.night(fault=stop), (1, KEPT % b"HUB"))
        # The next night puts the list back and adds it, once.
        self.assertEqual(self.night(), (0, b""))
        self.assertEqual(self.items(), [(b"HUB", b"XXE.ZIP")])
        self.assertFalse(self.d.exists(TAKEN) or self.d.exists("HUB.DLR"))

    def test_a_directory_it_cannot_reach_runs_nothing(self):
        # A mapped drive missing in the scheduler's session, say.
        self.install(os.path.join(self.d.path, "missing"))
        self.d.write("HUB.DLR", b"a.zip\n")
        before = self.d.snapshot()
        rc, out = self.night()
        self.assertEqual((rc, out), (2, b"NIGHTLY.BAT: cannot reach the agenda files in %s: "
                                        b"nothing was run\n" % windows_path(
                                            self.d.file("missing")).encode()))
        self.assertEqual(self.d.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
