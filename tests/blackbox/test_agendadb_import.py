#!/usr/bin/python3
"""Black-box tests of `agendadb import`: the CSV of export made a new pair
again, so that export, import and export give the same bytes.

Each test exports a fixture (or a pair written with xbase_files) in one
temporary directory, imports the CSV in another, and judges the new pair
with the suites' byte-level reader, the Debian readers and `agendadb check`
(test_2klen's Dir.check_pair): its records byte for byte the old ones, its
index every live record once. Stops and failures at each file operation of
the import leave no pair, a whole one, or a table `reindex` completes.

Environment: AGENDADB_BIN, TWOKLEN_BIN, TWOKLEN_FIXTURES.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import test_agendadb_items as items  # noqa: E402
import xbase_files as xf  # noqa: E402

AGENDADB = programs.AGENDADB
TABLE, INDEX = "agen40.DBF", "agendas.NTX"

# How the CSV's text is taken: (options, whether the large fixture is tried too).
MODES = [([], True), (["--raw"], True), (["--encoding", "850"], False), (["--encoding=1252"], False)]


def odd_pair(d):
    """A pair of awkward fields: a comma, quotes, a line feed, control and
    high bytes of every kind, leading blanks, deleted records, an item whose
    order code is a blank, a header's order code that is not."""
    xf.write_pair(d.path, [
        xf.header_record(b"ODD"),
        xf.item_record(b"ODD", b"HUB", b'a,b"c"', 1),
        xf.item_record(b"ODD", b"H\x8eB", b"\\x\x01\x7f\xff\x80\x81\x9d" +
                       (b"" if programs.WINDOWS else b"\n"), 2, PARAMS=b" lead"),
        xf.item_record(b"ODD", b"HUB", b"gone.zip", 3, _deleted=True),
        xf.item_record(b"ODD", b"HUB", b"blank.zip", 32, done=b"Y"),
        xf.header_record(b"\xe1\xe9", ORDER=b"\x07", _deleted=True),
        xf.item_record(b"\xe1\xe9", b"\xff\xfe", b"\xb0\xdb" * 18, 255, CONFERENCE=b"\xa0" * 15),
    ])


def names(d):
    return sorted(os.listdir(d.path))


class ImportTest(unittest.TestCase):
    def dir(self, fixture=None):
        return items.Dir(self, fixture)

    def exported(self, fixture, options):
        """A directory holding the fixture (None: the odd pair) and its export."""
        d = self.dir(fixture)
        if fixture is None:
            odd_pair(d)
        out, err, rc = d.agendadb("export", *options)
        self.assertEqual((rc, err), (0, b""))
        return d, out

    def assert_same_pair(self, old, new, csv, options):
        """The new pair holds the old one's records byte for byte, indexes
        every live one, and exports the same CSV."""
        records = new.table().records
        self.assertEqual(records, old.table().records)
        if any(b"\n" in value for r in records for value in r.values() if isinstance(value, bytes)):
            # The line-based readers of check_pair cannot read a line feed in a field.
            table = new.table()
            self.assertEqual(new.index().entries, sorted((xf.record_key(r), n) for n, r in table.live()))
            self.assertEqual(new.agendadb("check")[2], 0)
        else:
            new.check_pair()
        self.assertEqual(new.agendadb("export", *options), (csv, b"", 0))


class RoundTrip(ImportTest):
    def test_every_fixture_comes_back_byte_for_byte(self):
        for fixture in ("empty", "small", "dups", "highbytes", "large", None):
            for options, with_large in MODES:
                if fixture == "large" and not with_large:
                    continue
                with self.subTest(fixture, options=options):
                    old, csv = self.exported(fixture, options)
                    new = self.dir()
                    new.write("all.csv", csv)
                    out, err, rc = new.agendadb("import", "all.csv", *options)
                    self.assertEqual((rc, err), (0, b""), out)
                    table = old.table()
                    live = sum(1 for _n, _r in table.live())
                    self.assertEqual(out, b"agendadb: imported %d records (%d deleted) from all.csv into "
                                          b"agen40.DBF and agendas.NTX (%d entries)\n"
                                     % (table.count, table.count - live, live))
                    self.assert_same_pair(old, new, csv, options)
                    self.assertEqual(names(new), sorted(["all.csv", TABLE, INDEX]))

    @unittest.skipIf(programs.WINDOWS, "the Wine runner gives the programs no standard input")
    def test_from_standard_input(self):
        old, csv = self.exported("highbytes", [])
        for operands in ([], ["-"]):
            with self.subTest(operands=operands):
                new = self.dir()
                done = subprocess.run([AGENDADB, "-C", new.path, "import", *operands], input=csv,
                                      capture_output=True, timeout=60)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertIn(b"from standard input", done.stdout)
                self.assert_same_pair(old, new, csv, [])

    def test_older_heading_lf_line_ends_and_a_byte_order_mark(self):
        old, csv = self.exported(None, [])
        # (A Windows build's output reaches the test with LF line ends.)
        variants = {
            "ID for BBS": csv.replace(b",BBS,", b",ID,", 1),
            "LF line ends": csv.replace(b"\r\n", b"\n"),
            "byte order mark": b"\xef\xbb\xbf" + csv,
            "no line end at the end": csv.rstrip(b"\r\n"),
            "empty lines": csv + b"\r\n\r\n",
        }
        for what, text in variants.items():
            with self.subTest(what):
                new = self.dir()
                new.write("in.csv", text)
                self.assertEqual(new.agendadb("import", "in.csv")[2], 0)
                self.assert_same_pair(old, new, csv, [])

    def test_an_agenda_export_comes_in_numbered_anew(self):
        old, csv = self.exported("small", ["NEWS"])
        new = self.dir()
        new.write("news.csv", csv)
        self.assertEqual(new.agendadb("import", "news.csv")[2], 0)
        self.assertEqual(new.table().records,
                         [old.table().records[n - 1] for n in (2, 5, 8, 10)])
        new.check_pair()


