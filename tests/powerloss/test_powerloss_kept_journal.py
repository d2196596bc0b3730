#!/usr/bin/python3
"""Power-loss test of a run that writes over the journal an earlier run kept.

A finished commit leaves `commit.jnl` idle in the directory, and the next
commit writes its journal over it without syncing the directory for it (its
name has been on disk since the commit that created it). That run is the
common one, and test_powerloss.py, which starts from a directory without a
journal, never makes it. This test does, with the same model of a power cut
and the same rules (see test_powerloss.py): the initial directory is the one
a first, undisturbed run left, idle journal included, with every file's inode
kept by the stash, and the traced run is the second. Its third scenario
grows the index by pages appended past its end.
"""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_powerloss as pl  # noqa: E402
import replay  # noqa: E402

FIRST_BBS = "EARLY"  # the first run's list, added to the same agenda
FIRST_LIST = b"early1.zip\r\nearly2.zip\r\n"


def first_run(directory, agenda):
    """Runs 2klen on FIRST_BBS's list in `directory`, which must leave the
    idle journal the second run writes over."""
    with open(os.path.join(directory, FIRST_BBS + ".DLR"), "wb") as f:
        f.write(FIRST_LIST)
    done = pl.run([pl.BIN, agenda, FIRST_BBS], directory)
    if done.returncode != 0:
        raise AssertionError("first run failed: %r" % done.stdout)
    if pl.xf.live_journal(directory) or not os.path.exists(os.path.join(directory, "commit.jnl")):
        raise AssertionError("the first run kept no idle journal")


class KeptJournalDisk(replay.LeftDisk):
    """A disk whose initial files are what a first run left in the work
    directory itself, so that the idle journal names its own inode."""

    def __init__(self, root, fixture_files, agenda, list_text):
        super().__init__(root, fixture_files)
        first_run(self.work, agenda)
        with open(os.path.join(self.work, pl.LIST), "wb") as f:
            f.write(list_text)
        self.take_work_as_initial()


class KeptJournalPowerLossTest(pl.PowerLossTest):
    def prepare(self, agenda, names):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        fixture = os.path.join(pl.FIXTURES, "small")
        list_text = b"".join(n.lower() + b"\r\n" for n in names)
        fixture_files = {name: pl.read(os.path.join(fixture, name)) for name in (pl.TABLE, pl.INDEX)}

        clean = replay.clean_directory(tmp.name, fixture_files)
        first_run(clean, agenda)
        with open(os.path.join(clean, pl.LIST), "wb") as f:
            f.write(list_text)
        done = pl.run([pl.BIN, agenda, pl.BBS], clean)
        self.assertEqual(done.returncode, 0, done.stdout)
        after = pl.pair_of(clean)

        disk = KeptJournalDisk(tmp.name, fixture_files, agenda, list_text)
        before = (disk.initial[pl.TABLE][1], disk.initial[pl.INDEX][1])
        trace_path = os.path.join(tmp.name, "trace.txt")
        traced = pl.run([pl.BIN, agenda, pl.BBS], disk.work, {"XBASE_TRACE": trace_path})
        self.assertEqual(traced.returncode, 0, traced.stdout)
        self.assertEqual(pl.pair_of(disk.work), after, "the traced run left another pair")
        trace = pl.Trace.parse(pl.read(trace_path).decode("ascii"), disk.work)
        dirsyncs = [r for r in trace.records if r.round and r.kind == "dirsync"]
        self.assertEqual(len(trace.rounds()), 3, "a commit waits for three rounds")
        self.assertEqual(len(dirsyncs), 1, "only the list's rename needs the directory synced")

        replay.assert_replays_to_work(self, trace, disk, "run")
        return disk, trace, pl.Rules(agenda, names, before, after)

    def test_new_agenda_that_appends_index_pages(self):
        # Sixty items split the index's pages: the journal holds regions
        # wholly past the index's original size.
        self.scenario("appended pages", "GROWN", [b"GROWN%02d.ZIP" % i for i in range(60)])


if __name__ == "__main__":
    unittest.main()
