#!/usr/bin/python3
"""Black-box tests of agendadb's item commands: done, undone, remove, export,
preview, list's filters, --wait, and the refusal of a table not of the
agenda layout.

Each test works on a copy of a fixture in a temporary directory, runs the
built tool there and judges the files it leaves with the suites' own
byte-level reader (xbase_files), the Debian readers (tests/readers/: perl
DBD::XBase, python3-dbfread) and `agendadb check` (test_2klen's
Dir.check_pair), and the output of export with Python's csv and json modules.

Environment: AGENDADB_BIN, TWOKLEN_BIN, TWOKLEN_FIXTURES.
"""
import contextlib
import csv
import io
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import codepages  # noqa: E402
import programs  # noqa: E402
import test_2klen  # noqa: E402
import xbase_files as xf  # noqa: E402

AGENDADB, TWOKLEN = programs.AGENDADB, programs.TWOKLEN
TABLE, INDEX = "agen40.DBF", "agendas.NTX"
FIELD_NAMES = [name for name, _t, _l in xf.AGENDA_FIELDS]
# The columns of export: the fields, ID (the BBS name) as BBS, as list names it.
EXPORT_COLUMNS = ["BBS" if name == "ID" else name for name in FIELD_NAMES]

# The small fixture (tests/fixtures/small/records.txt): DAILY holds HUB items
# 1-5 pending (records 3, 4, 6, 9, 11) and 6 finished (record 7); NEWS holds
# HUB 1 and 2 (records 5, 8) and NODE2 1 (record 10).


class Dir(test_2klen.Dir):
    """A copy of a fixture, with agendadb to run in it."""

    def __init__(self, test, fixture="small"):
        super().__init__(test, fixture)

    def agendadb(self, *args, fault=None):
        done = programs.run(AGENDADB, list(args), self.path, fault=fault, timeout=120)
        return done.stdout, done.stderr, done.returncode

    def twoklen(self, *args, fault=None):
        done = programs.run(TWOKLEN, list(args), self.path, fault=fault)
        return done.stdout, done.returncode


@contextlib.contextmanager
def held(path, seconds):
    """A process that holds `path` with an exclusive flock for `seconds`
    (or until the block ends), started once the lock is taken."""
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, sys, time\n"
         "f = open(sys.argv[1], 'rb')\n"
         "fcntl.flock(f, fcntl.LOCK_EX)\n"
         "print('held', flush=True)\n"
         "time.sleep(float(sys.argv[2]))\n", path, str(seconds)],
        stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        yield
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


class ItemTest(unittest.TestCase):
    def dir(self, fixture="small"):
        return Dir(self, fixture)

    def assert_one_line(self, text, *parts):
        self.assertTrue(text.endswith(b"\n") and text.count(b"\n") == 1, text)
        for part in parts:
            self.assertIn(part, text)

    def assert_usage_error(self, text, *parts):
        """One line that names what is wrong, then the short usage."""
        first, _, rest = text.partition(b"\n")
        self.assertTrue(first.startswith(b"agendadb: "), text)
        self.assertTrue(rest.startswith(b"usage: agendadb"), text)
        for part in parts:
            self.assertIn(part, first)


