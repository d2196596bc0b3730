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


class FailureTests(unittest.TestCase):
    def assert_refused(self, d, out, rc, before, allowed_tails):
        self.assertEqual(rc, 1, out)
        self.assertTrue(any(out.endswith(t) for t in allowed_tails), out)
        self.assertNotIn(b"Added file", out)
        self.assertEqual(d.snapshot(), before)

    def open_error(self, which, status):
        return b"\nError opening %s -> %d\n" % (which, status)

    @unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS + " (tests/windows holds files)")
    def test_file_held_by_another_process(self):
        for name, which in [(TABLE, b"AGEN40.DBF"), (INDEX, b"AGENDAS.NTX")]:
            with self.subTest(file=name):
                d = Dir(self, "small")
                d.write("HUB.DLR", b"a.zip\n")
                holder = subprocess.Popen(
                    [sys.executable, "-c",
                     "import fcntl,sys\nf=open(sys.argv[1],'rb')\nfcntl.flock(f,fcntl.LOCK_EX)\n"
                     "print('held',flush=True)\nsys.stdin.read()", d.file(name)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                try:
                    self.assertEqual(holder.stdout.readline(), b"held\n")
                    before = d.snapshot()
                    out, rc = d.run("daily", "hub")
                finally:
                    holder.stdin.close()
                    holder.wait(timeout=10)
                    holder.stdout.close()
                head = adding(b"DAILY", b"HUB")
                self.assertEqual((out, rc), (head + self.open_error(which, -3), 1))
                self.assertEqual(d.snapshot(), before)

    def test_open_failures(self):
        def remove(d, name):
            os.remove(d.file(name))

        def ten_fields(d, _name):
            fields = [f for f in xf.AGENDA_FIELDS if f[0] != "RUNDAYS"]
            xf.write_table(d.file(TABLE), [], fields=fields)

        def renamed_field(d, _name):
            fields = [("DONX", "C", 1) if f[0] == "DONE" else f for f in xf.AGENDA_FIELDS]
            xf.write_table(d.file(TABLE), [], fields=fields)

        def wider_field(d, _name):
            fields = [("PARAMS", "C", 7) if f[0] == "PARAMS" else f for f in xf.AGENDA_FIELDS]
            xf.write_table(d.file(TABLE), [], fields=fields)

        def key_size_20(d, _name):
            xf.write_index(d.file(INDEX), [], key_size=20)

        def signature(value):
            def change(d, _n):
                xf.patch(d.file(INDEX), 0, bytes([value, 0]))
            change.__name__ = "signature_%02X" % value
            return change

        def symlink(d, name):
            os.rename(d.file(name), d.file("real"))
            os.symlink("real", d.file(name))

        def directory(d, name):
            os.remove(d.file(name))
            os.mkdir(d.file(name))

        # The line after the open error of a table not of the agenda layout.
        layout_lines = {
            "ten_fields": b"AGEN40.DBF has no field RUNDAYS (field 11).\n",
            "renamed_field": b"AGEN40.DBF has no field DONE (field 2 is DONX).\n",
            "wider_field": b"AGEN40.DBF has field PARAMS of type C width 7, not C width 6.\n",
            "signature_07": b"AGENDAS.NTX has signature 0x0007: "
                            b"flag 0x01 (a FOR condition) is not supported.\n",
            "signature_0E": b"AGENDAS.NTX has signature 0x000E: "
                            b"flag 0x08 (a partial index) is not supported.\n",
        }
        # (change, file, status or None for any negative status)
        cases = [
            (remove, TABLE, -2), (remove, INDEX, -2),
            (ten_fields, TABLE, -13), (renamed_field, TABLE, -13), (wider_field, TABLE, -13),
            (key_size_20, INDEX, -13),
            (signature(7), INDEX, -15), (signature(0x0E), INDEX, -15),
            (signature(0x05), INDEX, -5),
            (symlink, TABLE, -18), (symlink, INDEX, -18),
            (directory, TABLE, None), (directory, INDEX, None),
        ]
        for change, name, status in cases:
            with self.subTest(change=change.__name__, file=name):
                if programs.WINDOWS and change is symlink:
                    self.skipTest("Wine shows a POSIX symbolic link as the file it names")
                d = Dir(self, "small")
                change(d, name)
                d.write("HUB.DLR", b"a.zip\n")
                before = d.snapshot()
                out, rc = d.run("daily", "hub")
                which = b"AGEN40.DBF" if name == TABLE else b"AGENDAS.NTX"
                head = adding(b"DAILY", b"HUB")
                self.assertEqual(rc, 1, out)
                if status is not None:
                    self.assertEqual(out, head + self.open_error(which, status) +
                                     layout_lines.get(change.__name__, b""))
                else:
                    self.assertTrue(out.startswith(head + b"\nError opening " + which + b" -> -"),
                                    out)
                    self.assertEqual(out.count(b"\n"), 3, out)
                self.assertEqual(d.snapshot(), before)

    def test_open_error_names_the_journal(self):
        # A commit.jnl that is no file of ours is named, not the table.
        def fifo(path):
            os.mkfifo(path)

        def directory(path):
            os.mkdir(path)

        for make in (fifo, directory):
            with self.subTest(journal=make.__name__):
                if programs.WINDOWS and make is fifo:
                    self.skipTest("no FIFO under Wine")
                d = Dir(self, "small")
                make(d.file("commit.jnl"))
                d.write("HUB.DLR", b"a.zip\n")
                files = (TABLE, INDEX, "HUB.DLR")
                before = [d.read(name) for name in files]
                out, rc = d.run("daily", "hub")
                self.assertEqual((out, rc), (adding(b"DAILY", b"HUB") +
                                             b"\nError - commit.jnl is not a journal of 2klen: "
                                             b"nothing changed; move it away.\n", 1))
                self.assertEqual([d.read(name) for name in files], before)
                self.assertEqual(sorted(os.listdir(d.path)), sorted(files + ("commit.jnl",)))

    def test_damaged_files(self):
        def child_outside(d):
            offset, _child = xf.interior_child_offsets(d.file(INDEX))[0]
            xf.patch(d.file(INDEX), offset, (10 ** 8).to_bytes(4, "little"))

        def every_child_outside(d):
            for offset, _child in xf.interior_child_offsets(d.file(INDEX)):
                xf.patch(d.file(INDEX), offset, (4096 * 10 ** 5).to_bytes(4, "little"))

        def root_count_above_max(d):
            root = int.from_bytes(d.read(INDEX)[4:8], "little")
            xf.patch(d.file(INDEX), root, (200).to_bytes(2, "little"))

        def page_cycle(d):
            root = int.from_bytes(d.read(INDEX)[4:8], "little")
            for offset, _child in xf.interior_child_offsets(d.file(INDEX)):
                xf.patch(d.file(INDEX), offset, root.to_bytes(4, "little"))

        def root_outside(d):
            xf.patch(d.file(INDEX), 4, (10 ** 8).to_bytes(4, "little"))

        def truncated_table(d):
            size = os.path.getsize(d.file(TABLE))
            os.truncate(d.file(TABLE), size - 500)

        def count_above_size(d):
            xf.patch(d.file(TABLE), 4, (20001).to_bytes(4, "little"))

        def index_not_whole_pages(d):
            with open(d.file(INDEX), "ab") as f:
                f.write(b"\0" * 100)

        for change in (child_outside, every_child_outside, root_count_above_max, page_cycle,
                       root_outside, truncated_table, count_above_size, index_not_whole_pages):
            with self.subTest(change=change.__name__):
                d = Dir(self, "large")
                change(d)
                agenda = sorted({r["AGENDA"].rstrip(b" ") for r in d.table().records}
                                )[0] if change not in (truncated_table, count_above_size) \
                    else b"ANY"
                d.write("HUB.DLR", b"a.zip\n")
                before = d.snapshot()
                out, rc = d.run(agenda.decode("latin-1"), "hub")
                self.assertEqual(rc, 1, out)
                last = out.rsplit(b"\n\n", 1)[-1] if b"\n\n" in out else b""
                self.assertTrue(last.startswith(b"Error opening ") and last.endswith(b"\n") or
                                last == b"Error - agenda table not updated -> -6\n", out)
                self.assertRegex(last, rb"-> -\d+\n$")
                self.assertEqual(d.snapshot(), before)


class InjectedFailureTests(unittest.TestCase):
    """A file operation of the layer fails at its N-th call, for every N."""

    SCENARIOS = [
        # (name, fixture edits (recno, field, value), agenda, bbs, list)
        ("purge and items", [(4, "DONE", b"Y")], "daily", "hub", b"n1.zip\nn2.zip\nn3.zip\n"),
        ("new header and items", [], "weekly", "hub", b"w1.zip\nw2.zip\n"),
        ("purge only", [(11, "DONE", b"Y")], "daily", "hub", b""),
    ]

    def prepare(self, edits, bbs, data):
        d = Dir(self, "small")
        for recno, field, value in edits:
            d.patch_field(recno, field, value)
        d.write(bbs.upper() + ".DLR", data)
        return d

    def settle(self, d):
        """Lets the next open of the pair settle a journal a run left behind.

        A run whose list holds a NUL byte opens the pair (which recovers
        first) and then refuses, changing nothing itself.
        """
        if not xf.live_journal(d.path):
            return
        d.write("QQ.DLR", b"\0\n")
        out, rc = d.run("settle", "qq")
        self.assertEqual(rc, 1, out)
        self.assertTrue(out.endswith(b"\nError - line 1 of QQ.DLR holds a NUL byte.\n"), out)
        os.remove(d.file("QQ.DLR"))
        self.assertFalse(xf.live_journal(d.path))

    def test_every_failing_operation_leaves_before_or_after(self):
        for name, edits, agenda, bbs, data in self.SCENARIOS:
            ref = self.prepare(edits, bbs, data)
            before = ref.snapshot()
            success_out, rc = ref.run(agenda, bbs)
            self.assertEqual(rc, 0, success_out)
            after = ref.snapshot()
            list_name = bbs.upper() + ".DLR"
            # The list is taken away in the commit: a failure there changes nothing either.
            not_taken = b"\nError - %s cannot be deleted: nothing was added.\n" % list_name.encode()
            for mode, status in (("fail", -7), ("full", -8)):
                clean_successes = 0  # in a row; past the run's last operation
                for n in programs.sampled(range(1, 300)):
                    with self.subTest(scenario=name, fault="%s:%d" % (mode, n)):
                        d = self.prepare(edits, bbs, data)
                        out, rc = d.run(agenda, bbs, fault="%s:%d" % (mode, n))
                        journal_left = xf.live_journal(d.path)
                        self.settle(d)
                        state = d.snapshot()
                        d.check_pair()
                        if rc == 0:
                            self.assertEqual(out, success_out)
                            self.assertEqual(state, after)
                        else:
                            self.assertEqual(state, before)
                            self.assertIn(out, [success_out + not_updated(status),
                                                success_out + not_updated(-7),
                                                success_out + not_taken])
                    clean = rc == 0 and not journal_left and d.snapshot() == after
                    clean_successes = clean_successes + 1 if clean else 0
                    if clean_successes == 3:
                        break
                else:
                    self.fail("%s: the run never succeeded" % name)

    def test_every_stop_leaves_before_or_after_once_settled(self):
        # The process stops at its N-th file operation, as a power cut would;
        # the next open of the pair settles what it left.
        for name, edits, agenda, bbs, data in self.SCENARIOS:
            ref = self.prepare(edits, bbs, data)
            before = ref.snapshot()
            success_out, rc = ref.run(agenda, bbs)
            self.assertEqual(rc, 0, success_out)
            after = ref.snapshot()
            clean_successes = 0
            for n in programs.sampled(range(1, 300)):
                with self.subTest(scenario=name, fault="stop:%d" % n):
                    d = self.prepare(edits, bbs, data)
                    out, rc = d.run(agenda, bbs, fault="stop:%d" % n)
                    journal_left = xf.live_journal(d.path)
                    self.settle(d)
                    state = d.snapshot()
                    d.check_pair()
                    self.assertIn(state, [before, after])
                    if rc == 0:
                        self.assertEqual((out, state), (success_out, after))
                clean = rc == 0 and not journal_left and state == after
                clean_successes = clean_successes + 1 if clean else 0
                if clean_successes == 3:
                    break
            else:
                self.fail("%s: the run never succeeded" % name)


class LargeFixtureTests(unittest.TestCase):
    def test_purges_that_merge_pages_in_a_three_level_index(self):
        d = Dir(self, "large")
        table = d.table()
        index = d.index()
        self.assertEqual(index.depth, 3)
        agendas = []
        for key, _r in index.entries:
            if key[:10] not in agendas:
                agendas.append(key[:10])
        agenda = agendas[len(agendas) // 2]
        mine = [(k, r) for k, r in index.entries if k[:10] == agenda]
        # Finish nine of every ten items: the agenda's leaves empty out and
        # take their siblings below half with them, so pages must merge.
        finished = {r for i, (k, r) in enumerate(mine[1:]) if i % 10 != 9}
        for recno in finished:
            d.patch_field(recno, "DONE", b"Y")
        table = d.table()
        pending = [(k, r) for k, r in mine
                   if table.records[r - 1]["DONE"] != b"Y"]
        finished |= {r for k, r in mine if table.records[r - 1]["DONE"] == b"Y"}
        last_code = table.records[pending[-1][1] - 1]["ORDER"][0]
        bbs = b"NEWBBS"
        d.write("NEWBBS.DLR", b"big1.zip\nbig2.zip\nbig3.zip\n")
        out, rc = d.run(agenda.rstrip(b" ").decode("latin-1"), "newbbs")
        name = agenda.rstrip(b" ")
        self.assertEqual((out, rc), (adding(name, bbs) * 2 +
                                     b"Next agenda item %d\n" % ((last_code + 1) % 256) +
                                     added(b"BIG1.ZIP", b"BIG2.ZIP", b"BIG3.ZIP"), 0))
        after, after_index = d.check_pair()
        self.assertEqual(after.count, 20003)
        self.assertEqual({n for n, r in enumerate(after.records, 1) if r["_deleted"]} -
                         {n for n, r in enumerate(table.records, 1) if r["_deleted"]}, finished)
        expected = sorted([e for e in index.entries if e[1] not in finished] +
                          [(xf.agenda_key(name, bbs, (last_code + c) % 256), 20000 + c)
                           for c in (1, 2, 3)])
        self.assertEqual(after_index.entries, expected)
        self.assertGreater(len(after_index.free_pages), 0, "no page was freed by the purge")
        # A second run sees the new state: nothing left to purge, numbering goes on.
        last_now = [r for k, r in after_index.entries if k[:10] == agenda][-1]
        next_now = (after.records[last_now - 1]["ORDER"][0] + 1) % 256
        d.write("NEWBBS.DLR", b"")
        out, rc = d.run(name.decode("latin-1"), "newbbs")
        self.assertEqual((out, rc), (adding(name, bbs) * 2 + b"Next agenda item %d\n" % next_now,
                                     0))
        d.check_pair()


@unittest.skipIf(programs.WINDOWS, "no /dev/full under Wine")
class OutputFailureTests(unittest.TestCase):
    def assertWriteError(self, stderr, reason):
        # The line names the reason of the first write that failed, though
        # each line went out as it was printed and the last flush had
        # nothing left to write. The run's summary comes first: stderr is
        # not the output that failed.
        self.assertRegex(stderr, programs.SUMMARY)
        stderr = programs.without_summary(stderr)
        self.assertEqual(stderr, b"2klen: write error on standard output: " + reason +
                         b" (exit status 0 stands)\n")

    def test_failed_log_write_keeps_the_status_of_the_commit(self):
        # The output is the run's log: losing it must not turn a done commit
        # into status 1, which tells a batch job the list is still there.
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\nb.zip\n")
        with open("/dev/full", "wb") as full:
            done = subprocess.run([BIN, "daily", "hub"], cwd=d.path, stdout=full,
                                  stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertWriteError(done.stderr, b"No space left on device")
        self.assertFalse(d.exists("HUB.DLR"))
        table, _ = d.check_pair()
        self.assertEqual([r["CMDSTR"].rstrip() for _, r in table.live()][-2:],
                         [b"XXA.ZIP", b"XXB.ZIP"])
        with open("/dev/full", "wb") as full:
            done = subprocess.run([BIN, "daily", "hub"], cwd=d.path, stdout=full,
                                  stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(done.returncode, 1)

    def test_closed_pipe_does_not_end_the_run(self):
        # A reader that went away: with SIGPIPE at its default (restored for
        # the child), the run must neither die by it nor report a failure.
        names = [b"F%03d.ZIP" % n for n in range(250)]  # more than a pipe buffer of lines
        d = Dir(self)
        d.write("HUB.DLR", b"\r\n".join(names) + b"\r\n")
        read_end, write_end = os.pipe()
        os.close(read_end)
        done = subprocess.run([BIN, "daily", "hub"], cwd=d.path, stdout=write_end,
                              stderr=subprocess.PIPE, timeout=60, restore_signals=True)
        os.close(write_end)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertWriteError(done.stderr, b"Broken pipe")
        self.assertFalse(d.exists("HUB.DLR"))
        table, _ = d.check_pair()
        self.assertEqual(len(table.live()), len(names) + 1)



class HintTests(unittest.TestCase):
    """Beneath an error line, 2klen says on stderr what to run or mend; its
    lines on stdout stay as they are."""

    def run_2klen(self, d):
        """stdout, stderr without the run's closing summary, the status."""
        done = programs.run(BIN, ["daily", "hub"], d.path)
        return done.stdout, programs.without_summary(done.stderr), done.returncode

    def test_each_error_names_what_to_do(self):
        def remove(name):
            return lambda d: os.remove(d.file(name))

        def write(name, data):
            return lambda d: d.write(name, data)

        def case_variants(d):
            os.remove(d.file("HUB.DLR"))
            d.write("hub.dlr", b"a.zip\n")
            d.write("Hub.Dlr", b"b.zip\n")

        def second_table(d):
            shutil.copy(d.file(TABLE), d.file("AGEN40.dbf"))
            os.rename(d.file(TABLE), d.file("agen40.dbf"))

        opened = adding(b"DAILY", b"HUB")
        # (what, set-up, the run's last line on stdout, the hint)
        cases = [
            ("no table", remove(TABLE), b"\nError opening AGEN40.DBF -> -2\n",
             b"2klen: no agenda table here: run 'agendadb init'"),
            ("no index", remove(INDEX), b"\nError opening AGENDAS.NTX -> -2\n",
             b"2klen: no agenda index here: run 'agendadb reindex', which builds it from the table"),
            ("index of nothing", write(INDEX, b"\x06\x00" + b"\xff" * 1022),
             b"\nError opening AGENDAS.NTX -> -5\n",
             b"2klen: AGENDAS.NTX cannot be read as an index: run 'agendadb reindex'"),
            ("two spellings of the table", second_table, b"\nError opening AGEN40.DBF -> -12\n",
             b"2klen: AGEN40.DBF is spelled in several cases here (AGEN40.dbf and agen40.dbf): "
             b"keep the right one, move the others away"),
            ("two spellings of the list", case_variants, b"\nError - HUB.DLR not found.\n",
             b"2klen: HUB.DLR is spelled in several cases here (Hub.Dlr and hub.dlr): make them "
             b"one HUB.DLR"),
            ("a file at the journal's name", write("commit.jnl", b"my notes\n"),
             b"\nError - commit.jnl is not a journal of 2klen: nothing changed; move it away.\n",
             b"2klen: move commit.jnl away (it is not ours), then run again"),
            ("a file at the taken list's name", write("commit.lst", b"my notes\n"),
             b"\nError - commit.lst is in the way: it is not a list 2klen took; nothing was "
             b"added.\n", b"2klen: commit.lst is not a list 2klen took: move it away, then run again"),
            ("a line too long", write("HUB.DLR", b"x" * 38 + b"\n"),
             b"\nError - line 1 of HUB.DLR is longer than 37 characters.\n",
             b"2klen: mend or remove that line of HUB.DLR, then run again"),
            ("a list that is a directory",
             lambda d: (os.remove(d.file("HUB.DLR")), os.mkdir(d.file("HUB.DLR"))),
             b"\nError - HUB.DLR is not a regular file (a link, a FIFO, a directory or a device).\n",
             b"2klen: HUB.DLR is not the list itself: put a plain file under its name"),
        ]
        for what, set_up, last, hint in cases:
            with self.subTest(what):
                d = Dir(self)
                d.write("HUB.DLR", b"a.zip\n")
                set_up(d)
                out, err, rc = self.run_2klen(d)
                self.assertEqual(rc, 1)
                self.assertTrue(out.endswith(last), out)
                # The hint is the first line on stderr, printed as the error is.
                self.assertEqual(err.splitlines()[:1], [hint])
                self.assertEqual(err.count(b"2klen: "), err.count(b"\n"), err)

    def test_a_run_that_worked_and_a_night_without_a_list_give_no_hint(self):
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\n")
        self.assertEqual(self.run_2klen(d)[1:], (b"", 0))
        self.assertEqual(self.run_2klen(d), (b"\nError - HUB.DLR not found.\n", b"", 1))

    @unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS)
    def test_a_held_table_names_a_tool_that_shows_the_holder(self):
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\n")
        holder = programs.hold_lock(d.file(TABLE), "flock")
        try:
            out, err, rc = self.run_2klen(d)
        finally:
            programs.release(holder)
        self.assertEqual((out, rc), (adding(b"DAILY", b"HUB") + b"\nError opening AGEN40.DBF -> -3\n",
                                     1))
        self.assertEqual(err, b"2klen: another program holds AGEN40.DBF: run again once it lets go "
                              b"('fuser -v AGEN40.DBF' names it)\n")

    def test_a_disk_failing_every_write_is_named_with_the_check_to_run(self):
        # A commit that fails for good on every write (a disk gone bad).
        d = Dir(self)
        d.write("HUB.DLR", b"a.zip\n")
        done = programs.run(BIN, ["daily", "hub"], d.path, fault="failon:1")
        if done.returncode == 0:
            self.skipTest("a build without the test hooks")
        self.assertTrue(done.stdout.endswith(b"\nError - agenda table not updated -> -7\n"),
                        done.stdout)
        self.assertEqual(programs.without_summary(done.stderr), b"2klen: input/output error: check the disk ('dmesg'), "
                                      b"then run 'agendadb check'\n")


if __name__ == "__main__":
    unittest.main()
