#!/usr/bin/python3
"""Black-box tests of the built `agendadb`, the tool that keeps the agenda files.

Each test copies a fixture (or writes a pair with xbase_files) into a
temporary directory, runs the tool there and judges its output, its exit
status and the files it leaves, read by xbase_files' own byte-level reader
rather than by the engine the tool is built on.

Environment: AGENDADB_BIN (the tool), TWOKLEN_BIN (the agenda run, used to
leave a commit journal behind), TWOKLEN_FIXTURES (the fixture folders).
"""
import fcntl
import itertools
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402
from programs import read  # noqa: E402

AGENDADB, TWOKLEN = programs.AGENDADB, programs.TWOKLEN
FIXTURES = programs.FIXTURES
TABLE, INDEX = "agen40.DBF", "agendas.NTX"
FIXTURE_NAMES = ["empty", "small", "large", "dups", "highbytes"]

SMALL_LIST = b"""\
KIND    RECNO  AGENDA  DONE  BBS    CMD  ORDER  CMDSTR       RUNDAYS  DELETED
header      1  DAILY   A            I        -               SMTWTFS
item        3  DAILY   N     HUB    E        1  XXFILE1.ZIP  SMTWTFS
item        4  DAILY   N     HUB    E        2  XXFILE2.ZIP  SMTWTFS
item        6  DAILY   N     HUB    E        3  XXFILE3.ZIP  SMTWTFS
item        9  DAILY   N     HUB    E        4  XXFILE4.ZIP  SMTWTFS
item       11  DAILY   N     HUB    E        5  XXFILE5.ZIP  SMTWTFS
item        7  DAILY   Y     HUB    E        6  XXFILE6.ZIP  SMTWTFS
header      2  NEWS    A            I        -               SMTWTFS
item        5  NEWS    N     HUB    E        1  XXNEWS1.TXT  SMTWTFS
item        8  NEWS    N     HUB    E        2  XXNEWS2.TXT  SMTWTFS
item       10  NEWS    N     NODE2  E        1  XXNEWS1.TXT  SMTWTFS
"""
EMPTY_LIST = b"KIND  RECNO  AGENDA  DONE  BBS  CMD  ORDER  CMDSTR  RUNDAYS  DELETED\n"


class Dir(programs.ToolDir):
    """A temporary directory, optionally holding a copy of every file of a
    fixture."""

    def __init__(self, test, fixture=None):
        super().__init__(test, "agendadb_test.", fixture, names=None)


class AgendadbTest(unittest.TestCase):
    def dir(self, fixture=None):
        return Dir(self, fixture)

    def assert_one_line(self, text):
        self.assertTrue(text.endswith(b"\n") and text.count(b"\n") == 1, text)

    def assert_clean(self, d):
        """A clean check: notes, if any, then the one-line summary."""
        out, err, rc = d.run("check")
        self.assertEqual((rc, err), (0, b""), out)
        *notes, summary = out.splitlines()
        self.assertTrue(all(n.startswith(b"note: ") for n in notes), out)
        self.assertTrue(summary.startswith(b"agendadb: clean: "), out)
        return summary


class Init(AgendadbTest):
    def test_creates_an_empty_pair(self):
        d = self.dir()
        out, err, rc = d.run("init")
        self.assertEqual((rc, err), (0, b""))
        self.assert_one_line(out)
        self.assertIn(TABLE.encode(), out)
        self.assertIn(INDEX.encode(), out)
        table = xf.read_table(d.file(TABLE))
        self.assertEqual(len(table.records), 0)
        self.assertEqual([f[0] for f in table.fields][:1], ["AGENDA"])
        index = xf.read_index(d.file(INDEX))
        self.assertEqual((index.entries, index.faults, index.key_size, index.expression),
                         ([], [], 19, b"AGENDA+ID+ORDER"))
        self.assertEqual(os.path.getsize(d.file(INDEX)), 2048)
        self.assert_clean(d)

    def test_creates_in_a_named_directory(self):
        d = self.dir()
        os.mkdir(d.file("sub"))
        out, err, rc = d.run("init", "sub")
        self.assertEqual((rc, err), (0, b""))
        self.assert_one_line(out)
        self.assertTrue(os.path.exists(d.file("sub/" + TABLE)))
        self.assertTrue(os.path.exists(d.file("sub/" + INDEX)))

    def test_refuses_to_overwrite(self):
        cases = [
            ("both there", [TABLE, INDEX]),
            ("table only", [TABLE]),
            ("index only", [INDEX]),
            ("table under another case", ["AGEN40.DBF"]),
            ("index under another case", ["AGENDAS.ntx"]),
        ]
        for what, names in cases:
            with self.subTest(what):
                d = self.dir()
                for name in names:
                    with open(d.file(name), "wb") as f:
                        f.write(b"keep " + name.encode())
                out, err, rc = d.run("init")
                self.assertEqual((rc, out), (1, b""))
                self.assert_one_line(err)
                self.assertEqual(sorted(os.listdir(d.path)), sorted(names))
                for name in names:
                    self.assertEqual(read(d.file(name)), b"keep " + name.encode())


