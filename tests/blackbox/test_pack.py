#!/usr/bin/python3
"""Black-box tests of `agendadb pack` and of `agendadb reindex` rebuilding a
lost index.

Each test works on a copy of a fixture (or a pair written by xbase_files) in
a temporary directory, runs the built tool and judges the files it leaves
with xbase_files' own reader, the Debian readers (python3-dbfread through
tests/readers/dbf_dump.py, DBD::XBase through ntx_walk.pl) and
`agendadb check`.

A pack is judged against what it must be: the records not marked deleted,
in their order, numbered from 1; the header as it was but for the count and
the date (written in the year convention the file used); one 0x1A after the
last record; an index holding exactly the kept records' keys with their new
numbers, its counter one up. The crash test stops or fails the pack at each
of its changing file operations and requires the pair, once a later program
has opened it, to be byte for byte the pair before or the pair after.

Environment: AGENDADB_BIN, TWOKLEN_BIN, TWOKLEN_FIXTURES.
"""
import fcntl
import os
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402
from programs import read  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
READERS = os.path.join(ROOT, "tests", "readers")
AGENDADB, TWOKLEN = programs.AGENDADB, programs.TWOKLEN
TABLE, INDEX, JOURNAL = "agen40.DBF", "agendas.NTX", "commit.jnl"
HAVE_DBFREAD = subprocess.run(["/usr/bin/python3", "-c", "import dbfread"],
                              capture_output=True).returncode == 0
HAVE_PERL_XBASE = shutil.which("perl") is not None and subprocess.run(
    ["perl", "-MXBase", "-e", "1"], capture_output=True).returncode == 0


class Dir(programs.ToolDir):
    def __init__(self, test, fixture=None):
        super().__init__(test, "agendadb_pack.", fixture)

    def pair(self):
        return read(self.file(TABLE)), read(self.file(INDEX))

    def names(self):
        return sorted(os.listdir(self.path))

    def delete(self, recnos):
        """Marks records deleted in the table, as a purge does (the index keeps them)."""
        table = xf.read_table(self.file(TABLE))
        for recno in recnos:
            xf.patch(self.file(TABLE), table.offset_of(recno), b"*")


