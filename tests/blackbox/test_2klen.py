#!/usr/bin/python3
"""Black-box tests of the built `2klen`.

Each test sets up a temporary directory with an agenda table and index (a
copy of a fixture, an empty pair, or a pair built byte by byte by
xbase_files), writes the BBS's file list, runs the binary there and judges
what it leaves: stdout byte for byte, the exit status, the list's fate, the
table's records, the index's entries in (key, record number) order, and the
pair's structure, read by our own byte-level reader, by the Debian readers
(perl XBase, python dbfread) and by `agendadb check` when it offers one.

Environment: TWOKLEN_BIN (the binary), AGENDADB_BIN (the companion tool),
TWOKLEN_FIXTURES (the fixture folders).
"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BIN, AGENDADB = programs.TWOKLEN, programs.AGENDADB
FIXTURES = os.environ.get("TWOKLEN_FIXTURES") or os.path.join(ROOT, "tests", "fixtures")
READERS = os.path.join(ROOT, "tests", "readers")
TABLE, INDEX = "agen40.DBF", "agendas.NTX"

SYNTAX = b"\nSyntax:  2KLEN agenda bbsname\n"
AGENDA_NAME_ERROR = b"\nError - agenda name must have 1 to 10 characters.\n"
BBS_NAME_ERROR = b"\nError - BBS name must have 1 to 8 characters and no path or blank characters.\n"


def adding(agenda, bbs):
    return b"Adding to Agenda %s for %s\n" % (agenda, bbs)


def added(*names):
    return b"".join(b"Added file %s\n" % n for n in names)


def not_updated(status):
    return b"\nError - agenda table not updated -> %d\n" % status


def _probe(program, args, cwd):
    try:
        return programs.run(program, args, cwd).returncode
    except OSError:
        return None


def _agendadb_supports(command):
    """Whether the companion tool exists and does `command` on a good pair."""
    if not programs.available(AGENDADB):
        return False
    with tempfile.TemporaryDirectory() as d:
        for name in (TABLE, INDEX):
            shutil.copy(os.path.join(FIXTURES, "small", name), d)
        if command == "init":
            sub = os.path.join(d, "new")
            os.mkdir(sub)
            return _probe(AGENDADB, ["init", sub], d) == 0 and \
                os.path.exists(os.path.join(sub, TABLE))
        return _probe(AGENDADB, [command], d) == 0


HAVE_INIT = _agendadb_supports("init")
HAVE_CHECK = _agendadb_supports("check")
HAVE_PERL_READER = os.path.exists(os.path.join(READERS, "ntx_walk.pl"))
HAVE_DBF_READER = os.path.exists(os.path.join(READERS, "dbf_dump.py"))


def record_line(rec):
    """A record in the line format of the fixtures' records.txt."""
    parts = []
    for name, _t, _l in xf.AGENDA_FIELDS:
        value = rec[name]
        if name == "ORDER":
            value = b"" if value == b" " and rec["ID"].strip(b" ") == b"" else str(value[0]).encode()
        parts.append(value.strip(b" "))
    return (b"*" if rec["_deleted"] else b"") + b"|".join(parts)


