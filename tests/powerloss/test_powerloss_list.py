#!/usr/bin/python3
"""Power-loss test of the nightly run that settles a journal and its taken list.

test_powerloss.py cuts the power during a run that starts from a settled
directory. This test starts where a run was killed with its list taken to
commit.lst, and something happened before the next night: the BBS appended
to the taken list through a descriptor it still held, or wrote a new list
under the list's name, or another program wrote into the pair after the
commit mark; or where a run ended while the BBS still held its list, so
that the taken list was kept, and the BBS wrote into it afterwards (an
append, read again from where the run stopped; a truncation and rewrite,
read again from its start). The traced run is the next night's plain
`2klen DAILY BBS`: it settles the journal (rolling back, keeping two lists
two, or finishing the commit), reads the taken lists again, and commits the
night's work. The model of a
power cut is the one of test_powerloss.py; the initial directory is the one
the killed run left, every file's inode kept by the stash.

What is demanded of every image, since the stable states here are not one
"before" and one "after" but every way the names may lie:
  settle   `agendadb check` exits 0;
  retry    when a list is left under the list's name, the nightly run again
           exits 0;
  names    then no list, no taken list and no journal to settle are left,
           every name any list held is in exactly one record of the agenda
           (a purge marks a record deleted and keeps it), and the index lists
           every live record once;
  durable  at the end point (the traced run had exited 0) no list is left
           before any retry.
The meta test of test_powerloss.py runs too: without any one sync round,
some image must break a rule in a way the full trace does not.

A taken list left after all that may only be one whose removal a power cut
undid: the next night's run with a new list must clear it and add the list
(leftover).
"""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_powerloss as pl  # noqa: E402
import replay  # noqa: E402

TAKEN, JOURNAL = "commit.lst", "commit.jnl"
AGENDA = "DAILY"
OLD = [b"OLD1.ZIP", b"OLD2.ZIP", b"OLD3.TXT"]


def journal_state(work):
    path = os.path.join(work, JOURNAL)
    return pl.read(path)[8:12] if os.path.exists(path) else None


def pending_taken(work):
    return journal_state(work) == b"ROLL" and os.path.exists(os.path.join(work, TAKEN))


def committed_taken(work):
    return journal_state(work) == b"DONE" and os.path.exists(os.path.join(work, TAKEN))


def taken_lists(work):
    return sorted(n for n in os.listdir(work) if n.startswith("commit") and n.endswith(".lst"))


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def mark_first_new_item_done(work):
    """Another program marks the first item the killed run added finished:
    a write into bytes that run wrote."""
    table = pl.xf.read_table(os.path.join(work, pl.TABLE))
    for recno, record in enumerate(table.records, 1):
        if record["CMDSTR"].rstrip(b" ") == b"XX" + OLD[0]:
            pl.xf.patch(os.path.join(work, pl.TABLE), table.offset_of(recno, "DONE"), b"Y")
            return
    raise AssertionError("the killed run added no " + OLD[0].decode())


def killed_run(where, meanwhile):
    """The state a run killed at its first step after which where(work)
    holds leaves, and what meanwhile(work) does then."""
    def build(work, fixture_files):
        for n in range(1, 80):
            for name in os.listdir(work):
                os.remove(os.path.join(work, name))
            replay.write_files(work, fixture_files)
            pl.run([pl.BIN, AGENDA, pl.BBS], work, {"XBASE_FAULT": "stop:%d" % n})
            if where(work):
                break
        else:
            raise AssertionError("no stop left the state " + where.__name__)
        meanwhile(work)
    return build


def held_through_a_run(then):
    """A run that ends while the BBS holds its list open: the taken list is
    kept. The BBS then(fd) writes through its descriptor and closes it, and
    starts a new list."""
    def build(work, fixture_files):
        replay.write_files(work, fixture_files)
        fd = os.open(os.path.join(work, pl.LIST), os.O_WRONLY | os.O_APPEND)
        try:
            done = pl.run([pl.BIN, AGENDA, pl.BBS], work)
            assert done.returncode == 0, done.stdout
            assert os.path.exists(os.path.join(work, TAKEN)), "a held list is kept"
            then(fd)
        finally:
            os.close(fd)
        with open(os.path.join(work, pl.LIST), "wb") as f:
            f.write(b"next1.zip\r\n")
    return build


def rewrite(fd):
    os.ftruncate(fd, 0)
    os.pwrite(fd, b"again1.zip\r\n", 0)


SCENARIOS = {
    # name: (where the first run was killed, what happened before the next
    # night, the names of all lists)
    "appended after taken": (
        killed_run(pending_taken, lambda w: append(os.path.join(w, TAKEN), b"late1.zip\r\n")),
        OLD + [b"LATE1.ZIP"]),
    "new list under its name": (
        killed_run(pending_taken,
                   lambda w: append(os.path.join(w, pl.LIST), b"fresh1.zip\r\nfresh2.zip")),
        OLD + [b"FRESH1.ZIP", b"FRESH2.ZIP"]),
    "committed, then a foreign write": (
        killed_run(committed_taken,
                   lambda w: (mark_first_new_item_done(w),
                              append(os.path.join(w, pl.LIST), b"next1.zip\r\n"))),
        OLD + [b"NEXT1.ZIP"]),
    "held through a run, then appended": (
        held_through_a_run(lambda fd: os.write(fd, b"late1.zip\r\n")),
        OLD + [b"LATE1.ZIP", b"NEXT1.ZIP"]),
    "held through a run, then rewritten": (
        held_through_a_run(rewrite),
        OLD + [b"AGAIN1.ZIP", b"NEXT1.ZIP"]),
}


