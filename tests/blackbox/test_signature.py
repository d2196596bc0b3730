#!/usr/bin/python3
"""Black-box tests of the index's signature flags, and of rebuilds that
bring no purged item back.

The fixture `extlock` is `small` as another program of the suite leaves it
under its extended lock scheme: the index's signature word is `16 00` where
a plain index has `06 00`, and not another byte differs. Every command run
on it must do exactly what it does on `small`, byte for byte, but keep that
word. A signature flag that changes the layout or the keys is refused by
every command with one line naming it, and nothing is written.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402

AGENDADB, TWOKLEN = programs.AGENDADB, programs.TWOKLEN
TABLE, INDEX = "agen40.DBF", "agendas.NTX"
PLAIN, EXTENDED_LOCK = b"\x06\x00", b"\x16\x00"


class Dir(programs.ToolDir):
    def __init__(self, test, fixture):
        super().__init__(test, "signature_test.", fixture, names=None)

    def snapshot(self):
        """Every file of the directory with its bytes; an idle journal is no
        journal, and the history of runs is left out."""
        out = {name: self.read(name) for name in sorted(os.listdir(self.path))
               if os.path.isfile(self.file(name)) and name != xf.HISTORY_NAME}
        if xf.JOURNAL_NAME in out and not xf.live_journal(self.path):
            del out[xf.JOURNAL_NAME]
        return out


def with_list(d):
    d.write("HUB.DLR", b"new1.zip\nnew2.zip\n")


def with_removed_item(d):
    # Item 4 purged as a run purges: entry out, record marked deleted.
    done = d.run("remove", "daily", "4")
    assert done[2] == 0, done


NOTE = b"note: signature 0x0016: flag 0x10 (the extended lock) is kept on every write\n"

# (what, program, arguments, preparation)
COMMANDS = [
    ("2klen run", TWOKLEN, ["daily", "hub"], with_list),
    ("check", AGENDADB, ["check"], None),
    ("reindex", AGENDADB, ["reindex"], None),
    ("reindex after a purge", AGENDADB, ["reindex"], with_removed_item),
    ("pack after a purge", AGENDADB, ["pack"], with_removed_item),
    ("done", AGENDADB, ["done", "daily", "1", "2"], None),
    ("undone", AGENDADB, ["undone", "daily", "6"], None),
    ("remove", AGENDADB, ["remove", "news", "--bbs", "hub", "2"], None),
    ("list", AGENDADB, ["list"], None),
    ("export", AGENDADB, ["export"], None),
    ("preview", AGENDADB, ["preview", "daily", "hub"], with_list),
]


class ExtendedLock(unittest.TestCase):
    def test_fixture_differs_from_small_in_the_signature_word_alone(self):
        small = Dir(self, "small").snapshot()
        extlock = Dir(self, "extlock").snapshot()
        self.assertEqual(extlock[INDEX][:2], EXTENDED_LOCK)
        self.assertEqual(small[INDEX][:2], PLAIN)
        self.assertEqual(extlock[INDEX][2:], small[INDEX][2:])
        self.assertEqual(extlock[TABLE], small[TABLE])

    def test_every_command_works_as_on_a_plain_index_and_keeps_the_word(self):
        for what, program, args, prepare in COMMANDS:
            with self.subTest(what):
                results = {}
                for fixture in ["small", "extlock"]:
                    d = Dir(self, fixture)
                    if prepare:
                        prepare(d)
                    out, err, rc = d.run(*args, program=program)
                    results[fixture] = (out, err, rc, d.snapshot(), d)
                plain_out, plain_err, plain_rc, plain_files, _ = results["small"]
                out, err, rc, files, d = results["extlock"]
                self.assertEqual((rc, err), (0, b""), out + err)
                self.assertEqual((rc, err), (plain_rc, plain_err))
                self.assertEqual(out.replace(NOTE, b""), plain_out)
                self.assertEqual(out.count(NOTE), 1 if args == ["check"] else 0, out)
                self.assertEqual(files[INDEX][:2], EXTENDED_LOCK)
                self.assertEqual(files[INDEX][2:], plain_files[INDEX][2:])
                self.assertEqual({n: b for n, b in files.items() if n != INDEX},
                                 {n: b for n, b in plain_files.items() if n != INDEX})
                # What the command left is a sound pair, read by the test's own reader.
                table, index = xf.read_table(d.file(TABLE)), xf.read_index(d.file(INDEX))
                self.assertEqual(index.faults, [])
                self.assertEqual(index.entries,
                                 sorted((xf.record_key(r), n) for n, r in table.live()))

    def test_a_missing_index_is_built_plain(self):
        # Nothing tells a rebuild from the table alone which lock scheme the
        # other programs use: the new index is plain.
        d = Dir(self, "extlock")
        os.remove(d.file(INDEX))
        _out, err, rc = d.run("reindex")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(d.read(INDEX)[:2], PLAIN)


# Signature words that must be refused, with the words that name the flags.
REFUSED = [
    (0x07, "flag 0x01 (a FOR condition) is not supported"),
    (0x0E, "flag 0x08 (a partial index) is not supported"),
    (0x17, "flag 0x01 (a FOR condition) is not supported"),
    (0x26, "flag 0x20 (reserved, meaning unknown) is not supported"),
]

REFUSING_COMMANDS = [
    ("2klen run", TWOKLEN, ["daily", "hub"]),
    ("check", AGENDADB, ["check"]),
    ("reindex", AGENDADB, ["reindex"]),
    ("pack", AGENDADB, ["pack"]),
    ("done", AGENDADB, ["done", "daily", "1"]),
    ("undone", AGENDADB, ["undone", "daily", "6"]),
    ("remove", AGENDADB, ["remove", "daily", "1"]),
    ("list", AGENDADB, ["list"]),
    ("export", AGENDADB, ["export", "daily"]),  # of the whole table it reads no index
    ("preview", AGENDADB, ["preview", "daily", "hub"]),
]


class RefusedFlags(unittest.TestCase):
    def test_every_command_refuses_with_one_line_and_writes_nothing(self):
        for word, flags in REFUSED:
            why = "signature 0x%04X: %s" % (word, flags)
            for what, program, args in REFUSING_COMMANDS:
                with self.subTest(word=hex(word), command=what):
                    d = Dir(self, "small")
                    xf.patch(d.file(INDEX), 0, bytes([word, 0]))
                    d.write("HUB.DLR", b"new.zip\n")
                    before = d.snapshot()
                    out, err, rc = d.run(*args, program=program)
                    self.assertEqual(rc, 1, out + err)
                    if program == TWOKLEN or args[0] == "preview":
                        self.assertIn(b"\nError opening AGENDAS.NTX -> -15\n"
                                      b"AGENDAS.NTX has %s.\n" % why.encode(), out)
                        self.assertEqual(err, b"2klen: AGENDAS.NTX is an index of another kind: "
                                              b"move it away, then run 'agendadb reindex'\n")
                    else:
                        self.assertEqual(out, b"")
                        self.assertEqual(err, b"agendadb: cannot open agendas.NTX: "
                                              b"%s (-15): move it away, then run "
                                              b"'agendadb reindex'\n" % why.encode())
                    self.assertEqual(d.snapshot(), before)


class RebuildsBringNoPurgedItemBack(unittest.TestCase):
    """A purged item (entry out, record marked deleted) stays purged through
    a rebuild: the next run numbers as it would have without the rebuild."""

    # (what, the codes of DAILY's HUB items removed, how the index is rebuilt,
    #  the run's "Next agenda item" line)
    CASES = [
        ("remove 4, reindex", ["4"], ["reindex"], 6),
        ("remove 5, reindex", ["5"], ["reindex"], 5),
        ("remove 5 and 4, reindex", ["5", "4"], ["reindex"], 4),
        ("remove 5, rebuild a lost index", ["5"], None, 5),
        ("remove 5, pack", ["5"], ["pack"], 5),
    ]

    def test_next_run_numbers_as_before_the_rebuild(self):
        for what, codes, rebuild, next_code in self.CASES:
            with self.subTest(what):
                runs = []
                for rebuilt in [False, True]:
                    d = Dir(self, "small")
                    self.assertEqual(d.run("remove", "daily", *codes)[2], 0)
                    if rebuilt:
                        if rebuild is None:
                            os.remove(d.file(INDEX))
                        out, err, rc = d.run(*(rebuild or ["reindex"]))
                        self.assertEqual((rc, err), (0, b""), out)
                        # Only the live records are indexed: no entry names a purged one.
                        table = xf.read_table(d.file(TABLE))
                        self.assertEqual(xf.read_index(d.file(INDEX)).entries,
                                         sorted((xf.record_key(r), n) for n, r in table.live()))
                        check = d.run("check")
                        self.assertEqual(check[2], 0, check)
                        self.assertIn(b"(0 of deleted records)", check[0])
                    d.write("HUB.DLR", b"new.zip\n")
                    out, _err, rc = d.run("daily", "hub", program=TWOKLEN)
                    self.assertEqual(rc, 0, out)
                    runs.append(out)
                self.assertEqual(runs[1], runs[0])
                self.assertIn(b"Next agenda item %d\n" % next_code, runs[1])


if __name__ == "__main__":
    unittest.main()