class Dir(programs.WorkDir):
    """A temporary working directory holding one agenda pair."""

    def __init__(self, test, fixture="empty"):
        made_by_init = fixture == "empty" and HAVE_INIT
        super().__init__(test, "2klen-", None if made_by_init else fixture)
        self.test = test
        if made_by_init:
            done = programs.run(AGENDADB, ["init", self.path], None)
            test.assertEqual(done.returncode, 0, done.stderr)

    def snapshot(self):
        """Every file of the directory with its bytes; an idle journal is no
        journal, and the history of runs is left out."""
        out = {}
        for name in sorted(set(os.listdir(self.path)) - {xf.HISTORY_NAME}):
            p = self.file(name)
            out[name] = os.readlink(p) if os.path.islink(p) else \
                (self.read(name) if os.path.isfile(p) else "dir")
        if xf.JOURNAL_NAME in out and not xf.live_journal(self.path):
            del out[xf.JOURNAL_NAME]
        return out

    def run(self, *args, fault=None):
        done = programs.run(BIN, args, self.path, fault=fault)
        return done.stdout, done.returncode

    def table(self, name=TABLE):
        return xf.read_table(self.file(name))

    def index(self, name=INDEX):
        return xf.read_index(self.file(name))

    def patch_field(self, recno, field, value):
        t = self.table()
        xf.patch(self.file(TABLE), t.offset_of(recno, field), value)

    def check_pair(self, table_name=TABLE, index_name=INDEX):
        """The structural invariants every run must leave, read four ways."""
        t = self.test
        table = self.table(table_name)
        index = self.index(index_name)
        t.assertEqual(index.faults, [])
        t.assertEqual(index.unreached_pages, 0, "pages neither in the tree nor free")
        t.assertEqual(table.trailer, b"\x1a")
        t.assertEqual(table.file_size, table.header_length + table.count * table.record_length + 1)
        # Every live record is indexed once under its own key; no deleted one is.
        expected = sorted((xf.record_key(r), n) for n, r in table.live())
        t.assertEqual(index.entries, expected)
        if HAVE_CHECK and table_name == TABLE and index_name == INDEX:
            done = programs.run(AGENDADB, ["check"], self.path)
            t.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        if HAVE_PERL_READER:
            done = subprocess.run(["perl", os.path.join(READERS, "ntx_walk.pl"),
                                   self.file(index_name)], capture_output=True)
            t.assertEqual(done.returncode, 0, done.stderr)
            t.assertEqual(done.stdout.splitlines(),
                          [b"%s %d" % (k.hex().encode(), r) for k, r in index.entries])
        if HAVE_DBF_READER:
            done = subprocess.run(["/usr/bin/python3", os.path.join(READERS, "dbf_dump.py"),
                                   self.file(table_name)], capture_output=True)
            t.assertEqual(done.returncode, 0, done.stderr)
            t.assertEqual(done.stdout.splitlines(), [record_line(r) for r in table.records])
        return table, index


class ToolsDir(Dir):
    """A copy of a fixture (the small one unless told), with agendadb and
    2klen to run in it."""

    def __init__(self, test, fixture="small"):
        super().__init__(test, fixture)

    def agendadb(self, *args, fault=None):
        """agendadb's stdout, stderr and exit status."""
        done = programs.run(AGENDADB, list(args), self.path, fault=fault, timeout=120)
        return done.stdout, done.stderr, done.returncode

    def twoklen(self, *args, fault=None):
        """2klen's stdout and exit status."""
        done = programs.run(BIN, list(args), self.path, fault=fault)
        return done.stdout, done.returncode


def today_date(year_byte_before):
    today = datetime.date.today()
    year = today.year - 1900 if year_byte_before >= 100 else today.year % 100
    return (year, today.month, today.day)


