#!/usr/bin/python3
"""Black-box tests of `agendadb backup DIR` and `agendadb restore DIR`.

A backup is a byte-for-byte copy of the pair taken under its locks (a left
journal settled first), complete under its names or not there at all; a
restore puts a backup that passes the structural check back in place of the
pair through the journal, so that a stop or a failure at any of its file
operations leaves the pair as before or as the backup once the next program
(the nightly run alone) has settled it. Judged by the bytes of the files,
our byte reader, the Debian readers in tests/readers and `agendadb check`.

Environment: AGENDADB_BIN, TWOKLEN_BIN, TWOKLEN_FIXTURES.
"""
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import test_2klen  # noqa: E402
import xbase_files as xf  # noqa: E402

TABLE, INDEX = "agen40.DBF", "agendas.NTX"
PAIR = (TABLE, INDEX)


class Dir(test_2klen.Dir):
    def __init__(self, test, fixture="small"):
        super().__init__(test, fixture)

    def agendadb(self, *args, fault=None):
        done = programs.run(programs.AGENDADB, list(args), self.path, fault=fault, timeout=120)
        return done.stdout, done.stderr, done.returncode

    def twoklen(self, *args):
        done = programs.run(programs.TWOKLEN, list(args), self.path)
        return done.stdout, done.returncode

    def pair(self, where="."):
        return tuple(self.read(os.path.join(where, name)) for name in PAIR)

    def changed(self):
        """Changes the pair as a night and a sysop would."""
        self.write("HUB.DLR", b"new1.zip\r\nnew2.zip\r\n")
        out, rc = self.twoklen("DAILY", "HUB")
        self.test.assertEqual(rc, 0, out)
        self.test.assertEqual(self.agendadb("done", "NEWS", "--bbs", "HUB", "1")[2], 0)


def leave_pending_journal(test, d):
    """Stops a run of d's where it leaves a pending journal and the list taken."""
    for n in range(1, 60):
        twin = Dir(test)
        twin.write("HUB.DLR", b"a.zip\r\n")
        programs.run(programs.TWOKLEN, ["DAILY", "HUB"], twin.path, fault="stop:%d" % n)
        if xf.live_journal(twin.path) and twin.exists("commit.lst"):
            d.write("HUB.DLR", b"a.zip\r\n")
            programs.run(programs.TWOKLEN, ["DAILY", "HUB"], d.path, fault="stop:%d" % n)
            test.assertTrue(xf.live_journal(d.path))
            return
    test.fail("no stop left a pending journal")


class BackupTest(unittest.TestCase):
    def dir(self):
        return Dir(self)

    def assert_one_line(self, err, *words):
        self.assertEqual(err.count(b"\n"), 1, err)
        for word in words:
            self.assertIn(word, err)