class Mark(ItemTest):
    def test_changes(self):
        # (arguments, {recno: new DONE}, records newly deleted, printed lines)
        cases = [
            (["done", "daily", "1", "2"], {3: b"Y", 4: b"Y"}, [],
             [b"done: DAILY HUB 1 XXFILE1.ZIP (record 3)", b"done: DAILY HUB 2 XXFILE2.ZIP (record 4)"]),
            (["undone", "DAILY", "6"], {7: b"N"}, [],
             [b"undone: DAILY HUB 6 XXFILE6.ZIP (record 7)"]),
            (["done", "news", "--bbs", "hub", "2", "1"], {5: b"Y", 8: b"Y"}, [],
             [b"done: NEWS HUB 1 XXNEWS1.TXT (record 5)", b"done: NEWS HUB 2 XXNEWS2.TXT (record 8)"]),
            (["remove", "DAILY", "3"], {}, [6], [b"removed: DAILY HUB 3 XXFILE3.ZIP (record 6)"]),
            (["remove", "news", "1", "--bbs", "NODE2"], {}, [10],
             [b"removed: NEWS NODE2 1 XXNEWS1.TXT (record 10)"]),
            (["remove", "daily", "6", "5"], {}, [7, 11],
             [b"removed: DAILY HUB 5 XXFILE5.ZIP (record 11)",
              b"removed: DAILY HUB 6 XXFILE6.ZIP (record 7)"]),
        ]
        for args, done, deleted, lines in cases:
            with self.subTest(args=args):
                d = self.dir()
                before = d.table()
                out, err, rc = d.agendadb(*args)
                self.assertEqual((rc, err), (0, b""), out)
                self.assertEqual(out.splitlines(), lines)
                table, _index = d.check_pair()  # every reader, and agendadb check
                self.assertEqual(table.count, before.count)
                for n, (old, new) in enumerate(zip(before.records, table.records), start=1):
                    expected = dict(old)
                    if n in done:
                        expected["DONE"] = done[n]
                    if n in deleted:
                        expected["_deleted"] = True
                    self.assertEqual(new, expected, "record %d" % n)

    def test_items_are_printed_in_their_code_page(self):
        for options, page in TEXT_MODES:
            with self.subTest(options=options):
                d = self.dir(None)
                xf.write_pair(d.path, [xf.header_record(b"ODD"),
                                       xf.item_record(b"ODD", b"H\x8eB", b"\x8eRGER\x01.ZIP", 1)])
                out, err, rc = d.agendadb("done", "ODD", "1", *options)
                self.assertEqual((rc, err), (0, b""))
                if page is None:
                    self.assertEqual(out, b"done: ODD H\x8eB 1 XX\x8eRGER\\x01.ZIP (record 2)\n")
                else:
                    self.assertEqual(out.decode("utf-8"), "done: ODD H%sB 1 XX%sRGER\\x01.ZIP (record 2)\n"
                                     % ((codepages.decode(b"\x8e", page),) * 2))
        self.assertIn("HÄB", d.agendadb("undone", "ODD", "1")[0].decode("utf-8"))

    def test_setting_what_is_there_writes_nothing(self):
        for args in (["done", "DAILY", "6"], ["undone", "DAILY", "1", "2"]):
            with self.subTest(args=args):
                d = self.dir()
                before = d.snapshot()
                out, err, rc = d.agendadb(*args)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(d.snapshot(), before)

    def test_refusals_change_nothing(self):
        # (set-up, arguments, words of the one line on stderr)
        def deleted_first_item(d):  # record 3 marked deleted, its entry kept
            xf.patch(d.file(TABLE), d.table().offset_of(3), b"*")

        cases = [
            (None, ["done", "DAILY", "7"], [b"DAILY", b"order code 7", b"nothing changed"]),
            (None, ["done", "DAILY", "1", "7"], [b"order code 7"]),
            (None, ["remove", "NOSUCH", "1"], [b"no agenda NOSUCH"]),
            (None, ["done", "DAIL", "1"], [b"no agenda DAIL"]),
            (None, ["done", "NEWS", "1"], [b"2 BBSes", b"HUB, NODE2", b"--bbs"]),
            (None, ["remove", "NEWS", "--bbs", "NODE2", "2"], [b"order code 2", b"NODE2"]),
            (None, ["done", "DAILY", "--bbs", "NODE2", "1"], [b"order code 1", b"NODE2"]),
            # 32 is the blank of the header's ORDER: the header is no item.
            (None, ["undone", "DAILY", "32"], [b"order code 32"]),
            (deleted_first_item, ["undone", "DAILY", "1"], [b"order code 1"]),
            (deleted_first_item, ["remove", "DAILY", "1"], [b"order code 1"]),
        ]
        for setup, args, words in cases:
            with self.subTest(args=args, setup=setup and setup.__name__):
                d = self.dir()
                if setup:
                    setup(d)
                before = d.snapshot()
                out, err, rc = d.agendadb(*args)
                self.assertEqual((rc, out), (1, b""), err)
                self.assert_one_line(err, *words)
                self.assertEqual(d.snapshot(), before)

    def test_usage_errors(self):
        cases = [
            ["done"], ["done", "DAILY"], ["done", "DAILY", "0"], ["done", "DAILY", "256"],
            ["done", "DAILY", "x"], ["done", "DAILY", "1.5"], ["done", "DAILY", "-1"],
            ["done", "ABCDEFGHIJK", "1"], ["done", "DAILY", "--bbs"],
            ["done", "DAILY", "--bbs", "ABCDEFGHI", "1"], ["remove", "DAILY", "--pending", "1"],
            ["undone", "DAILY", "1", "--frob"],
        ]
        for args in cases:
            with self.subTest(args=args):
                d = self.dir()
                before = d.snapshot()
                out, err, rc = d.agendadb(*args)
                self.assertEqual((rc, out), (2, b""), err)
                self.assert_usage_error(err)
                self.assertEqual(d.snapshot(), before)

    def test_the_index_after_remove_serves_the_run(self):
        # The purge by hand leaves what the run's purge leaves: the next run
        # numbers after the last pending item and keeps the pair sound.
        d = self.dir()
        self.assertEqual(d.agendadb("remove", "DAILY", "4", "5")[2], 0)
        d.write("HUB.DLR", b"new.zip\r\n")
        out, rc = d.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 0, out)
        self.assertIn(b"Next agenda item 4\n", out)
        d.check_pair()


@unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS)
class HeldFiles(ItemTest):
    COMMANDS = [["done", "DAILY", "1"], ["undone", "DAILY", "6"], ["remove", "DAILY", "1"],
                ["list"], ["list", "DAILY", "--pending"], ["export"], ["export", "NEWS"]]

    def test_a_held_file_refuses_every_command(self):
        for name in (TABLE, INDEX):
            for args in self.COMMANDS:
                with self.subTest(name, args=args):
                    d = self.dir()
                    before = d.snapshot()
                    if name == INDEX and args == ["export"]:
                        # The whole table needs no index.
                        expected = d.agendadb(*args)
                        with held(d.file(name), 30):
                            self.assertEqual(d.agendadb(*args), expected)
                        continue
                    with held(d.file(name), 30):
                        out, err, rc = d.agendadb(*args)
                    self.assertEqual((rc, out), (1, b""), err)
                    self.assert_one_line(err, name.encode(), b"locked", b"(-3)")
                    self.assertEqual(d.snapshot(), before)

    def test_wait_retries_until_the_file_is_free(self):
        d = self.dir()
        with held(d.file(TABLE), 1.0):
            start = time.monotonic()
            out, err, rc = d.agendadb("--wait", "20", "done", "DAILY", "1")
            waited = time.monotonic() - start
        self.assertEqual((rc, err), (0, b""), out)
        self.assertEqual(out, b"done: DAILY HUB 1 XXFILE1.ZIP (record 3)\n")
        self.assertGreater(waited, 0.5)
        self.assertEqual(d.table().records[2]["DONE"], b"Y")

    def test_wait_gives_up_when_the_time_is_up(self):
        for args in (["--wait", "0.5", "done", "DAILY", "1"],
                     ["-C", ".", "--wait", "0.5", "list"],
                     ["--wait", "0.5", "preview", "DAILY", "HUB"]):
            with self.subTest(args=args):
                d = self.dir()
                d.write("HUB.DLR", b"a.zip\r\n")
                before = d.snapshot()
                with held(d.file(INDEX), 30):
                    start = time.monotonic()
                    out, err, rc = d.agendadb(*args)
                    waited = time.monotonic() - start
                self.assertEqual(rc, 1)
                self.assertGreaterEqual(waited, 0.5)
                self.assertLess(waited, 10)
                # One line tells of the held file, however many tries it took.
                self.assertEqual((out + err).count(b"(-3)") + (out + err).count(b"-> -3"), 1,
                                 out + err)
                self.assertEqual(d.snapshot(), before)

    def test_wait_needs_a_number(self):
        for args in (["--wait"], ["--wait", "x", "list"], ["--wait", "-1", "list"],
                     ["--wait", "5"]):
            with self.subTest(args=args):
                d = self.dir()
                out, err, rc = d.agendadb(*args)
                self.assertEqual((rc, out), (2, b""), err)