class ArgumentTests(unittest.TestCase):
    def test_wrong_argument_count_prints_syntax(self):
        for args in ([], ["daily"], ["daily", "hub", "extra"]):
            with self.subTest(args=args):
                d = Dir(self, "small")
                d.write("HUB.DLR", b"a.zip\n")
                before = d.snapshot()
                self.assertEqual(d.run(*args), (SYNTAX, 1))
                self.assertEqual(d.snapshot(), before)

    def test_bad_names_are_refused_before_any_file_is_touched(self):
        cases = [
            ("ABCDEFGHIJK", "hub", AGENDA_NAME_ERROR),
            ("", "hub", AGENDA_NAME_ERROR),
            ("ABCDEFGHIJK", "a/b", AGENDA_NAME_ERROR),  # the agenda is judged first
            ("daily", "ABCDEFGHI", BBS_NAME_ERROR),
            ("daily", "", BBS_NAME_ERROR),
            ("daily", "a/b", BBS_NAME_ERROR),
            ("daily", "a\\b", BBS_NAME_ERROR),
            ("daily", "a:b", BBS_NAME_ERROR),
            ("daily", "a b", BBS_NAME_ERROR),
            ("daily", "a\x01b", BBS_NAME_ERROR),
            ("daily", "hub\t", BBS_NAME_ERROR),
            ("daily", ".", BBS_NAME_ERROR),
            ("daily", "..", BBS_NAME_ERROR),
        ]
        for agenda, bbs, message in cases:
            with self.subTest(agenda=agenda, bbs=bbs):
                d = Dir(self, "small")
                d.write("HUB.DLR", b"a.zip\n")
                d.write(".DLR", b"a.zip\n")
                d.write("..DLR", b"a.zip\n")
                before = d.snapshot()
                self.assertEqual(d.run(agenda, bbs), (message, 1))
                self.assertEqual(d.snapshot(), before)

    def test_names_that_fill_their_key_positions_exactly(self):
        d = Dir(self)
        d.write("ABCDEFGH.DLR", b"f.zip\n")
        out, rc = d.run("abcdefghij", "abcdefgh")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out, adding(b"ABCDEFGHIJ", b"ABCDEFGH") * 2 +
                         b"Adding agenda item ABCDEFGHIJ\n" + added(b"F.ZIP"))
        _, index = d.check_pair()
        self.assertEqual([k for k, _ in index.entries],
                         [b"ABCDEFGHIJ" + b" " * 9, b"ABCDEFGHIJABCDEFGH\x01"])

    def test_missing_list(self):
        d = Dir(self, "small")
        d.write("ABC.DLR", b"a.zip\n")  # another BBS's list
        before = d.snapshot()
        self.assertEqual(d.run("abc", "xyz"), (b"\nError - XYZ.DLR not found.\n", 1))
        self.assertEqual(d.snapshot(), before)

    def test_list_is_a_directory(self):
        d = Dir(self, "small")
        os.mkdir(d.file("XYZ.DLR"))
        before = d.snapshot()
        out, rc = d.run("abc", "xyz")
        self.assertEqual(rc, 1)
        self.assertIn(b"XYZ.DLR", out)
        self.assertNotIn(b"Added file", out)
        self.assertEqual(d.snapshot(), before)

    def test_list_name_found_in_any_case(self):
        # (lists present, expected: the list that is read or None for not found)
        cases = [
            (["XYZ.DLR"], "XYZ.DLR"),
            (["xyz.dlr"], "xyz.dlr"),
            (["Xyz.Dlr"], "Xyz.Dlr"),
            (["XYZ.DLR", "xyz.dlr"], "XYZ.DLR"),   # the exact name wins
            (["xyz.dlr", "Xyz.DLR"], None),        # two candidates, none exact
        ]
        for present, chosen in cases:
            with self.subTest(present=present):
                d = Dir(self, "small")
                for n, name in enumerate(present):
                    d.write(name, b"file%d.zip\n" % n)
                before = d.snapshot()
                out, rc = d.run("abc", "xyz")
                if chosen is None:
                    self.assertEqual((out, rc), (b"\nError - XYZ.DLR not found.\n", 1))
                    self.assertEqual(d.snapshot(), before)
                    continue
                self.assertEqual(rc, 0, out)
                n = present.index(chosen)
                self.assertEqual(out, adding(b"ABC", b"XYZ") * 2 + b"Adding agenda item ABC\n" +
                                 added(b"FILE%d.ZIP" % n))
                self.assertFalse(d.exists(chosen))
                for other in present:
                    if other != chosen:
                        self.assertEqual(d.read(other), before[other])
                d.check_pair()

    def test_table_and_index_found_in_any_case(self):
        for table_name, index_name in [("AGEN40.DBF", "AGENDAS.NTX"), ("agen40.dbf", "agendas.ntx"),
                                       (TABLE, "AGENDAS.NTX")]:
            with self.subTest(table=table_name, index=index_name):
                d = Dir(self, "small")
                os.rename(d.file(TABLE), d.file(table_name))
                os.rename(d.file(INDEX), d.file(index_name))
                d.write("HUB.DLR", b"new.zip\n")
                out, rc = d.run("daily", "hub")
                self.assertEqual(rc, 0, out)
                self.assertEqual(out, adding(b"DAILY", b"HUB") * 2 + b"Next agenda item 6\n" +
                                 added(b"NEW.ZIP"))
                self.assertEqual(sorted(d.snapshot()), sorted([table_name, index_name]))
                table, _ = d.check_pair(table_name, index_name)
                self.assertEqual(table.count, 12)

    def test_two_table_candidates_and_no_exact_name_fail_the_open(self):
        d = Dir(self, "small")
        shutil.copy(d.file(TABLE), d.file("Agen40.dbf"))
        os.rename(d.file(TABLE), d.file("AGEN40.DBF"))
        d.write("HUB.DLR", b"new.zip\n")
        before = d.snapshot()
        out, rc = d.run("daily", "hub")
        self.assertEqual((out, rc), (adding(b"DAILY", b"HUB") +
                                     b"\nError opening AGEN40.DBF -> -12\n", 1))
        self.assertEqual(d.snapshot(), before)


