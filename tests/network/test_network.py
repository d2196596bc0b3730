#!/usr/bin/python3
"""Black-box tests of both programs on a directory two machines share from a
file server: SMB 3.1.1 (the kernel's cifs client against Samba) and NFS 4.2
(against nfs-ganesha), on the bed of bed.py (two qemu nodes, booted once for
the whole suite; every case talks to them through their agents).

Every case ends by reading the table back with an independent reader
(tests/readers/dbf_dump.py, on the server's own copy of the files) and
asserting that every name the lists held is an item exactly once, and that
`agendadb check` on the other node finds the pair clean.

Node B mounts three file systems more than A before the shares, so each
share's device number differs between the nodes, as on real machines.

Skips, saying why, where the machine cannot run the bed (no root, no qemu,
Samba or nfs-ganesha, no kernel package to be had).

Environment: TWOKLEN_BIN, AGENDADB_BIN (the programs; their paths must be
the same on the nodes, which see this machine's files read-only);
TWOKLEN_GUEST_DIR, where make-guest.sh keeps the node's kernel (default
build/network).
"""
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import bed as bedlib  # noqa: E402

TWOKLEN = os.path.abspath(os.environ.get("TWOKLEN_BIN", os.path.join(ROOT, "build", "2klen")))
AGENDADB = os.path.abspath(os.environ.get("AGENDADB_BIN", os.path.join(os.path.dirname(TWOKLEN), "agendadb")))
GUEST_DIR = os.path.abspath(os.environ.get("TWOKLEN_GUEST_DIR", os.path.join(ROOT, "build", "network")))
NODEWORK = os.path.join(HERE, "nodework.py")
DUMP = os.path.join(ROOT, "tests", "readers", "dbf_dump.py")
# The interpreter of the nodes' helpers and of the reader: the system's,
# which has python3-dbfread.
PYTHON = "/usr/bin/python3"
ENV = {"TWOKLEN_BIN": TWOKLEN, "PYTHONDONTWRITEBYTECODE": "1"}

SMB = "vers=3.1.1,guest,ip=" + bedlib.SERVER
NFS = "vers=4.2"
# The shares as every node mounts them: where, what, how.
MOUNTS = {
    "smb3": ("cifs", "//%s/agenda" % bedlib.SERVER, SMB),
    "nfs4": ("nfs4", "%s:/agenda" % bedlib.SERVER, NFS),
}
# The SMB share once more, without the client's attribute cache (actimeo=0):
# where a BBS on one node appends to the list another node's runs take.
NO_ATTRIBUTE_CACHE = {"smb3-noac": ("cifs", "//%s/agenda" % bedlib.SERVER, SMB.replace("guest", "guest,actimeo=0"))}
# Mounts of the same shares that cannot keep the pair safe, on node A only:
# the words the refusal must name. (NFSv4 mounts of this kernel take
# local_lock=all and show local_lock=none: their locks reach the server, so
# the NFS refusals, nolock and local_lock, are tried in the unit tests.)
UNFIT = {
    "smb-nobrl": ("cifs", "//%s/agenda" % bedlib.SERVER, SMB + ",nobrl", "nobrl"),
    "smb-nostrictsync": ("cifs", "//%s/agenda" % bedlib.SERVER, SMB + ",nostrictsync", "nostrictsync"),
    # SMB1, with the Unix extensions: an fcntl() lock held on one node is
    # granted on the other.
    "smb1": ("cifs", "//%s/agenda" % bedlib.SERVER, "vers=1.0,guest,ip=" + bedlib.SERVER, "vers=1.0"),
    "smb-loose": ("cifs", "//%s/agenda" % bedlib.SERVER, SMB + ",cache=loose", "cache=loose"),
}
# The tmpfs mounts B makes before the shares.
EXTRA_MOUNTS = 3
bed = None
skip_reason = None
# Set, inside the bed's network namespace, when the node could not be made
# before it was entered (the download needs this machine's own network).
GUEST_PROBLEM_VAR = "TWOKLEN_GUEST_PROBLEM"


