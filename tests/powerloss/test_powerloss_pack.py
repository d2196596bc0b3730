#!/usr/bin/python3
"""Power-loss test of `agendadb pack`, replayed from its trace.

The model of a power cut, the images and the meta test are those of
test_powerloss.py. The traced program is `agendadb pack` on the small
fixture with one record marked deleted. It writes the packed table and the
new index as new files, names them in the journal and renames them over the
old ones; recovery proves each new file by its device and inode. A power cut
keeps a file's inode, so the files the pack created keep theirs in every
image too: after the traced run the test keeps a hard link to each file it
left (the new table and index among them) and gives an image's file that
inode when the trace names it.

What is demanded of every image:
  settle   `agendadb check` exits 0 (it settles a journal left behind and
           checks the pair);
  state    the pair is byte for byte the pair before the pack or the pair an
           undisturbed pack leaves;
  retry    from the pair before, a second pack (what the sysop does next)
           exits 0 and leaves the pair after;
  durable  at the end point (the pack had exited 0) the settled pair is the
           pair after.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES.
"""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_powerloss as pl  # noqa: E402
import replay  # noqa: E402

DELETED = 7  # the finished HUB item of agenda DAILY in the small fixture


def small_with_a_deleted_record():
    """The small pair's bytes, record DELETED of the table marked deleted."""
    fixture = os.path.join(pl.FIXTURES, "small")
    table = bytearray(pl.read(os.path.join(fixture, pl.TABLE)))
    header_length = int.from_bytes(table[8:10], "little")
    record_length = int.from_bytes(table[10:12], "little")
    table[header_length + (DELETED - 1) * record_length] = ord("*")
    return {pl.TABLE: bytes(table), pl.INDEX: pl.read(os.path.join(fixture, pl.INDEX))}


class PackRules:
    def __init__(self, before, after):
        self.before = before
        self.after = after

    def state(self, work):
        pair = pl.pair_of(work)
        return ("before" if pair == self.before else "after" if pair == self.after
                else "pair neither before nor after")

    def judge(self, work, at_end):
        broken = replay.settle_broken(work)
        if broken:
            return broken
        state = self.state(work)
        if state not in ("before", "after"):
            broken.append(("state", state))
        if at_end and state != "after":
            broken.append(("durable", "a finished pack settles to: " + state))
        if state == "before":
            again = pl.run([pl.AGENDADB, "pack"], work)
            if again.returncode != 0 or self.state(work) != "after":
                broken.append(("retry", "second pack exit %d, pair %s" % (
                    again.returncode, self.state(work))))
        return broken


class PackPowerLossTest(pl.PowerLossTest):
    def prepare(self, agenda, names):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        initial = small_with_a_deleted_record()
        clean = replay.clean_directory(tmp.name, initial)
        done = pl.run([pl.AGENDADB, "pack"], clean)
        self.assertEqual(done.returncode, 0, done.stderr)
        after = pl.pair_of(clean)

        disk = replay.LeftDisk(tmp.name, initial)
        trace_path = os.path.join(tmp.name, "trace.txt")
        traced = pl.run([pl.AGENDADB, "pack"], disk.work, {"XBASE_TRACE": trace_path})
        self.assertEqual(traced.returncode, 0, traced.stderr)
        self.assertEqual(pl.pair_of(disk.work), after, "the traced pack left another pair")
        disk.keep_created()
        trace = pl.Trace.parse(pl.read(trace_path).decode("ascii"), disk.work)
        self.assertEqual(len(trace.rounds()), 3, "a pack waits for three rounds")

        replay.assert_replays_to_work(self, trace, disk, "pack")
        return disk, trace, PackRules((initial[pl.TABLE], initial[pl.INDEX]), after)

    # The scenarios of a run are test_powerloss.py's own.
    test_existing_agenda = None
    test_new_agenda = None

    def test_pack(self):
        self.scenario("pack", "PACK", [])


if __name__ == "__main__":
    unittest.main()
