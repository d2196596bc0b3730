#!/usr/bin/python3
"""Black-box tests of the history of runs (agendas.log beside the pair),
2klen's closing summary on stderr, and `agendadb history`.

Each test works on a copy of the small fixture in a temporary directory and
runs the built programs there: every run that changes the pair adds one
line, once its change is in; a run that changes nothing adds none; a run
killed at any file operation never leaves a line its pair does not show,
and the run that settles its journal says so; the log stays bounded; a
tail a power cut cut short or zeroed is passed over.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES.
"""
import os
import re
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import test_2klen  # noqa: E402
import xbase_files as xf  # noqa: E402

LOG = xf.HISTORY_NAME
TABLE, INDEX = "agen40.DBF", "agendas.NTX"
# A line: local time with its offset, the program, agenda, BBS, then what it did.
LINE = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} (.*)$")


class Dir(test_2klen.Dir):
    def __init__(self, test, fixture="small"):
        super().__init__(test, fixture)

    def twoklen(self, *args, fault=None):
        done = programs.run(programs.TWOKLEN, list(args), self.path, fault=fault)
        return done.stdout, done.stderr, done.returncode

    def agendadb(self, *args, fault=None):
        done = programs.run(programs.AGENDADB, list(args), self.path, fault=fault, timeout=120)
        return done.stdout, done.stderr, done.returncode

    def history(self):
        """The lines of the log without their times (asserting each has one)."""
        if not self.exists(LOG):
            return []
        lines = []
        for line in self.read(LOG).splitlines():
            m = LINE.match(line)
            self.test.assertTrue(m, line)
            lines.append(m.group(1))
        return lines

    def pair(self):
        return self.read(TABLE), self.read(INDEX)


class HistoryTest(unittest.TestCase):
    def dir(self, fixture="small"):
        return Dir(self, fixture)