def make_guest():
    """Makes the node's kernel and initramfs (once); None, or why not."""
    made = subprocess.run([os.path.join(HERE, "make-guest.sh"), GUEST_DIR], capture_output=True, text=True)
    if made.returncode == 0:
        return None
    return "no node kernel could be made: " + (made.stderr.strip().splitlines() or ["?"])[-1]


def setUpModule():
    global bed, skip_reason
    skip_reason = bedlib.missing_tools()
    if skip_reason:
        return
    skip_reason = os.environ.get(GUEST_PROBLEM_VAR) or make_guest()
    if skip_reason:
        return
    bed = bedlib.Bed(GUEST_DIR)
    started = time.monotonic()
    bed.start()
    for name, node in bed.nodes.items():
        script = "set -e; "
        # Each mount of a file system without a disk of its own (tmpfs, cifs,
        # nfs) takes the next free anonymous device number: B's shares come
        # EXTRA_MOUNTS numbers later than A's.
        if name == "B":
            for i in range(EXTRA_MOUNTS):
                script += "mkdir -p /mnt/extra%d; mount -t tmpfs extra%d /mnt/extra%d; " % (i, i, i)
        for where, (fstype, source, options) in {**MOUNTS, **NO_ATTRIBUTE_CACHE}.items():
            script += "mkdir -p /mnt/%s; mount -t %s -o %s %s /mnt/%s; " % (where, fstype, options, source, where)
        if name == "A":
            for where, (fstype, source, options, _) in UNFIT.items():
                script += "mkdir -p /mnt/%s; mount -t %s -o %s %s /mnt/%s; " % (where, fstype, options, source, where)
        rc, out, err = node.sh(script)
        if rc != 0:
            raise RuntimeError("node %s cannot mount the shares: %s %s" % (name, out, err))
    print("bed: up in %.0f s" % (time.monotonic() - started), file=sys.stderr)


def tearDownModule():
    if bed is not None:
        bed.stop()


class Case(unittest.TestCase):
    """A fresh directory on each share per case; helpers to drive the nodes."""
    serial = 0

    def setUp(self):
        if skip_reason:
            self.skipTest(skip_reason)
        self.a, self.b = bed.nodes["A"], bed.nodes["B"]

    def fresh(self, proto):
        """A new, empty agenda pair on `proto`; its path on the nodes."""
        Case.serial += 1
        path = "/mnt/%s/case%d" % (proto, Case.serial)
        self.must(self.a, "mkdir %s && cd %s && %s init" % (path, path, AGENDADB))
        return path

    def host_path(self, proto, path):
        share = bed.smb_share if proto.startswith("smb") else bed.nfs_share
        return os.path.join(share, os.path.basename(path))

    def must(self, node, script, env=None, timeout=120):
        rc, out, err = node.sh(script, env=dict(ENV, **(env or {})), timeout=timeout)
        self.assertEqual(rc, 0, "node %s: %s\n%s%s" % (node.name, script, out, err))
        return out

    def write_list(self, node, path, names, bbs="HUB"):
        data = "".join(n + "\\r\\n" for n in names)
        self.must(node, "printf '%s' > %s/%s.DLR" % (data, path, bbs))

    def nightly(self, node, path, bbs="HUB", env=None):
        return node.run([TWOKLEN, "DAILY", bbs], cwd=path, env=dict(ENV, **(env or {})))

    def wait_for(self, node, flag, seconds=60):
        self.must(node, "i=0; while [ ! -e %s ]; do i=$((i+1)); [ $i -gt %d ] && exit 1; sleep 0.1; done"
                  % (flag, seconds * 10))

    def names(self, proto, path):
        """The item names of the table as the independent reader reads it,
        from the server's own copy: {name: count}."""
        dump = subprocess.run([PYTHON, DUMP, os.path.join(self.host_path(proto, path), "agen40.DBF")],
                              capture_output=True, check=True)
        counts = {}
        for line in dump.stdout.splitlines():
            fields = line.split(b"|")
            if line.startswith(b"*") or fields[2] == b"":
                continue
            name = fields[4][2:].decode("latin-1")
            counts[name] = counts.get(name, 0) + 1
        return counts

    def assert_every_name_once(self, proto, path, names):
        counts = self.names(proto, path)
        self.assertEqual({n: c for n, c in counts.items() if c != 1}, {}, "names not once")
        self.assertEqual(sorted(counts), sorted(n.upper() for n in names))
        out = self.must(self.b, "cd %s && %s check" % (path, AGENDADB))
        self.assertIn("clean", out)