class Backup(BackupTest):
    def test_a_copy_of_every_byte(self):
        for target in ("bk", "new/deeper/bk"):
            with self.subTest(target=target):
                d = self.dir()
                if not programs.WINDOWS:
                    os.chmod(d.file(TABLE), 0o640)
                out, err, rc = d.agendadb("backup", target)
                self.assertEqual((rc, err), (0, b""), out)
                self.assertTrue(out.startswith(b"agendadb: backed up agen40.DBF and agendas.NTX "
                                               b"into " + target.encode()), out)
                self.assertEqual(d.pair(target), d.pair())
                self.assertEqual(sorted(os.listdir(d.file(target))), sorted(PAIR))
                if not programs.WINDOWS:
                    self.assertEqual(stat.S_IMODE(os.stat(d.file(target + "/" + TABLE)).st_mode), 0o640)
                d.check_pair(target + "/" + TABLE, target + "/" + INDEX)

    def test_a_journal_is_settled_first(self):
        d = self.dir()
        leave_pending_journal(self, d)
        twin = self.dir()
        leave_pending_journal(self, twin)
        self.assertEqual(twin.agendadb("check")[2], 0)
        out, err, rc = d.agendadb("backup", "bk")
        self.assertEqual((rc, err), (0, b""), out)
        self.assertIn(b"journal left by an interrupted run", out)
        self.assertFalse(xf.live_journal(d.path))
        self.assertEqual(d.pair("bk"), twin.pair())
        self.assertEqual(d.pair(), twin.pair())

    def test_refusals_write_nothing(self):
        def holds_a_backup(d):
            os.mkdir(d.file("bk"))
            d.write("bk/AGEN40.DBF", b"older")

        def is_a_file(d):
            d.write("bk", b"")

        def no_pair(d):
            os.remove(d.file(INDEX))

        cases = [(holds_a_backup, [b"holds agen40.DBF already", b"new directory"]),
                 (is_a_file, [b"not a directory"]),
                 (no_pair, [b"cannot open agendas.NTX", b"(-2)"])]
        for setup, words in cases:
            with self.subTest(setup.__name__):
                d = self.dir()
                setup(d)
                before = d.snapshot()
                out, err, rc = d.agendadb("backup", "bk")
                self.assertEqual((rc, out), (1, b""), err)
                self.assert_one_line(err, *words)
                self.assertEqual(d.snapshot(), before)

    @unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS)
    def test_a_pair_another_program_holds(self):
        d = self.dir()
        holder = programs.hold_lock(d.file(TABLE), "lockf")
        try:
            out, err, rc = d.agendadb("backup", "bk")
        finally:
            programs.release(holder)
        self.assertEqual((rc, out), (1, b""))
        self.assert_one_line(err, b"agen40.DBF", b"(-3)")
        self.assertFalse(d.exists("bk"))

    def test_a_damaged_pair_is_copied_and_said_to_fail(self):
        d = self.dir()
        d.patch_field(3, "ORDER", b"\x09")  # the key of record 3 no longer matches its entry
        out, err, rc = d.agendadb("backup", "bk")
        self.assertEqual(rc, 0, out + err)
        self.assert_one_line(err, b"fails the check", b"restore refuses")
        self.assertEqual(d.pair("bk"), d.pair())

    def test_a_stop_leaves_a_whole_backup_or_none(self):
        for n in programs.sampled(range(1, 30)):
            with self.subTest(stop=n):
                d = self.dir()
                _out, _err, rc = d.agendadb("backup", "bk", fault="stop:%d" % n)
                if rc == 0:
                    break
                self.assertEqual(rc, programs.STOPPED)
                there = [name for name in PAIR if d.exists("bk/" + name)]
                if there == list(PAIR):
                    self.assertEqual(d.pair("bk"), d.pair())
                elif there:  # one of the two: restore refuses it, a new backup goes elsewhere
                    out, err, rc = d.agendadb("restore", "bk")
                    self.assertEqual(rc, 1, out)
                else:  # only .part files: the next backup into bk removes them
                    out, err, rc = d.agendadb("backup", "bk")
                    self.assertEqual((rc, err), (0, b""), out)
                    self.assertEqual(sorted(os.listdir(d.file("bk"))), sorted(PAIR))
                    self.assertEqual(d.pair("bk"), d.pair())
        else:
            self.fail("the backup never finished")


