#!/usr/bin/python3
"""The cost of one nightly job on a file server against the same job on the
node's own storage, on the bed of bed.py (node A only).

For each place (the node's tmpfs, the SMB 3.1.1 share, the NFS 4.2 share)
it makes an agenda pair holding PRIOR items of another agenda, then times REPEATS nightly
runs of `2klen DAILY HUB` with a list of NAMES names each, and reports the
median wall time, what the file layer did (XBASE_STATS: reads, writes,
syncs, sync rounds) and how many requests the node's client sent to the
server for the run (cifs: /proc/fs/cifs/Stats, NFS: /proc/self/mountstats),
per run. The nodes are emulated (qemu without hardware help), so times
mean little beside each other within one place; the counts are exact.

  python3 tests/network/bench_network.py [REPEATS]

Environment as test_network.py (TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_GUEST_DIR).
"""
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as bedlib  # noqa: E402
import test_network as tn  # noqa: E402

PRIOR, NAMES = 200, 10

def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if not os.environ.get(bedlib.NETNS_VAR):
        reason = bedlib.missing_tools()
        if reason:
            print("network bench skipped: " + reason)
            return 0
        os.environ[tn.GUEST_PROBLEM_VAR] = tn.make_guest() or ""
        return bedlib.enter([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    tn.setUpModule()
    if tn.skip_reason:
        print("network bench skipped: " + tn.skip_reason)
        return 0
    try:
        node = tn.bed.nodes["A"]
        env = dict(tn.ENV)
        print("%-8s %9s %7s %7s %6s %7s %9s" % ("place", "wall ms", "reads", "writes", "syncs", "rounds",
                                                  "requests"))
        for place in ("local", "smb3", "nfs4"):
            root = "/tmp" if place == "local" else "/mnt/" + place
            path = root + "/bench"
            prior = "".join("p%04d.zip\\r\\n" % i for i in range(PRIOR))
            names = "".join("n%04d.zip\\r\\n" % i for i in range(NAMES))
            setup = ("rm -rf {p} && mkdir {p} && cd {p} && {db} init >/dev/null && "
                     "printf '{prior}' > HUB.DLR && {k} OTHER HUB >/dev/null && "
                     "{k} DAILY HUB >/dev/null 2>&1; true").format(p=path, db=tn.AGENDADB, k=tn.TWOKLEN, prior=prior)
            node.sh(setup, env=env)
            walls, stats, requests = [], {}, []
            for _ in range(repeats):
                rc, out, err = node.sh("printf '%s' > %s/HUB.DLR && %s %s bench %s %s" % (
                    names, path, tn.PYTHON, tn.NODEWORK, path, place), env=env)
                if rc != 0:
                    raise RuntimeError("bench run on %s failed: %s %s" % (place, out, err))
                values = dict(line.split("=", 1) for line in out.split() if "=" in line)
                walls.append(int(values["wall"]))
                requests.append(int(values["requests"]))
                for key in ("reads", "writes", "syncs", "sync_rounds"):
                    stats.setdefault(key, []).append(int(values.get(key, "0")))
            med = {k: int(statistics.median(v)) for k, v in stats.items()}
            print("%-8s %9d %7d %7d %6d %7d %9s" % (
                place, statistics.median(walls), med["reads"], med["writes"], med["syncs"], med["sync_rounds"],
                "-" if place == "local" else int(statistics.median(requests))))
    finally:
        tn.tearDownModule()
    return 0


if __name__ == "__main__":
    sys.exit(main())
