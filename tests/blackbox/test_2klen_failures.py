#!/usr/bin/python3
"""Black-box tests of how the built `2klen` fails.

A run refused for a pair or list it cannot use, a file operation of the io
layer failing at each of its calls in turn, the large fixture, a closed or
broken output, and the hints 2klen writes on stderr beneath an error line.
Each test works in a temporary directory (test_2klen's Dir), runs the binary
there and judges stdout byte for byte, the exit status and the pair it
leaves, read back by every reader.

Environment: TWOKLEN_BIN (the binary), AGENDADB_BIN (the companion tool),
TWOKLEN_FIXTURES (the fixture folders).
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402
from test_2klen import (BIN, INDEX, TABLE, Dir, added, adding,  # noqa: E402
                        not_updated)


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