class Lines(HistoryTest):
    def test_each_change_adds_its_line(self):
        # (set-up commands, the command, the line it adds)
        hub = ("HUB.DLR", b"a.zip\r\nb.zip\r\nc.zip\r\n")
        cases = [
            ([], ("2klen", "daily", "hub"), hub,
             b"2klen DAILY HUB: 3 added, 1 purged, exit 0"),
            ([], ("2klen", "weekly", "hub"), hub,
             b"2klen WEEKLY HUB: 3 added, 0 purged, exit 0"),
            ([], ("2klen", "news", "hub"), ("HUB.DLR", b""),
             b"2klen NEWS HUB: 0 added, 0 purged, exit 0"),
            ([], ("done", "daily", "1", "2"), None,
             b"agendadb done DAILY -: 0 added, 0 purged, 2 set done, exit 0"),
            ([], ("undone", "daily", "6"), None,
             b"agendadb undone DAILY -: 0 added, 0 purged, 1 set pending, exit 0"),
            ([], ("remove", "news", "--bbs", "node2", "1"), None,
             b"agendadb remove NEWS NODE2: 0 added, 1 purged, exit 0"),
            ([], ("add", "daily", "node2", "x.zip", "y.zip"), None,
             b"agendadb add DAILY NODE2: 2 added, 0 purged, exit 0"),
            ([], ("add", "weekly", "hub", "x.zip"), None,
             b"agendadb add WEEKLY HUB: 1 added, 0 purged, a new agenda, exit 0"),
            ([], ("set", "daily", "3", "RUNDAYS=-MTWTF-", "PARAMS=abc"), None,
             b"agendadb set DAILY HUB: 0 added, 0 purged, 2 fields set, exit 0"),
            ([("remove", "daily", "3")], ("recall", "daily", "3"), None,
             b"agendadb recall DAILY -: 0 added, 0 purged, 1 recalled, exit 0"),
            ([("remove", "daily", "3")], ("pack",), None,
             b"agendadb pack - -: 0 added, 0 purged, packed: 1 deleted records removed, exit 0"),
            ([], ("reindex",), None, b"agendadb reindex - -: 0 added, 0 purged, index rebuilt, exit 0"),
        ]
        for setup, command, listed, line in cases:
            with self.subTest(command=command):
                d = self.dir()
                for args in setup:
                    self.assertEqual(d.agendadb(*args)[2], 0)
                before = d.history()
                if listed:
                    d.write(*listed)
                if command[0] == "2klen":
                    out, err, rc = d.twoklen(*command[1:])
                    # stdout is the run's log, byte for byte; the summary is on stderr.
                    self.assertNotIn(b"2klen:", out)
                    self.assertEqual(err, b"2klen: " + line.split(b" ", 1)[1] + b"\n")
                else:
                    out, err, rc = d.agendadb(*command)
                    self.assertEqual(err, b"", out)
                self.assertEqual(rc, 0)
                self.assertEqual(d.history(), before + [line])
                d.check_pair()

    def test_what_changes_nothing_adds_no_line(self):
        cases = [("list",), ("list", "DAILY"), ("check",), ("export",), ("preview", "DAILY", "HUB"),
                 ("done", "DAILY", "6"), ("undone", "DAILY", "1"), ("done", "DAILY", "9"),
                 ("set", "DAILY", "1", "DONE=N"), ("set", "DAILY", "1", "PERM=x"),
                 ("add", "DAILY", "HUB", "x.zip", "--order", "2"), ("recall", "DAILY", "1"),
                 ("backup", "bk"), ("history",), ("journal",)]
        for args in cases:
            with self.subTest(args=args):
                d = self.dir()
                d.write("HUB.DLR", b"a.zip\n")
                d.agendadb(*args)
                self.assertFalse(d.exists(LOG))
        # A run refused before its commit, or without a list.
        for listed in (None, b"x" * 38 + b"\n"):
            with self.subTest(listed=listed):
                d = self.dir()
                if listed:
                    d.write("HUB.DLR", listed)
                _out, err, rc = d.twoklen("DAILY", "HUB")
                self.assertEqual(rc, 1)
                self.assertFalse(d.exists(LOG))

    def test_history_command(self):
        d = self.dir()
        out, err, rc = d.agendadb("history")
        self.assertEqual((out, rc), (b"", 0))
        self.assertIn(b"no history yet", err)
        d.write("HUB.DLR", b"a.zip\n")
        self.assertEqual(d.twoklen("DAILY", "HUB")[2], 0)
        self.assertEqual(d.agendadb("done", "NEWS", "--bbs", "HUB", "1")[2], 0)
        self.assertEqual(d.agendadb("reindex")[2], 0)
        lines = d.read(LOG).splitlines()
        self.assertEqual(len(lines), 3)
        for args, expected in [((), lines), (("daily",), lines[:1]), (("NEWS",), lines[1:2]),
                               (("WEEKLY",), [])]:
            with self.subTest(args=args):
                out, err, rc = d.agendadb("history", *args)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(out.splitlines(), expected)
        out, err, rc = d.agendadb("history", "a", "b")
        self.assertEqual(rc, 2)

    def test_a_new_log_gets_the_tables_permissions(self):
        if programs.WINDOWS:
            self.skipTest("POSIX mode bits")
        d = self.dir()
        os.chmod(d.file(TABLE), 0o640)
        self.assertEqual(d.agendadb("done", "DAILY", "1")[2], 0)
        self.assertEqual(stat.S_IMODE(os.stat(d.file(LOG)).st_mode), 0o640)


