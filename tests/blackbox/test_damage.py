#!/usr/bin/python3
"""Black-box tests of damage and failures met in the middle of a run.

Each test builds a pair byte by byte (xbase_files), damages it where a run or
a tool meets the damage only after it has started working, and judges the
built `2klen` and `agendadb` by their exact output, their exit status and the
files they leave: a run that meets a failed operation stops there, claims no
step it did not finish, and changes nothing.

Also: field names in any case, and the unique flag of an index.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES (as test_2klen.py).
"""
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_2klen as t2  # noqa: E402
import xbase_files as xf  # noqa: E402

TABLE, INDEX = t2.TABLE, t2.INDEX
PAGE = xf.PAGE_SIZE
KEY_SIZE = 19
UNIQUE_FLAG = 278


def page_bytes(items, max_keys):
    """A page of (child, recno, key) items: all but the last are its entries,
    the last carries only the rightmost child."""
    item_size = KEY_SIZE + 8
    first_slot = 2 + 2 * (max_keys + 1)
    page = bytearray(PAGE)
    struct.pack_into("<H", page, 0, len(items) - 1)
    for i in range(max_keys + 1):
        slot = first_slot + i * item_size
        struct.pack_into("<H", page, 2 + 2 * i, slot)
        if i < len(items):
            child, recno, key = items[i]
            struct.pack_into("<II", page, slot, child, recno)
            page[slot + 8:slot + 8 + KEY_SIZE] = key.ljust(KEY_SIZE, b" ") if key else \
                bytes(KEY_SIZE)
    return page


def write_two_leaf_index(path, entries, left):
    """A root at page 1 holding entry `left` of the sorted entries, over the
    leaves at pages 2 (the entries before it) and 3 (those after it)."""
    entries = sorted(entries)
    header, max_keys = xf.index_header(KEY_SIZE, root=PAGE)
    key, recno = entries[left]
    root = page_bytes([(2 * PAGE, recno, key), (3 * PAGE, 0, b"")], max_keys)
    leaves = [page_bytes([(0, r, k) for k, r in part] + [(0, 0, b"")], max_keys)
              for part in (entries[:left], entries[left + 1:])]
    with open(path, "wb") as f:
        f.write(bytes(header) + bytes(root) + b"".join(bytes(p) for p in leaves))


def entries_of(records):
    """(key, record number) of every record, as a sound index lists them."""
    return [(xf.agenda_key(r["AGENDA"], r.get("ID", b""), r.get("ORDER", b" ")), n)
            for n, r in enumerate(records, 1)]


def agenda(name, bbs, codes, finished=()):
    """A header and one item per order code; codes in `finished` are done."""
    return [xf.header_record(name)] + [
        xf.item_record(name, bbs, b"F%d" % c, c, b"Y" if c in finished else b"N")
        for c in codes]


def head(name=b"X", bbs=b"HUB"):
    return t2.adding(name, bbs) * 2


class Pair(t2.Dir):
    """A temporary directory with a pair written byte by byte."""

    def __init__(self, test, records, entries=None, list_data=b"a.zip\n", bbs="HUB"):
        super().__init__(test, None)
        xf.write_table(self.file(TABLE), records)
        xf.write_index(self.file(INDEX), entries_of(records) if entries is None else entries)
        self.write(bbs + ".DLR", list_data)

    def agendadb(self, *args):
        done = subprocess.run([t2.AGENDADB, *args], cwd=self.path, capture_output=True,
                              timeout=60)
        return done.stdout, done.stderr, done.returncode