class BasicJob(Case):
    def test_the_nightly_job_on_each_share(self):
        for proto in MOUNTS:
            with self.subTest(proto=proto):
                path = self.fresh(proto)
                self.write_list(self.a, path, ["news.zip", "files.arj"])
                rc, out, _ = self.nightly(self.a, path)
                self.assertEqual(rc, 0, out)
                self.assertIn("Added file NEWS.ZIP", out)
                # The next night on the other node finds what the first wrote.
                self.write_list(self.b, path, ["more.zip"])
                rc, out, _ = self.nightly(self.b, path)
                self.assertEqual(rc, 0, out)
                self.assertIn("Next agenda item ", out)
                self.must(self.b, "test ! -e %s/HUB.DLR" % path)
                self.assert_every_name_once(proto, path, ["news.zip", "files.arj", "more.zip"])
                self.assertEqual(os.path.getsize(os.path.join(self.host_path(proto, path), "agen40.DBF")) > 0, True)


class LockMatrix(Case):
    """A lock of each kind a program takes, held on one node, keeps the
    programs on the other out, and the other way round."""

    def test_locks_held_on_one_node_are_seen_on_the_other(self):
        for proto in MOUNTS:
            path = self.fresh(proto)
            self.write_list(self.a, path, ["seed.zip"])
            self.assertEqual(self.nightly(self.a, path)[0], 0)
            expected = ["seed.zip"]
            for kind in ("flock", "posix", "ofd"):
                with self.subTest(proto=proto, kind=kind, held="by another program on A"):
                    name = "%s-%s.zip" % (proto, kind)
                    self.write_list(self.b, path, [name])
                    flag = "/tmp/hold-%s-%s" % (proto, kind)
                    holder = self.a.spawn([PYTHON, NODEWORK, "lock", kind, path + "/agen40.DBF", "hold", flag],
                                          env=ENV)
                    self.wait_for(self.a, flag + ".held")
                    rc, out, _ = self.nightly(self.b, path)
                    self.assertEqual((rc, "-> -3" in out), (1, True), out)
                    self.must(self.b, "test -e %s/HUB.DLR" % path)
                    self.must(self.a, "touch " + flag)
                    self.assertEqual(self.a.wait(holder)[0], 0)
                    rc, out, _ = self.nightly(self.b, path)
                    self.assertEqual(rc, 0, out)
                    expected.append(name)
                with self.subTest(proto=proto, kind=kind, held="by 2klen on A"):
                    name = "%s-%s-run.zip" % (proto, kind)
                    self.write_list(self.a, path, [name])
                    gate = "/tmp/gate-%s-%s" % (proto, kind)
                    run = self.a.spawn([TWOKLEN, "DAILY", "HUB"], cwd=path,
                                       env=dict(ENV, XBASE_PAUSE="held:" + gate))
                    self.wait_for(self.a, gate + ".reached")
                    for target in ("agen40.DBF", "agendas.NTX"):
                        rc, _, err = self.b.run([PYTHON, NODEWORK, "lock", kind, path + "/" + target, "try"],
                                                env=ENV)
                        self.assertEqual(rc, 3, "B took a %s lock on %s held by 2klen on A %s" % (kind, target, err))
                    self.must(self.a, "touch " + gate)
                    rc, out, _ = self.a.wait(run)
                    self.assertEqual(rc, 0, out)
                    expected.append(name)
                with self.subTest(proto=proto, kind=kind, held="on the list by a BBS on A"):
                    name = "%s-%s-list.zip" % (proto, kind)
                    self.write_list(self.a, path, [name])
                    flag = "/tmp/list-%s-%s" % (proto, kind)
                    holder = self.a.spawn([PYTHON, NODEWORK, "lock", kind, path + "/HUB.DLR", "hold", flag],
                                          env=ENV)
                    self.wait_for(self.a, flag + ".held")
                    rc, out, _ = self.nightly(self.b, path)
                    self.assertEqual(rc, 1, out)
                    self.assertIn("HUB.DLR is locked by another program: nothing changed.", out)
                    self.must(self.a, "touch " + flag)
                    self.assertEqual(self.a.wait(holder)[0], 0)
                    rc, out, _ = self.nightly(self.b, path)
                    self.assertEqual(rc, 0, out)
                    expected.append(name)
            self.assert_every_name_once(proto, path, expected)


