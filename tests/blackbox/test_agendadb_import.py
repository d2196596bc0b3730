#!/usr/bin/python3
"""Black-box tests of `agendadb import`: the CSV of export made a new pair
again, so that export, import and export give the same bytes.

Each test exports a fixture (or a pair written with xbase_files) in one
temporary directory, imports the CSV in another, and judges the new pair
with the suites' byte-level reader, the Debian readers and `agendadb check`
(test_2klen's Dir.check_pair): its records byte for byte the old ones, its
index every live record once. After a stop or a failure at each file
operation of the import, the next program run alone leaves no pair or the
whole one.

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
    """The names in d, less the history of runs that commands add, and an
    idle journal, which holds nothing."""
    return sorted(n for n in os.listdir(d.path) if n != xf.HISTORY_NAME and
                  (n != xf.JOURNAL_NAME or xf.live_journal(d.path)))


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
    """A stop or a failure at each changing file operation of an import, and
    the next program run alone after it."""

    # The programs that may come next: agendadb list, or a run of 2klen
    # adding an item of HUB.DLR to a new agenda.
    NEXT = ("list", "2klen")

    def operations(self, csv):
        """The number of changing operations of an undisturbed import."""
        for n in range(1, 100):
            d = self.dir()
            d.write("in.csv", csv)
            if d.agendadb("import", "in.csv", fault="stop:%d" % n)[2] == 0:
                return n - 1
        self.fail("did not finish within 100 operations")

    def run_next(self, d, program):
        """Runs the next program; whether it found a pair to work on."""
        if program == "list":
            return d.agendadb("list")[2] == 0
        d.write("HUB.DLR", b"NEW.ZIP\r\n")
        return d.twoklen("NEWS", "HUB")[1] == 0

    def assert_settled(self, d, old, csv, program):
        """After the next program alone: no pair, and nothing that keeps a
        new import from going through; or the whole imported pair, clean,
        with nothing of the import left beside it."""
        found_pair = self.run_next(d, program)
        there = [name for name in (TABLE, INDEX) if d.exists(name)]
        self.assertIn(there, ([], [TABLE, INDEX]))
        self.assertEqual(found_pair, there == [TABLE, INDEX])
        self.assertFalse(xf.live_journal(d.path))
        if not there:
            self.assertEqual(d.agendadb("import", "in.csv")[2], 0)
        self.assertEqual([n for n in names(d) if n.endswith((".import", ".sort"))], [])
        records = d.table().records
        if found_pair and program == "2klen":
            self.assertEqual(records[:len(old.table().records)], old.table().records)
            self.assertEqual(len(records), len(old.table().records) + 2)  # the header and NEW.ZIP
        else:
            self.assertEqual(records, old.table().records)
            self.assertEqual(d.agendadb("export"), (csv, b"", 0))
        self.assertEqual(d.agendadb("check")[2], 0)

    def test_a_stop_is_settled_by_the_next_program_alone(self):
        old, csv = self.exported(None, [])
        seen = set()
        for n in programs.sampled(range(1, self.operations(csv) + 1)):
            for program in self.NEXT:
                with self.subTest(stop=n, next=program):
                    d = self.dir()
                    d.write("in.csv", csv)
                    self.assertEqual(d.agendadb("import", "in.csv", fault="stop:%d" % n)[2],
                                     programs.STOPPED)
                    there = tuple(name for name in (TABLE, INDEX) if d.exists(name))
                    self.assertIn(there, ((), (TABLE,), (TABLE, INDEX)))
                    # A table alone stands only beside the journal that brings its index.
                    if there == (TABLE,):
                        self.assertTrue(xf.live_journal(d.path))
                        self.assertTrue(d.exists(INDEX + ".import"))
                    seen.add(there)
                    self.assert_settled(d, old, csv, program)
        # Every state, unless only a sample of the stops was tried.
        self.assertEqual(seen if programs.SAMPLE_STEP == 1 else seen | {(TABLE,)},
                         {(), (TABLE,), (TABLE, INDEX)})

    def test_a_failure_says_so_and_leaves_nothing_or_what_the_next_program_finishes(self):
        old, csv = self.exported(None, [])
        for mode in ("fail", "full"):
            for n in programs.sampled(range(1, self.operations(csv) + 1)):
                with self.subTest(fault="%s:%d" % (mode, n)):
                    d = self.dir()
                    d.write("in.csv", csv)
                    out, err, rc = d.agendadb("import", "in.csv", fault="%s:%d" % (mode, n))
                    if rc == 0:
                        # Only the removal of the journal, the pair in place, fails so:
                        # the journal is made idle instead.
                        self.assertEqual(err, b"")
                        self.assertEqual(names(d), sorted(["in.csv", TABLE, INDEX]))
                        self.assert_settled(d, old, csv, self.NEXT[n % 2])
                        continue
                    self.assertEqual((rc, out), (1, b""), err)
                    self.assertEqual(err.count(b"\n"), 1, err)
                    if xf.live_journal(d.path):
                        self.assertIn(b"the next program that opens them finishes the import", err)
                    else:
                        self.assertEqual(names(d), ["in.csv"], err)
                    self.assert_settled(d, old, csv, self.NEXT[n % 2])


class StoppedBetweenTheRenames(ImportTest):
    """The table in place, its index still under agendas.NTX.import, and the
    journal that names both: what every program does with it."""

    def setUp(self):
        self.old, self.csv = self.exported("small", [])
        for n in range(1, 100):
            d = self.dir()
            d.write("in.csv", self.csv)
            self.assertNotEqual(d.agendadb("import", "in.csv", fault="stop:%d" % n)[2], 0)
            if d.exists(TABLE):
                self.assertFalse(d.exists(INDEX))
                self.stop = n
                return
        self.fail("no stop left the table alone")

    def stopped(self):
        d = self.dir()
        d.write("in.csv", self.csv)
        self.assertEqual(d.agendadb("import", "in.csv", fault="stop:%d" % self.stop)[2],
                         programs.STOPPED)
        return d

    def test_every_program_finishes_the_pair_first(self):
        # (the command, its exit status there)
        commands = [
            (["list"], 0), (["check"], 0), (["export"], 0), (["reindex"], 0), (["pack"], 0),
            (["done", "DAILY", "1"], 0),
            # A new pair is refused once the stopped one is finished.
            (["import", "in.csv"], 1), (["init"], 1),
        ]
        for words, status in commands:
            with self.subTest(words):
                d = self.stopped()
                out, err, rc = d.agendadb(*words)
                self.assertEqual(rc, status, err)
                if status:
                    items.ItemTest.assert_one_line(self, err, b"agendadb: agen40.DBF already exists")
                self.assertEqual(names(d), sorted(["in.csv", TABLE, INDEX]))
                self.assertEqual(d.agendadb("check")[2], 0)
                if words[0] != "done":
                    self.assertEqual(d.table().records, self.old.table().records)

    def test_the_journal_tells_what_it_puts_in_place(self):
        d = self.stopped()
        out, err, rc = d.agendadb("journal")
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"placing", out)
        self.assertIn(b"names: agen40.DBF, agendas.NTX", out)
        self.assertIn(b"matches its files", out)

    @unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS)
    def test_a_file_not_the_journals_is_refused_and_nothing_touched(self):
        def copy_of_the_new_index(d):
            d.write("copy", d.read(INDEX + ".import"))
            os.replace(d.file("copy"), d.file(INDEX + ".import"))

        # (what happened since the stop, the words of the refusal)
        cases = [
            (copy_of_the_new_index, b"agendas.NTX.import is not the file the journal was made for"),
            (lambda d: d.write(INDEX, b"another program's"),
             b"agendas.NTX holds a file the journal did not put there"),
            (lambda d: os.remove(d.file(INDEX + ".import")),
             b"agendas.NTX.import, the file the journal puts under agendas.NTX, is missing"),
        ]
        for change, words in cases:
            with self.subTest(words=words):
                d = self.stopped()
                change(d)
                before = d.snapshot()
                out, err, rc = d.agendadb("list")
                self.assertEqual((rc, out), (1, b""))
                items.ItemTest.assert_one_line(self, err, b"agendadb: journal commit.jnl does not match "
                                                          b"the files it names: " + words)
                self.assertEqual(d.twoklen("NEWS", "HUB")[1], 1)
                self.assertEqual(d.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