class Refusals(ImportTest):
    def test_lines_it_refuses_make_nothing(self):
        _old, csv = self.exported("small", [])
        first = b"12,N,DAILY,N,HUB,E,XXF.ZIP,F,F,7,0,,SMTWTFS\r\n"
        # (what the CSV is, options, the words of the one line on stderr)
        cases = [
            (csv.replace(b"RECNO", b"NUMBER", 1), [], b"line 1: not the heading export writes (RECNO,"),
            (csv + b"12,N,DAILY\r\n", [], b"line 13: 3 cells, not 13"),
            (csv + first.replace(b",N,D", b",X,D"), [], b"line 13: DELETED 'X' is not Y or N"),
            (csv + first.replace(b"12,", b"x,", 1), [], b"line 13: RECNO 'x' is not a record number"),
            (csv + first.replace(b"12,", b"0,", 1), [], b"line 13: RECNO '0' is not a record number"),
            (csv + first.replace(b",7,", b",256,"), [], b"line 13: ORDER '256' is not a number from 0 to 255"),
            (csv + first.replace(b",7,", b",-1,"), [], b"line 13: ORDER '-1' is not a number"),
            (csv + first.replace(b"DAILY", b"DAILYDAILY1"), [],
             b"line 13: AGENDA holds 11 characters, the field 10"),
            (csv + first.replace(b",HUB,", b",NINECHARS,"), [], b"line 13: BBS holds 9 characters, the field 8"),
            (csv + first.replace(b"XXF", "XX€".encode()), [],
             "line 13: CMDSTR holds U+20AC '€', which code page 437 lacks".encode()),
            (csv + first.replace(b"XXF", b"XX\x8e"), [], b"line 13: CMDSTR is not UTF-8 text"),
            (csv + first.replace(b"XXF", "XXÄ".encode()), ["--encoding", "866"],
             "line 13: CMDSTR holds U+00C4 'Ä', which code page 866 lacks".encode()),
            (csv + first.replace(b"XXF", b'"XX\r\nF'), [], b"line 13: a quoted cell is not closed"),
            (csv + first.replace(b"XXF", b'XX"F'), [], b"line 13: a quote inside a cell that is not quoted"),
            (csv + first.replace(b"XXF", b'"XX"F'), [], b"line 13: a quoted cell is followed by more"),
            # A line feed inside a quoted cell counts as a line.
            (csv + first.replace(b"XXF.ZIP", b'"X\nX"') + first.replace(b",7,", b",x,"), [],
             b"line 15: ORDER 'x' is not a number"),
            (b"", [], b"no heading line"),
        ]
        for text, options, words in cases:
            with self.subTest(words=words):
                d = self.dir()
                d.write("in.csv", text)
                out, err, rc = d.agendadb("import", "in.csv", *options)
                self.assertEqual((rc, out), (1, b""), err)
                items.ItemTest.assert_one_line(self, err, b"agendadb: cannot import in.csv: " + words,
                                               b"; nothing made\n")
                self.assertEqual(names(d), ["in.csv"])
        # The bytes the default refuses, --raw takes as they are.
        d = self.dir()
        d.write("in.csv", csv + first.replace(b"XXF", b"XX\x8e"))
        self.assertEqual(d.agendadb("import", "--raw", "in.csv")[2], 0)
        self.assertEqual(d.table().records[11]["CMDSTR"].rstrip(), b"XX\x8e.ZIP")

    def test_it_makes_a_new_pair_only(self):
        _old, csv = self.exported("small", [])
        # (files there before, the words of the refusal)
        cases = [
            ({TABLE: None, INDEX: None}, b"agendadb: agen40.DBF already exists: nothing made"),
            ({"AGEN40.dbf": b"keep"}, b"agendadb: AGEN40.dbf already exists: nothing made"),
            ({"AGENDAS.ntx": b"keep"}, b"agendadb: AGENDAS.ntx already exists: nothing made"),
            ({"commit.jnl": b"not idle"}, b"commit.jnl, left by an interrupted run, is in"),
        ]
        for files, words in cases:
            with self.subTest(files=sorted(files)):
                d = self.dir()
                if TABLE in files:
                    self.assertEqual(d.agendadb("init")[2], 0)
                for name, data in files.items():
                    if data is not None:
                        d.write(name, data)
                d.write("in.csv", csv)
                before = d.snapshot()
                out, err, rc = d.agendadb("import", "in.csv")
                self.assertEqual((rc, out), (1, b""))
                items.ItemTest.assert_one_line(self, err, words)
                self.assertEqual(d.snapshot(), before)
        d = self.dir()
        out, err, rc = d.agendadb("import", "nowhere.csv")
        self.assertEqual((rc, out, err), (1, b"", b"agendadb: cannot read nowhere.csv: file not found (-2)\n"))
        self.assertEqual(names(d), [])

    @unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS)
    def test_stale_files_of_a_stopped_import(self):
        old, csv = self.exported("small", [])
        d = self.dir()
        d.write("in.csv", csv)
        for stale in (TABLE + ".import", INDEX + ".import"):
            d.write(stale, b"left by an import that was stopped")
        # Held, a file is another import's at work: refused, nothing touched.
        before = d.snapshot()
        with items.held(d.file(TABLE + ".import"), 30):
            out, err, rc = d.agendadb("import", "in.csv")
        self.assertEqual((rc, out), (1, b""))
        items.ItemTest.assert_one_line(self, err, b"agen40.DBF.import is held by another import")
        self.assertEqual(d.snapshot(), before)
        # Not held, they are stale: removed, and the import goes through.
        self.assertEqual(d.agendadb("import", "in.csv")[2], 0)
        self.assertEqual(names(d), sorted(["in.csv", TABLE, INDEX]))
        self.assert_same_pair(old, d, csv, [])