class Bounds(HistoryTest):
    def filler(self, size):
        line = b"2026-12-01T03:00:00+0100 2klen DAILY HUB: 1 added, 0 purged, exit 0\n"
        return line * (size // len(line) + 1)

    def test_a_long_log_keeps_its_last_64_kib_of_whole_lines(self):
        d = self.dir()
        d.write(LOG, self.filler(128 * 1024 + 100))
        d.write(LOG + ".new", b"left by a rewrite that was stopped")
        self.assertEqual(d.agendadb("done", "DAILY", "1")[2], 0)
        data = d.read(LOG)
        self.assertLessEqual(len(data), 64 * 1024 + 200)
        self.assertGreater(len(data), 60 * 1024)
        self.assertTrue(data.startswith(b"2026-12-01T03:00:00+0100 2klen"), data[:80])
        self.assertIn(b"agendadb done DAILY", data.splitlines()[-1])
        self.assertFalse(d.exists(LOG + ".new"))
        d.history()  # every line whole

    def test_below_the_limit_it_only_grows(self):
        d = self.dir()
        d.write(LOG, self.filler(100 * 1024))
        before = d.read(LOG)
        self.assertEqual(d.agendadb("done", "DAILY", "1")[2], 0)
        self.assertTrue(d.read(LOG).startswith(before))

    def test_a_log_grown_past_its_bound_is_read_from_its_tail(self):
        d = self.dir()
        old = b"2026-01-01T03:00:00+0100 2klen OLD HUB: 1 added, 0 purged, exit 0\n"
        d.write(LOG, old * 4000 + self.filler(100 * 1024))
        out, err, rc = d.agendadb("history")
        self.assertEqual((rc, err), (0, b""))
        self.assertLessEqual(len(out), 128 * 1024)
        self.assertTrue(out.endswith(self.filler(1000)[-1000:]))
        self.assertEqual(out, b"".join(l + b"\n" for l in out.splitlines() if LINE.match(l)))

    def test_a_tail_cut_short_or_zeroed_is_passed_over(self):
        good = b"2026-12-01T03:00:00+0100 2klen DAILY HUB: 1 added, 0 purged, exit 0\n"
        for tail in (b"2026-12-02T03:00:00+0100 2klen DAI", b"\0" * 40,
                     b"2026-12-02T03:00:00+0100 2klen DAILY\0\0\0\0\n"):
            with self.subTest(tail=tail):
                d = self.dir()
                d.write(LOG, good + tail)
                out, err, rc = d.agendadb("history")
                self.assertEqual((out, err, rc), (good, b"", 0))
                self.assertEqual(d.agendadb("done", "DAILY", "1")[2], 0)
                out, _err, _rc = d.agendadb("history")
                lines = out.splitlines()
                self.assertEqual(lines[0] + b"\n", good)
                self.assertEqual(len(lines), 2)
                self.assertIn(b"agendadb done DAILY -: ", lines[1])


    def test_appends_of_programs_at_once_keep_every_line(self):
        # Programs that change the pair one after the other (their locks)
        # append at once, past the bound: each line lands once, whole.
        d = self.dir()
        d.write(LOG, self.filler(128 * 1024 - 300))
        env = {k: v for k, v in os.environ.items() if not k.startswith("XBASE_")}
        command = [programs.AGENDADB, "--wait", "60", "set", "daily", "1"]
        if programs.WINDOWS:
            command.insert(0, programs.WINE)
        runs = [subprocess.Popen(command + ["PARAMS=p%d" % n], cwd=d.path, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                for n in range(12)]
        for run in runs:
            _out, err = run.communicate(timeout=120)
            self.assertEqual((run.returncode, err), (0, b""))
        lines = d.history()  # every line whole
        new = [l for l in lines if l.startswith(b"agendadb set DAILY HUB: ")]
        self.assertEqual(len(new), 12, new)
        self.assertLessEqual(len(d.read(LOG)), 128 * 1024)
        self.assertFalse(d.exists(LOG + ".new"))


@unittest.skipIf(programs.WINDOWS, programs.NOT_ON_WINDOWS)
class HeldLog(HistoryTest):
    def test_a_held_log_costs_its_line_not_the_run(self):
        d = self.dir()
        d.write(LOG, b"")
        d.write("HUB.DLR", b"a.zip\n")
        holder = programs.hold_lock(d.file(LOG), "flock")
        try:
            out, err, rc = d.twoklen("DAILY", "HUB")
        finally:
            programs.release(holder)
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.endswith(b"Added file A.ZIP\n"), out)
        self.assertEqual(err.splitlines(), [b"2klen: DAILY HUB: 1 added, 1 purged, exit 0",
                                            b"2klen: the history agendas.log was not written: "
                                            b"file is locked by another program (-3)"])
        self.assertFalse(d.exists("HUB.DLR"))
        self.assertEqual(d.read(LOG), b"")


class KilledRuns(HistoryTest):
    """A run stopped at each of its file operations: the history never holds
    a line its pair does not show, and the run that settles its journal says so."""

    def test_stop_at_every_operation(self):
        ref = self.dir()
        ref.write("HUB.DLR", b"a.zip\r\nb.zip\r\n")
        self.assertEqual(ref.twoklen("DAILY", "HUB")[2], 0)
        after = ref.pair()
        run_line = b"2klen DAILY HUB: 2 added, 1 purged, exit 0"
        settled = set()
        for n in programs.sampled(range(1, 80)):
            with self.subTest(stop=n):
                d = self.dir()
                d.write("HUB.DLR", b"a.zip\r\nb.zip\r\n")
                _out, _err, rc = d.twoklen("DAILY", "HUB", fault="stop:%d" % n)
                if rc == 0:
                    self.assertEqual(d.history(), [run_line])
                    break
                self.assertEqual(rc, programs.STOPPED)
                # A stop may cost the run its line, never give it one its pair does not show.
                killed = d.history()
                self.assertIn(killed, ([], [run_line]))
                if killed:
                    self.assertEqual(d.pair(), after)
                journal = xf.live_journal(d.path)
                # The nightly run alone settles what the stopped one left.
                _out, err, _rc = d.twoklen("DAILY", "HUB")
                lines = d.history()[len(killed):]
                if journal:
                    self.assertEqual(len(lines), 1, lines)
                    how = re.search(rb", settled a journal \((\w+): .+\)$", lines[0])
                    self.assertTrue(how, lines[0])
                    settled.add(how.group(1))
                    self.assertEqual(err, b"2klen: " + lines[0].split(b" ", 1)[1] + b"\n")
                else:
                    self.assertNotIn(b"settled", b"".join(lines))
                self.assertEqual(d.pair(), after)
                self.assertFalse(xf.live_journal(d.path))
        else:
            self.fail("the run never finished")
        # Journals torn, pending and committed were all met and settled
        # (where every step was tried: torn ones live one step only).
        self.assertLessEqual({b"pending", b"committed"}, settled)
        if programs.SAMPLE_STEP == 1:
            self.assertEqual(settled, {b"torn", b"pending", b"committed"})

    def test_the_operators_settling_adds_its_line(self):
        for action, how in (("apply", b"applied by hand"), ("discard", b"discarded by hand")):
            with self.subTest(action):
                d = self.pending_journal()
                # The table replaced by a copy: the journal no longer matches
                # by identity, and only the operator settles it.
                d.write("copy", d.read(TABLE))
                os.replace(d.file("copy"), d.file(TABLE))
                self.assertEqual(d.agendadb("check")[2], 1)
                self.assertEqual(d.history(), [])
                out, err, rc = d.agendadb("journal", action)
                self.assertEqual(rc, 0, out + err)
                self.assertEqual(d.history(), [b"agendadb journal - -: 0 added, 0 purged, exit 0, "
                                               b"settled a journal (" + how + b")"])

    def test_a_run_refused_after_settling_adds_its_line(self):
        d = self.pending_journal()
        # The BBS appended a line too long to the taken list: settling puts
        # it back under the list's name, and the run refuses the list.
        with open(d.file("commit.lst"), "ab") as f:
            f.write(b"x" * 38 + b"\r\n")
        out, err, rc = d.twoklen("DAILY", "HUB")
        self.assertEqual(rc, 1)
        self.assertIn(b"is longer than 37 characters", out)
        line = b"2klen DAILY HUB: 0 added, 0 purged, exit 1, settled a journal (pending: rolled back)"
        # The hint beneath the error line, then the summary.
        self.assertEqual(err, b"2klen: mend or remove that line of HUB.DLR, then run again\n" +
                         b"2klen: " + line.split(b" ", 1)[1] + b"\n")
        self.assertEqual(d.history(), [line])
        self.assertFalse(xf.live_journal(d.path))

    def pending_journal(self):
        """A copy of the fixture where a run was stopped with a pending
        journal and its list taken."""
        for n in range(1, 60):
            d = self.dir()
            d.write("HUB.DLR", b"a.zip\r\n")
            d.twoklen("DAILY", "HUB", fault="stop:%d" % n)
            if xf.live_journal(d.path) and d.exists("commit.lst"):
                return d
        self.fail("no stop left a pending journal")

    def test_agendadb_settling_adds_its_line(self):
        d = self.pending_journal()
        self.assertEqual(d.history(), [])
        out, err, rc = d.agendadb("check")
        self.assertEqual(rc, 0, out + err)
        lines = d.history()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], rb"^agendadb check - -: 0 added, 0 purged, exit 0, "
                                   rb"settled a journal \(pending: rolled back\)$")


if __name__ == "__main__":
    unittest.main()