class Refusals(Case):
    """A mount that cannot keep the pair safe is refused before anything
    changes, in one line naming what is missing."""

    def test_unfit_mounts_are_refused_naming_the_option(self):
        for where, (fstype, _, _, option) in UNFIT.items():
            proto = "smb3" if fstype == "cifs" else "nfs4"
            with self.subTest(mount=where):
                path = self.fresh(proto)
                self.write_list(self.a, path, ["kept.zip"])
                unfit = path.replace("/mnt/%s/" % proto, "/mnt/%s/" % where)
                rc, out, _ = self.nightly(self.a, unfit)
                self.assertEqual(rc, 1, out)
                lines = out.strip("\n").splitlines()
                self.assertEqual(len(lines), 1, out)
                self.assertIn(option, lines[0])
                self.assertIn("nothing changed", lines[0])
                self.must(self.a, "test -e %s/HUB.DLR && test ! -e %s/commit.jnl" % (path, path))
                # agendadb refuses as well, and init leaves no file behind.
                rc, _, err = self.a.run([AGENDADB, "-C", unfit, "check"], env=ENV)
                self.assertEqual((rc, option in err, len(err.splitlines())), (1, True, 1), err)
                fresh = unfit + "-new"
                self.must(self.a, "mkdir " + fresh)
                rc, _, err = self.a.run([AGENDADB, "init", fresh], env=ENV)
                self.assertEqual((rc, option in err), (1, True), err)
                self.must(self.a, "test -z \"$(ls -A %s)\"" % fresh)
                self.assert_every_name_once(proto, path, [])


class TwoNodes(Case):
    def appends_during_nights(self, protos):
        for proto in protos:
            with self.subTest(proto=proto):
                path = self.fresh(proto)
                stop = "/tmp/appended-%s" % proto
                nights = self.a.spawn([PYTHON, NODEWORK, "nights", path, "HUB", stop], env=ENV)
                rc, out, err = self.b.run([PYTHON, NODEWORK, "append", path + "/HUB.DLR", "240", "N"],
                                          env=ENV, timeout=600)
                self.assertEqual(rc, 0, err)
                self.must(self.a, "touch " + stop)
                rc, out, err = self.a.wait(nights, timeout=600)
                self.assertEqual(rc, 0, err)
                runs, odd = map(int, out.split())
                self.assertEqual(odd, 0, err)
                self.assertGreater(runs, 1)
                self.assert_every_name_once(proto, path, ["N%04d" % i for i in range(240)])

    def test_a_bbs_on_one_node_appends_while_the_other_runs_many_nights(self):
        self.appends_during_nights(["nfs4", "smb3-noac"])

    # With the cifs client's default attribute cache (actimeo=1) a BBS on B,
    # waiting in its lock on the list, is granted it after A's run took it,
    # and its check that the name still names that file is answered from
    # B's cache, so it writes into the taken list: the runs keep a taken
    # list under its reserved name and read it on later, so no name is lost.
    def test_appends_with_the_default_smb_attribute_cache(self):
        self.appends_during_nights(["smb3"])

    # On SMB with the client's default attribute cache (actimeo=1) a run
    # now and then finds commit.lst "in the way" just after the other
    # node's run removed it: refused, nothing lost, but a nightly job that
    # fails. Run where the share is mounted as docs/network.md asks for
    # several nodes.
    def test_both_nodes_run_at_once(self):
        for proto in ("nfs4", "smb3-noac"):
            with self.subTest(proto=proto):
                path = self.fresh(proto)
                rounds = 20
                jobs = [(node, node.spawn([PYTHON, NODEWORK, "rounds", path, "HUB" + node.name,
                                           str(rounds), node.name], env=ENV)) for node in (self.a, self.b)]
                for node, job in jobs:
                    rc, out, err = node.wait(job, timeout=600)
                    self.assertEqual(rc, 0, err)
                names = ["%s%02d%d" % (n, r, i) for n in "AB" for r in range(rounds) for i in range(3)]
                self.assert_every_name_once(proto, path, names)