class RunTests(unittest.TestCase):
    def items(self, table, agenda, bbs=None):
        """(order code, CMDSTR) of the live items of an agenda, in record order."""
        return [(r["ORDER"][0], r["CMDSTR"].rstrip(b" ")) for _n, r in table.live()
                if r["AGENDA"].rstrip(b" ") == agenda and r["DONE"] != b"A"
                and (bbs is None or r["ID"].rstrip(b" ") == bbs)]

    def test_new_agenda_with_three_names(self):
        d = Dir(self)
        d.write("XYZ.DLR", b"a.zip\nb.arj\nc.lzh\n")
        out, rc = d.run("abc", "xyz")
        self.assertEqual((out, rc), (adding(b"ABC", b"XYZ") * 2 + b"Adding agenda item ABC\n" +
                                     added(b"A.ZIP", b"B.ARJ", b"C.LZH"), 0))
        self.assertFalse(d.exists("XYZ.DLR"))
        table, index = d.check_pair()
        blank = lambda n: b" " * n  # noqa: E731
        header = {"AGENDA": b"ABC".ljust(10), "DONE": b"A", "ID": blank(8), "CMD": b"I",
                  "CMDSTR": blank(105), "PERM": b"T", "TAG": b"F", "ORDER": b" ",
                  "CONFERENCE": blank(15), "PARAMS": blank(6), "RUNDAYS": blank(7),
                  "_deleted": False}
        self.assertEqual(table.records[0], header)
        for code, name in [(1, b"A.ZIP"), (2, b"B.ARJ"), (3, b"C.LZH")]:
            self.assertEqual(table.records[code], {
                "AGENDA": b"ABC".ljust(10), "DONE": b"N", "ID": b"XYZ".ljust(8), "CMD": b"E",
                "CMDSTR": (b"XX" + name).ljust(105), "PERM": b"F", "TAG": b"F",
                "ORDER": bytes([code]), "CONFERENCE": b"0".ljust(15), "PARAMS": blank(6),
                "RUNDAYS": b"SMTWTFS", "_deleted": False})
        self.assertEqual(index.entries, [(xf.agenda_key(b"ABC"), 1)] +
                         [(xf.agenda_key(b"ABC", b"XYZ", c), c + 1) for c in (1, 2, 3)])

    def test_existing_agenda_purges_and_numbers_after_last_pending(self):
        d = Dir(self, "small")
        # The record after DAILY's entries in key order is NEWS's header: give
        # it PARAMS so a new item copying them would show.
        news_header = 2
        d.patch_field(news_header, "PARAMS", b"PARAMX")
        d.write("HUB.DLR", b"new1.zip\nnew2.zip\n")
        before = d.table()
        out, rc = d.run("daily", "hub")
        self.assertEqual((out, rc), (adding(b"DAILY", b"HUB") * 2 + b"Next agenda item 6\n" +
                                     added(b"NEW1.ZIP", b"NEW2.ZIP"), 0))
        self.assertFalse(d.exists("HUB.DLR"))
        table, index = d.check_pair()
        self.assertEqual(table.count, 13)
        self.assertTrue(table.records[6]["_deleted"])   # record 7: DAILY HUB 6, finished
        self.assertEqual([r["_deleted"] for n, r in enumerate(table.records[:11]) if n != 6],
                         [False] * 10)
        # Apart from the deletion flag, old records keep every byte.
        for n in range(11):
            self.assertEqual({k: v for k, v in table.records[n].items() if k != "_deleted"},
                             {k: v for k, v in before.records[n].items() if k != "_deleted"})
        self.assertEqual(self.items(table, b"DAILY")[-2:],
                         [(6, b"XXNEW1.ZIP"), (7, b"XXNEW2.ZIP")])
        self.assertEqual([table.records[n]["PARAMS"] for n in (11, 12)], [b" " * 6] * 2)
        self.assertNotIn((xf.agenda_key(b"DAILY", b"HUB", 6), 7), index.entries)
        self.assertIn((xf.agenda_key(b"DAILY", b"HUB", 6), 12), index.entries)

    def test_purges_of_finished_items(self):
        # (records of the small fixture marked finished, next code, records deleted)
        cases = [
            ([3, 4, 6, 9, 11], 33, [3, 4, 6, 7, 9, 11]),   # every item finished
            ([4, 6, 9], 6, [4, 6, 7, 9]),                   # several in a row
            ([11], 5, [7, 11]),                             # the last two in key order
        ]
        for finished, next_code, deleted in cases:
            with self.subTest(finished=finished):
                d = Dir(self, "small")
                for recno in finished:
                    d.patch_field(recno, "DONE", b"Y")
                d.write("HUB.DLR", b"x.zip\ny.zip\n")
                out, rc = d.run("daily", "hub")
                self.assertEqual((out, rc), (adding(b"DAILY", b"HUB") * 2 +
                                             b"Next agenda item %d\n" % next_code +
                                             added(b"X.ZIP", b"Y.ZIP"), 0))
                table, index = d.check_pair()
                self.assertEqual([n + 1 for n, r in enumerate(table.records) if r["_deleted"]],
                                 deleted)
                self.assertEqual(self.items(table, b"DAILY")[-2:],
                                 [(next_code, b"XXX.ZIP"), (next_code + 1, b"XXY.ZIP")])
                # NEWS is untouched
                self.assertEqual(len([e for e in index.entries if e[0].startswith(b"NEWS ")]), 4)

    def test_next_code_follows_last_pending_entry_in_key_order(self):
        d = Dir(self, None)
        records = [xf.header_record(b"X")]
        records += [xf.item_record(b"X", b"AAA", b"A%d" % c, c) for c in range(1, 11)]
        records += [xf.item_record(b"X", b"ZZZ", b"Z%d" % c, c) for c in (3, 4)]
        xf.write_pair(d.path, records)
        d.write("AAA.DLR", b"n1\nn2\n")
        out, rc = d.run("x", "aaa")
        self.assertEqual((out, rc), (adding(b"X", b"AAA") * 2 + b"Next agenda item 5\n" +
                                     added(b"N1", b"N2"), 0))
        table, index = d.check_pair()
        self.assertEqual(self.items(table, b"X", b"AAA")[-2:], [(5, b"XXN1"), (6, b"XXN2")])
        # The new keys repeat those of AAA 5 and 6 and sort after them.
        key5 = xf.agenda_key(b"X", b"AAA", 5)
        self.assertEqual([r for k, r in index.entries if k == key5], [6, 14])

    def test_agenda_names_that_are_prefixes_of_others(self):
        both = [xf.header_record(b"ABC"), xf.item_record(b"ABC", b"HUB", b"A1", 1, b"Y"),
                xf.item_record(b"ABC", b"HUB", b"A2", 2),
                xf.header_record(b"ABCD"), xf.item_record(b"ABCD", b"HUB", b"D1", 1, b"Y"),
                xf.item_record(b"ABCD", b"HUB", b"D7", 7)]
        only_abcd = both[3:]
        for records, expected_out, deleted in [
                (both, b"Next agenda item 3\n" + added(b"NEW"), [2]),
                (only_abcd, b"Adding agenda item ABC\n" + added(b"NEW"), [])]:
            with self.subTest(records=len(records)):
                d = Dir(self, None)
                xf.write_pair(d.path, records)
                d.write("HUB.DLR", b"new\n")
                out, rc = d.run("abc", "hub")
                self.assertEqual((out, rc), (adding(b"ABC", b"HUB") * 2 + expected_out, 0))
                table, _ = d.check_pair()
                self.assertEqual([n for n, r in enumerate(table.records, 1) if r["_deleted"]],
                                 deleted)
                self.assertEqual(self.items(table, b"ABCD"), [(1, b"XXD1"), (7, b"XXD7")])
                self.assertEqual(self.items(table, b"ABC")[-1], (3 if deleted else 1, b"XXNEW"))

    def test_first_entry_not_a_header_changes_nothing(self):
        d = Dir(self, "small")
        d.patch_field(1, "DONE", b"N")  # DAILY's header
        d.write("HUB.DLR", b"new.zip\n")
        before = d.snapshot()
        self.assertEqual(d.run("daily", "hub"),
                         (adding(b"DAILY", b"HUB") * 2 + b"First agenda element error\n", 1))
        self.assertEqual(d.snapshot(), before)

    def test_list_text_conventions(self):
        # (list bytes, names added)
        cases = [
            (b"file1.zip\n\nFILE2.ARJ", [b"FILE1.ZIP", b"FILE2.ARJ"]),
            (b"file1.zip\r\n\r\nFILE2.ARJ\r\n", [b"FILE1.ZIP", b"FILE2.ARJ"]),
            (b"a.zip\nb.zip\x1ac.zip\nd.zip\n", [b"A.ZIP", b"B.ZIP"]),
            (b"a.zip\n\x1a", [b"A.ZIP"]),
            (b"\x1aa.zip\n", []),
            (b"\n\r\n\n", []),
            (b"", []),
            (b"a\rb.zip\n", [b"AB.ZIP"]),            # a CR inside a line is dropped too
            (b"f\xe9\xff.zip\n\x80\n", [b"F\xe9\xff.ZIP", b"\x80"]),  # high bytes as they are
            (b"MiXeD~1.Zip\n", [b"MIXED~1.ZIP"]),
            (b"x" * 37 + b"\n", [b"X" * 37]),
            (b"x" * 37 + b"\r\n", [b"X" * 37]),
            # Blanks and tabs around a name are dropped, a line of nothing else
            # is skipped; a blank inside a name stays.
            (b"   \n\t\n \t \r\na.zip\n" + b" " * 100, [b"A.ZIP"]),
            (b"  xx\ttab.zip \t\r\n", [b"XX\tTAB.ZIP"]),
            (b"my file.zip\n", [b"MY FILE.ZIP"]),
            (b"\t" + b"x" * 37 + b" " * 20 + b"\r\n", [b"X" * 37]),
            (b"x" * 30 + b" " * 10 + b"\n", [b"X" * 30]),
        ]
        for data, names in cases:
            with self.subTest(data=data):
                d = Dir(self)
                d.write("XYZ.DLR", data)
                out, rc = d.run("abc", "xyz")
                self.assertEqual((out, rc), (adding(b"ABC", b"XYZ") * 2 +
                                             b"Adding agenda item ABC\n" + added(*names), 0))
                self.assertFalse(d.exists("XYZ.DLR"))
                table, _ = d.check_pair()
                self.assertEqual(self.items(table, b"ABC"),
                                 [(c, b"XX" + n) for c, n in enumerate(names, 1)])

    def test_empty_list_for_an_existing_agenda_still_purges(self):
        d = Dir(self, "small")
        d.write("HUB.DLR", b"")
        out, rc = d.run("daily", "hub")
        self.assertEqual((out, rc), (adding(b"DAILY", b"HUB") * 2 + b"Next agenda item 6\n", 0))
        self.assertFalse(d.exists("HUB.DLR"))
        table, _ = d.check_pair()
        self.assertEqual(table.count, 11)
        self.assertTrue(table.records[6]["_deleted"])

    def test_a_utf8_byte_order_mark_is_no_part_of_the_first_name(self):
        # Notepad's "UTF-8 with BOM"; the bytes after the mark stay as they
        # are (0x8E: an OEM byte, kept).
        d = Dir(self, "small")
        d.write("HUB.DLR", b"\xef\xbb\xbfa.zip\r\n\x8eb.zip\r\n")
        out, rc = d.run("daily", "hub")
        self.assertEqual(rc, 0, out)
        self.assertIn(b"Added file A.ZIP\nAdded file \x8eB.ZIP\n", out)
        self.assertFalse(d.exists("HUB.DLR"))
        table, _ = d.check_pair()
        self.assertEqual([r["CMDSTR"].rstrip(b" ") for r in table.records[-2:]],
                         [b"XXA.ZIP", b"XX\x8eB.ZIP"])

    def test_refused_lists_change_nothing(self):
        # (list bytes, error line)
        cases = [
            (b"x" * 38 + b"\n", b"\nError - line 1 of XYZ.DLR is longer than 37 characters.\n"),
            (b"ok.zip\n\n" + b"y" * 38, b"\nError - line 3 of XYZ.DLR is longer than 37 characters.\n"),
            (b"ok.zip\r\n" + b"y" * 40 + b"\r\nz\n",
             b"\nError - line 2 of XYZ.DLR is longer than 37 characters.\n"),
            (b"x" * 30 + b" " * 7 + b"y\n", b"\nError - line 1 of XYZ.DLR is longer than 37 characters.\n"),
            (b"a" + b"\t" * 60 + b"b\n", b"\nError - line 1 of XYZ.DLR is longer than 37 characters.\n"),
            (b"\n \t" + b"z" * 38 + b" \n", b"\nError - line 2 of XYZ.DLR is longer than 37 characters.\n"),
            (b"ok.zip\nab\0c\n", b"\nError - line 2 of XYZ.DLR holds a NUL byte.\n"),
            (b"\0\n", b"\nError - line 1 of XYZ.DLR holds a NUL byte.\n"),
            (b"a\nb\n\0", b"\nError - line 3 of XYZ.DLR holds a NUL byte.\n"),
            # Notepad's UTF-16, with its byte-order mark or without.
            ("a.zip\r\n".encode("utf-16"), b"\nError - XYZ.DLR is UTF-16 LE text: save it as ANSI text.\n"),
            (b"\xff\xfe" + "a.zip\r\n".encode("utf-16-le"),
             b"\nError - XYZ.DLR is UTF-16 LE text: save it as ANSI text.\n"),
            (b"\xfe\xff" + "a.zip\r\n".encode("utf-16-be"),
             b"\nError - XYZ.DLR is UTF-16 BE text: save it as ANSI text.\n"),
            ("a.zip\r\n".encode("utf-16-le"), b"\nError - XYZ.DLR is UTF-16 LE text: save it as ANSI text.\n"),
            ("a.zip\r\n".encode("utf-16-be"), b"\nError - XYZ.DLR is UTF-16 BE text: save it as ANSI text.\n"),
        ]
        for fixture, agenda, bbs, expected_head in [("small", b"DAILY", b"XYZ", b""),
                                                    ("empty", b"ABC", b"XYZ", b"")]:
            for data, line in cases:
                with self.subTest(fixture=fixture, data=data):
                    d = Dir(self, fixture)
                    d.write("XYZ.DLR", data)
                    before = d.snapshot()
                    out, rc = d.run(agenda.decode(), bbs.decode())
                    self.assertEqual(rc, 1)
                    self.assertTrue(out.startswith(adding(agenda, bbs) * 2), out)
                    self.assertTrue(out.endswith(line), out)
                    self.assertNotIn(b"Added file", out)
                    self.assertEqual(d.snapshot(), before)

    def test_order_codes_never_pass_255(self):
        full = b"\nError - agenda X is full: order codes would pass 255.\n"
        # (last pending code or None for a new agenda, list length, accepted)
        cases = [(250, 5, True), (250, 6, False), (255, 0, True), (255, 1, False),
                 (None, 255, True), (None, 256, False), (None, 10000, False), (32, 223, True),
                 (32, 224, False)]
        for last, count, accepted in cases:
            with self.subTest(last=last, count=count):
                d = Dir(self, None if last is not None else "empty")
                if last is not None:
                    xf.write_pair(d.path, [xf.header_record(b"X"),
                                           xf.item_record(b"X", b"HUB", b"OLD", last)])
                names = [b"F%d" % n for n in range(count)]
                d.write("HUB.DLR", b"\n".join(names) + b"\n" if names else b"")
                before = d.snapshot()
                out, rc = d.run("x", "hub")
                head = adding(b"X", b"HUB") * 2 + (
                    b"Adding agenda item X\n" if last is None else
                    b"Next agenda item %d\n" % ((last + 1) % 256))
                if not accepted:
                    self.assertEqual((out, rc), (head + full, 1))
                    self.assertEqual(d.snapshot(), before)
                    continue
                self.assertEqual((out, rc), (head + added(*names), 0))
                table, _ = d.check_pair()
                first = 1 if last is None else last + 1
                codes = [c for c, _ in self.items(table, b"X")]
                self.assertEqual(codes[-count:] if count else [],
                                 list(range(first, first + count)))

    def test_table_header_after_a_run(self):
        for year_byte in (126, 99):
            with self.subTest(year_byte=year_byte):
                d = Dir(self, "small")
                xf.patch(d.file(TABLE), 1, bytes([year_byte, 3, 4]))
                xf.patch(d.file(TABLE), 12, b"\x01\x02\x03")  # reserved bytes, kept as found
                d.write("HUB.DLR", b"a\nb\nc\n")
                before_index = d.index()
                out, rc = d.run("daily", "hub")
                self.assertEqual(rc, 0, out)
                table, index = d.check_pair()
                self.assertEqual(table.date, today_date(year_byte))
                self.assertEqual(table.count, 14)
                self.assertEqual(d.read(TABLE)[12:15], b"\x01\x02\x03")
                self.assertEqual(index.counter, before_index.counter + 1)
                d.write("HUB.DLR", b"d\n")
                self.assertEqual(d.run("daily", "hub")[1], 0)
                self.assertEqual(d.index().counter, before_index.counter + 2)
                self.assertEqual(d.table().count, 15)


if __name__ == "__main__":
    unittest.main()