class Interrupted(ImportTest):
    """A stop or a failure at each changing file operation of an import."""

    def operations(self, csv):
        """The number of changing operations of an undisturbed import."""
        for n in range(1, 100):
            d = self.dir()
            d.write("in.csv", csv)
            if d.agendadb("import", "in.csv", fault="stop:%d" % n)[2] == 0:
                return n - 1
        self.fail("did not finish within 100 operations")

    def assert_settled(self, d, old, csv):
        """Whatever the stop left, the next step makes the pair: reindex after
        a table without index, import again after no pair."""
        there = [n for n in (TABLE, INDEX) if d.exists(n)]
        expected = ["in.csv", TABLE, INDEX]
        if there == [TABLE]:
            self.assertEqual(d.agendadb("reindex")[2], 0)
            # A stop between the renames leaves the new index under its own name.
            if d.exists(INDEX + ".import"):
                expected.append(INDEX + ".import")
        elif there == []:
            self.assertEqual(d.agendadb("import", "in.csv")[2], 0)
        self.assertEqual(names(d), sorted(expected))
        self.assertEqual(d.table().records, old.table().records)
        self.assertEqual(d.agendadb("export"), (csv, b"", 0))
        self.assertEqual(d.agendadb("check")[2], 0)

    def test_a_stop_leaves_no_pair_a_whole_one_or_a_table_to_reindex(self):
        old, csv = self.exported(None, [])
        seen = set()
        for n in programs.sampled(range(1, self.operations(csv) + 1)):
            with self.subTest(stop=n):
                d = self.dir()
                d.write("in.csv", csv)
                self.assertEqual(d.agendadb("import", "in.csv", fault="stop:%d" % n)[2], programs.STOPPED)
                there = tuple(name for name in (TABLE, INDEX) if d.exists(name))
                self.assertIn(there, ((), (TABLE,), (TABLE, INDEX)))
                seen.add(there)
                self.assert_settled(d, old, csv)
        # Every state, unless only a sample of the stops was tried.
        self.assertEqual(seen if programs.SAMPLE_STEP == 1 else seen | {(TABLE,)},
                         {(), (TABLE,), (TABLE, INDEX)})

    def test_a_failure_says_so_and_leaves_no_new_file_behind(self):
        old, csv = self.exported(None, [])
        for mode in ("fail", "full"):
            for n in programs.sampled(range(1, self.operations(csv) + 1)):
                with self.subTest(fault="%s:%d" % (mode, n)):
                    d = self.dir()
                    d.write("in.csv", csv)
                    out, err, rc = d.agendadb("import", "in.csv", fault="%s:%d" % (mode, n))
                    self.assertEqual((rc, out), (1, b""), err)
                    self.assertEqual(err.count(b"\n"), 1, err)
                    there = [name for name in (TABLE, INDEX) if d.exists(name)]
                    if there == [TABLE]:
                        self.assertIn(b"'agendadb reindex' builds it", err)
                    self.assertEqual([name for name in names(d) if name.endswith((".import", ".sort"))], [])
                    self.assert_settled(d, old, csv)


if __name__ == "__main__":
    unittest.main()