class List(AgendadbTest):
    def test_small_fixture(self):
        d = self.dir("small")
        self.assertEqual(d.run("list"), (SMALL_LIST, b"", 0))

    def test_empty_fixture(self):
        self.assertEqual(self.dir("empty").run("list"), (EMPTY_LIST, b"", 0))

    def test_one_agenda(self):
        d = self.dir("small")
        lines = SMALL_LIST.splitlines(keepends=True)
        news = lines[0] + b"".join(l for l in lines[1:] if b"  NEWS  " in l)
        for name in ["NEWS", "news", "News"]:
            with self.subTest(name):
                self.assertEqual(d.run("list", name), (news, b"", 0))
        # A prefix of a name is not the agenda; an unknown agenda is refused.
        for name in ["NEW", "WEEKLY"]:
            with self.subTest(name):
                self.assertEqual(d.run("list", name),
                                 (b"", b"agendadb: there is no agenda %s in agen40.DBF: run "
                                       b"'agendadb list' to see the agendas\n" % name.encode(), 1))

    def test_names_typed_as_they_are_shown(self):
        # The highbytes fixture's agenda E9 54 E9 shows as ΘTΘ in code page 437, ÚTÚ in 850.
        d = self.dir("highbytes")
        # (arguments, exit status, lines printed); a name that is not UTF-8 text is
        # taken as its bytes.
        cases = [(["list", "ΘTΘ"], 0, 2), (["list", "ΘtΘ", "--pending"], 0, 1), (["export", "ΘTΘ"], 0, 2)]
        if programs.WINDOWS:
            # The arguments come in the OEM code page (437 here): the raw bytes
            # of ΘTΘ are E9 54 E9 there, as 2klen would take them.
            cases += [(["list", "ΘTΘ", "--raw"], 0, 2)]
        else:
            cases += [(["list", "ΘTΘ", "--raw"], 1, 0)]
        if not programs.WINDOWS:  # where the arguments come in the OEM code page
            cases += [(["list", "ÚTÚ", "--encoding=850"], 0, 2), (["list", "ÚTÚ"], 1, 0),
                      (["list", b"\xe9T\xe9", "--raw"], 0, 2), (["list", b"\xe9T\xe9"], 0, 2)]
        for argv, status, lines in cases:
            with self.subTest(argv=argv):
                out, err, rc = d.run(*argv)
                self.assertEqual((rc, len(out.splitlines())), (status, lines), err)
                if lines == 2:  # the heading and the header
                    self.assertIn(b"\n7,N," if argv[0] == "export" else b"\nheader      7  ", out)
        # An agenda name counts its characters in the code page, not its UTF-8 bytes.
        self.assertEqual(d.run("list", "Θ" * 10)[2], 1)
        self.assertEqual(d.run("list", "Θ" * 11)[2], 2)

    def test_entries_of_deleted_records_are_marked(self):
        d = self.dir("small")
        table = xf.read_table(d.file(TABLE))
        xf.patch(d.file(TABLE), table.header_length + 6 * table.record_length, b"*")  # record 7
        out, err, rc = d.run("list")
        self.assertEqual((rc, err), (0, b""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 12)
        marked = [l for l in lines if l.endswith(b"deleted")]
        self.assertEqual(len(marked), 1)
        self.assertIn(b"XXFILE6.ZIP", marked[0])

    def test_text_in_code_pages(self):
        # AGENDA of seven 0x8E bytes (more characters than its heading, twice as
        # many bytes in UTF-8), CMDSTR with a control code and high bytes.
        d = self.dir()
        agenda = b"\x8e" * 7
        xf.write_pair(d.path, [xf.header_record(agenda),
                               xf.item_record(agenda, b"HUB", b"\x01\x9d\x81\xe1", 0)])
        # (arguments, AGENDA and CMDSTR as shown)
        cases = [
            ([], "Ä" * 7, "XX\\x01¥üß"),
            (["--encoding", "437"], "Ä" * 7, "XX\\x01¥üß"),
            (["--encoding=cp850"], "Ä" * 7, "XX\\x01Øüß"),
            (["--encoding", "866"], "О" * 7, "XX\\x01ЭБс"),
            (["--encoding", "1252"], "Ž" * 7, "XX\\x01\\x9D\\x81á"),  # C1 controls escaped
        ]
        for args, shown_agenda, shown_command in cases:
            with self.subTest(args=args):
                out, err, rc = d.run("list", *args)
                self.assertEqual((rc, err), (0, b""))
                heading, header, item = out.decode("utf-8").splitlines()
                self.assertEqual(item.split()[2:9:5], [shown_agenda, shown_command])
                # Columns line up by characters, not by bytes.
                for row in (header, item):
                    self.assertEqual(row.index(" A " if row is header else " N ") + 1,
                                     heading.index("DONE"), out)
        out, err, rc = d.run("list", "--raw")
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"item        2  " + agenda + b"  N     HUB  E        0  XX\\x01\x9d\x81\xe1", out)

    def test_open_failures_of_every_command(self):
        # Each line ends in what to run or mend.
        cases = [
            ("no table", TABLE, None, b"agendadb: cannot open agen40.DBF: file not found (-2): "
                                      b"run 'agendadb init'\n"),
            ("no index", INDEX, None, b"agendadb: cannot open agendas.NTX: file not found (-2): "
                                      b"run 'agendadb reindex'\n"),
            ("table not a table", TABLE, b"not a table",
             b"agendadb: cannot open agen40.DBF: not a dBASE III table (-4): put back a copy "
             b"from a backup\n"),
            ("index not an index", INDEX, b"x" * 2048,
             b"agendadb: cannot open agendas.NTX: not a plain NTX index (-5): run "
             b"'agendadb reindex'\n"),
        ]
        for (what, name, content, line), command in itertools.product(
                cases, ["list", "check", "reindex", "pack"]):
            if command == "reindex" and name == INDEX:
                continue  # reindex builds a missing or unreadable index (test_pack.py)
            if command == "pack" and name == INDEX:
                continue  # pack rebuilds an unreadable index, names reindex for a missing one
            with self.subTest(what, command=command):
                d = self.dir("small")
                os.remove(d.file(name))
                if content is not None:
                    with open(d.file(name), "wb") as f:
                        f.write(content)
                out, err, rc = d.run(command)
                self.assertEqual((rc, out, err), (1, b"", line))


