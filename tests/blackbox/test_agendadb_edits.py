#!/usr/bin/python3
"""Black-box tests of agendadb's hand edits: add, set and recall.

Each test works on a copy of the small fixture (tests/fixtures/small/
records.txt) in a temporary directory, runs the built tool there and judges
the table it leaves record by record in the line format of records.txt, and
the pair with every reader (test_2klen's Dir.check_pair: our byte reader,
the Debian readers in tests/readers and `agendadb check`). A refusal prints
one line and changes no byte; a stop at any file operation leaves the pair
as before or as after once the next program has settled it.

Environment: AGENDADB_BIN, TWOKLEN_BIN, TWOKLEN_FIXTURES.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import test_2klen  # noqa: E402
import xbase_files as xf  # noqa: E402

TABLE, INDEX = "agen40.DBF", "agendas.NTX"

# The small fixture: DAILY holds HUB items 1-5 pending (records 3, 4, 6, 9,
# 11) and 6 finished (record 7); NEWS holds HUB 1 and 2 (records 5, 8) and
# NODE2 1 (record 10). Records 1 and 2 are the headers.


class Dir(test_2klen.Dir):
    def __init__(self, test, fixture="small"):
        super().__init__(test, fixture)

    def agendadb(self, *args, fault=None):
        done = programs.run(programs.AGENDADB, list(args), self.path, fault=fault, timeout=120)
        return done.stdout, done.stderr, done.returncode

    def twoklen(self, *args):
        done = programs.run(programs.TWOKLEN, list(args), self.path)
        return done.stdout, done.returncode

    def lines(self):
        """Every record in the line format of records.txt ('*' for deleted)."""
        return [test_2klen.record_line(r) for r in self.table().records]

    def pair(self):
        return self.read(TABLE), self.read(INDEX)


class EditTest(unittest.TestCase):
    def dir(self):
        return Dir(self)

    def assert_changes(self, args, changed, out_lines, setup=None):
        """Runs agendadb `args`: exit 0, nothing on stderr, `out_lines`
        printed, and the records of `changed` ({recno: line}, new ones
        included) changed, the others as they were."""
        d = self.dir()
        if setup:
            setup(d)
        before = d.lines()
        out, err, rc = d.agendadb(*args)
        self.assertEqual((rc, err), (0, b""), out)
        self.assertEqual(out.splitlines(), out_lines)
        expected = list(before)
        for recno, line in sorted(changed.items()):
            if recno <= len(expected):
                expected[recno - 1] = line
            else:
                self.assertEqual(recno, len(expected) + 1)
                expected.append(line)
        self.assertEqual(d.lines(), expected)
        d.check_pair()
        return d

    def assert_refused(self, args, words, status=1, setup=None):
        """Runs agendadb `args`: `status`, one line holding `words` on stderr
        (the line and the usage for status 2), nothing changed."""
        d = self.dir()
        if setup:
            setup(d)
        before = d.snapshot()
        out, err, rc = d.agendadb(*args)
        self.assertEqual((rc, out), (status, b""), err)
        first = err.split(b"\n")[0]
        if status == 1:
            self.assertEqual(err.count(b"\n"), 1, err)
        else:
            self.assertTrue(err.split(b"\n")[1].startswith(b"usage: agendadb"), err)
        for word in words:
            self.assertIn(word, first)
        self.assertEqual(d.snapshot(), before)


def not_a_header_first(d):
    d.patch_field(1, "DONE", b"N")


class Add(EditTest):
    def test_adds(self):
        cases = [
            # After DAILY's last pending item (HUB 5); NODE2 holds no code there.
            (["add", "daily", "node2", "x.zip", "Y.arj"],
             {12: b"DAILY|N|NODE2|E|XXX.ZIP|F|F|6|0||SMTWTFS",
              13: b"DAILY|N|NODE2|E|XXY.ARJ|F|F|7|0||SMTWTFS"},
             [b"added: DAILY NODE2 6 XXX.ZIP (record 12)", b"added: DAILY NODE2 7 XXY.ARJ (record 13)"]),
            # A new agenda: its header first, then items from 1.
            (["add", "weekly", "hub", "a.zip"],
             {12: b"WEEKLY|A||I||T|F||||", 13: b"WEEKLY|N|HUB|E|XXA.ZIP|F|F|1|0||SMTWTFS"},
             [b"added: agenda WEEKLY (record 12)", b"added: WEEKLY HUB 1 XXA.ZIP (record 13)"]),
            (["add", "news", "hub", "z.zip", "--order", "3"],
             {12: b"NEWS|N|HUB|E|XXZ.ZIP|F|F|3|0||SMTWTFS"},
             [b"added: NEWS HUB 3 XXZ.ZIP (record 12)"]),
            (["add", "--order", "255", "daily", "node2", "last"],
             {12: b"DAILY|N|NODE2|E|XXLAST|F|F|255|0||SMTWTFS"},
             [b"added: DAILY NODE2 255 XXLAST (record 12)"]),
            (["add", "daily", "node2", "n" * 37],
             {12: b"DAILY|N|NODE2|E|XX" + b"N" * 37 + b"|F|F|6|0||SMTWTFS"},
             [b"added: DAILY NODE2 6 XX" + b"N" * 37 + b" (record 12)"]),
        ]
        for args, changed, out in cases:
            with self.subTest(args=args):
                self.assert_changes(args, changed, out)

    def test_the_next_run_numbers_after_them(self):
        d = self.assert_changes(["add", "daily", "node2", "x.zip"],
                                {12: b"DAILY|N|NODE2|E|XXX.ZIP|F|F|6|0||SMTWTFS"},
                                [b"added: DAILY NODE2 6 XXX.ZIP (record 12)"])
        d.write("NODE2.DLR", b"y.zip\r\n")
        out, rc = d.twoklen("DAILY", "NODE2")
        self.assertEqual(rc, 0, out)
        self.assertIn(b"Next agenda item 7\n", out)
        d.check_pair()

    def test_refusals(self):
        cases = [
            # The run's numbering would give codes an item of the BBS holds.
            (["add", "daily", "hub", "x.zip"], [b"order code 6", b"BBS HUB", b"--order"], 1, None),
            (["add", "news", "hub", "x.zip"], [b"order code 2", b"BBS HUB"], 1, None),
            (["add", "news", "node2", "a", "--order", "1"], [b"order code 1", b"NODE2"], 1, None),
            (["add", "daily", "node2", "a", "b", "--order", "255"], [b"full", b"255"], 1, None),
            (["add", "daily", "node2", "a"], [b"not its header", b"record 1"], 1, not_a_header_first),
            (["add"], [], 2, None),
            (["add", "daily", "hub"], [b"file name"], 2, None),
            (["add", "daily", "hub", "x" * 38], [b"37 characters"], 2, None),
            (["add", "daily", "two words", "x"], [b"BBS name"], 2, None),
            (["add", "daily", "ninechars", "x"], [b"BBS name"], 2, None),
            (["add", "abcdefghijk", "hub", "x"], [b"agenda name"], 2, None),
            (["add", "daily", "hub", "x", "--order", "0"], [b"order code"], 2, None),
            (["add", "daily", "hub", "x", "--bbs", "hub"], [b"--bbs"], 2, None),
        ]
        for args, words, status, setup in cases:
            with self.subTest(args=args):
                self.assert_refused(args, words, status, setup)


@unittest.skipIf(programs.WINDOWS, "a Windows build reads its arguments in the OEM code page, "
                                    "not as UTF-8")
class CodePages(EditTest):
    """Names and values typed as UTF-8 are stored in the code page of
    --encoding (437 without it), as the item commands take names; --raw
    stores the bytes as they are."""

    def test_text_in_the_tables_code_page(self):
        cases = [
            (["add", "\u0398T\u0398", "hub", "\u00e4.zip"],
             {12: b"\xe9T\xe9|A||I||T|F||||", 13: b"\xe9T\xe9|N|HUB|E|XX\x84.ZIP|F|F|1|0||SMTWTFS"},
             ["added: agenda \u0398T\u0398 (record 12)",
              "added: \u0398T\u0398 HUB 1 XX\u00e4.ZIP (record 13)"]),
            (["set", "daily", "1", "CMDSTR=XX\u00c4RGER.ZIP", "--encoding", "850"],
             {3: b"DAILY|N|HUB|E|XX\x8eRGER.ZIP|F|F|1|0||SMTWTFS"},
             ["set: DAILY HUB 1 (record 3): CMDSTR 'XXFILE1.ZIP' -> 'XX\u00c4RGER.ZIP'"]),
            (["set", "daily", "1", "PARAMS=\u00e9", "--raw"],
             {3: b"DAILY|N|HUB|E|XXFILE1.ZIP|F|F|1|0|\xc3\xa9|SMTWTFS"},
             ["set: DAILY HUB 1 (record 3): PARAMS '' -> '\u00e9'"]),
        ]
        for args, changed, out in cases:
            with self.subTest(args=args):
                self.assert_changes(args, changed, [line.encode("utf-8") for line in out])

    def test_a_value_too_wide_in_its_code_page(self):
        # Six characters of two UTF-8 bytes each fit PARAMS (6) in code page 437.
        self.assert_changes(["set", "daily", "1", "PARAMS=" + "\u00e4" * 6],
                            {3: b"DAILY|N|HUB|E|XXFILE1.ZIP|F|F|1|0|" + b"\x84" * 6 + b"|SMTWTFS"},
                            ["set: DAILY HUB 1 (record 3): PARAMS '' -> '{}'".format("\u00e4" * 6)
                             .encode("utf-8")])
        self.assert_refused(["set", "daily", "1", "PARAMS=" + "\u00e4" * 6, "--raw"],
                            [b"PARAMS holds 6 characters at most, not 12"])


class Set(EditTest):
    def test_sets(self):
        daily3 = b"DAILY|N|HUB|E|XXFILE3.ZIP|F|F|3|0||SMTWTFS"
        cases = [
            (["set", "daily", "3", "RUNDAYS=-MTWTF-", "params=abc"],
             {6: daily3.replace(b"||SMTWTFS", b"|abc|-MTWTF-")},
             [b"set: DAILY HUB 3 (record 6): RUNDAYS 'SMTWTFS' -> '-MTWTF-'",
              b"set: DAILY HUB 3 (record 6): PARAMS '' -> 'abc'"]),
            (["set", "daily", "3", "DONE=y", "PERM=t", "TAG=N", "CMD=X"],
             {6: b"DAILY|Y|HUB|X|XXFILE3.ZIP|T|N|3|0||SMTWTFS"},
             [b"set: DAILY HUB 3 (record 6): DONE 'N' -> 'Y'",
              b"set: DAILY HUB 3 (record 6): PERM 'F' -> 'T'",
              b"set: DAILY HUB 3 (record 6): TAG 'F' -> 'N'",
              b"set: DAILY HUB 3 (record 6): CMD 'E' -> 'X'"]),
            # The index entry moves with the order code (check_pair reads it).
            (["set", "daily", "3", "ORDER=200"], {6: daily3.replace(b"|3|", b"|200|")},
             [b"set: DAILY HUB 3 (record 6): ORDER 3 -> 200"]),
            # A finished item's code is free once that item is purged: still held now.
            (["set", "news", "--bbs", "node2", "1", "CONFERENCE=" + "c" * 15, "CMDSTR="],
             {10: b"NEWS|N|NODE2|E||F|F|1|" + b"c" * 15 + b"||SMTWTFS"},
             [b"set: NEWS NODE2 1 (record 10): CONFERENCE '0' -> '" + b"c" * 15 + b"'",
              b"set: NEWS NODE2 1 (record 10): CMDSTR 'XXNEWS1.TXT' -> ''"]),
            (["set", "daily", "6", "done=n"], {7: b"DAILY|N|HUB|E|XXFILE6.ZIP|F|F|6|0||SMTWTFS"},
             [b"set: DAILY HUB 6 (record 7): DONE 'Y' -> 'N'"]),
        ]
        for args, changed, out in cases:
            with self.subTest(args=args):
                self.assert_changes(args, changed, out)

    def test_a_moved_item_serves_done_and_the_run(self):
        d = self.assert_changes(["set", "daily", "1", "ORDER=9"],
                                {3: b"DAILY|N|HUB|E|XXFILE1.ZIP|F|F|9|0||SMTWTFS"},
                                [b"set: DAILY HUB 1 (record 3): ORDER 1 -> 9"])
        self.assertEqual(d.agendadb("done", "daily", "9")[2], 0)
        self.assertEqual(d.agendadb("done", "daily", "1")[2], 1)
        d.write("HUB.DLR", b"new.zip\r\n")
        out, rc = d.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 0, out)
        self.assertIn(b"Next agenda item 6\n", out)  # 9 and 6 were finished: purged
        d.check_pair()

    def test_refusals(self):
        cases = [
            (["set", "daily", "3", "CMDSTR=" + "x" * 106], [b"CMDSTR holds 105 characters at most, not 106"]),
            (["set", "daily", "3", "RUNDAYS=SMTWTFSS"], [b"RUNDAYS holds 7"]),
            (["set", "daily", "3", "CMD=EE"], [b"CMD holds 1 character at most"]),
            (["set", "daily", "3", "PERM=x"], [b"PERM is a logical field"]),
            (["set", "daily", "3", "TAG="], [b"TAG is a logical field"]),
            (["set", "daily", "3", "DONE=A"], [b"DONE is Y (finished) or N (pending)"]),
            (["set", "daily", "3", "DONE=yes"], [b"DONE is Y"]),
            (["set", "daily", "3", "ORDER=0"], [b"ORDER is an order code from 1 to 255"]),
            (["set", "daily", "3", "ORDER=256"], [b"ORDER is an order code"]),
            (["set", "daily", "3", "ORDER=x"], [b"ORDER is an order code"]),
            (["set", "daily", "3", "ORDER=2"], [b"order code 2", b"held by another item"]),
            (["set", "daily", "3", "ORDER=6"], [b"order code 6", b"held by another item"]),
            (["set", "daily", "3", "ID=NODE2"], [b"ID places the item in the index"]),
            (["set", "daily", "3", "AGENDA=NEWS"], [b"AGENDA places the item"]),
            (["set", "daily", "3", "NOTE=x"], [b"no field NOTE", b"RUNDAYS"]),
            (["set", "daily", "3", "PARAMS=a\x01b"], [b"control character"]),
            (["set", "daily", "3", "RUNDAYS=SMTWTFS", "PERM=x"], [b"PERM"]),
            (["set", "daily", "7", "PARAMS=a"], [b"no item with order code 7"]),
            (["set", "news", "1", "PARAMS=a"], [b"2 BBSes", b"HUB, NODE2", b"--bbs"]),
            (["set", "news", "--bbs", "node2", "2", "PARAMS=a"], [b"order code 2", b"NODE2"]),
            (["set", "weekly", "1", "PARAMS=a"], [b"no agenda WEEKLY"]),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                self.assert_refused(args, words)
        for args in (["set"], ["set", "daily", "3"], ["set", "daily", "PARAMS=a"],
                     ["set", "daily", "0", "PARAMS=a"], ["set", "daily", "1", "2", "PARAMS=a"],
                     ["set", "daily", "1", "PARAMS=a", "--frob"]):
            with self.subTest(args=args):
                self.assert_refused(args, [], 2)

    def test_a_value_that_fills_its_field_exactly(self):
        self.assert_changes(["set", "daily", "2", "CMDSTR=" + "y" * 105],
                            {4: b"DAILY|N|HUB|E|" + b"y" * 105 + b"|F|F|2|0||SMTWTFS"},
                            [b"set: DAILY HUB 2 (record 4): CMDSTR 'XXFILE2.ZIP' -> '" + b"y" * 105 + b"'"])


def removed_3(d):
    assert d.agendadb("remove", "daily", "3")[2] == 0


def purged_by_the_run(d):  # the run purges DAILY HUB 6 (record 7)
    d.write("HUB.DLR", b"")
    assert d.twoklen("DAILY", "HUB")[1] == 0


def removed_twice(d):  # two removed records of DAILY HUB 3: records 6 and 12
    removed_3(d)
    assert d.agendadb("add", "daily", "hub", "again.zip", "--order", "3")[2] == 0
    assert d.agendadb("remove", "daily", "3")[2] == 0


class Recall(EditTest):
    def test_recalls(self):
        daily3 = b"DAILY|N|HUB|E|XXFILE3.ZIP|F|F|3|0||SMTWTFS"
        cases = [
            (removed_3, ["recall", "daily", "3"], {6: daily3},
             [b"recalled: DAILY HUB 3 XXFILE3.ZIP (record 6)"]),
            (removed_3, ["recall", "daily", "--bbs", "hub", "3"], {6: daily3},
             [b"recalled: DAILY HUB 3 XXFILE3.ZIP (record 6)"]),
            (removed_3, ["recall", "daily", "--record", "6"], {6: daily3},
             [b"recalled: DAILY HUB 3 XXFILE3.ZIP (record 6)"]),
            (purged_by_the_run, ["recall", "daily", "6"],
             {7: b"DAILY|Y|HUB|E|XXFILE6.ZIP|F|F|6|0||SMTWTFS"},
             [b"recalled: DAILY HUB 6 XXFILE6.ZIP (record 7), finished: the next run purges it "
              b"unless 'agendadb undone DAILY 6'"]),
            (removed_twice, ["recall", "daily", "--record", "12"],
             {12: b"DAILY|N|HUB|E|XXAGAIN.ZIP|F|F|3|0||SMTWTFS"},
             [b"recalled: DAILY HUB 3 XXAGAIN.ZIP (record 12)"]),
        ]
        for setup, args, changed, out in cases:
            with self.subTest(args=args, setup=setup.__name__):
                self.assert_changes(args, changed, out, setup=setup)

    def test_a_deleted_record_that_kept_its_entry_gets_its_flag_back(self):
        # Other xBase programs delete a record and keep its entry.
        def deleted_kept(d):
            xf.patch(d.file(TABLE), d.table().offset_of(6), b"*")
        d = self.assert_changes(["recall", "daily", "3"],
                                {6: b"DAILY|N|HUB|E|XXFILE3.ZIP|F|F|3|0||SMTWTFS"},
                                [b"recalled: DAILY HUB 3 XXFILE3.ZIP (record 6)"], setup=deleted_kept)
        self.assertEqual(d.read(INDEX), programs.read(os.path.join(programs.FIXTURES, "small", INDEX)))

    def test_refusals(self):
        cases = [
            (None, ["recall", "daily", "3"], [b"no removed item with order code 3"]),
            (removed_3, ["recall", "daily", "--bbs", "node2", "3"], [b"order code 3", b"NODE2"]),
            (removed_3, ["recall", "daily", "3", "4"], [b"order code 4"]),
            (removed_twice, ["recall", "daily", "3"], [b"records 6, 12", b"--record"]),
            (removed_3, ["recall", "news", "--record", "6"], [b"record 6", b"NEWS"]),
            (None, ["recall", "daily", "--record", "3"], [b"record 3 is no removed item"]),
            (None, ["recall", "daily", "--record", "99"], [b"record 99"]),
            (removed_3, ["recall", "weekly", "3"], [b"no agenda WEEKLY"]),
        ]
        for setup, args, words in cases:
            with self.subTest(args=args, setup=setup and setup.__name__):
                self.assert_refused(args, words, setup=setup)

        def taken_again(d):  # code 3 removed, then given to a new item
            removed_3(d)
            assert d.agendadb("add", "daily", "hub", "new.zip", "--order", "3")[2] == 0
        self.assert_refused(["recall", "daily", "--record", "6"], [b"held by live record 12"],
                            setup=taken_again)
        for args in (["recall"], ["recall", "daily"], ["recall", "daily", "x"],
                     ["recall", "daily", "--record", "0"], ["recall", "daily", "3", "--record", "6"]):
            with self.subTest(args=args):
                self.assert_refused(args, [], 2)


class Crash(EditTest):
    """A stop or a failure at each changing file operation of an edit leaves
    the pair as before or as after once the next program settled it."""

    COMMANDS = [(None, ["add", "daily", "node2", "a.zip", "b.zip"]),
                (None, ["add", "weekly", "hub", "a.zip"]),
                (None, ["set", "daily", "3", "ORDER=99", "PARAMS=x"]),
                (removed_3, ["recall", "daily", "3"])]

    def test_stop_or_fail_at_every_operation(self):
        for setup, args in self.COMMANDS:
            clean = self.dir()
            if setup:
                setup(clean)
            before = clean.pair()
            self.assertEqual(clean.agendadb(*args)[2], 0)
            after = clean.pair()
            seen = set()
            for n in programs.sampled(range(1, 60)):
                for mode in ("stop", "fail"):
                    with self.subTest(args=args, fault="%s:%d" % (mode, n)):
                        d = self.dir()
                        if setup:
                            setup(d)
                        out, err, rc = d.agendadb(*args, fault="%s:%d" % (mode, n))
                        if mode == "fail" and rc == 1:
                            self.assertIn(b"nothing changed", err)
                        out, err, check_rc = d.agendadb("check")
                        self.assertEqual(check_rc, 0, out + err)
                        self.assertFalse(xf.live_journal(d.path))
                        self.assertIn(d.pair(), (before, after))
                        seen.add(d.pair() == after)
                        if rc == 0:
                            self.assertEqual(d.pair(), after)
                if rc == 0 and mode == "fail":
                    break
            self.assertEqual(seen, {False, True}, args)


if __name__ == "__main__":
    unittest.main()
