#!/usr/bin/python3
"""Black-box tests of lists another program still holds, as a nightly cron
job meets them: a BBS that waits in a lock on its list while a run reads it,
one that keeps one descriptor on its list across many runs, one that
rewrites its list through a rename or truncates it, and the states a crash
leaves beside such a BBS, recovered by a run that is itself killed at each
of its steps. The promise checked everywhere: every name the BBS wrote ends
up as exactly one item, or waits in a list for a later run.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES.
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import test_recovery as tr  # noqa: E402
from test_list_life import LIST, TAKEN, CHANGED, Night, taken_committed, taken_pending  # noqa: E402

# A BBS writer: opens the list for appending, says so, takes the lock it
# is given (waiting for it), writes its name and ends.
WAITER = """
import fcntl, sys
f = open(sys.argv[1], 'ab')
print('open', flush=True)
%s
f.write(sys.argv[2].encode())
f.flush()
"""
LOCKS = {"flock": "fcntl.flock(f, fcntl.LOCK_EX)", "lockf": "fcntl.lockf(f, fcntl.LOCK_EX)"}

# A BBS that opens its list once and writes a name every few milliseconds
# through that one descriptor, then closes it.
KEPT_HANDLE = """
import os, sys, time
f = os.open(sys.argv[1], %s, 0o644)
print('open', flush=True)
for n in range(int(sys.argv[2])):
    os.write(f, b'n%%03d\\r\\n' %% n)
    time.sleep(0.005)