class MarkCrash(ItemTest):
    """A kill at every changing file operation of done and remove leaves the
    pair as before or as after, once the next program has settled it."""

    COMMANDS = (["done", "DAILY", "1", "3", "5"], ["remove", "DAILY", "2", "4"],
                ["remove", "NEWS", "--bbs", "NODE2", "1"])

    def before_after_count(self, args):
        """The pair before and after an undisturbed command, and the number
        of its changing operations."""
        clean = self.dir()
        before = (clean.read(TABLE), clean.read(INDEX))
        self.assertEqual(clean.agendadb(*args)[2], 0)
        after = (clean.read(TABLE), clean.read(INDEX))
        self.assertNotEqual(after, before)
        for n in range(1, 200):
            d = self.dir()
            _out, _err, rc = d.agendadb(*args, fault="stop:%d" % n)
            if rc == 0:
                self.assertEqual((d.read(TABLE), d.read(INDEX)), after)
                return before, after, n - 1
            self.assertEqual(rc, programs.STOPPED)
        self.fail("did not finish within 200 operations")

    def test_failed_operation_leaves_before_or_after(self):
        for args in self.COMMANDS:
            before, after, total = self.before_after_count(args)
            for mode in ("fail", "full"):
                for n in programs.sampled(range(1, total + 1)):
                    with self.subTest(args=args, fault="%s:%d" % (mode, n)):
                        d = self.dir()
                        out, err, rc = d.agendadb(*args, fault="%s:%d" % (mode, n))
                        state = (d.read(TABLE), d.read(INDEX))
                        if rc == 0:
                            self.assertEqual(state, after)
                            self.assertEqual(len(out.splitlines()), len(args) - 2 - ("--bbs" in args) * 2)
                        else:
                            self.assertEqual((rc, out, state), (1, b"", before))
                            self.assert_one_line(err, b"nothing changed")
                        # A later open settles whatever journal stayed, and changes nothing.
                        self.assertEqual(d.agendadb("check")[2], 0)
                        self.assertEqual((d.read(TABLE), d.read(INDEX)), state)
                        self.assertFalse(xf.live_journal(d.path))

    def test_stop_at_every_operation_leaves_before_or_after(self):
        for args in self.COMMANDS:
            before, after, total = self.before_after_count(args)
            seen = set()
            for n in programs.sampled(range(1, total + 1)):
                with self.subTest(args=args, stop=n):
                    d = self.dir()
                    self.assertEqual(d.agendadb(*args, fault="stop:%d" % n)[2], programs.STOPPED)
                    out, err, rc = d.agendadb("check")
                    self.assertEqual(rc, 0, out + err)
                    self.assertFalse(xf.live_journal(d.path))
                    state = (d.read(TABLE), d.read(INDEX))
                    self.assertIn(state, (before, after))
                    seen.add(state == after)
                    d.check_pair()
            self.assertEqual(seen, {False, True}, args)


def exported_rows(out, page="437"):
    """The CSV export as lists of bytes: UTF-8 text in code page `page`, or
    with no page the bytes (read as Latin-1, which keeps every byte)."""
    text = out.decode("latin-1" if page is None else "utf-8")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    return [[cell.encode("latin-1") if page is None else codepages.encode(cell, page)
             for cell in row] for row in rows]


# How export is told to treat the table's text: (options, code page or None for the bytes).
TEXT_MODES = [([], "437"), (["--encoding", "850"], "850"), (["--encoding=866"], "866"),
              (["--encoding", "cp1252"], "1252"), (["--raw"], None)]


def expected_cells(recno, record):
    """A record as export writes it: number, flag, fields cut of trailing
    blanks, ORDER as a number (empty for a header's blank)."""
    cells = [str(recno).encode(), b"Y" if record["_deleted"] else b"N"]
    for name in FIELD_NAMES:
        value = record[name]
        if name == "ORDER":
            header_blank = record["DONE"] == b"A" and value == b" "
            cells.append(b"" if header_blank else str(value[0]).encode())
        else:
            cells.append(value.rstrip(b" "))
    return cells