class Restore(BackupTest):
    def backed_up_and_changed(self):
        d = self.dir()
        self.assertEqual(d.agendadb("backup", "bk")[2], 0)
        d.changed()
        return d

    def test_puts_the_backup_back(self):
        d = self.backed_up_and_changed()
        if not programs.WINDOWS:
            for name in PAIR:
                os.chmod(d.file(name), 0o640)
        self.assertNotEqual(d.pair(), d.pair("bk"))
        out, err, rc = d.agendadb("restore", "bk")
        self.assertEqual((rc, err), (0, b""), out)
        self.assertTrue(out.startswith(b"agendadb: restored agen40.DBF and agendas.NTX from bk"), out)
        self.assertEqual(d.pair(), d.pair("bk"))
        self.assertFalse(xf.live_journal(d.path))
        self.assertFalse(d.exists(TABLE + ".restore") or d.exists(INDEX + ".restore"))
        if not programs.WINDOWS:
            for name in PAIR:
                self.assertEqual(stat.S_IMODE(os.stat(d.file(name)).st_mode), 0o640)
        d.check_pair()
        self.assertIn(b"agendadb restore - -: 0 added, 0 purged, restored from bk, exit 0",
                      d.read(xf.HISTORY_NAME))
        # The nightly run works on the restored pair.
        d.write("HUB.DLR", b"after.zip\r\n")
        out, rc = d.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 0, out)
        d.check_pair()

    def test_refusals_change_nothing(self):
        def damaged_backup(d):
            xf.patch(d.file("bk/" + INDEX), 1024 + 2, b"\x7f\x7f")

        def other_layout(d):
            fields = list(xf.AGENDA_FIELDS)
            fields[1] = ("DONE", "C", 2)
            xf.write_table(d.file("bk/" + TABLE), [], fields=fields)
            xf.write_index(d.file("bk/" + INDEX), [])

        def backup_lacks_index(d):
            os.remove(d.file("bk/" + INDEX))

        def pair_missing(d):
            os.remove(d.file(TABLE))

        cases = [(damaged_backup, "bk", [b"cannot restore from bk: the backup fails the check"]),
                 (other_layout, "bk", [b"fails the check", b"DONE of type C width 2"]),
                 (backup_lacks_index, "bk", [b"agendas.NTX", b"(-2)"]),
                 (None, "nowhere", [b"nowhere", b"(-2)"]),
                 (None, ".", [b"the pair itself"]),
                 (pair_missing, "bk", [b"agen40.DBF is missing", b"agendadb init"])]
        for setup, source, words in cases:
            with self.subTest(setup=setup and setup.__name__, source=source):
                d = self.backed_up_and_changed()
                if setup:
                    setup(d)
                before = d.snapshot()
                out, err, rc = d.agendadb("restore", source)
                self.assertEqual((rc, out), (1, b""), err)
                self.assert_one_line(err, *words)
                self.assertEqual(d.snapshot(), before)

    def stopped_restores(self, mode):
        """(before, backup, the pair after the stop, the status) for each
        changing operation of a restore stopped or failed there."""
        ref = self.backed_up_and_changed()
        self.assertEqual(ref.agendadb("restore", "bk")[2], 0)
        for n in programs.sampled(range(1, 40)):
            d = self.backed_up_and_changed()
            before, backup = d.pair(), d.pair("bk")
            out, err, rc = d.agendadb("restore", "bk", fault="%s:%d" % (mode, n))
            yield n, d, before, backup, (out, err, rc)
            if rc == 0:
                return
        self.fail("the restore never finished")

    def test_a_stop_at_each_step_then_the_nightly_run(self):
        seen = set()
        for n, d, before, backup, (_out, _err, rc) in self.stopped_restores("stop"):
            with self.subTest(stop=n):
                if rc == 0:
                    self.assertEqual(d.pair(), backup)
                    continue
                self.assertEqual(rc, programs.STOPPED)
                # The nightly run alone: it settles what the restore left,
                # then adds its list to the pair it finds.
                d.write("HUB.DLR", b"night.zip\r\n")
                out, rc = d.twoklen("DAILY", "HUB")
                self.assertEqual(rc, 0, out)
                self.assertFalse(xf.live_journal(d.path))
                table, _index = d.check_pair()
                names = [r["CMDSTR"].rstrip() for _n, r in table.live()]
                self.assertEqual(names.count(b"XXNIGHT.ZIP"), 1)
                restored = b"XXNEW1.ZIP" not in names  # the backup predates the night's items
                seen.add(restored)
                ref = Dir(self)
                if not restored:
                    ref.changed()
                ref.write("HUB.DLR", b"night.zip\r\n")
                self.assertEqual(ref.twoklen("DAILY", "HUB")[1], 0)
                self.assertEqual([test_2klen.record_line(r) for r in table.records],
                                 [test_2klen.record_line(r) for r in ref.table().records])
                # A later restore finishes over whatever copies the stop left.
                self.assertEqual(d.agendadb("restore", "bk")[2], 0)
                self.assertEqual(d.pair(), backup)
        self.assertEqual(seen, {False, True})

    def test_a_failure_at_each_step(self):
        for n, d, before, backup, (out, err, rc) in self.stopped_restores("fail"):
            with self.subTest(fail=n):
                if rc == 0:
                    self.assertEqual(d.pair(), backup)
                    continue
                self.assertEqual((rc, out), (1, b""))
                self.assert_one_line(err, b"(-7)")
                self.assertEqual(d.agendadb("check")[2], 0)
                self.assertFalse(xf.live_journal(d.path))
                self.assertIn(d.pair(), (before, backup))
                if b"finishes the restore" in err:
                    self.assertEqual(d.pair(), backup)

    @unittest.skipIf(programs.WINDOWS, "the pause gate is a POSIX test hook here")
    def test_the_pair_stays_locked_while_the_copies_are_made(self):
        d = self.backed_up_and_changed()
        gate = programs.PauseGate(d.path, "copied")
        env = dict(os.environ, XBASE_PAUSE=gate.setting)
        env.pop("XBASE_FAULT", None)
        restoring = subprocess.Popen([programs.AGENDADB, "restore", "bk"], cwd=d.path, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(gate.reached(restoring))
            d.write("HUB.DLR", b"night.zip\r\n")
            out, rc = d.twoklen("DAILY", "HUB")
            self.assertEqual(rc, 1)
            self.assertIn(b"-> -3\n", out)
        finally:
            gate.open()
            out, err = restoring.communicate(timeout=60)
            gate.clear()
        self.assertEqual(restoring.returncode, 0, err)
        self.assertEqual(d.pair(), d.pair("bk"))


if __name__ == "__main__":
    unittest.main()
