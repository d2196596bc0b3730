#!/usr/bin/python3
"""The nightly cron line of examples/2klen.cron, run with sh as cron runs it.

The line the README, docs/running.md and the manual page show is the one of
the example file, to the byte. Run in a work directory, with the built 2klen
in place of /usr/bin/2klen and stand-ins for `sleep` and `logger` that write
down how they were called, it must: append every line 2klen printed to
hub.log after a time stamp; stop after one try on a night without a list;
try a failed night three times; and say in one system-log line why a list
was kept: a file another program holds, a list spelled in several cases, a
list that exists but cannot be read (2klen's exit 0).

Environment: TWOKLEN_BIN, AGENDADB_BIN (the programs).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CRON_FILE = os.path.join(ROOT, "examples", "2klen.cron")
STAMP = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d "
NO_LIST = b"Error - HUB.DLR not found."


def cron_entry():
    """The job line of the example file: (its time and user fields, its command)."""
    with open(CRON_FILE) as f:
        jobs = [line.rstrip("\n") for line in f if re.match(r"^[0-9*]", line)]
    assert len(jobs) == 1, jobs
    fields = jobs[0].split(" ", 6)
    return " ".join(fields[:6]), fields[6]


def stand_in(directory, name, record):
    """A program `name` in `directory` that appends its arguments to `record`."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write('#!/bin/sh\necho "$*" >>%s\n' % record)
    os.chmod(path, 0o755)


