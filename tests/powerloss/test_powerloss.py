#!/usr/bin/python3
"""Power-loss test of a whole `2klen` run, replayed from its trace.

A stopped process (tests/blackbox/test_crash.py) leaves everything it wrote
in the page cache; a power cut does not. This test asks what the disk may
hold after a power cut at any moment of a run, under strict POSIX rules, and
demands that every such disk is settled to the state before or after the run.

Trace. With XBASE_TRACE set, the file layer appends every changing
operation (open, create, write, size, sync, dirsync, rename, remove; see the
top of xbase/io/fileio.cpp). The test runs `2klen AGENDA BBS` once, undisturbed,
on a copy of the small fixture and a list BBS.DLR, and reads the trace back.
The files in the directory before the run are known by name, bytes and
device:inode, which is how the trace's FILE fields name them.

Model. A crash point is a moment between two operations of the trace; the
syncs of one round (they ran together) count as one operation, and a crash
before the round has ended may find any of them done, which the images of
the point before the round already cover. At a crash point:
  * a write or size change of a file is durable once a later sync of that
    same FILE has completed; a create, rename or remove is durable once a
    later dirsync of its directory has completed;
  * every write not yet durable may have landed in part: in 512-byte
    sectors aligned to file offsets, each sector independently;
  * a file's size is its durable size or one it had at some moment since;
    bytes beyond the durable size that never landed read as zeros;
  * the directory holds the durable entries plus any subset of the
    operations not yet durable, applied in order (one that no longer
    applies, such as removing a name that is not there, is skipped).
An image is one such disk. A crash point with at most IMAGES_PER_POINT ways
of landing is explored whole (every image it allows); a larger one by a
seeded random sample, so the test is deterministic. Either way the images
"nothing that was not durable landed" and "everything landed" come first.
Before exploring, the test checks that replaying the whole trace gives
exactly the files the traced run left.

Putting an image on disk. Recovery may bind a journal to the device and
inode of the files it names, so every file that existed before the run
keeps its inode in every image: the test keeps a hard link to each in a
stash directory beside the work directory, and for an image links each
initial inode to the name the image gives it and rewrites its bytes in
place; an initial file whose bytes the image leaves unchanged also gets its
times back (a run checks that the list is still the file it read). Files
the run created are plain new files.

What is demanded of every image:
  settle   `agendadb check` exits 0 (it settles a journal left behind and
           checks the pair);
  state    the pair is byte for byte the pair before the run with the list
           still there, or the pair an undisturbed run leaves ("after", the
           header date being today's) with the list gone;
  retry    when the list is still there, a second `2klen AGENDA BBS` (what
           the nightly job does next) exits 0 and leaves the "after" pair, no
           list, each listed name in the agenda exactly once, and an index
           that lists every live record once;
  durable  at the end point (the run had exited 0) the settled state is
           already "after": what a finished run committed survives;
  leftover a commit.lst still there (a power cut undid its removal after
           the commit) is cleared by the next run with a new list.

Meta test. A test that passes whatever the program syncs proves nothing. For
each sync round of the trace, the round is dropped from the trace (as if the
program had not synced there) and a sample of images is explored again: at
least one must break a rule in a way the full trace does not (another rule
or another crash point), so a fault the full trace already shows cannot
stand in for it. A round whose removal breaks nothing new is a failure
naming it: that sync is not needed, or the sampling is too weak.

Each scenario prints one line: crash points, images judged, syncs and
rounds, findings, and where the meta test caught each dropped round.

Environment: TWOKLEN_BIN, AGENDADB_BIN, TWOKLEN_FIXTURES.
"""
import hashlib
import itertools
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
import xbase_files as xf  # noqa: E402

BIN = os.environ.get("TWOKLEN_BIN", os.path.join(ROOT, "build", "2klen"))
AGENDADB = os.environ.get("AGENDADB_BIN", os.path.join(os.path.dirname(BIN), "agendadb"))
FIXTURES = os.environ.get("TWOKLEN_FIXTURES") or os.path.join(ROOT, "tests", "fixtures")
TABLE, INDEX, TAKEN = "agen40.DBF", "agendas.NTX", "commit.lst"
BBS = "BBS"
LIST = BBS + ".DLR"
SECTOR = 512