class Check(AgendadbTest):
    def test_fixtures_are_clean(self):
        for fixture in FIXTURE_NAMES:
            with self.subTest(fixture):
                d = self.dir(fixture)
                out = self.assert_clean(d)
                count = len(xf.read_table(d.file(TABLE)).records)
                self.assertIn(b" %d entries" % count, out)

    def test_damaged_copies_fail(self):
        # The small fixture's one leaf sits at 1024; items start at 72, 27 bytes each.
        leaf, first_slot, item = 1024, 72, 27
        cases = [
            ("record number beyond the table", leaf + first_slot + 4, b"\x63\x00\x00\x00"),
            ("key that is not the record's", leaf + first_slot + 8, b"ZZZZZ"),
            ("count above the keys", leaf, b"\x0c\x00"),
            ("offset table repeats a slot", leaf + 2, bytes([first_slot + item, 0])),
        ]
        for what, offset, data in cases:
            with self.subTest(what):
                d = self.dir("small")
                xf.patch(d.file(INDEX), offset, data)
                out, err, rc = d.run("check")
                self.assertEqual((rc, err), (1, b""), out)
                *faults, last = out.splitlines()
                self.assertRegex(last, rb"^agendadb: \d+ faults? found: run 'agendadb reindex', ")
                self.assertGreaterEqual(len([f for f in faults if not f.startswith(b"note: ")]), 1)

    def test_a_fault_of_the_table_itself_is_not_sent_to_reindex(self):
        d = self.dir("small")
        table = xf.read_table(d.file(TABLE))
        xf.patch(d.file(TABLE), table.offset_of(1), b"x")  # the first record's deletion flag
        out, err, rc = d.run("check")
        self.assertEqual((rc, err), (1, b""), out)
        self.assertEqual(out.splitlines()[-1],
                         b"agendadb: 1 fault found: faults of the table itself ('table:', "
                         b"'read failed', 'deletion flag', the layout) need a copy from a backup; "
                         b"'agendadb reindex' mends the others")

    def test_entries_of_deleted_records_are_a_note_that_says_what_it_means(self):
        # (records marked deleted whose entries stay, the note)
        cases = [
            (1, b"note: 1 entry names a record marked deleted: no fault (other xBase programs "
                b"keep such entries); 'agendadb pack' removes the record and its entry"),
            (2, b"note: 2 entries name records marked deleted: no fault (other xBase programs "
                b"keep such entries); 'agendadb pack' removes the records and their entries"),
        ]
        for count, note in cases:
            with self.subTest(count=count):
                d = self.dir("small")
                table = xf.read_table(d.file(TABLE))
                for recno in range(2, 2 + count):  # items of the first agenda
                    xf.patch(d.file(TABLE), table.offset_of(recno), b"*")
                summary = self.assert_clean(d)
                self.assertIn(b"(%d of deleted records)" % count, summary)
                out, _, _ = d.run("check")
                self.assertEqual(out.splitlines()[0], note)

    def test_journal_left_by_a_stopped_run_is_settled_first(self):
        if not programs.available(TWOKLEN):
            self.skipTest("no 2klen binary")
        for step in range(1, 40):
            d = self.dir("small")
            with open(d.file("HUB.DLR"), "wb") as f:
                f.write(b"new.zip\n")
            d.run("daily", "hub", fault="stop:%d" % step, program=TWOKLEN)
            if not xf.live_journal(d.path):
                continue
            out, err, rc = d.run("check")
            self.assertEqual((rc, err), (0, b""), out)
            lines = out.splitlines()
            self.assertRegex(lines[0], rb"^agendadb: journal left by an interrupted run: "
                                       rb"(it was never complete: removed|rolled back)$")
            self.assertTrue(lines[-1].startswith(b"agendadb: clean: "), out)
            self.assertEqual(len(lines), 2, out)
            self.assertFalse(xf.live_journal(d.path))
            return
        self.fail("no step of the run left a journal")