class RecordNumbersThatNameNoRecord(unittest.TestCase):
    """An index entry naming record 0 or a record past the count is damage."""

    RECORDS = agenda(b"X", b"HUB", [1, 2])

    def cases(self):
        count = len(self.RECORDS)
        good = entries_of(self.RECORDS)
        # (what, bad record number, entries): the header's entry, or a later
        # item's, names no record
        for recno in (count + 1, 0, 0xFFFFFFFF):
            yield "header names %d" % recno, recno, [(good[0][0], recno)] + good[1:]
            yield "item names %d" % recno, recno, good[:2] + [(good[2][0], recno)]

    def test_the_run_reports_damage_and_changes_nothing(self):
        for what, _recno, entries in self.cases():
            with self.subTest(what):
                d = Pair(self, self.RECORDS, entries)
                before = d.snapshot()
                self.assertEqual(d.run("x", "hub"), (head() + t2.not_updated(-6), 1))
                self.assertEqual(d.snapshot(), before)

    def test_list_reports_damage(self):
        for what, recno, entries in self.cases():
            with self.subTest(what):
                d = Pair(self, self.RECORDS, entries)
                out, err, rc = d.agendadb("list")
                self.assertEqual((out, rc), (b"", 1))
                self.assertEqual(err, b"agendadb: cannot read record %d of agen40.DBF: "
                                      b"file is damaged (-6): run 'agendadb check'\n" % recno)


class FailuresInTheMiddleOfARun(unittest.TestCase):
    """A table or index operation fails after the run has started working:
    the run stops there with the status, prints no step it did not finish,
    and leaves every file as it was."""

    def assert_stopped(self, d, args, expected):
        before = d.snapshot()
        self.assertEqual(d.run(*args), (expected, 1))
        self.assertEqual(d.snapshot(), before)

    def two_leaf_pair(self, damaged_leaf, finished=()):
        # A header and 35 items: 18 entries in the left leaf (one can go
        # without an underflow), one in the root, 17 in the right leaf.
        records = agenda(b"X", b"HUB", range(1, 36), finished)
        d = Pair(self, records, entries=[])
        write_two_leaf_index(d.file(INDEX), entries_of(records), 18)
        self.assertEqual(d.agendadb("check")[2], 0, "the pair is sound before the damage")
        xf.patch(d.file(INDEX), damaged_leaf * PAGE, struct.pack("<H", 200))
        return d

    def test_damaged_page_reached_by_the_scan(self):
        # The seek reads the root and the left leaf only; the scan, after
        # purging item 3, walks into the broken right leaf.
        d = self.two_leaf_pair(damaged_leaf=3, finished=(3,))
        self.assert_stopped(d, ("x", "hub"), head() + t2.not_updated(-6))

    def test_damaged_page_reached_by_the_seek(self):
        d = self.two_leaf_pair(damaged_leaf=2)
        self.assert_stopped(d, ("x", "hub"), head() + t2.not_updated(-6))

    def test_entry_past_the_count_met_by_the_scan(self):
        records = agenda(b"X", b"HUB", [1, 2, 3], finished=(1,))
        entries = entries_of(records)
        entries[3] = (entries[3][0], len(records) + 1)  # item 3's entry
        d = Pair(self, records, entries)
        self.assert_stopped(d, ("x", "hub"), head() + t2.not_updated(-6))

    def test_item_whose_key_a_unique_index_holds(self):
        # The last pending entry in key order is ZZZ 4, so HUB's new items
        # take codes 5 and 6; a unique index refuses a key it holds. The
        # item before the refused one was added and says so.
        cases = [
            ([5, 6], b""),                              # the first new key is held
            ([1, 2, 6], b"Added file N1\n"),            # the second one is
        ]
        for held, added in cases:
            with self.subTest(held=held):
                records = agenda(b"X", b"HUB", held) + \
                    [xf.item_record(b"X", b"ZZZ", b"Z%d" % c, c) for c in (3, 4)]
                d = Pair(self, records, list_data=b"n1\nn2\n")
                xf.patch(d.file(INDEX), UNIQUE_FLAG, b"\x01")
                self.assert_stopped(d, ("x", "hub"), head() + b"Next agenda item 5\n" + added +
                                    t2.not_updated(-9))

    def test_header_whose_page_split_meets_a_damaged_free_page(self):
        # One full leaf and a free chain whose first page holds a key: the
        # new agenda's header key needs a split, and the split a free page.
        records = agenda(b"A", b"HUB", range(1, 34))
        d = Pair(self, records)
        max_keys = d.index().max_keys
        self.assertEqual(len(records), max_keys)
        free = page_bytes([(0, 1, entries_of(records)[0][0]), (0, 0, b"")], max_keys)
        with open(d.file(INDEX), "ab") as f:
            f.write(bytes(free))
        xf.patch(d.file(INDEX), 8, struct.pack("<I", 2 * PAGE))
        self.assert_stopped(d, ("b", "hub"), head(b"B") + t2.not_updated(-6))