class KilledOnOneNode(Case):
    # The journal tells its files by inode and bytes, never by the device
    # number, which differs between the nodes.
    def assert_devices_differ(self, proto):
        """What makes the case: the same share has another device number
        on each node, as on real machines."""
        devices = [self.must(node, "stat -c %%d /mnt/%s/." % proto).strip() for node in (self.a, self.b)]
        self.assertNotEqual(devices[0], devices[1], "%s has device %s on both nodes" % (proto, devices[0]))

    def test_a_run_killed_on_a_is_settled_by_the_nightly_on_b(self):
        self.assert_devices_differ("nfs4")
        self.kill_and_settle("nfs4")

    def test_on_smb(self):
        self.assert_devices_differ("smb3")
        self.kill_and_settle("smb3")

    def kill_and_settle(self, proto):
        path = self.fresh(proto)
        expected = []
        for stop_at in (1, 3, 5, 8, 12, 16, 24):
            with self.subTest(stop_at=stop_at):
                name = "k%02d.zip" % stop_at
                self.write_list(self.a, path, [name, name.replace("k", "j")])
                rc, _, _ = self.nightly(self.a, path, env={"XBASE_FAULT": "stop:%d" % stop_at})
                # The BBS on B writes its next list; B's nightly settles
                # what A left, then takes every name not yet an item.
                later = "b%02d.zip" % stop_at
                self.must(self.b, "printf '%s\\r\\n' >> %s/HUB.DLR" % (later, path))
                expected += [name, name.replace("k", "j"), later]
                rc, out, _ = self.nightly(self.b, path)
                self.assertIn(rc, (0,), out)
                # Where the share cannot tell who still holds a taken list,
                # taken lists stay under the reserved names, and once those
                # are all in use a list stays under its own name, recorded,
                # read on by later runs: what counts is every name once.
        self.assert_every_name_once(proto, path, expected)


class UnreachableNode(Case):
    """A node that drops off the network inside a commit: once the server
    has let its locks go, the next run on the other node settles what it
    left. On NFS, where the server ends a silent client's locks when its
    lease runs out (10 s on the bed); an SMB server keeps a dead client's
    locks until its TCP connection times out, far longer than a case."""

    def set_link(self, node, state):
        bedlib.sh("ip", "link", "set", "tap" + node.name, state)

    def test_a_node_cut_off_inside_a_commit_is_settled_by_the_other(self):
        path = self.fresh("nfs4")
        names = ["cut1.zip", "cut2.zip"]
        self.write_list(self.b, path, names)
        gate = "/tmp/gate-cut"
        run = self.b.spawn([TWOKLEN, "DAILY", "HUB"], cwd=path, env=dict(ENV, XBASE_PAUSE="taken:" + gate))
        self.wait_for(self.b, gate + ".reached")
        self.set_link(self.b, "down")
        try:
            # Refused (-3) while the server still counts B's locks.
            deadline = time.monotonic() + 45
            while True:
                rc, out, err = self.nightly(self.a, path)
                if rc == 0 or time.monotonic() > deadline:
                    break
                self.assertIn("-3", out)
                time.sleep(2)
            self.assertEqual(rc, 0, out)
            self.assertIn("settled a journal", err)
        finally:
            self.set_link(self.b, "up")
            # B's run never goes on: its locks are gone.
            self.b.signal(run, "SIGKILL")
            self.b.wait(run)
        self.must(self.a, "test ! -e %s/HUB.DLR" % path)
        self.assert_every_name_once("nfs4", path, names)


def main():
    if not os.environ.get(bedlib.NETNS_VAR) and not bedlib.missing_tools():
        os.environ[GUEST_PROBLEM_VAR] = make_guest() or ""
        return bedlib.enter([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    started = time.monotonic()
    program = unittest.main(module=__name__, exit=False, verbosity=2)
    print("network suite: %.0f s" % (time.monotonic() - started), file=sys.stderr)
    if skip_reason:
        print("network suite skipped: " + skip_reason, file=sys.stderr)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