class InterruptedDisk(replay.LeftDisk):
    """A disk whose initial files are what a killed run and the world after
    it left in the work directory itself, so that the journal names their
    inodes."""

    def __init__(self, root, fixture_files, build):
        super().__init__(root, fixture_files)
        for name in os.listdir(self.work):
            os.remove(os.path.join(self.work, name))
        build(self.work, fixture_files)
        self.take_work_as_initial()


class NamesRules(pl.Rules):
    """Every name of every list in exactly one record, nothing left over."""

    def __init__(self, names):
        super().__init__(AGENDA, names, None, None)

    def judge(self, work, at_end):
        broken = replay.settle_broken(work)
        if broken:
            return broken
        if os.path.exists(os.path.join(work, pl.LIST)):
            if at_end:
                broken.append(("durable", "a finished run leaves a list"))
            again = pl.run([pl.BIN, AGENDA, pl.BBS], work)
            if again.returncode != 0:
                return broken + [("retry", "second run exit %d: %s" % (
                    again.returncode, again.stdout.decode(errors="replace").strip()[-120:]))]
        names = self.names
        if taken_lists(work):
            # Only the leftover of a finished commit, which the next run clears.
            probe = b"PROBE.ZIP"
            with open(os.path.join(work, pl.LIST), "wb") as f:
                f.write(probe.lower() + b"\r\n")
            again = pl.run([pl.BIN, AGENDA, pl.BBS], work)
            if again.returncode != 0:
                return broken + [("leftover", "a run beside commit.lst exit %d: %s" % (
                    again.returncode, again.stdout.decode(errors="replace").strip()[-120:]))]
            names = names + [probe]
        if os.path.exists(os.path.join(work, pl.LIST)):
            broken.append(("names", "a list is left"))
        for name in taken_lists(work):
            broken.append(("names", name + " is left"))
        if pl.xf.live_journal(work):
            broken.append(("names", "a journal is left"))
        broken.extend(("names", fault) for fault in self.agenda_faults(work, names))
        return broken

    def agenda_faults(self, work, names):
        try:
            table = pl.xf.read_table(os.path.join(work, pl.TABLE))
            index = pl.xf.read_index(os.path.join(work, pl.INDEX))
        except (pl.xf.FormatError, pl.struct.error) as e:
            return ["unreadable pair: %s" % e]
        faults = []
        agenda = AGENDA.encode().ljust(10)
        for name in names:
            cmd = (b"XX" + name).ljust(105)
            count = sum(1 for r in table.records if r["AGENDA"] == agenda and r["CMDSTR"] == cmd)
            if count != 1:
                faults.append("%s in %d records" % (name.decode(), count))
        faults.extend("index: " + f for f in index.faults)
        if any(not 0 < recno <= table.count for _k, recno in index.entries):
            return faults + ["index names a record outside the table"]
        live = sorted((pl.xf.record_key(r), n) for n, r in table.live())
        indexed = sorted(e for e in index.entries if not table.records[e[1] - 1]["_deleted"])
        if indexed != live:
            faults.append("index does not list every live record once")
        return faults


class ListPowerLossTest(unittest.TestCase):
    scenario = pl.PowerLossTest.scenario

    def prepare(self, _agenda, title):
        build, all_names = SCENARIOS[title]
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        fixture = os.path.join(pl.FIXTURES, "small")
        files = {name: pl.read(os.path.join(fixture, name)) for name in (pl.TABLE, pl.INDEX)}
        files[pl.LIST] = b"".join(n.lower() + b"\r\n" for n in OLD)
        disk = InterruptedDisk(tmp.name, files, build)

        trace_path = os.path.join(tmp.name, "trace.txt")
        traced = pl.run([pl.BIN, AGENDA, pl.BBS], disk.work, {"XBASE_TRACE": trace_path})
        self.assertEqual(traced.returncode, 0, traced.stdout)
        rules = NamesRules(all_names)
        self.assertEqual(rules.judge(disk.work, True), [], "the traced run itself")
        trace = pl.Trace.parse(pl.read(trace_path).decode("ascii"), disk.work)

        replay.assert_replays_to_work(self, trace, disk, "run")
        return disk, trace, rules

    def test_appended_after_taken(self):
        self.scenario("appended after taken", AGENDA, "appended after taken")

    def test_new_list_under_its_name(self):
        self.scenario("new list under its name", AGENDA, "new list under its name")

    def test_committed_then_a_foreign_write(self):
        self.scenario("committed, then a foreign write", AGENDA, "committed, then a foreign write")

    def test_held_through_a_run_then_appended(self):
        self.scenario("held through a run, then appended", AGENDA,
                      "held through a run, then appended")

    def test_held_through_a_run_then_rewritten(self):
        self.scenario("held through a run, then rewritten", AGENDA,
                      "held through a run, then rewritten")


if __name__ == "__main__":
    unittest.main()