class Hints(AgendadbTest):
    """A failed command's one line ends in what to run or mend."""

    @unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS)
    def test_a_held_file_names_wait(self):
        d = self.dir("small")
        holder = programs.hold_lock(d.file(INDEX), "flock")
        try:
            out, err, rc = d.run("list")
        finally:
            programs.release(holder)
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(err, b"agendadb: cannot open agendas.NTX: file is locked by another "
                              b"program (-3): try again once it lets go, or wait for it: "
                              b"'agendadb --wait 60 COMMAND'\n")

    def test_a_file_at_the_journals_name_is_to_be_moved_away(self):
        for command in ("list", "check", "export"):
            with self.subTest(command):
                d = self.dir("small")
                with open(d.file("commit.jnl"), "wb") as f:
                    f.write(b"my notes\n")
                out, err, rc = d.run(command)
                self.assertEqual((rc, out), (1, b""))
                self.assertEqual(err, b"agendadb: cannot settle the journal commit.jnl: not a "
                                      b"journal of these programs (-22): move it away\n")

    def test_refusals_of_names_and_codes_say_what_to_run(self):
        def header_not_first(d):
            # DAILY's header (record 1) read as a pending item: the agenda has none.
            t = xf.read_table(d.file(TABLE))
            xf.patch(d.file(TABLE), t.offset_of(1, "DONE"), b"N")

        items = b"run 'agendadb list DAILY' to see its items"
        removed = b"run 'agendadb export' to see the removed ones (DELETED Y)"
        cases = [
            (None, ["list", "weekly"],
             b"there is no agenda WEEKLY in agen40.DBF: run 'agendadb list' to see the agendas"),
            (None, ["done", "WEEKLY", "1"],
             b"there is no agenda WEEKLY in agen40.DBF: run 'agendadb list' to see the agendas"),
            (None, ["done", "DAILY", "9"],
             b"agenda DAILY has no item with order code 9; nothing changed; " + items),
            (None, ["remove", "daily", "--bbs", "node2", "1"],
             b"agenda DAILY has no item with order code 1 for BBS NODE2; nothing changed; " + items),
            (None, ["set", "DAILY", "9", "CMD=X"],
             b"agenda DAILY has no item with order code 9; nothing changed; " + items),
            (None, ["set", "DAILY", "3", "ORDER=2"],
             b"order code 2 of agenda DAILY is held by another item of BBS HUB; nothing changed; "
             b"run 'agendadb list DAILY' to see the codes its items hold"),
            (None, ["recall", "DAILY", "3"],
             b"agenda DAILY has no removed item with order code 3; nothing changed; " + removed),
            (None, ["recall", "DAILY", "--record", "3"],
             b"record 3 is no removed item of agenda DAILY; nothing changed; " + removed),
            (None, ["list", "--bbs", "nobody"],
             b"there is no BBS NOBODY in agen40.DBF: run 'agendadb list' to see the BBSes"),
            (None, ["list", "NEWS", "--bbs", "nobody"],
             b"agenda NEWS holds no item of BBS NOBODY: run 'agendadb list NEWS' to see its items"),
            (None, ["add", "DAILY", "HUB", "A.ZIP", "B.ZIP", "--order", "255"],
             b"agenda DAILY is full: its items would take order codes 255 to 256, past 255; "
             b"nothing changed; 'agendadb remove' the unwanted items (see 'agendadb list DAILY "
             b"--pending'), or number the new ones lower with --order N"),
            (header_not_first, ["add", "DAILY", "HUB", "A.ZIP"],
             b"the first entry of agenda DAILY is not its header (record 1); nothing changed; "
             b"run 'agendadb check' and 'agendadb list DAILY'"),
        ]
        for setup, args, line in cases:
            with self.subTest(args=args):
                d = self.dir("small")
                if setup:
                    setup(d)
                before = (read(d.file(TABLE)), read(d.file(INDEX)))
                self.assertEqual(d.run(*args), (b"", b"agendadb: " + line + b"\n", 1))
                self.assertEqual((read(d.file(TABLE)), read(d.file(INDEX))), before)


    def test_a_name_of_other_bytes_shows_escaped_in_refusals(self):
        # Agenda E9 54 E9 of the highbytes fixture holds its header alone. On
        # Windows the arguments arrive in the OEM code page (437), where ΘTΘ
        # is those bytes; elsewhere they are passed as they are.
        name = "ΘTΘ" if programs.WINDOWS else os.fsdecode(b"\xe9T\xe9")
        items = b"nothing changed; run 'agendadb list \\xE9T\\xE9' to see its items"
        cases = [
            (["done", "--raw", name, "1"],
             b"agenda \\xE9T\\xE9 has no item with order code 1; " + items),
            (["set", "--raw", name, "1", "CMD=X"],
             b"agenda \\xE9T\\xE9 has no item with order code 1; " + items),
            (["recall", "--raw", name, "1"],
             b"agenda \\xE9T\\xE9 has no removed item with order code 1; nothing changed; "
             b"run 'agendadb export' to see the removed ones (DELETED Y)"),
        ]
        for args, line in cases:
            with self.subTest(args=args[0]):
                self.assertEqual(self.dir("highbytes").run(*args),
                                 (b"", b"agendadb: " + line + b"\n", 1))