class FieldNamesInAnyCase(unittest.TestCase):
    """dBASE matches field names without regard to case."""

    def test_run_and_check_accept_them(self):
        renames = {
            "lower": str.lower,
            "first lower": lambda n: n.lower() if n == "AGENDA" else n,
            "mixed": str.capitalize,
        }
        for what, rename in renames.items():
            with self.subTest(what):
                d = Pair(self, agenda(b"X", b"HUB", [1, 2]), list_data=b"new.zip\n")
                fields = [(rename(n), t, w) for n, t, w in xf.AGENDA_FIELDS]
                records = [{rename(k) if k != "_deleted" else k: v for k, v in r.items()}
                           for r in agenda(b"X", b"HUB", [1, 2])]
                xf.write_table(d.file(TABLE), records, fields=fields)
                descriptors = d.read(TABLE)[32:32 + 32 * len(fields)]
                self.assertEqual(d.run("x", "hub"),
                                 (head() + b"Next agenda item 3\n" + t2.added(b"NEW.ZIP"), 0))
                self.assertFalse(d.exists("HUB.DLR"))
                self.assertEqual(d.read(TABLE)[32:32 + 32 * len(fields)], descriptors)
                table = d.table()
                new = table.records[-1]
                self.assertEqual((table.count, new[rename("CMDSTR")].rstrip(b" "),
                                  new[rename("ORDER")]), (4, b"XXNEW.ZIP", b"\x03"))
                self.assertEqual(d.index().entries,
                                 sorted(entries_of(agenda(b"X", b"HUB", [1, 2, 3]))))
                out, _err, rc = d.agendadb("check")
                self.assertEqual(rc, 0, out)

    def test_other_names_are_still_refused(self):
        fields = [("AGENDAS" if n == "AGENDA" else n, t, w) for n, t, w in xf.AGENDA_FIELDS]
        d = Pair(self, [])
        xf.write_table(d.file(TABLE), [], fields=fields)
        before = d.snapshot()
        self.assertEqual(d.run("x", "hub"),
                         (t2.adding(b"X", b"HUB") + b"\nError opening AGEN40.DBF -> -13\n"
                          b"AGEN40.DBF has no field AGENDA (field 1 is AGENDAS).\n", 1))
        self.assertEqual(d.snapshot(), before)


class UniqueFlag(unittest.TestCase):
    """`agendadb check` holds a unique index to its flag."""

    def test_equal_keys(self):
        # Three items share one key: two entries repeat the key before them.
        same = [xf.item_record(b"X", b"HUB", b"F%d" % n, 7) for n in range(3)]
        records = [xf.header_record(b"X")] + same + [xf.item_record(b"X", b"HUB", b"G", 8)]
        for unique, faults in ((1, [3, 4]), (0, [])):
            with self.subTest(unique=unique):
                d = Pair(self, records)
                xf.patch(d.file(INDEX), UNIQUE_FLAG, bytes([unique]))
                out, _err, rc = d.agendadb("check")
                lines = [b"entry %d (page 1024 slot %d): key equals the previous entry's in a "
                         b"unique index" % (n, n - 1) for n in faults]
                if faults:
                    self.assertEqual((out, rc), (b"\n".join(lines) + b"\nagendadb: 2 faults found: run "
                                                 b"'agendadb reindex', which rebuilds the index "
                                                 b"from the table\n",
                                                 1))
                else:
                    self.assertEqual(rc, 0, out)

    def test_unique_index_without_equal_keys_is_clean(self):
        d = Pair(self, agenda(b"X", b"HUB", [1, 2, 3]))
        xf.patch(d.file(INDEX), UNIQUE_FLAG, b"\x01")
        out, _err, rc = d.agendadb("check")
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