class PackTest(unittest.TestCase):
    def assert_clean(self, d):
        out, err, rc = d.run("check")
        self.assertEqual((rc, err), (0, b""), out)
        self.assertTrue(out.splitlines()[-1].startswith(b"agendadb: clean: "), out)
        return out

    def assert_packed(self, d, raw_before, before_index):
        """The pair in d is the pack of the table bytes raw_before and before_index."""
        path = d.file("before.DBF")
        with open(path, "wb") as f:
            f.write(raw_before)
        before_table = xf.read_table(path)
        os.remove(path)
        after = xf.read_table(d.file(TABLE))
        kept = [r for r in before_table.records if not r["_deleted"]]
        self.assertEqual(after.records, kept)
        self.assertEqual(after.count, len(kept))
        self.assertEqual((after.version, after.header_length, after.record_length, after.fields),
                         (before_table.version, before_table.header_length,
                          before_table.record_length, before_table.fields))
        # The year convention stays: years since 1900 or within the century.
        self.assertEqual(after.date[0] >= 100, before_table.date[0] >= 100)
        self.assertEqual(after.trailer, b"\x1a")
        raw_after = read(d.file(TABLE))
        self.assertEqual(raw_after[12:32], raw_before[12:32])
        self.assertEqual(raw_after[32:after.header_length], raw_before[32:after.header_length])
        index = xf.read_index(d.file(INDEX))
        self.assertEqual(index.faults, [])
        self.assertEqual(index.unreached_pages, 0)
        self.assertEqual(index.entries,
                         sorted((xf.record_key(r), n + 1) for n, r in enumerate(kept)))
        self.assertEqual((index.counter, index.key_size, index.expression, index.unique),
                         ((before_index.counter + 1) & 0xFFFF, before_index.key_size,
                          before_index.expression, before_index.unique))
        self.assertEqual([n for n in d.names() if n.endswith((".pack", ".sort"))], [])
        self.assert_clean(d)
        if HAVE_DBFREAD:
            done = subprocess.run(["/usr/bin/python3", os.path.join(READERS, "dbf_dump.py"),
                                   d.file(TABLE)], capture_output=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(len(done.stdout.splitlines()), len(kept))
            self.assertNotIn(b"\n*", b"\n" + done.stdout)
        if HAVE_PERL_XBASE:
            done = subprocess.run(["perl", os.path.join(READERS, "ntx_walk.pl"), d.file(INDEX)],
                                  capture_output=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(len(done.stdout.splitlines()), len(kept))


class Pack(PackTest):
    CASES = [
        # (what, fixture, records to mark deleted: a list, or a function of the count)
        ("one finished item", "small", [7]),
        ("the first and the last record", "small", [1, 11]),
        ("every record", "small", lambda n: range(1, n + 1)),
        ("every third record of many", "large", lambda n: range(1, n + 1, 3)),
        ("equal keys", "dups", [2, 3, 5]),
        ("bytes above 127", "highbytes", lambda n: range(2, n + 1, 2)),
    ]

    def test_packs(self):
        for what, fixture, deleted in self.CASES:
            with self.subTest(what):
                d = Dir(self, fixture)
                count = xf.read_table(d.file(TABLE)).count
                recnos = list(deleted(count) if callable(deleted) else deleted)
                d.delete(recnos)
                raw_before = read(d.file(TABLE))
                before_table = xf.read_table(d.file(TABLE))
                before_index = xf.read_index(d.file(INDEX))
                size = len(read(d.file(TABLE)))
                out, err, rc = d.run("pack")
                self.assertEqual((rc, err), (0, b""), out)
                self.assertEqual(out.count(b"\n"), 1, out)
                self.assertIn(b"removed %d deleted record%s of %d, reclaimed %d bytes" %
                              (len(recnos), b"" if len(recnos) == 1 else b"s", count,
                               len(recnos) * before_table.record_length), out)
                self.assertEqual(len(read(d.file(TABLE))), size - len(recnos) * 157)
                self.assert_packed(d, raw_before, before_index)

    def test_year_convention_within_the_century_is_kept(self):
        d = Dir(self)
        records = [xf.header_record(b"DAILY"), xf.item_record(b"DAILY", b"HUB", b"A.ZIP", 1),
                   xf.item_record(b"DAILY", b"HUB", b"B.ZIP", 2, done=b"Y", _deleted=True)]
        xf.write_pair(d.path, records)
        xf.write_table(d.file(TABLE), records, date=(26, 1, 2))
        self.assertEqual(d.run("pack")[2], 0)
        self.assertLess(xf.read_table(d.file(TABLE)).date[0], 100)
        self.assertEqual(xf.read_table(d.file(TABLE)).count, 2)
        self.assert_clean(d)

    def test_nothing_deleted_changes_nothing(self):
        d = Dir(self, "small")
        before = d.pair()
        out, err, rc = d.run("pack")
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"nothing to pack", out)
        self.assertEqual(d.pair(), before)
        self.assertEqual(d.names(), [TABLE, INDEX])

    def test_the_packed_pair_takes_a_run(self):
        if not programs.available(TWOKLEN):
            self.skipTest("no 2klen binary")
        d = Dir(self, "small")
        d.delete([7])
        self.assertEqual(d.run("pack")[2], 0)
        with open(d.file("HUB.DLR"), "wb") as f:
            f.write(b"new.zip\n")
        out, _err, rc = d.run("DAILY", "HUB", program=TWOKLEN)
        self.assertEqual(rc, 0, out)
        self.assertIn(b"Next agenda item 6", out)
        self.assert_clean(d)

    @unittest.skipIf(programs.WINDOWS, "Windows files have no POSIX mode bits")
    def test_permissions_of_the_pair_are_kept(self):
        d = Dir(self, "small")
        d.delete([7])
        os.chmod(d.file(TABLE), 0o640)
        os.chmod(d.file(INDEX), 0o600)
        self.assertEqual(d.run("pack")[2], 0)
        self.assertEqual(stat.S_IMODE(os.stat(d.file(TABLE)).st_mode), 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(d.file(INDEX)).st_mode), 0o600)

    def test_unreadable_index_is_rebuilt_with_the_agenda_key(self):
        d = Dir(self, "small")
        d.delete([7])
        with open(d.file(INDEX), "wb") as f:
            f.write(b"\x99" * 2048)
        out, err, rc = d.run("pack")
        self.assertEqual((rc, err), (0, b""), out)
        self.assertIn(b"agendas.NTX cannot be read", out)
        index = xf.read_index(d.file(INDEX))
        self.assertEqual((index.expression, index.key_size, index.counter),
                         (b"AGENDA+ID+ORDER", 19, 1))
        self.assertEqual(len(index.entries), 10)
        self.assert_clean(d)