os.close(f)
"""
OPENS = {"append": "os.O_WRONLY | os.O_CREAT | os.O_APPEND",
         "plain fopen wb": "os.O_WRONLY | os.O_CREAT | os.O_TRUNC"}


def taken_files(d):
    return sorted(n for n in os.listdir(d.path) if n.startswith("commit") and n.endswith(".lst"))


class HeldLists(Night):
    def paused(self, point):
        """Starts the nightly command and holds it at `point`."""
        gate = programs.PauseGate(self.d.path, point)
        running = self.d.run(tr.BIN, "DAILY", "HUB", pause=gate.setting, wait=False)
        self.assertTrue(gate.reached(running), "never reached " + point)
        return gate, running

    def finish(self, gate, running):
        gate.open()
        out, err = running.communicate(timeout=60)
        gate.clear()
        return out + err, running.returncode

    def until_settled(self):
        """Runs the nightly command until no list and no taken list is left
        (a BBS no longer holds anything)."""
        for _ in range(4):
            if not self.d.exists(LIST) and not taken_files(self.d):
                return
            self.d.twoklen("DAILY", "HUB")
        self.assertEqual(taken_files(self.d), [])
        self.assertFalse(self.d.exists(LIST))

    def test_writers_waiting_in_a_lock_while_the_run_reads(self):
        for kind, lock in LOCKS.items():
            with self.subTest(kind):
                self.setUp()
                self.d.write(LIST, b"d\n")
                gate, running = self.paused("read")
                waiter = subprocess.Popen([sys.executable, "-c", WAITER % lock, self.d.file(LIST),
                                           "four.zip\r\n"], stdout=subprocess.PIPE)
                self.assertEqual(waiter.stdout.readline(), b"open\n")
                time.sleep(0.2)
                self.assertIsNone(waiter.poll(), "the run's lock keeps the writer waiting")
                out, rc = self.finish(gate, running)
                self.assertEqual(rc, 0, out)
                waiter.wait(timeout=10)
                waiter.stdout.close()
                # The writer got its lock on the list the run had taken.
                self.assert_names(d=1, **{"four.zip": 0})
                self.assertEqual(tr.read(self.d.file(TAKEN)), b"d\nfour.zip\r\n")
                self.nightly()
                self.assert_settled()
                self.assert_names(d=1, **{"four.zip": 1})

    def test_a_writer_keeping_one_handle_across_many_runs(self):
        count = 120
        for how, flags in OPENS.items():
            with self.subTest(how):
                self.setUp()
                writer = subprocess.Popen(
                    [sys.executable, "-c", KEPT_HANDLE % flags, self.d.file(LIST), str(count)],
                    stdout=subprocess.PIPE)
                self.assertEqual(writer.stdout.readline(), b"open\n")
                runs = 0
                while writer.poll() is None:
                    out, rc = self.d.twoklen("DAILY", "HUB")
                    self.assertIn(rc, (0, 1), out)
                    runs += 1
                writer.stdout.close()
                self.assertGreater(runs, 3)
                self.until_settled()
                self.assert_names(**{"n%03d" % n: 1 for n in range(count)})

    def test_a_list_rewritten_through_a_rename_while_it_is_read(self):
        self.d.write(LIST, b"d\n")
        gate, running = self.paused("read")
        self.d.write("HUB.TMP", b"d\ne\n")
        os.rename(self.d.file("HUB.TMP"), self.d.file(LIST))
        out, rc = self.finish(gate, running)
        self.assertEqual(rc, 1, out)
        self.assertIn(CHANGED, out)
        self.assert_names(d=0, e=0)
        self.nightly()
        self.assert_settled()
        self.assert_names(d=1, e=1)

    def test_a_list_truncated_and_rewritten(self):
        # By its name while the run reads it: the bytes read are not the
        # list's any more, nothing is added, the new list waits.
        self.d.write(LIST, b"d\n")
        gate, running = self.paused("read")
        with open(self.d.file(LIST), "wb") as f:
            f.write(b"x\nd\n")
        out, rc = self.finish(gate, running)
        self.assertEqual(rc, 1, out)
        self.assertIn(CHANGED, out)
        self.nightly()
        self.assert_names(d=1, x=1)
        # Through a descriptor kept from before a run, after the run took
        # it: the list was written anew, and is read anew.
        self.d.write(LIST, b"e\n")
        fd = os.open(self.d.file(LIST), os.O_WRONLY)
        try:
            self.nightly()
            os.ftruncate(fd, 0)
            os.pwrite(fd, b"y\n", 0)
        finally:
            os.close(fd)
        self.nightly()
        self.assert_settled()
        self.assert_names(d=1, x=1, e=1, y=1)


class CrashBesideABBS(Night):
    """What a crash leaves while the BBS goes on writing, each case run as
    the nightly job meets it."""

    def test_cases(self):
        def rename_new_list(t):
            t.d.write("HUB.TMP", b"e\n")
            os.rename(t.d.file("HUB.TMP"), t.d.file(LIST))

        def same_bytes_again(t):  # the same name uploaded again
            t.d.write(LIST, b"d\n")

        def kept_fopen(t):  # a new list through a handle the BBS keeps
            fd = os.open(t.d.file(LIST), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, b"one\r\n")
            out, rc = t.d.twoklen("DAILY", "HUB")
            t.assertEqual(rc, 0, out)
            os.write(fd, b"two\r\n")
            os.close(fd)

        cases = [
            # what, the state the crash leaves, what the BBS does, the names
            ("a new list renamed into place", taken_pending, rename_new_list, dict(d=1, e=1)),
            ("a list with the same bytes", taken_pending, same_bytes_again, dict(d=2)),
            ("a new list through a kept handle", taken_pending, kept_fopen,
             dict(d=1, one=1, two=1)),
            ("committed, a new list renamed into place", taken_committed, rename_new_list,
             dict(d=1, e=1)),
        ]
        for what, where, bbs, names in cases:
            with self.subTest(what):
                self.setUp()
                self.stop_where(where, what)
                bbs(self)
                for _ in range(3):
                    if not self.d.exists(LIST) and not taken_files(self.d):
                        break
                    self.nightly()
                self.assert_settled()
                self.assertEqual(taken_files(self.d), [])
                self.assert_names(**names)

    def test_recovery_killed_at_each_step(self):
        """A crash with the list taken, the BBS starting a new list, the
        recovering run killed (or failing with an I/O error, or a full
        disk) at each of its steps in turn, the BBS appending, then the
        nightly command alone."""
        for where, mode in ((taken_pending, "stop"), (taken_committed, "stop"),
                            (taken_pending, "fail"), (taken_committed, "full")):
            untouched = 0  # runs in a row the fault did not reach: past the last step
            for n in range(1, 60):
                with self.subTest(where=where.__name__, fault="%s:%d" % (mode, n)):
                    self.setUp()
                    self.stop_where(where, "a taken list")
                    self.d.write(LIST, b"five\r\n")
                    out, rc = self.d.twoklen("DAILY", "HUB", fault="%s:%d" % (mode, n))
                    untouched = untouched + 1 if rc == 0 and b"->" not in out else 0
                    with open(self.d.file(LIST), "ab") as f:
                        f.write(b"six\r\n")
                    for _ in range(3):
                        if not self.d.exists(LIST) and not taken_files(self.d):
                            break
                        self.nightly()
                    self.assert_settled()
                    self.assert_names(d=1, five=1, six=1)
                if untouched == 3:
                    break
            self.assertEqual(untouched, 3, "the recovering run never ran to its end")

    def test_a_leftover_of_a_power_cut_survives_upkeep(self):
        # A power cut after a finished commit undid the removal of its taken
        # list: the idle journal and commit.lst, the same file with the
        # bytes read. A hard link made before the run brings it back.
        self.d.write(LIST, b"d\n")
        os.link(self.d.file(LIST), self.d.file("stash"))
        self.nightly()
        self.assertFalse(self.d.exists(TAKEN))
        os.rename(self.d.file("stash"), self.d.file(TAKEN))
        for command in (("done", "DAILY", "1"), ("pack",)):
            out, rc = self.d.agendadb(*command)
            self.assertEqual(rc, 0, out)
        self.d.write(LIST, b"e\n")
        self.nightly()
        self.assert_settled()
        self.assert_names(d=1, e=1)

    def test_a_list_still_held_survives_upkeep(self):
        self.d.write(LIST, b"d\n")
        fd = os.open(self.d.file(LIST), os.O_WRONLY | os.O_APPEND)
        try:
            self.nightly()
            self.assertTrue(self.d.exists(TAKEN), "held: kept")
            for command in (("done", "DAILY", "1"), ("pack",)):
                out, rc = self.d.agendadb(*command)
                self.assertEqual(rc, 0, out)
            os.write(fd, b"e\n")
        finally:
            os.close(fd)
        self.d.write(LIST, b"f\n")
        self.nightly()
        self.assert_settled()
        self.assertFalse(self.d.exists(LIST))
        self.assert_names(d=1, e=1, f=1)


class NobodyCanTell(Night):
    """2klen run by a user who may not ask whether anybody still holds a
    list (not the lists' owner, and without CAP_LEASE), as over a network
    share: the taken lists stay, every night reads them again, eight of
    them fill the reserved names and the lists after that stay under their
    name, read on from where the last run stopped. Nothing is lost, nothing
    blocks, and a run that may ask clears them all."""

    def test_lists_nobody_can_tell_about(self):
        why = programs.can_run_as_nobody()
        if why:
            self.skipTest(why)
        d = self.d
        os.chmod(d.path, 0o777)
        for name in (tr.TABLE, tr.INDEX, tr.JOURNAL):
            os.chmod(d.file(name), 0o666)
        program, _ = programs.programs_for_nobody(self)
        names = {}
        for night in range(11):
            name = "n%02d" % night
            if d.exists(LIST):  # kept under its name: the BBS appends to it
                with open(d.file(LIST), "ab") as f:
                    f.write(name.encode() + b"\r\n")
            else:
                d.write(LIST, name.encode() + b"\r\n")
            done = subprocess.run([program, "DAILY", "HUB"], cwd=d.path, capture_output=True,
                                  timeout=60, user=programs.NOBODY)
            self.assertEqual(done.returncode, 0, done.stdout)
            if night >= 8:
                self.assertIn(b"Note - HUB.DLR stays under its name", done.stdout)
            names[name] = 1
            self.assert_names(**names)
        self.assertEqual(len(taken_files(d)), 8)
        self.assertTrue(d.exists(LIST))
        # One that may ask: nobody holds them, every byte was read.
        self.nightly()
        self.assertEqual(taken_files(d), [])
        self.assertFalse(d.exists(LIST))
        self.assert_settled()
        self.assert_names(**names)


if __name__ == "__main__":
    unittest.main()