@unittest.skipIf(programs.WINDOWS, "a cron line is run by a POSIX shell")
class CronLine(unittest.TestCase):
    def setUp(self):
        self.when, self.command = cron_entry()
        self.tools = tempfile.mkdtemp(prefix="2klen-cron-tools-")
        self.addCleanup(shutil.rmtree, self.tools, True)
        os.chmod(self.tools, 0o777)
        self.calls = os.path.join(self.tools, "calls")
        for name in ("sleep", "logger"):
            stand_in(self.tools, name, self.calls)
        self.d = programs.WorkDir(self, "2klen-cron-", "small")
        os.chmod(self.d.path, 0o777)

    def night(self, twoklen=programs.TWOKLEN, user=None):
        """Runs the job line in the work directory as cron would (sh -c, cron's
        PATH), with `twoklen` for the installed program; returns the calls of
        sleep and logger, one a line."""
        self.assertIn("cd /srv/bbs && ", self.command)
        self.assertIn("/usr/bin/2klen ", self.command)
        line = self.command.replace("cd /srv/bbs", "cd " + self.d.path) \
                           .replace("/usr/bin/2klen", twoklen)
        if os.path.exists(self.calls):
            os.remove(self.calls)
        env = {"PATH": self.tools + ":/usr/bin:/bin", "HOME": "/", "SHELL": "/bin/sh"}
        done = subprocess.run(["/bin/sh", "-c", line], env=env, capture_output=True, timeout=120,
                              user=user)
        self.assertEqual((done.returncode, done.stdout, done.stderr)[1:], (b"", b""))
        if not os.path.exists(self.calls):
            return []
        with open(self.calls, "rb") as f:
            return f.read().splitlines()

    def log(self):
        """hub.log's lines without their time stamps and 2klen's closing
        summaries."""
        lines = self.d.read("hub.log").splitlines()
        for line in lines:
            self.assertRegex(line, b"^" + STAMP)
        lines = [re.sub(b"^" + STAMP, b"", line) + b"\n" for line in lines]
        return [line[:-1] for line in lines if not programs.SUMMARY.fullmatch(line)]

    def test_the_line_is_the_one_the_documents_show(self):
        self.assertEqual(self.when, "30 2 * * * bbs")
        for document in ("README.md", os.path.join("docs", "running.md")):
            with self.subTest(document):
                with open(os.path.join(ROOT, document)) as f:
                    self.assertIn(self.when + " " + self.command + "\n", f.read())
        mandoc = shutil.which("mandoc")
        if mandoc is None:
            self.skipTest("no mandoc to render the manual page")
        page = subprocess.run([mandoc, "-T", "utf8", os.path.join(ROOT, "man", "2klen.1")],
                              capture_output=True, check=True).stdout.decode()
        page = re.sub(".\b", "", page)
        self.assertIn(self.when + " " + self.command, [l.strip() for l in page.splitlines()])

    def test_a_night_with_a_list_and_one_without(self):
        self.d.write("HUB.DLR", b"a.zip\r\n")
        self.assertEqual(self.night(), [])
        self.assertEqual(self.log(), [b"Adding to Agenda DAILY for HUB"] * 2 +
                         [b"Next agenda item 6", b"Added file A.ZIP"])
        self.assertFalse(self.d.exists("HUB.DLR"))
        # No list: one try, no sleep, nothing in the system log; the log grows.
        self.assertEqual(self.night(), [])
        self.assertEqual(self.log()[4:], [b"", NO_LIST])

    def test_kept_lists_are_tried_again_and_logged(self):
        def held(d):
            return programs.hold_lock(d.file("agen40.DBF"), "flock")

        def spelled_twice(d):
            d.write("hub.dlr", b"a.zip\n")
            d.write("Hub.Dlr", b"b.zip\n")

        # (what, set-up returning a lock holder or None, tries, 2klen's hint):
        # the tries a minute apart, then the hint in the system log. A list
        # spelled twice is not tried again: it ends as a night without one.
        cases = [
            ("a table another program holds", held, 3,
             b"2klen: another program holds AGEN40.DBF: run again once it lets go "
             b"('fuser -v AGEN40.DBF' names it)"),
            # (the run's summary comes before its error: the hint is WHY)
            ("a file of the operator's at commit.lst",
             lambda d: d.write("commit.lst", b"my notes\n"), 3,
             b"2klen: commit.lst is not a list 2klen took: move it away, then run again"),
            ("a list spelled in several cases", spelled_twice, 1,
             b"2klen: HUB.DLR is spelled in several cases here (Hub.Dlr and hub.dlr): make them "
             b"one HUB.DLR"),
        ]
        for what, set_up, tries, hint in cases:
            with self.subTest(what):
                self.setUp()
                if set_up is not spelled_twice:
                    self.d.write("HUB.DLR", b"a.zip\n")
                holder = set_up(self.d)
                try:
                    calls = self.night()
                finally:
                    if holder is not None:
                        programs.release(holder)
                self.assertEqual(calls, [b"60"] * (tries - 1) +
                                 [b"-p user.err -t 2klen HUB.DLR kept: " + hint[7:]])
                self.assertEqual(self.log().count(hint), tries)

    def test_a_list_that_cannot_be_read_is_logged(self):
        why = programs.can_run_as_nobody()
        if why:
            self.skipTest(why)
        twoklen, _ = programs.programs_for_nobody(self)
        for name in os.listdir(self.d.path):
            os.chown(self.d.file(name), programs.NOBODY, -1)
        self.d.write("HUB.DLR", b"a.zip\n")
        os.chmod(self.d.file("HUB.DLR"), 0o600)  # root's, unreadable to the job's user
        calls = self.night(twoklen, user=programs.NOBODY)
        self.assertEqual(calls, [b"-p user.err -t 2klen HUB.DLR kept: HUB.DLR exists but cannot "
                                 b"be read (permission denied): it is kept; let the user running "
                                 b"2klen read it"])
        self.assertEqual(self.log()[-2:], [b"HUB.DLR not found",
                                           b"2klen: HUB.DLR exists but cannot be read (permission "
                                           b"denied): it is kept; let the user running 2klen read "
                                           b"it"])
        self.assertTrue(self.d.exists("HUB.DLR"))


if __name__ == "__main__":
    unittest.main()