class Reindex(AgendadbTest):
    def assert_rebuilt(self, d, expected_entries, old_header):
        index = xf.read_index(d.file(INDEX))
        self.assertEqual(index.faults, [])
        self.assertEqual(index.unreached_pages, 0)
        self.assertEqual(index.entries, expected_entries)
        self.assertEqual((index.counter, index.key_size, index.expression, index.unique),
                         ((old_header.counter + 1) & 0xFFFF, old_header.key_size,
                          old_header.expression, old_header.unique))
        self.assertEqual(leftovers(d), [])
        self.assert_clean(d)

    def test_large_fixture_walks_as_before(self):
        d = self.dir("large")
        before = xf.read_index(d.file(INDEX))
        listed = d.run("list")
        out, err, rc = d.run("reindex")
        self.assertEqual((rc, err), (0, b""))
        self.assert_one_line(out)
        self.assert_rebuilt(d, before.entries, before)
        self.assertEqual(d.run("list"), listed)
        # Bulk built: every page full but where the tail of a level was evened out.
        self.assertEqual(xf.read_index(d.file(INDEX)).depth, before.depth)

    def test_rebuilds_from_the_records_not_deleted(self):
        # The small table with the empty fixture's index: nothing indexed yet.
        # Records 3 and 7 marked deleted get no entry, as a purge leaves them.
        d = self.dir("small")
        shutil.copy(os.path.join(FIXTURES, "empty", INDEX), d.file(INDEX))
        table = xf.read_table(d.file(TABLE))
        for recno in [3, 7]:
            xf.patch(d.file(TABLE), table.header_length + (recno - 1) * table.record_length, b"*")
        old = xf.read_index(d.file(INDEX))
        out, err, rc = d.run("reindex")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, b"agendadb: rebuilt agendas.NTX from agen40.DBF: 9 entries "
                              b"(2 records marked deleted left out)\n")
        expected = [e for e in xf.read_index(os.path.join(FIXTURES, "small", INDEX)).entries
                    if e[1] not in (3, 7)]
        self.assert_rebuilt(d, expected, old)

    def test_fixtures_with_equal_keys_and_high_bytes(self):
        for fixture in ["dups", "highbytes", "empty"]:
            with self.subTest(fixture):
                d = self.dir(fixture)
                before = xf.read_index(d.file(INDEX))
                self.assertEqual(d.run("reindex")[2], 0)
                self.assert_rebuilt(d, before.entries, before)

    @unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS + " (tests/windows holds files)")
    def test_refused_while_another_program_holds_the_files(self):
        for name in [TABLE, INDEX]:
            with self.subTest(name):
                d = self.dir("small")
                original = read(d.file(INDEX))
                with open(d.file(name), "rb") as held:
                    fcntl.flock(held, fcntl.LOCK_SH | fcntl.LOCK_NB)
                    out, err, rc = d.run("reindex")
                self.assertEqual((rc, out), (1, b""))
                self.assert_one_line(err)
                self.assertTrue(err.startswith(b"agendadb: cannot open %s: " % name.encode()), err)
                self.assertEqual(read(d.file(INDEX)), original)

    def test_failure_or_stop_at_any_step_leaves_a_good_index(self):
        # The index before the rebuild and a rebuilt one walk alike, so whichever
        # is in place after a failure the walk and the check must be right.
        for mode in ["fail", "stop"]:
            for step in programs.sampled(range(1, 30)):
                d = self.dir("large")
                before = xf.read_index(d.file(INDEX))
                _out, _err, rc = d.run("reindex", fault="%s:%d" % (mode, step))
                with self.subTest(mode=mode, step=step):
                    after = xf.read_index(d.file(INDEX))
                    self.assertEqual(after.entries, before.entries)
                    self.assertEqual(after.faults, [])
                    if mode == "fail" and rc != 0:
                        self.assertEqual(leftovers(d), [])
                    # A later rebuild finishes, whatever the stopped one left.
                    self.assertEqual(d.run("reindex")[2], 0)
                    self.assertEqual(leftovers(d), [])
                    self.assertEqual(xf.read_index(d.file(INDEX)).entries, before.entries)
                    self.assert_clean(d)
                if rc == 0:
                    break
            else:
                self.fail("reindex never finished under %s faults" % mode)

    @unittest.skipIf(programs.WINDOWS, "a memory limit is set with setrlimit")
    def test_memory_that_runs_out_gives_a_line_and_status_1(self):
        import resource
        import subprocess
        # The program's own needs, not the sort's chunks of keys (about 12 MiB
        # more for a table of 300,000 records).
        limit = 8 * 1024 * 1024
        # A sanitizer build reserves far more address space than that to start.
        with_limit = dict(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                                 (limit, limit)),
                          capture_output=True, timeout=120)
        if subprocess.run([AGENDADB, "--version"], **with_limit).returncode != 0:
            self.skipTest("this build does not start within %d bytes of address space" % limit)
        d = self.dir()
        records = [xf.item_record(b"A%09d" % (i // 250), b"HUB", b"F%d.ZIP" % i, 1 + i % 250)
                   for i in range(300000)]
        xf.write_table(d.file(TABLE), records)
        xf.write_index(d.file(INDEX), [])
        before = read(d.file(INDEX))
        done = subprocess.run([AGENDADB, "reindex"], cwd=d.path, **with_limit)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, b"", b"agendadb: out of memory\n"))
        self.assertEqual(read(d.file(INDEX)), before)
        self.assertEqual(leftovers(d), [])
        # With room enough, the same rebuild goes through.
        self.assertEqual(d.run("reindex")[2], 0)


