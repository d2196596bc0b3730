"""What the network cases run on a node, so that a loop of many runs costs
no round trip to the host per run. Started by the agent:

  nodework.py lock KIND PATH MODE [FLAG]
      KIND flock, posix (lockf) or ofd (open-file-description fcntl), a
      write lock on the whole file. MODE try: exit 0 when it was granted,
      3 when another holder refused it. MODE hold: take it (exit 3 if
      refused), create FLAG.held, keep it until FLAG exists.
  nodework.py append LIST COUNT PREFIX
      writes COUNT names PREFIXnnnn to LIST as a BBS does, one line a time:
      open for appending (created if missing), a POSIX write lock that waits,
      the line, a sync, close; written again if the list was taken under it.
  nodework.py nights DIR BBS STOPFLAG
      runs the nightly 2klen DAILY BBS in DIR again and again until STOPFLAG
      exists and no list is left; prints how many runs and how many ended
      other than 0 or "locked".
  nodework.py rounds DIR BBS ROUNDS PREFIX
      ROUNDS times: writes a list of three names, then runs 2klen until the
      list is taken (a run refused by the other node's lock is tried again).

  nodework.py bench DIR KIND
      one nightly 2klen DAILY HUB in DIR: prints wall=MS, requests=N (the
      requests the node's client sent to the server meanwhile; KIND smb3 or
      nfs4; 0 elsewhere) and the file layer's XBASE_STATS counters.

Environment: TWOKLEN_BIN, the program.
"""
import fcntl
import os
import struct
import subprocess
import sys
import time

TWOKLEN = os.environ.get("TWOKLEN_BIN", "2klen")


def take(kind, fd):
    try:
        if kind == "flock":
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        elif kind == "posix":
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        else:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
        return True
    except OSError:
        return False


def lock(kind, path, mode, flag=None):
    fd = os.open(path, os.O_RDWR)
    if not take(kind, fd):
        return 3
    if mode == "hold":
        open(flag + ".held", "w").close()
        deadline = time.monotonic() + 120
        while not os.path.exists(flag) and time.monotonic() < deadline:
            time.sleep(0.05)
    return 0


def append_line(path, line):
    """One careful append: the lock is held on the file the name still
    names, and a write the server did not take (the list taken and removed
    under it) is written again."""
    for _ in range(1000):
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX)
            try:
                same = os.stat(path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                same = False
            if same:
                os.write(fd, line)
                os.fsync(fd)
        except OSError:
            same = False
        try:
            os.close(fd)
        except OSError:
            same = False
        if same:
            return
    raise OSError("no append of %r in 1000 tries" % line)


def append(path, count, prefix):
    for i in range(count):
        append_line(path, b"%s%04d\r\n" % (prefix.encode(), i))
    return 0


def nightly(directory, bbs):
    return subprocess.run([TWOKLEN, "DAILY", bbs], cwd=directory, capture_output=True)


def list_left(directory, bbs):
    return os.path.exists(os.path.join(directory, bbs + ".DLR"))


def nights(directory, bbs, stop):
    runs = odd = 0
    deadline = time.monotonic() + 600
    # Until a run that started after the BBS stopped has done its work: on a
    # share, where nobody can tell whether a taken list is still held, a
    # list may stay under its own name, read on by each run.
    while time.monotonic() < deadline:
        stopped = os.path.exists(stop)
        done = nightly(directory, bbs)
        runs += 1
        if stopped and (done.returncode == 0 or not list_left(directory, bbs)):
            break
        # Refused while the BBS holds the list or writes it, or before it
        # wrote one: the next night takes it.
        if done.returncode != 0 and not any(
                word in done.stdout for word in (b"locked", b"-3", b"changed while it was read",
                                                 b"Error - %s.DLR not found." % bbs.encode())):
            odd += 1
            sys.stderr.write(done.stdout.decode("latin-1"))
    print(runs, odd)
    return 0


def rounds(directory, bbs, count, prefix):
    refused = 0
    for r in range(count):
        with open(os.path.join(directory, bbs + ".DLR"), "wb") as f:
            f.write(b"".join(b"%s%02d%d\r\n" % (prefix.encode(), r, i) for i in range(3)))
        # Until a run has taken the round's names (the list may stay under
        # its name on a share, read on by later runs).
        while True:
            done = nightly(directory, bbs)
            if done.returncode == 0:
                break
            refused += 1
            if b"-3" not in done.stdout and b"locked" not in done.stdout:
                sys.stderr.write(done.stdout.decode("latin-1"))
                return 1
    print(refused)
    return 0


def client_requests(kind):
    """The requests the node's client has sent so far: the sum of cifs's
    per-share counters, or of the RPC calls of every NFS mount."""
    total = 0
    if kind == "smb3":
        with open("/proc/fs/cifs/Stats") as f:
            for line in f:
                if line.strip().startswith("SMBs:"):
                    total += int(line.split()[1])
    elif kind == "nfs4":
        per_op = False
        with open("/proc/self/mountstats") as f:
            for line in f:
                if line.startswith("device "):
                    per_op = False
                elif "per-op statistics" in line:
                    per_op = True
                elif per_op and ":" in line and line.split(":")[1].split():
                    total += int(line.split(":")[1].split()[0])
    return total


def bench(directory, kind):
    stats = "/tmp/bench-stats"
    if os.path.exists(stats):
        os.remove(stats)
    before = client_requests(kind)
    start = time.monotonic()
    done = subprocess.run([TWOKLEN, "DAILY", "HUB"], cwd=directory, capture_output=True,
                          env=dict(os.environ, XBASE_STATS=stats))
    wall = time.monotonic() - start
    requests = client_requests(kind) - before
    if done.returncode != 0:
        sys.stderr.write(done.stdout.decode("latin-1"))
        return 1
    print("wall=%d" % (wall * 1000))
    print("requests=%d" % requests)
    with open(stats) as f:
        sys.stdout.write(f.read())
    return 0


def main(argv):
    what = argv[1]
    if what == "lock":
        return lock(argv[2], argv[3], argv[4], argv[5] if len(argv) > 5 else None)
    if what == "append":
        return append(argv[2], int(argv[3]), argv[4])
    if what == "nights":
        return nights(argv[2], argv[3], argv[4])
    if what == "bench":
        return bench(argv[2], argv[3])
    if what == "rounds":
        return rounds(argv[2], argv[3], int(argv[4]), argv[5])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
