#!/usr/bin/python3
"""Crash and failure test of a whole `2klen` run.

A run changes the table, the index and the list in one commit. Whatever
happens to it, the directory must afterwards show either the state before
the run (table and index as they were, list still there) or the state after
it (table and index byte for byte as an undisturbed run leaves them, list
removed), and nothing in between.

For each scenario the test first counts the changing file operations of an
undisturbed run (the file layer numbers them: XBASE_FAULT=stop:N kills the
process at the N-th, so the smallest N at which the run finishes normally,
minus one, is the count). Then, for every N up to that count:

  * stop:N kills the run there, like a power cut. A later program that opens
    the pair settles the journal the run left. Two such programs are used in
    turn: `agendadb check` (when the tool offers it), and a second 2klen run
    chosen to change nothing itself: agenda NEWS, which the scenarios never
    touch and which has no finished item, with an empty list BBS2.DLR. That
    run opens the table (which recovers), purges nothing, adds nothing, and
    only removes BBS2.DLR, so the pair it leaves is exactly what recovery
    left.
  * fail:N and full:N make the N-th operation fail (I/O error, disk full).
    The run must settle things itself: before with exit 1, or after with the
    list removed and exit 0, or after with the list kept and exit 1 when it
    is the removal of the list that failed (the run says so). When the
    failed operation is the removal of the committed journal, the journal may
    stay. A later open must not change the pair any more, and must remove a
    journal that stayed.

The DBF header date an undisturbed run writes is today's, so "after" is
computed once per scenario and compared byte for byte.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES.
"""
import os
import shutil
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
TABLE, INDEX, JOURNAL = "agen40.DBF", "agendas.NTX", "commit.jnl"
LIST = "HUB.DLR"
LIST_TEXT = b"xxnew1.zip\r\nXXNEW2.ZIP\r\nxxnew3.txt\r\nxxnew4.arj\r\n"
KEPT_MESSAGE = b"could not be deleted"

# (agenda, what the run does to the small fixture)
SCENARIOS = [
    ("DAILY", "purges the finished HUB item and adds four items after code 5"),
    ("NEWAG", "writes the header of a new agenda and adds four items"),
    ("GROWN", "writes a new agenda of sixty items, appending index pages"),
]
# The list of a scenario, where it is not LIST_TEXT.
LISTS = {"GROWN": b"".join(b"grown%02d.zip\r\n" % i for i in range(60))}
# A run never does more than this many changing operations on the small pair.
MAX_OPERATIONS = 500


def run(argv, cwd, fault=None):
    return programs.run(argv[0], argv[1:], cwd, fault=fault, timeout=120)


def agendadb_checks():
    """Whether the companion tool exists and passes `check` on a good pair."""
    if not programs.available(AGENDADB):
        return False
    with tempfile.TemporaryDirectory() as d:
        for name in (TABLE, INDEX):
            shutil.copy(os.path.join(FIXTURES, "small", name), d)
        try:
            return run([AGENDADB, "check"], d).returncode == 0
        except OSError:
            return False