class Export(ItemTest):
    def odd_pair(self, d):
        """A pair whose fields hold a comma, quotes, a line feed, a backslash,
        control and high bytes, and a deleted record."""
        xf.write_pair(d.path, [
            xf.header_record(b"ODD"),
            xf.item_record(b"ODD", b"HUB", b'a,b"c"', 1),
            # A line feed inside a field is a raw byte of the CSV, which
            # the console checks of a Windows build would take for a line end.
            xf.item_record(b"ODD", b"H\x8eB", b"\\x\x01\x7f\xff" + (b"" if programs.WINDOWS else b"\n"),
                           2, PARAMS=b" lead"),
            xf.item_record(b"ODD", b"HUB", b"gone.zip", 3, _deleted=True),
        ])

    def test_csv_in_record_order(self):
        for fixture, (options, page) in itertools.product(("empty", "small", "highbytes", "dups", None),
                                                          TEXT_MODES):
            with self.subTest(fixture, options=options):
                d = self.dir(fixture)
                if fixture is None:
                    self.odd_pair(d)
                out, err, rc = d.agendadb("export", *options)
                self.assertEqual((rc, err), (0, b""))
                # RFC 4180: CR LF after every row, a heading first. (The
                # output of a Windows build reaches the test with LF line
                # ends: programs.run() checks the CR LF and takes it away.)
                if not programs.WINDOWS:
                    self.assertTrue(out.endswith(b"\r\n"))
                    self.assertNotIn(b"\n", out.replace(b"\r\n", b"").replace(b'\n"', b'"'))
                rows = exported_rows(out, page)
                self.assertEqual(rows[0], [b"RECNO", b"DELETED"] + [n.encode() for n in EXPORT_COLUMNS])
                table = d.table()
                self.assertEqual(rows[1:], [expected_cells(n, r)
                                            for n, r in enumerate(table.records, start=1)])

    def test_json_lines_carry_the_characters(self):
        for fixture, (options, page) in itertools.product(("small", "highbytes", None), TEXT_MODES):
            with self.subTest(fixture, options=options):
                d = self.dir(fixture)
                if fixture is None:
                    self.odd_pair(d)
                out, err, rc = d.agendadb("export", "--format", "json", *options)
                self.assertEqual((rc, err), (0, b""))
                # UTF-8 text; with --raw ASCII, every byte above 127 escaped.
                out.decode("utf-8" if page else "ascii")
                lines = out.splitlines()
                table = d.table()
                self.assertEqual(len(lines), table.count)
                for n, (line, record) in enumerate(zip(lines, table.records), start=1):
                    got = json.loads(line)
                    self.assertEqual(list(got), ["recno", "deleted"] + EXPORT_COLUMNS)
                    self.assertEqual((got["recno"], got["deleted"]), (n, record["_deleted"]))
                    for name, column in zip(FIELD_NAMES, EXPORT_COLUMNS):
                        value = record[name].rstrip(b" ")
                        if name == "ORDER":
                            blank = record["DONE"] == b"A" and record["ORDER"] == b" "
                            self.assertEqual(got[column], None if blank else record["ORDER"][0])
                        elif page:
                            self.assertEqual(got[column], codepages.decode(value, page))
                        else:
                            self.assertEqual(got[column].encode("latin-1"), value)
        # What a reader of the JSON sees of byte 8E in code page 437: the letter.
        d = self.dir(None)
        self.odd_pair(d)
        bbs = [json.loads(line)["BBS"] for line in d.agendadb("export", "--format=json")[0].splitlines()]
        self.assertEqual(bbs[2], "HÄB")

    def test_one_agenda_in_key_order(self):
        d = self.dir("small")
        # Record 3 deleted with its entry kept: other programs leave such entries.
        xf.patch(d.file(TABLE), d.table().offset_of(3), b"*")
        table, index = d.table(), d.index()
        for name in ("DAILY", "news"):
            with self.subTest(name):
                prefix = name.upper().encode().ljust(10)
                recnos = [r for k, r in index.entries if k.startswith(prefix)]
                out, err, rc = d.agendadb("export", name)
                self.assertEqual((rc, err), (0, b""))
                rows = exported_rows(out)[1:]
                self.assertEqual(rows, [expected_cells(r, table.records[r - 1]) for r in recnos])
                out, err, rc = d.agendadb("export", name, "--format", "json")
                self.assertEqual([json.loads(l)["recno"] for l in out.splitlines()], recnos)
        self.assertIn(b"3,Y,DAILY", d.agendadb("export", "DAILY")[0])
        # A record removed (its entry taken out) is in the table's export, not the agenda's.
        self.assertEqual(d.agendadb("remove", "DAILY", "2")[2], 0)  # record 4
        self.assertIn(b"\n4,Y,DAILY,N,HUB,E,XXFILE2.ZIP,", d.agendadb("export")[0])
        self.assertNotIn(b"\n4,", d.agendadb("export", "DAILY")[0])

    def test_the_table_needs_no_index(self):
        d = self.dir("highbytes")
        expected = d.agendadb("export")
        # (what becomes of the index, the words of the refusal of an agenda's export)
        cases = [("missing", b"file not found"), ("garbage", b""),
                 ("a directory", b"")]
        for what, words in cases:
            with self.subTest(what):
                d = self.dir("highbytes")
                os.remove(d.file(INDEX))
                if what == "garbage":
                    d.write(INDEX, b"x" * 2048)
                elif what == "a directory":
                    os.mkdir(d.file(INDEX))
                self.assertEqual(d.agendadb("export"), expected)
                out, err, rc = d.agendadb("export", "DAILY")
                self.assertEqual((rc, out), (1, b""))
                self.assert_one_line(err, b"cannot open agendas.NTX", words)

    def test_refusals(self):
        cases = [(["export", "WEEKLY"], 1, b"no agenda WEEKLY"),
                 (["export", "--format", "xml"], 2, b"csv or json"),
                 (["export", "--format"], 2, b"--format"),
                 (["export", "DAILY", "NEWS"], 2, b"one agenda"),
                 (["export", "--raw", "--encoding", "437"], 2, b"exclude each other"),
                 (["export", "--encoding"], 2, b"--encoding needs a code page")]
        for args, status, words in cases:
            with self.subTest(args=args):
                out, err, rc = self.dir().agendadb(*args)
                self.assertEqual((rc, out), (status, b""), err)
                (self.assert_usage_error if status == 2 else self.assert_one_line)(err, words)