def leftovers(d):
    """Files a rebuild made beside the index and left behind."""
    return [n for n in os.listdir(d.path) if n.startswith(INDEX) and n != INDEX]


class Usage(AgendadbTest):
    def test_usage_errors_exit_2(self):
        cases = [[], ["bogus"], ["list", "a", "b"], ["check", "x"], ["reindex", "x"],
                 ["init", "a", "b"], ["-C"], ["-C", "."], ["list", "ELEVENCHARS"], ["LIST"]]
        for argv in cases:
            with self.subTest(argv=argv):
                d = self.dir("small")
                out, err, rc = d.run(*argv)
                self.assertEqual((rc, out), (2, b""))
                self.assertNotEqual(err, b"")
                self.assertEqual(sorted(os.listdir(d.path)), sorted(os.listdir(os.path.join(FIXTURES, "small"))))

    def test_directory_option(self):
        d = self.dir()
        shutil.copytree(os.path.join(FIXTURES, "small"), d.file("agendas"))
        self.assertEqual(d.run("-C", "agendas", "list"), (SMALL_LIST, b"", 0))


class CommandLineConventions(AgendadbTest):
    """What a user meets first: a wrong command line names what is wrong, a
    failed write to stdout is an error, --version names the licence."""

    def test_usage_error_names_what_is_wrong(self):
        # (arguments, first line on stderr)
        cases = [
            (["frobnicate"], b"agendadb: unknown command 'frobnicate'"),
            (["-x", "list"], b"agendadb: unknown option '-x'"),
            (["--frob"], b"agendadb: unknown option '--frob'"),
            ([], b"agendadb: no command given"),
            (["list", "a", "b"], b"agendadb: list: one agenda at most"),
            (["done", "daily", "x"], b"agendadb: done: 'x' is not an order code from 1 to 255"),
            (["journal", "undo"], b"agendadb: journal: apply or discard, not 'undo'"),
            (["check", "x"], b"agendadb: check: takes no operand, not 'x'"),
            (["-C"], b"agendadb: -C needs a directory"),
            (["--directory="], b"agendadb: --directory needs a directory"),
            (["--version", "list"], b"agendadb: --version stands alone"),
            (["--wait=x", "list"], b"agendadb: --wait takes seconds from 0 to 86400, not 'x'"),
            (["list", "--frob"], b"agendadb: list: unknown option '--frob'"),
            (["list", "-x"], b"agendadb: list: unknown option '-x'"),
            (["list", "--format", "csv"], b"agendadb: list: unknown option '--format'"),
            (["list", "--pending=yes"], b"agendadb: list: --pending takes no value"),
            (["list", "--bbs="], b"agendadb: list: --bbs needs a BBS name"),
            (["list", "--bbs"], b"agendadb: list: --bbs needs a BBS name"),
            (["list", "-hx"], b"agendadb: list: unknown option '-hx'"),
            (["export", "--encoding", "utf-8"],
             b"agendadb: export: unknown code page 'utf-8': 437, 850, 866 and 1252 are known"),
            (["list", "--raw", "--encoding=850"],
             b"agendadb: list: --encoding and --raw exclude each other"),
            (["import", "a.csv", "b.csv"], b"agendadb: import: one file at most"),
        ]
        for argv, first in cases:
            with self.subTest(argv=argv):
                d = self.dir("small")
                out, err, rc = d.run(*argv)
                self.assertEqual((rc, out), (2, b""))
                lines = err.splitlines()
                self.assertEqual(lines[0], first)
                self.assertTrue(lines[1].startswith(b"usage: agendadb"), err)
                self.assertNotIn(b"reindex", err, "the short usage, not the command list")

    def test_option_forms_of_gnu_tools(self):
        # Each command line gives exactly what the first of its group gives.
        groups = [
            [["list", "--bbs", "node2"], ["list", "--bbs=node2"], ["--wait=5", "list", "--bbs", "NODE2"],
             ["list", "--wait", "5", "--bbs=node2"]],
            [["-C", "agendas", "list"], ["-Cagendas", "list"], ["--directory=agendas", "list"],
             ["--directory", "agendas", "list"], ["list", "-C", "agendas"], ["-C", "x", "list", "-C", "agendas"]],
            [["list", "NEWS"], ["list", "--", "NEWS"], ["--", "list", "NEWS"]],
            [["export", "--format", "json"], ["export", "--format=json"],
             ["export", "--format=csv", "--format", "json"]],  # the last one counts
        ]
        d = self.dir("small")
        shutil.copytree(os.path.join(FIXTURES, "small"), d.file("agendas"))
        for first, *others in groups:
            expected = d.run(*first)
            self.assertEqual(expected[1:], (b"", 0), first)
            for argv in others:
                with self.subTest(argv=argv):
                    self.assertEqual(d.run(*argv), expected)
        # After --, a word of a dash is an operand: here an agenda name.
        self.assertEqual(d.run("list", "--", "--pending"),
                         (b"", b"agendadb: there is no agenda --PENDING in agen40.DBF: run "
                               b"'agendadb list' to see the agendas\n", 1))
        self.assertEqual(d.run("list", "--", "--help")[2], 1)

    def test_help_of_every_command(self):
        d = self.dir("small")
        before = sorted(os.listdir(d.path))
        out, err, rc = d.run("--help")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(d.run("-h"), (out, b"", 0))
        commands = [line.split()[0].decode() for line in out.split(b"\nCommands:\n")[1]
                    .split(b"\n\n")[0].splitlines() if line.startswith(b"  ") and line[2:3] != b" "]
        for command in ["init", "check", "reindex", "pack", "journal", "list", "done", "undone",
                        "remove", "export", "import", "preview"]:
            self.assertIn(command, commands)
        manual = read(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "man",
                                   "agendadb.1")).decode()
        for command in commands:
            with self.subTest(command):
                text, err, rc = d.run(command, "--help")
                self.assertEqual((rc, err), (0, b""))
                usage = text.splitlines()[0].decode()
                self.assertTrue(usage.startswith("usage: agendadb [-C DIR] [--wait SECONDS] " + command), usage)
                # Every option of its usage line is told of below, and in the manual page.
                told = text.split(b"\nOptions:\n")[1].decode()
                for option in re.findall(r"--[a-z]+", usage[len("usage: agendadb [-C DIR] [--wait SECONDS]"):]):
                    self.assertIn("  " + option + ("=" if option not in ("--pending", "--raw") else ""), told)
                    self.assertTrue(option.replace("-", "\\-") in manual, option)
                self.assertTrue(".B %s" % command in manual, command)
                # Every way of asking gives the same help, whatever else the line holds.
                for argv in ([command, "-h"], ["--help", command], ["-C", "nowhere", command, "--bogus", "-h"]):
                    self.assertEqual(d.run(*argv), (text, b"", 0), argv)
        self.assertEqual(sorted(os.listdir(d.path)), before)

    def test_version_names_program_version_and_licence(self):
        out, err, rc = self.dir().run("--version")
        self.assertEqual((rc, err), (0, b""))
        lines = out.splitlines()
        self.assertRegex(lines[0], rb"^agendadb \(2klen\) \d+\.\d+\.\d+$")
        self.assertIn(b"MIT License", out)

    def assertWriteError(self, stderr, reason):
        # Output goes out line by line: the reason is known only when the
        # write that failed is the last one, as GNU tools report it.
        self.assertIn(stderr, (b"agendadb: write error on standard output: " + reason + b"\n",
                               b"agendadb: write error on standard output\n"))

    @unittest.skipIf(programs.WINDOWS, "no /dev/full or POSIX pipe signals under Wine")
    def test_failed_write_to_stdout_is_an_error(self):
        import signal
        import subprocess
        for argv in (["--help"], ["--version"], ["list"], ["check"]):
            d = self.dir("small")
            with self.subTest(argv=argv, to="/dev/full"):
                with open("/dev/full", "wb") as full:
                    done = subprocess.run([AGENDADB, *argv], cwd=d.path, stdout=full,
                                          stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertWriteError(done.stderr, b"No space left on device")
            for ignored in (True, False):
                with self.subTest(argv=argv, to="closed pipe", sigpipe_ignored=ignored):
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    # Python ignores SIGPIPE; restore_signals=False hands that on.
                    done = subprocess.run([AGENDADB, *argv], cwd=d.path, stdout=write_end,
                                          stderr=subprocess.PIPE, timeout=60,
                                          restore_signals=not ignored)
                    os.close(write_end)
                    if ignored:
                        self.assertEqual(done.returncode, 1)
                        self.assertWriteError(done.stderr, b"Broken pipe")
                    else:
                        self.assertEqual((done.returncode, done.stderr), (-signal.SIGPIPE, b""))


if __name__ == "__main__":
    unittest.main()