HAVE_CHECK = agendadb_checks()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class CrashTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.before = (read(os.path.join(FIXTURES, "small", TABLE)),
                       read(os.path.join(FIXTURES, "small", INDEX)))

    def fresh(self, name, agenda=None):
        """A new directory with the small pair and the HUB list (the
        agenda's scenario's)."""
        d = os.path.join(self.tmp.name, name)
        os.mkdir(d)
        for file in (TABLE, INDEX):
            shutil.copy(os.path.join(FIXTURES, "small", file), d)
        with open(os.path.join(d, LIST), "wb") as f:
            f.write(LISTS.get(agenda, LIST_TEXT))
        return d

    def pair(self, d):
        return read(os.path.join(d, TABLE)), read(os.path.join(d, INDEX))

    def after_and_count(self, agenda):
        """The pair an undisturbed run leaves, and its changing operations."""
        d = self.fresh(agenda + "-clean", agenda)
        done = run([BIN, agenda, "HUB"], d)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertFalse(os.path.exists(os.path.join(d, LIST)))
        after = self.pair(d)
        self.assertNotEqual(after, self.before)

        for n in range(1, MAX_OPERATIONS + 1):
            d = self.fresh("%s-count-%d" % (agenda, n), agenda)
            result = run([BIN, agenda, "HUB"], d, "stop:%d" % n)
            if result.returncode == 0:
                self.assertEqual(self.pair(d), after)
                return after, n - 1
            self.assertEqual(result.returncode, programs.STOPPED,
                             "stop:%d: %r" % (n, result.stdout))
        self.fail("the run did not finish within %d changing operations" % MAX_OPERATIONS)

    def assert_settled(self, d, after, what, journal_may_stay=False):
        """The directory shows exactly the state before or after the run.

        With journal_may_stay, a journal may be left when the pair is already
        as after the run (its removal was the failed operation): a committed
        journal only tells the next open to finish the cleanup.
        """
        journal_left = xf.live_journal(d)
        if not journal_may_stay:
            self.assertFalse(journal_left, "%s: journal left" % what)
        state = self.pair(d)
        list_kept = os.path.exists(os.path.join(d, LIST))
        if state == self.before:
            self.assertTrue(list_kept, "%s: pair as before but the list is gone" % what)
            self.assertFalse(journal_left, "%s: journal left by a run that did nothing" % what)
            return "before"
        self.assertEqual(state == after, True,
                         "%s: the pair is neither as before nor as after the run" % what)
        return "after-kept" if list_kept else "after"

    def recover_by_second_run(self, d, what):
        with open(os.path.join(d, "BBS2.DLR"), "wb"):
            pass
        second = run([BIN, "NEWS", "BBS2"], d)
        self.assertEqual(second.returncode, 0, "%s: second run: %r" % (what, second.stdout))
        self.assertFalse(os.path.exists(os.path.join(d, "BBS2.DLR")))

    def recover_by_check(self, d, what):
        checked = run([AGENDADB, "check"], d)
        self.assertEqual(checked.returncode, 0,
                         "%s: agendadb check: %r %r" % (what, checked.stdout, checked.stderr))

    def test_stop_at_every_operation_leaves_before_or_after(self):
        for agenda, _ in SCENARIOS:
            after, total = self.after_and_count(agenda)
            self.assertGreater(total, 0)
            seen = set()
            for n in programs.sampled(range(1, total + 1)):
                what = "%s stop:%d of %d" % (agenda, n, total)
                with self.subTest(what):
                    d = self.fresh("%s-stop-%d" % (agenda, n), agenda)
                    killed = run([BIN, agenda, "HUB"], d, "stop:%d" % n)
                    self.assertEqual(killed.returncode, programs.STOPPED, what)
                    if HAVE_CHECK and n % 2 == 0:
                        self.recover_by_check(d, what)
                    else:
                        self.recover_by_second_run(d, what)
                    state = self.assert_settled(d, after, what)
                    self.assertNotEqual(state, "after-kept",
                                        "%s: recovery kept the list of a committed run" % what)
                    seen.add(state)
            # A stop at the first operation is before the commit, at the last
            # one after it: both outcomes must have been reached.
            self.assertEqual(seen, {"before", "after"}, agenda)

    def test_failed_operation_leaves_before_or_after(self):
        for agenda, _ in SCENARIOS:
            after, total = self.after_and_count(agenda)
            for mode in ("fail", "full"):
                for n in programs.sampled(range(1, total + 1)):
                    what = "%s %s:%d of %d" % (agenda, mode, n, total)
                    with self.subTest(what):
                        d = self.fresh("%s-%s-%d" % (agenda, mode, n), agenda)
                        result = run([BIN, agenda, "HUB"], d, "%s:%d" % (mode, n))
                        self.assertGreaterEqual(result.returncode, 0, "%s: killed" % what)
                        state = self.assert_settled(d, after, what, journal_may_stay=True)
                        if state == "before":
                            self.assertEqual(result.returncode, 1, what)
                        elif state == "after-kept":
                            self.assertEqual(result.returncode, 1, what)
                            self.assertIn(KEPT_MESSAGE, result.stdout, what)
                        else:
                            self.assertEqual(result.returncode, 0, what)
                        # What the run left is final: a later open changes nothing.
                        settled = self.pair(d)
                        self.recover_by_second_run(d, what)
                        self.assertEqual(self.pair(d), settled, "%s: changed by a later open" % what)
                        self.assertFalse(xf.live_journal(d),
                                         "%s: journal left after a later open" % what)


class KeptJournalCrashTest(CrashTest):
    """The same over the idle journal an earlier run kept: the run writes its
    journal over that file, and recovery must read any mix of the two."""

    def setUp(self):
        super().setUp()
        self.before = self.pair(self.fresh("kept-before"))

    def fresh(self, name, agenda=None):
        d = super().fresh(name, agenda)
        with open(os.path.join(d, "EARLY.DLR"), "wb") as f:
            f.write(b"early1.zip\r\nearly2.zip\r\n")
        done = run([BIN, "DAILY", "EARLY"], d)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertTrue(os.path.exists(os.path.join(d, JOURNAL)), "no journal kept")
        return d


if __name__ == "__main__":
    unittest.main()