class Usage(PackTest):
    def test_help_names_pack_and_an_operand_is_a_usage_error(self):
        d = Dir(self, "small")
        out, err, rc = d.run("--help")
        self.assertEqual((rc, err), (0, b""))
        self.assertRegex(out, rb"\n  pack +remove the records marked deleted")
        self.assertIn(b"record numbers change", out)
        d.delete([7])
        before = d.pair()
        out, err, rc = d.run("pack", "now")
        self.assertEqual((rc, out), (2, b""))
        self.assertIn(b"usage: agendadb", err)
        self.assertEqual(d.pair(), before)


class Refusals(PackTest):
    def assert_refused(self, d, before, names, err, rc, start):
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith(start), err)
        self.assertEqual(d.pair(), before)
        self.assertEqual(d.names(), names)

    @unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS)
    def test_held_files(self):
        for name, lock in [(TABLE, fcntl.LOCK_SH), (INDEX, fcntl.LOCK_EX), (TABLE, None)]:
            with self.subTest(name, lock=lock):
                d = Dir(self, "small")
                d.delete([7])
                before, names = d.pair(), d.names()
                with open(d.file(name), "r+b") as held:
                    if lock is None:
                        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    else:
                        fcntl.flock(held, lock | fcntl.LOCK_NB)
                    out, err, rc = d.run("pack")
                self.assertEqual(out, b"")
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assert_refused(d, before, names, err, rc,
                                    b"agendadb: cannot open %s: " % name.encode())
                self.assertIn(b"(-3)", err)

    def test_damaged_table(self):
        cases = [
            ("not a table", lambda path: open(path, "wb").write(b"not a table")),
            ("shorter than its count", lambda path: open(path, "r+b").truncate(1000)),
            ("bad version", lambda path: xf.patch(path, 0, b"\x07")),
        ]
        for what, damage in cases:
            with self.subTest(what):
                d = Dir(self, "small")
                d.delete([7])
                damage(d.file(TABLE))
                before, names = d.pair(), d.names()
                out, err, rc = d.run("pack")
                self.assert_refused(d, before, names, err, rc, b"agendadb: cannot open agen40.DBF: ")
                self.assertIn(b"(-4)", err)

    def test_missing_index(self):
        d = Dir(self, "small")
        d.delete([7])
        os.remove(d.file(INDEX))
        before_table = read(d.file(TABLE))
        out, err, rc = d.run("pack")
        self.assertEqual(rc, 1)
        self.assertIn(b"agendas.NTX is missing", err)
        self.assertIn(b"reindex", err)
        self.assertEqual(read(d.file(TABLE)), before_table)
        self.assertEqual(d.names(), [TABLE])

    def test_journal_that_does_not_match(self):
        if not programs.available(TWOKLEN):
            self.skipTest("no 2klen binary")
        # A run stopped in its commit leaves a pending journal; the table is
        # then replaced by another copy, so the journal is not its own.
        for step in range(1, 40):
            d = Dir(self, "small")
            with open(d.file("HUB.DLR"), "wb") as f:
                f.write(b"new.zip\n")
            d.run("DAILY", "HUB", fault="stop:%d" % step, program=TWOKLEN)
            if not xf.live_journal(d.path) or read(d.file(JOURNAL))[8:12] != b"ROLL":
                continue
            # The copy is made while the original lives: it gets another inode.
            shutil.copy(d.file(TABLE), d.file("copy"))
            os.rename(d.file("copy"), d.file(TABLE))
            before, names = d.pair(), d.names()
            journal = read(d.file(JOURNAL))
            out, err, rc = d.run("pack")
            self.assert_refused(d, before, names, err, rc, b"agendadb: journal commit.jnl")
            self.assertEqual(read(d.file(JOURNAL)), journal)
            return
        self.fail("no step of the run left a pending journal")