# ---------------------------------------------------------------- the trace

def decode_path(text, cwd):
    """A trace path (%XX for a byte) relative to the run's directory cwd."""
    path = os.fsdecode(urllib.parse.unquote_to_bytes(text))
    return os.path.relpath(os.path.join(cwd, path), cwd)


@dataclass
class Record:
    """One traced operation. `file` is a device:inode, `path` a normalised path."""
    kind: str
    file: str = None
    path: str = None
    target: str = None      # rename: the new path
    offset: int = 0         # write
    data: bytes = b""       # write
    size: int = 0           # size
    round: int = 0          # sync, dirsync

    def describe(self, names=None):
        """One line for messages; names maps FILE to a file name."""
        file = (names or {}).get(self.file, self.file)
        if self.kind == "write":
            return "write %s @%d +%d" % (file, self.offset, len(self.data))
        if self.kind == "size":
            return "size %s %d" % (file, self.size)
        if self.kind == "sync":
            return "sync %s r%d" % (file, self.round)
        if self.kind == "dirsync":
            return "dirsync %s r%d" % (self.path, self.round)
        if self.kind == "rename":
            return "rename %s %s" % (self.path, self.target)
        return "%s %s" % (self.kind, self.path)


class Trace:
    """The changing operations of one run, in order.

    operations() groups the records into the steps a crash can fall between:
    each record alone, except that the syncs of one round form one step.
    """

    def __init__(self, records):
        self.records = records

    @classmethod
    def parse(cls, text, cwd):
        """The records of a trace written by a run in directory cwd."""
        records = []
        for line in text.splitlines():
            kind, *fields = line.split(" ")
            if kind in ("open", "create"):
                records.append(Record(kind, file=fields[0], path=decode_path(fields[1], cwd)))
            elif kind == "write":
                records.append(Record(kind, file=fields[0], offset=int(fields[1]),
                                      data=bytes.fromhex(fields[2])))
            elif kind == "size":
                records.append(Record(kind, file=fields[0], size=int(fields[1])))
            elif kind == "sync":
                records.append(Record(kind, file=fields[0], round=int(fields[1])))
            elif kind == "dirsync":
                records.append(Record(kind, path=decode_path(fields[0], cwd),
                                      round=int(fields[1])))
            elif kind == "rename":
                records.append(Record(kind, path=decode_path(fields[0], cwd),
                                      target=decode_path(fields[1], cwd)))
            elif kind == "remove":
                records.append(Record(kind, path=decode_path(fields[0], cwd)))
            else:
                raise ValueError("unknown trace record: %r" % line)
        # A file created after another was removed may get its inode number:
        # each create starts a new file, named apart from earlier ones.
        current, created = {}, 0
        for record in records:
            if record.kind == "create" and record.file in current:
                created += 1
                current[record.file] = "%s#%d" % (record.file, created)
            elif record.file is not None:
                current.setdefault(record.file, record.file)
            if record.file is not None:
                record.file = current[record.file]
        return cls(records)

    def operations(self):
        steps = []
        for record in self.records:
            joins = (steps and record.round and steps[-1][-1].round == record.round)
            if joins:
                steps[-1].append(record)
            else:
                steps.append([record])
        return steps

    def rounds(self):
        return sorted({r.round for r in self.records if r.round})

    def round_records(self, number):
        return [r for r in self.records if r.round == number]

    def without_round(self, number):
        return Trace([r for r in self.records if r.round != number])


# ----------------------------------------------------------- the image model