class ListFilters(ItemTest):
    def listed(self, out):
        """(record number, kind) of every row after the heading."""
        rows = []
        for line in out.splitlines()[1:]:
            kind, recno, *_ = line.split()
            rows.append((int(recno), kind))
        return rows

    def test_filters(self):
        cases = [
            (["list", "--bbs", "node2"], [(10, b"item")]),
            (["list", "--bbs", "HUB", "NEWS"], [(5, b"item"), (8, b"item")]),
            (["list", "DAILY", "--pending"],
             [(3, b"item"), (4, b"item"), (6, b"item"), (9, b"item"), (11, b"item")]),
            (["list", "--pending", "--bbs", "NODE2"], [(10, b"item")]),
            (["list", "NEWS", "--bbs=node2"], [(10, b"item")]),
            (["list", "daily"], [(1, b"header"), (3, b"item"), (4, b"item"), (6, b"item"),
                                 (9, b"item"), (11, b"item"), (7, b"item")]),
        ]
        for args, rows in cases:
            with self.subTest(args=args):
                d = self.dir()
                out, err, rc = d.agendadb(*args)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(self.listed(out), rows)

    def test_pending_leaves_out_deleted_and_finished(self):
        d = self.dir()
        self.assertEqual(d.agendadb("done", "DAILY", "1")[2], 0)
        xf.patch(d.file(TABLE), d.table().offset_of(4), b"*")  # deleted, entry kept
        out, err, rc = d.agendadb("list", "DAILY", "--pending")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual([r for r, _k in self.listed(out)], [6, 9, 11])

    def test_an_agenda_or_bbs_that_does_not_exist(self):
        cases = [
            (["list", "WEEKLY"], b"agendadb: there is no agenda WEEKLY in agen40.DBF"),
            (["list", "NEW"], b"agendadb: there is no agenda NEW in agen40.DBF"),
            (["list", "WEEKLY", "--pending"], b"agendadb: there is no agenda WEEKLY in agen40.DBF"),
            (["list", "--bbs", "nobody"], b"agendadb: there is no BBS NOBODY in agen40.DBF"),
            (["list", "--bbs", "HU"], b"agendadb: there is no BBS HU in agen40.DBF"),
            (["list", "daily", "--bbs", "nobody"], b"agendadb: agenda DAILY holds no item of BBS NOBODY"),
            (["list", "DAILY", "--bbs", "NODE2", "--pending"],
             b"agendadb: agenda DAILY holds no item of BBS NODE2"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                out, err, rc = self.dir().agendadb(*args)
                self.assertEqual((rc, out, err), (1, b"", line + b"\n"))
        # A BBS whose items are all finished is known: nothing pending, status 0.
        d = self.dir()
        self.assertEqual(d.agendadb("done", "NEWS", "--bbs", "NODE2", "1")[2], 0)
        out, err, rc = d.agendadb("list", "NEWS", "--bbs", "NODE2", "--pending")
        self.assertEqual((rc, err, self.listed(out)), (0, b"", []))


def without_preview_lines(out):
    """What preview printed, less its own lines: the lines 2klen prints."""
    return b"".join(l for l in out.splitlines(keepends=True)
                    if not l.startswith(b"(would ") and not l.startswith(b"agendadb: preview"))


class Preview(ItemTest):
    def test_prints_what_the_run_prints_and_changes_nothing(self):
        # (agenda, list bytes or None, lines only the preview prints)
        cases = [
            ("DAILY", b"new1.zip\r\nnew2.zip\r\n",
             [b"(would purge record 7: HUB 6 XXFILE6.ZIP)", b"(would delete HUB.DLR with the items)"]),
            ("weekly", b"a.zip\n", [b"(would delete HUB.DLR with the items)"]),
            ("NEWS", b"", [b"(would delete HUB.DLR with the items)"]),
            ("DAILY", None, []),
            ("DAILY", b"x" * 38 + b"\n", []),  # refused before the walk
            ("ABCDEFGHIJK", b"a.zip\n", []),
        ]
        for agenda, listed, own in cases:
            with self.subTest(agenda=agenda, listed=listed):
                d = self.dir()
                if listed is not None:
                    d.write("HUB.DLR", listed)
                before = d.snapshot()
                out, err, rc = d.agendadb("preview", agenda, "hub")
                # The hint 2klen would print beneath its error goes to stderr.
                refused = listed == b"x" * 38 + b"\n"
                self.assertEqual(err, b"2klen: mend or remove that line of HUB.DLR, then run again\n"
                                 if refused else b"")
                self.assertEqual(d.snapshot(), before)
                for line in own:
                    self.assertIn(line + b"\n", out)
                self.assertTrue(out.endswith(b"agendadb: preview only, nothing changed; "
                                             b"2klen would exit %d\n" % rc), out)
                run_out, run_rc = d.twoklen(agenda, "hub")
                self.assertEqual((without_preview_lines(out), rc), (run_out, run_rc))

    def test_lines_in_code_pages(self):
        # File names with bytes 8E and 9D: 2klen prints them as they are.
        listed = b"\x8eRGER.ZIP\r\n\x9dEN.ZIP\r\n"
        for options, page in TEXT_MODES:
            with self.subTest(options=options):
                d = self.dir()
                d.write("HUB.DLR", listed)
                out, err, rc = d.agendadb("preview", "DAILY", "HUB", *options)
                self.assertEqual(err, b"")
                run_out, run_rc = d.twoklen("DAILY", "HUB")
                self.assertIn(b"Added file \x8eRGER.ZIP\n", run_out)
                expected = run_out if page is None else codepages.decode(run_out, page).encode("utf-8")
                self.assertEqual((without_preview_lines(out), rc), (expected, run_rc))
                self.assertTrue(out.endswith(b"agendadb: preview only, nothing changed; "
                                             b"2klen would exit 0\n"), out)
        d = self.dir()
        d.write("HUB.DLR", listed)
        self.assertIn("Added file ÄRGER.ZIP\nAdded file ¥EN.ZIP\n",
                      d.agendadb("preview", "DAILY", "HUB")[0].decode("utf-8"))
        self.assertIn("Added file ØEN.ZIP\n",
                      d.agendadb("preview", "DAILY", "HUB", "--encoding=850")[0].decode("utf-8"))

    def test_a_journal_is_told_of_and_left_alone(self):
        d = self.dir()
        d.write("HUB.DLR", b"a.zip\r\nb.zip\r\n")
        # Stopped after the journal is written and before its commit.
        for n in range(1, 50):
            d2 = self.dir()
            d2.write("HUB.DLR", b"a.zip\r\nb.zip\r\n")
            _out, rc = d2.twoklen("DAILY", "HUB", fault="stop:%d" % n)
            if rc == programs.STOPPED and xf.live_journal(d2.path) and d2.exists("commit.lst"):
                d = d2
                break
        else:
            self.fail("no stop left a pending journal")
        before = d.snapshot()
        out, err, rc = d.agendadb("preview", "DAILY", "HUB")
        self.assertEqual((rc, err), (1, b""))
        self.assert_one_line(out, b"commit.jnl", b"interrupted", b"pending", b"roll its run back")
        self.assertEqual(d.snapshot(), before)
        # Not the files' own (a table replaced by a copy): 2klen would
        # refuse, and the preview says so.
        shutil.copy(d.file(TABLE), d.file("copy"))
        os.replace(d.file("copy"), d.file(TABLE))
        before = d.snapshot()
        out, err, rc = d.agendadb("preview", "DAILY", "HUB")
        self.assertEqual((rc, err), (1, b""))
        self.assert_one_line(out, b"does not match", b"refuse")
        self.assertEqual(d.snapshot(), before)


class NotOurTable(ItemTest):
    """A dBASE III table with other fields: every command names the first
    difference; nothing is changed."""

    LAYOUTS = [
        ("a wider field", {1: ("DONE", "C", 2)}, b"has field DONE of type C width 2, not C width 1"),
        ("another type", {5: ("PERM", "C", 1)}, b"has field PERM of type C width 1, not L width 1"),
        ("a renamed field", {2: ("BBS", "C", 8)}, b"has no field ID (field 3 is BBS)"),
        ("a missing field", "drop", b"has no field RUNDAYS (field 11)"),
        ("an extra field", "extra", b"has an extra field NOTE (field 12)"),
        ("two fields swapped", "swap", b"has field DONE as field 3, not 2"),
    ]

    def not_ours(self, d, change):
        fields = list(xf.AGENDA_FIELDS)
        if change == "drop":
            fields.pop()
        elif change == "extra":
            fields.append(("NOTE", "C", 4))
        elif change == "swap":
            fields[1], fields[2] = fields[2], fields[1]
        else:
            for i, field in change.items():
                fields[i] = field
        xf.write_table(d.file(TABLE), [], fields=fields)
        xf.write_index(d.file(INDEX), [])

    def test_every_command_names_the_difference(self):
        commands = [["list"], ["list", "DAILY"], ["done", "DAILY", "1"], ["undone", "DAILY", "1"],
                    ["remove", "DAILY", "1"], ["export"], ["export", "DAILY", "--format", "json"],
                    ["reindex"], ["pack"]]
        for what, change, words in self.LAYOUTS:
            for args in commands:
                with self.subTest(what, args=args):
                    d = self.dir(None)
                    self.not_ours(d, change)
                    before = d.snapshot()
                    out, err, rc = d.agendadb(*args)
                    self.assertEqual((rc, out), (1, b""))
                    self.assert_one_line(err, b"cannot open agen40.DBF: not the agenda layout: "
                                         b"the table " + words + b" (-13)")
                    self.assertEqual(d.snapshot(), before)

    def test_check_counts_it_a_fault(self):
        for what, change, words in self.LAYOUTS:
            with self.subTest(what):
                d = self.dir(None)
                self.not_ours(d, change)
                out, err, rc = d.agendadb("check")
                self.assertEqual(rc, 1, out + err)
                self.assertIn(b"agen40.DBF is not the agenda layout: the table " + words + b"\n", out)

    def test_2klen_adds_a_line_after_its_own(self):
        for what, change, words in self.LAYOUTS:
            for program in ("2klen", "preview"):
                with self.subTest(what, program=program):
                    d = self.dir(None)
                    self.not_ours(d, change)
                    d.write("HUB.DLR", b"a.zip\n")
                    before = d.snapshot()
                    if program == "2klen":
                        out, rc = d.twoklen("DAILY", "HUB")
                    else:
                        out, _err, rc = d.agendadb("preview", "DAILY", "HUB")
                    self.assertEqual(rc, 1)
                    self.assertIn(b"\nError opening AGEN40.DBF -> -13\nAGEN40.DBF " + words + b".\n",
                                  out)
                    self.assertEqual(d.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