class Journal(PackTest):
    def test_a_stopped_replacement_is_shown_and_applied(self):
        # The stop that falls between the two renames leaves a journal in the
        # replacing state and one file of each pair under the names.
        for step in range(1, 60):
            d = Dir(self, "small")
            d.delete([7])
            before = d.pair()
            _out, _err, rc = d.run("pack", fault="stop:%d" % step)
            if rc == 0:
                break
            if not xf.live_journal(d.path) or read(d.file(JOURNAL))[8:12] != b"SWAP":
                continue
            if d.pair()[0] == before[0]:
                continue  # no rename made yet
            out, err, rc = d.run("journal")
            self.assertEqual((rc, err), (0, b""), out)
            self.assertIn(b"replacing", out)
            self.assertIn(b"agen40.DBF, agendas.NTX", out)
            self.assertIn(b"matches its files", out)
            out, err, rc = d.run("journal", "apply")
            self.assertEqual((rc, err), (0, b""), out)
            self.assertIn(b"its replacement of the files was finished", out)
            self.assertFalse(xf.live_journal(d.path))
            self.assertEqual(xf.read_table(d.file(TABLE)).count, 10)
            self.assert_clean(d)
            return
        self.fail("no stop fell between the renames")

    def test_unreadable_index_and_nothing_deleted(self):
        d = Dir(self, "small")
        with open(d.file(INDEX), "wb") as f:
            f.write(b"\0" * 2048)
        out, err, rc = d.run("pack")
        self.assertEqual((rc, err), (0, b""), out)
        self.assertIn(b"removed 0 deleted records of 11", out)
        self.assertEqual(xf.read_table(d.file(TABLE)).count, 11)
        self.assert_clean(d)