def pieces(offset, data):
    """A write cut at 512-byte file offsets: (offset, bytes) per sector."""
    out = []
    pos = 0
    while pos < len(data):
        end = min(len(data), (offset + pos) // SECTOR * SECTOR + SECTOR - offset)
        out.append((offset + pos, data[pos:end]))
        pos = end
    return out


@dataclass
class FileAtCrash:
    """What a crash point leaves open for one inode."""
    label: str
    durable: bytes                                # durable bytes, durable size
    pending: list = field(default_factory=list)   # per non-durable write: its pieces
    sizes: list = field(default_factory=list)     # sizes it had since, after each change


@dataclass
class Image:
    """One disk after a power cut: names -> FILE, FILE -> bytes."""
    entries: dict
    contents: dict
    description: str

    def signature(self):
        return tuple(sorted((name, f, hashlib.sha1(self.contents[f]).hexdigest())
                            for name, f in self.entries.items()))


@dataclass
class Landing:
    """Which of the pending operations landed: one choice per directory
    operation, per sector piece of a write, and a size per file."""
    dirs: list          # bool per pending directory operation
    sectors: dict       # (FILE, write number, piece number) -> bool
    sizes: dict         # FILE -> size


class CrashPoint:
    """The durable state at one crash point and what may have landed on top."""

    def __init__(self, initial_entries, files, durable_dir_ops, pending_dir_ops):
        self.initial_entries = initial_entries
        self.files = files                        # FILE -> FileAtCrash
        self.durable_dir_ops = durable_dir_ops
        self.pending_dir_ops = pending_dir_ops
        self.sector_keys = [(key, w, p) for key, state in files.items()
                            for w, write in enumerate(state.pending) for p in range(len(write))]
        self.size_choices = {key: list(dict.fromkeys([len(state.durable)] + state.sizes))
                             for key, state in files.items()}

    def landings(self):
        """How many landings there are, images alike or not."""
        count = 2 ** (len(self.pending_dir_ops) + len(self.sector_keys))
        for choices in self.size_choices.values():
            count *= len(choices)
        return count

    def nothing_landed(self):
        return Landing([False] * len(self.pending_dir_ops),
                       dict.fromkeys(self.sector_keys, False),
                       {key: c[0] for key, c in self.size_choices.items()})

    def everything_landed(self):
        return Landing([True] * len(self.pending_dir_ops),
                       dict.fromkeys(self.sector_keys, True),
                       {key: c[-1] for key, c in self.size_choices.items()})

    def every_landing(self):
        keys = list(self.size_choices)
        flags = len(self.pending_dir_ops) + len(self.sector_keys)
        for sizes in itertools.product(*(self.size_choices[k] for k in keys)):
            for bits in itertools.product((False, True), repeat=flags):
                dirs = list(bits[:len(self.pending_dir_ops)])
                sectors = dict(zip(self.sector_keys, bits[len(self.pending_dir_ops):]))
                yield Landing(dirs, sectors, dict(zip(keys, sizes)))

    def random_landing(self, rng):
        """A landing rate for this image, and sectors either one by one or
        whole writes together (a write mostly reaches the disk at once)."""
        rate = rng.choice((0.2, 0.5, 0.8))
        whole_writes = rng.random() < 0.5
        dirs = [rng.random() < rate for _ in self.pending_dir_ops]
        sectors, per_write = {}, {}
        for key, w, p in self.sector_keys:
            if (key, w) not in per_write:
                per_write[(key, w)] = rng.random() < rate
            sectors[(key, w, p)] = per_write[(key, w)] if whole_writes else rng.random() < rate
        sizes = {key: rng.choice(c) for key, c in self.size_choices.items()}
        return Landing(dirs, sectors, sizes)

    def image(self, landing):
        """The disk a landing leaves."""
        entries = dict(self.initial_entries)
        for record in self.durable_dir_ops:
            apply_dir_op(entries, record)
        for record, landed in zip(self.pending_dir_ops, landing.dirs):
            if landed:
                apply_dir_op(entries, record)
        contents = {}
        for key, state in self.files.items():
            data = bytearray(state.durable)
            for w, write in enumerate(state.pending):
                for p, (offset, chunk) in enumerate(write):
                    if landing.sectors[(key, w, p)]:
                        if len(data) < offset:
                            data.extend(bytes(offset - len(data)))
                        data[offset:offset + len(chunk)] = chunk
            size = landing.sizes[key]
            if size < len(data):
                del data[size:]
            else:
                data.extend(bytes(size - len(data)))
            contents[key] = bytes(data)
        return Image(entries, contents, self.describe(landing))

    def describe(self, landing):
        if landing == self.nothing_landed():
            return "nothing pending landed"
        if landing == self.everything_landed():
            return "everything landed"
        parts = [("+" if landed else "-") + record.describe()
                 for record, landed in zip(self.pending_dir_ops, landing.dirs)]
        for key, state in self.files.items():
            total = sum(len(w) for w in state.pending)
            if total or len(self.size_choices[key]) > 1:
                got = sum(landing.sectors[(key, w, p)] for k, w, p in self.sector_keys
                          if k == key)
                parts.append("%s %d/%d sectors size %d" % (
                    state.label, got, total, landing.sizes[key]))
        return "; ".join(parts)


def apply_dir_op(entries, record):
    """Applies a create, rename or remove to names -> FILE; one that no
    longer applies is skipped."""
    if record.kind == "create":
        if record.path not in entries:
            entries[record.path] = record.file
    elif record.kind == "rename":
        if record.path in entries:
            entries[record.target] = entries.pop(record.path)
    elif record.kind == "remove":
        entries.pop(record.path, None)


class ImageBuilder:
    """Replays a trace over the initial files up to a crash point."""

    def __init__(self, trace, initial):
        """initial: name -> (FILE, bytes) of the directory before the run."""
        self.trace = trace
        self.steps = trace.operations()
        self.initial = initial
        self.names = {f: name for name, (f, _b) in initial.items()}
        self.names.update((r.file, r.path) for r in trace.records if r.kind == "create")

    def crash_points(self):
        return len(self.steps) + 1

    def at(self, point):
        """The state after the first `point` steps of the trace."""
        records = [r for step in self.steps[:point] for r in step]
        labels = {f: name for name, (f, _b) in self.initial.items()}
        content = {f: b for _n, (f, b) in self.initial.items()}
        changes = {f: [] for f in content}        # FILE -> [(index, record)]
        dir_ops = []
        last_sync = {}                            # FILE -> record index
        last_dirsync = {}                         # directory -> record index
        for i, record in enumerate(records):
            if record.kind == "create":
                labels[record.file] = os.path.basename(record.path)
                content[record.file] = b""
                changes[record.file] = []
                dir_ops.append((i, record))
            elif record.kind in ("rename", "remove"):
                dir_ops.append((i, record))
            elif record.kind in ("write", "size"):
                if record.file not in changes:
                    raise ValueError("trace writes to an unknown file: %s" % record.describe())
                changes[record.file].append((i, record))
            elif record.kind == "sync":
                last_sync[record.file] = i
            elif record.kind == "dirsync":
                last_dirsync[record.path] = i
        files = {}
        for key, ops in changes.items():
            durable_until = last_sync.get(key, -1)
            data = bytearray(content[key])
            state = FileAtCrash(labels[key], b"")
            size = len(data)
            for i, record in ops:
                if i < durable_until:
                    apply_change(data, record)
                    size = len(data)
                else:
                    if record.kind == "write":
                        state.pending.append(pieces(record.offset, record.data))
                        size = max(size, record.offset + len(record.data))
                    else:
                        size = record.size
                    state.sizes.append(size)
            state.durable = bytes(data)
            files[key] = state
        durable_ops, pending_ops = [], []
        for i, record in dir_ops:
            directory = os.path.dirname(record.path) or "."
            if i < last_dirsync.get(directory, -1):
                durable_ops.append(record)
            else:
                pending_ops.append(record)
        initial_entries = {name: f for name, (f, _b) in self.initial.items()}
        return CrashPoint(initial_entries, files, durable_ops, pending_ops)

    def images(self, point, rng, count):
        """Distinct images of a crash point, the two extremes first: all of
        them when there are at most `count` landings, else `count` tries."""
        state = self.at(point)
        out, seen = [], set()
        if state.landings() <= count:
            landings = itertools.chain([state.nothing_landed(), state.everything_landed()],
                                       state.every_landing())
        else:
            landings = itertools.chain(
                [state.nothing_landed(), state.everything_landed()],
                (state.random_landing(rng) for _ in range(count - 2)))
        for landing in landings:
            image = state.image(landing)
            if image.signature() not in seen:
                seen.add(image.signature())
                out.append(image)
        return out

    def step_label(self, point):
        if point == 0:
            return "before anything"
        return "after " + ", ".join(r.describe(self.names) for r in self.steps[point - 1])


def apply_change(data, record):
    if record.kind == "write":
        end = record.offset + len(record.data)
        if len(data) < record.offset:
            data.extend(bytes(record.offset - len(data)))
        data[record.offset:end] = record.data
    else:
        if record.size < len(data):
            del data[record.size:]
        else:
            data.extend(bytes(record.size - len(data)))


# ------------------------------------------------------ putting it on disk

def file_key(path):
    st = os.stat(path)
    return "%d:%d" % (st.st_dev, st.st_ino)


class Disk:
    """A work directory and a stash of hard links that keeps the initial
    inodes alive, so that an image can give them back their names."""

    def __init__(self, root, initial_files):
        """initial_files: name -> bytes, written into root/work."""
        self.work = os.path.join(root, "work")
        self.stash = os.path.join(root, "stash")
        os.mkdir(self.work)
        os.mkdir(self.stash)
        self.initial = {}
        self.stashed = {}
        self.times = {}
        for name, data in initial_files.items():
            path = os.path.join(self.work, name)
            with open(path, "wb") as f:
                f.write(data)
            key = file_key(path)
            link = os.path.join(self.stash, key.replace(":", "-"))
            os.link(path, link)
            self.initial[name] = (key, data)
            self.stashed[key] = link
            st = os.stat(path)
            self.times[key] = (data, st.st_atime_ns, st.st_mtime_ns)

    def put(self, image):
        for name in os.listdir(self.work):
            os.remove(os.path.join(self.work, name))
        for name, key in image.entries.items():
            if os.sep in name:
                raise ValueError("the run touched a file outside its directory: %s" % name)
            path = os.path.join(self.work, name)
            if key in self.stashed:
                os.link(self.stashed[key], path)
                with open(path, "r+b") as f:
                    f.write(image.contents[key])
                    f.truncate(len(image.contents[key]))
                # A file the image leaves as it was keeps its times too: a
                # check that the list is still the file that was read may
                # compare them.
                data, atime, mtime = self.times[key]
                if image.contents[key] == data:
                    os.utime(path, ns=(atime, mtime))
            else:
                with open(path, "wb") as f:
                    f.write(image.contents[key])


# ---------------------------------------------------------------- the checks

def run(argv, cwd, env_extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XBASE_")}
    env.update(env_extra or {})
    return subprocess.run(argv, cwd=cwd, env=env, capture_output=True, timeout=60)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pair_of(directory):
    try:
        return read(os.path.join(directory, TABLE)), read(os.path.join(directory, INDEX))
    except FileNotFoundError:
        return None


class Rules:
    """The rules a settled image must meet, for one scenario."""

    def __init__(self, agenda, names, before, after):
        self.agenda = agenda
        self.names = names
        self.before = before
        self.after = after

    def judge(self, work, at_end):
        """Settles the directory as a later program would and returns the
        rules broken, each as (rule, detail)."""
        broken = []
        checked = run([AGENDADB, "check"], work)
        if checked.returncode != 0:
            return [("settle", "agendadb check exit %d: %s" % (
                checked.returncode, (checked.stdout + checked.stderr).decode(errors="replace")
                .strip().replace("\n", " | ")[:200]))]
        pair = pair_of(work)
        list_kept = os.path.exists(os.path.join(work, LIST))
        state = self.state(pair, list_kept)
        if state not in ("before", "after"):
            broken.append(("state", state))
        if at_end and state != "after":
            broken.append(("durable", "a finished run settles to: " + state))
        if list_kept and pair is not None:
            broken.extend(self.retry(work))
        if os.path.exists(os.path.join(work, TAKEN)):
            broken.extend(self.leftover(work))
        return broken

    def leftover(self, work):
        """A commit.lst left after settling may only be the leftover of a
        finished commit: the next run with a new list clears it."""
        with open(os.path.join(work, LIST), "wb") as f:
            f.write(b"probe.zip\r\n")
        again = run([BIN, self.agenda, BBS], work)
        if again.returncode != 0 or os.path.exists(os.path.join(work, TAKEN)):
            return [("leftover", "a run beside commit.lst exit %d: %s" % (
                again.returncode, again.stdout.decode(errors="replace").strip()[-120:]))]
        return []

    def state(self, pair, list_kept):
        name = ("before pair" if pair == self.before else "after pair" if pair == self.after
                else "pair neither before nor after")
        if (name, list_kept) == ("before pair", True):
            return "before"
        if (name, list_kept) == ("after pair", False):
            return "after"
        return name + (", list kept" if list_kept else ", list gone")

    def retry(self, work):
        again = run([BIN, self.agenda, BBS], work)
        if again.returncode != 0:
            return [("retry", "second run exit %d: %s" % (
                again.returncode, again.stdout.decode(errors="replace").strip()[-120:]))]
        broken = []
        if os.path.exists(os.path.join(work, LIST)):
            broken.append(("retry", "second run left the list"))
        broken.extend(("retry", fault) for fault in self.agenda_faults(work))
        if pair_of(work) != self.after and not broken:
            broken.append(("retry", "second run left a pair other than after"))
        return broken

    def agenda_faults(self, work):
        """Each listed name in the agenda once, and an index of every live
        record once, read with the independent reader."""
        faults = []
        try:
            table = xf.read_table(os.path.join(work, TABLE))
            index = xf.read_index(os.path.join(work, INDEX))
        except (xf.FormatError, struct.error) as e:
            return ["unreadable pair: %s" % e]
        agenda = self.agenda.encode().ljust(10)
        for name in self.names:
            cmd = (b"XX" + name).ljust(105)
            count = sum(1 for _n, r in table.live()
                        if r["AGENDA"] == agenda and r["ID"] == BBS.encode().ljust(8)
                        and r["CMDSTR"] == cmd)
            if count != 1:
                faults.append("%s in the agenda %d times" % (name.decode(), count))
        faults.extend("index: " + f for f in index.faults)
        if any(not 0 < recno <= table.count for _k, recno in index.entries):
            return faults + ["index names a record outside the table"]
        live = sorted((xf.record_key(r), n) for n, r in table.live())
        indexed = sorted(e for e in index.entries if not table.records[e[1] - 1]["_deleted"])
        if indexed != live:
            faults.append("index does not list every live record once")
        return faults


# ----------------------------------------------------------- the exploration

@dataclass
class Finding:
    """A rule an image broke: where the crash fell, the image, the rule."""
    point: int
    step: str
    image: str
    rule: str
    detail: str

    def signature(self):
        """What the finding shows, whichever image showed it."""
        return self.point, self.rule, self.detail

    def __str__(self):
        return "crash point %d (%s); image: %s -> %s: %s" % (
            self.point, self.step, self.image, self.rule, self.detail)


def explore(builder, disk, rules, seed, per_point, known=None):
    """Judges up to `per_point` images at every crash point; returns the
    findings and the number of images judged. With `known` (the signatures
    of findings already made), stops at the first finding not among them."""
    findings, judged = [], 0
    last = builder.crash_points() - 1
    for point in range(builder.crash_points()):
        rng = random.Random("%s/%d" % (seed, point))
        for image in builder.images(point, rng, per_point):
            disk.put(image)
            judged += 1
            for rule, detail in rules.judge(disk.work, point == last):
                finding = Finding(point, builder.step_label(point), image.description,
                                  rule, detail)
                findings.append(finding)
                if known is not None and finding.signature() not in known:
                    return [finding], judged
    return ([] if known is not None else findings), judged


# ---------------------------------------------------------------- scenarios

SCENARIOS = [
    # (name, agenda, listed names): DAILY exists in the small fixture with a
    # finished item to purge; NEWAG is new, so its header is written.
    ("existing agenda", "DAILY", [b"NEW1.ZIP", b"NEW2.ZIP", b"NEW3.TXT", b"NEW4.ARJ"]),
    ("new agenda", "NEWAG", [b"FIRST.ZIP", b"SECOND.ZIP", b"THIRD.TXT"]),
]
IMAGES_PER_POINT = 256
META_IMAGES_PER_POINT = 16


class PowerLossTest(unittest.TestCase):
    def prepare(self, agenda, names):
        """Runs the scenario twice undisturbed: once for the "after" pair, once
        traced in the work directory whose inodes the images keep. Returns
        the disk, the trace and the rules."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        fixture = os.path.join(FIXTURES, "small")
        list_text = b"".join(n.lower() + b"\r\n" for n in names)
        initial = {TABLE: read(os.path.join(fixture, TABLE)),
                   INDEX: read(os.path.join(fixture, INDEX)), LIST: list_text}

        clean = os.path.join(tmp.name, "clean")
        os.mkdir(clean)
        for name, data in initial.items():
            with open(os.path.join(clean, name), "wb") as f:
                f.write(data)
        done = run([BIN, agenda, BBS], clean)
        self.assertEqual(done.returncode, 0, done.stdout)
        after = pair_of(clean)

        disk = Disk(tmp.name, initial)
        trace_path = os.path.join(tmp.name, "trace.txt")
        traced = run([BIN, agenda, BBS], disk.work, {"XBASE_TRACE": trace_path})
        self.assertEqual(traced.returncode, 0, traced.stdout)
        self.assertEqual(pair_of(disk.work), after, "the traced run left another pair")
        trace = Trace.parse(read(trace_path).decode("ascii"), disk.work)
        self.assertTrue(trace.rounds(), "the run traced no sync")

        # The replay of the whole trace must be what the run left.
        end = ImageBuilder(trace, disk.initial).at(len(trace.operations()))
        replayed = end.image(end.everything_landed())
        self.assertEqual({name: replayed.contents[f] for name, f in replayed.entries.items()},
                         {name: read(os.path.join(disk.work, name))
                          for name in os.listdir(disk.work)},
                         "the trace does not replay to what the run left")
        return disk, trace, Rules(agenda, names, (initial[TABLE], initial[INDEX]), after)

    def scenario(self, title, agenda, names):
        disk, trace, rules = self.prepare(agenda, names)
        builder = ImageBuilder(trace, disk.initial)
        findings, judged = explore(builder, disk, rules, agenda, IMAGES_PER_POINT)

        # Meta test: without any one sync round, some image must break a rule
        # in a way the full trace does not.
        known = {f.signature() for f in findings}
        caught_at, unneeded, meta_judged = [], [], 0
        for number in trace.rounds():
            weaker = ImageBuilder(trace.without_round(number), disk.initial)
            caught, count = explore(weaker, disk, rules, "%s-meta" % agenda,
                                    META_IMAGES_PER_POINT, known)
            meta_judged += count
            if caught:
                caught_at.append("r%d at point %d (%s)" % (number, caught[0].point, caught[0].rule))
            else:
                unneeded.append(number)

        print("powerloss %s (%s %s): %d crash points, %d images, %d syncs in %d rounds, "
              "%d findings; without one round (%d images) caught: %s" % (
                  title, agenda, BBS, builder.crash_points(), judged,
                  sum(1 for r in trace.records if r.round), len(trace.rounds()), len(findings),
                  meta_judged, ", ".join(caught_at) or "none"), file=sys.stderr)
        problems = ["%s: %s" % (title, f) for f in findings]
        for number in unneeded:
            syncs = ", ".join(r.describe(builder.names) for r in trace.round_records(number))
            problems.append("%s: the test still passes without sync round %d (%s)" % (
                title, number, syncs))
        if problems:
            shown = problems[:25]
            if len(problems) > len(shown):
                shown.append("... and %d more" % (len(problems) - len(shown)))
            self.fail("\n".join(shown))

    def test_existing_agenda(self):
        self.scenario(*SCENARIOS[0])

    def test_new_agenda(self):
        self.scenario(*SCENARIOS[1])


if __name__ == "__main__":
    unittest.main()