class Locks(PackTest):
    @unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS)
    def test_no_run_slips_in_while_pack_works(self):
        if not programs.available(TWOKLEN):
            self.skipTest("no 2klen binary")
        # Paused once its new files are complete, before they replace the old
        # ones: a run must find the pair held, and change nothing.
        d = Dir(self, "small")
        d.delete([7])
        gate = programs.PauseGate(d.path, "packed")
        env = dict(os.environ, XBASE_PAUSE=gate.setting)
        env.pop("XBASE_FAULT", None)
        pack = subprocess.Popen([AGENDADB, "pack"], cwd=d.path, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if not gate.reached(tries=1000):
                self.fail("pack never reached its pause point")
            with open(d.file("HUB.DLR"), "wb") as f:
                f.write(b"new.zip\n")
            before = d.pair()
            out, _err, rc = d.run("DAILY", "HUB", program=TWOKLEN)
            self.assertEqual(rc, 1, out)
            self.assertIn(b"-> -3", out)
            self.assertEqual(d.pair(), before)
        finally:
            gate.open()
            out, err = pack.communicate(timeout=60)
        self.assertEqual(pack.returncode, 0, out + err)
        os.remove(gate.path)
        os.remove(gate.path + ".reached")
        self.assertEqual(xf.read_table(d.file(TABLE)).count, 10)
        out, _err, rc = d.run("DAILY", "HUB", program=TWOKLEN)
        self.assertEqual(rc, 0, out)
        self.assert_clean(d)


class Crash(PackTest):
    """A pack stopped or failed at each of its changing operations."""

    def prepared(self, name):
        d = Dir(self, "large")
        d.delete(range(1, 20001, 4))
        return d

    def write_pair(self, d, pair):
        for name, data in zip((TABLE, INDEX), pair):
            with open(d.file(name), "wb") as f:
                f.write(data)

    def calm_run(self, d):
        with open(d.file("BBS2.DLR"), "wb"):
            pass
        out, _err, rc = d.run("CALM", "BBS2", program=TWOKLEN)
        self.assertEqual(rc, 0, out)

    def test_stop_or_failure_at_every_step_leaves_before_or_after(self):
        clean = self.prepared("clean")
        before = clean.pair()
        self.assertEqual(clean.run("pack")[2], 0)
        after = clean.pair()
        # Each program that settles a journal, with the pairs it may then leave.
        settlers = [(("check",), before, after), (("list", "NOSUCH"), before, after)]
        if programs.available(TWOKLEN):
            # A run of a new agenda with an empty list settles the journal at
            # its open, then adds the agenda's header to whichever pair it finds.
            ran = []
            for pair in (before, after):
                d = self.prepared("run")
                self.write_pair(d, pair)
                self.calm_run(d)
                ran.append(d.pair())
            settlers.append((("CALM", "BBS2"), *ran))
        for mode in ["stop", "fail", "full"]:
            finished = False
            for step in programs.sampled(range(1, 60)):
                d = self.prepared("%s%d" % (mode, step))
                _out, err, rc = d.run("pack", fault="%s:%d" % (mode, step))
                settler, was, now = settlers[step % len(settlers)]
                with self.subTest(mode=mode, step=step, settler=settler):
                    if mode == "stop" and rc != 0:
                        self.assertEqual(rc, programs.STOPPED, err)
                    elif rc != 0:
                        self.assertEqual(rc, 1)
                        self.assertEqual(err.count(b"\n"), 1, err)
                    if rc == 0:
                        self.assertTrue(d.pair() == after, "exit 0 but not after")
                    if settler[0] == "CALM":
                        self.calm_run(d)
                    else:
                        d.run(*settler)
                    self.assertFalse(xf.live_journal(d.path), d.names())
                    self.assertTrue(d.pair() in (was, now), "neither before nor after")
                    # A later pack finishes the job and leaves nothing behind.
                    out, err2, rc2 = d.run("pack")
                    self.assertEqual(rc2, 0, err2)
                    if settler[0] != "CALM":
                        self.assertTrue(d.pair() == after, "a later pack did not finish")
                    self.assertEqual([n for n in d.names() if n.endswith((".pack", ".sort"))],
                                     [])
                    self.assert_clean(d)
                if rc == 0:
                    finished = True
                    break
            self.assertTrue(finished, "pack never finished under %s faults" % mode)


class Reindex(PackTest):
    def assert_standard_index(self, d, counter):
        table = xf.read_table(d.file(TABLE))
        index = xf.read_index(d.file(INDEX))
        self.assertEqual(index.faults, [])
        self.assertEqual((index.signature, index.expression, index.key_size, index.unique,
                          index.counter), (6, b"AGENDA+ID+ORDER", 19, 0, counter))
        self.assertEqual(index.entries,
                         sorted((xf.record_key(r), n + 1) for n, r in enumerate(table.records)))
        self.assert_clean(d)

    def test_builds_a_missing_or_unreadable_index(self):
        cases = [
            ("missing", None, b"is missing"),
            ("garbage", lambda p: open(p, "wb").write(b"\x5a" * 3000), b"cannot be read"),
            ("empty file", lambda p: open(p, "wb").close(), b"cannot be read"),
            ("bad signature", lambda p: xf.patch(p, 0, b"\x99\x00"), b"cannot be read"),
            ("root outside the file", lambda p: xf.patch(p, 4, b"\x00\xfc\xff\x7f"),
             b"cannot be read"),
            ("cut inside a page", lambda p: open(p, "r+b").truncate(1500), b"cannot be read"),
        ]
        for what, damage, says in cases:
            with self.subTest(what):
                d = Dir(self, "large")
                os.chmod(d.file(TABLE), 0o640)
                if damage is None:
                    os.remove(d.file(INDEX))
                else:
                    damage(d.file(INDEX))
                out, err, rc = d.run("reindex")
                self.assertEqual((rc, err), (0, b""), out)
                self.assertIn(b"agendas.NTX " + says, out)
                self.assertTrue(out.splitlines()[-1].startswith(b"agendadb: rebuilt agendas.NTX"))
                self.assert_standard_index(d, 1)
                if damage is None and not programs.WINDOWS:  # POSIX mode bits
                    self.assertEqual(stat.S_IMODE(os.stat(d.file(INDEX)).st_mode), 0o640)
                self.assertEqual(d.names(), [TABLE, INDEX, xf.HISTORY_NAME])

    def test_refuses_a_damaged_table(self):
        cases = [
            ("not a table", lambda p: open(p, "wb").write(b"not a table"), b"(-4)"),
            ("shorter than its count", lambda p: open(p, "r+b").truncate(2000), b"(-4)"),
            ("missing", os.remove, b"(-2)"),
        ]
        for what, damage, status in cases:
            for index_there in (True, False):
                with self.subTest(what, index_there=index_there):
                    d = Dir(self, "small")
                    if not index_there:
                        os.remove(d.file(INDEX))
                    damage(d.file(TABLE))
                    names = d.names()
                    contents = {n: read(d.file(n)) for n in names}
                    out, err, rc = d.run("reindex")
                    self.assertEqual((rc, out), (1, b""))
                    self.assertTrue(err.startswith(b"agendadb: cannot open agen40.DBF: "), err)
                    self.assertIn(status, err)
                    self.assertEqual(d.names(), names)
                    self.assertEqual({n: read(d.file(n)) for n in names}, contents)

    def test_table_without_the_key_fields_is_refused(self):
        d = Dir(self)
        xf.write_table(d.file(TABLE), [{"NAME": b"x"}], fields=[("NAME", "C", 10)])
        out, err, rc = d.run("reindex")
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b"not the agenda layout: the table has no field AGENDA", err)
        self.assertEqual(d.names(), [TABLE])


if __name__ == "__main__":
    unittest.main()
