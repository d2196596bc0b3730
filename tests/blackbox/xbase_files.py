"""Reads and writes agenda tables and indexes straight from their bytes.

The black-box tests judge the built program by the files it leaves, so they
need a reader that shares nothing with the program's own engine: this one
parses the dBASE III header and records and walks the NTX tree from its raw
pages, following the published layouts only. It also builds small tables and
one-leaf indexes, so a test can set up exactly the agenda it needs.

Everything is bytes: keys and fields are never decoded.
"""
import os
import struct
from dataclasses import dataclass, field

PAGE_SIZE = 1024

# The agenda layout: name, type, width.
AGENDA_FIELDS = [
    ("AGENDA", "C", 10), ("DONE", "C", 1), ("ID", "C", 8), ("CMD", "C", 1),
    ("CMDSTR", "C", 105), ("PERM", "L", 1), ("TAG", "L", 1), ("ORDER", "C", 1),
    ("CONFERENCE", "C", 15), ("PARAMS", "C", 6), ("RUNDAYS", "C", 7),
]


JOURNAL_NAME = "commit.jnl"
# The history of runs the programs append to beside the pair; the suites
# that judge the pair's files leave it out (test_history.py judges it).
HISTORY_NAME = "agendas.log"


def idle_journal(data):
    """Whether the bytes of a commit.jnl are the idle journal a finished
    commit keeps for the next one: it holds nothing, and counts as none."""
    return data[:12] == b"XBJRNL02IDLE"


def live_journal(directory):
    """Whether `directory` holds a journal a program must settle: any
    commit.jnl but an idle one."""
    try:
        with open(os.path.join(directory, JOURNAL_NAME), "rb") as f:
            return not idle_journal(f.read(12))
    except FileNotFoundError:
        return False


class FormatError(Exception):
    """The bytes break the file format."""


@dataclass
class Table:
    version: int
    date: tuple            # (year byte, month, day) as stored
    count: int
    header_length: int
    record_length: int
    fields: list           # (name, type, length, decimals)
    records: list          # dicts: field name -> bytes, plus "_deleted": bool
    file_size: int
    trailer: bytes         # the bytes after the last record

    def offset_of(self, recno, name=None):
        """Byte offset of record `recno` (from 1), or of its field `name`."""
        offset = self.header_length + (recno - 1) * self.record_length
        if name is None:
            return offset
        offset += 1
        for fname, _ftype, length, _dec in self.fields:
            if fname == name:
                return offset
            offset += length
        raise KeyError(name)

    def live(self):
        """(record number, record) of every record not marked deleted."""
        return [(n + 1, r) for n, r in enumerate(self.records) if not r["_deleted"]]


def read_table(path):
    """Parses a dBASE III table; raises FormatError on a broken one."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 32:
        raise FormatError("table shorter than its header")
    version = data[0]
    count, header_length, record_length = struct.unpack_from("<IHH", data, 4)
    fields = []
    pos = 32
    while pos < header_length and data[pos] != 0x0D:
        raw = data[pos:pos + 32]
        name = raw[:11].split(b"\0", 1)[0].decode("ascii")
        fields.append((name, chr(raw[11]), raw[16], raw[17]))
        pos += 32
    if pos >= len(data) or data[pos] != 0x0D:
        raise FormatError("field list does not end with 0x0D")
    if 1 + sum(f[2] for f in fields) != record_length:
        raise FormatError("record length does not match the fields")
    end = header_length + count * record_length
    if len(data) < end:
        raise FormatError("table shorter than its count says")
    records = []
    for n in range(count):
        raw = data[header_length + n * record_length:header_length + (n + 1) * record_length]
        record = {"_deleted": raw[0] == 0x2A}
        offset = 1
        for name, _ftype, length, _dec in fields:
            record[name] = raw[offset:offset + length]
            offset += length
        records.append(record)
    return Table(version, (data[1], data[2], data[3]), count, header_length, record_length,
                 fields, records, len(data), data[end:])


@dataclass
class Index:
    signature: int
    counter: int
    root: int
    free: int
    item_size: int
    key_size: int
    max_keys: int
    half: int
    expression: bytes
    unique: int
    entries: list = field(default_factory=list)      # (key, recno) in tree order
    depth: int = 0
    faults: list = field(default_factory=list)       # structural faults found
    free_pages: list = field(default_factory=list)
    stale_rightmost: list = field(default_factory=list)  # interior pages
    unreached_pages: int = 0


def read_index(path):
    """Parses an NTX index and walks its tree in order from the raw pages.

    Structural faults (uneven depth, underfull pages, mixed children, bad
    offset tables, pages reached twice) are collected in `faults` rather than
    raised, so a test can report all of them; a reference outside the file
    raises FormatError since the walk cannot go on.
    """
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < PAGE_SIZE or len(data) % PAGE_SIZE:
        raise FormatError("index size is not a whole number of pages")
    (signature, counter, root, free, item_size, key_size, _dec, max_keys,
     half) = struct.unpack_from("<HHIIHHHHH", data, 0)
    expression = data[22:278].split(b"\0", 1)[0]
    index = Index(signature, counter, root, free, item_size, key_size, max_keys, half,
                  expression, data[278])
    if item_size != key_size + 8:
        index.faults.append("item size %d is not key size + 8" % item_size)
    seen = set()
    leaf_depths = set()

    def page_at(offset):
        if offset == 0 or offset % PAGE_SIZE or offset + PAGE_SIZE > len(data):
            raise FormatError("page reference %d outside the file" % offset)
        if offset in seen:
            raise FormatError("page %d reached twice" % offset)
        seen.add(offset)
        return data[offset:offset + PAGE_SIZE]

    def items_of(page, offset):
        n = struct.unpack_from("<H", page, 0)[0]
        if n > max_keys:
            raise FormatError("page %d holds %d keys, above %d" % (offset, n, max_keys))
        table = struct.unpack_from("<%dH" % (max_keys + 1), page, 2)
        first_slot = 2 + 2 * (max_keys + 1)
        slots = [first_slot + i * item_size for i in range(max_keys + 1)]
        if sorted(table) != slots:
            index.faults.append("page %d: offset table is not a permutation of the slots" % offset)
        items = []
        for i in range(n + 1):
            child, recno = struct.unpack_from("<II", page, table[i])
            key = page[table[i] + 8:table[i] + 8 + key_size]
            items.append((child, recno, key))
        return n, items

    def walk(offset, depth, is_root):
        page = page_at(offset)
        n, items = items_of(page, offset)
        if not is_root and n < half:
            index.faults.append("page %d holds %d keys, below half %d" % (offset, n, half))
        children = [child for child, _r, _k in items]
        if all(c == 0 for c in children):
            leaf_depths.add(depth)
            index.entries.extend((k, r) for _c, r, k in items[:n])
            return
        if any(c == 0 for c in children):
            index.faults.append("page %d mixes leaf and interior children" % offset)
        if items[n][1] != 0:
            # Not a fault (other writers leave them), but a widely installed
            # reader lists it as an extra entry.
            index.stale_rightmost.append(offset)
        for i in range(n):
            walk(items[i][0], depth + 1, False)
            index.entries.append((items[i][2], items[i][1]))
        walk(items[n][0], depth + 1, False)

    walk(root, 1, True)
    if len(leaf_depths) > 1:
        index.faults.append("leaves at depths %s" % sorted(leaf_depths))
    index.depth = max(leaf_depths) if leaf_depths else 0
    for a, b in zip(index.entries, index.entries[1:]):
        if (a[0], a[1]) >= (b[0], b[1]):
            index.faults.append("entries out of order: %r then %r" % (a, b))
            break
    # The free chain: each free page has n = 0 and links through entry 0's child.
    link = free
    while link:
        page = page_at(link)
        index.free_pages.append(link)
        if struct.unpack_from("<H", page, 0)[0] != 0:
            index.faults.append("free page %d holds keys" % link)
        slot = struct.unpack_from("<H", page, 2)[0]
        link = struct.unpack_from("<I", page, slot)[0]
    # Every page but the header is in the tree or on the free chain.
    index.unreached_pages = len(data) // PAGE_SIZE - 1 - len(seen)
    return index


def agenda_key(agenda, bbs=b"", order=b" "):
    """The 19-byte key AGENDA (10) + ID (8) + ORDER (1), blank padded."""
    if isinstance(order, int):
        order = bytes([order])
    return agenda.ljust(10, b" ") + bbs.ljust(8, b" ") + order.ljust(1, b" ")


def record_key(record):
    return record["AGENDA"] + record["ID"] + record["ORDER"]


def header_record(agenda, **extra):
    rec = {"AGENDA": agenda, "DONE": b"A", "CMD": b"I", "PERM": b"T", "TAG": b"F"}
    rec.update(extra)
    return rec


def item_record(agenda, bbs, name, order, done=b"N", **extra):
    rec = {"AGENDA": agenda, "DONE": done, "ID": bbs, "CMD": b"E", "CMDSTR": b"XX" + name,
           "PERM": b"F", "TAG": b"F", "ORDER": bytes([order]), "CONFERENCE": b"0",
           "RUNDAYS": b"SMTWTFS"}
    rec.update(extra)
    return rec


def write_table(path, records, fields=AGENDA_FIELDS, date=(126, 1, 2)):
    """Writes a dBASE III table: header length 32 + 32n + 2, a 0x1A at the end.

    `records` are dicts of field name -> bytes (missing fields blank) with an
    optional "_deleted" flag.
    """
    header_length = 32 + 32 * len(fields) + 2
    record_length = 1 + sum(length for _n, _t, length in fields)
    out = bytearray(struct.pack("<B3BIHH20x", 3, *date, len(records), header_length,
                                record_length))
    for name, ftype, length in fields:
        out += struct.pack("<11sc4xBB14x", name.encode(), ftype.encode(), length, 0)
    out += b"\x0d\x00"
    for rec in records:
        out += b"*" if rec.get("_deleted") else b" "
        for name, _t, length in fields:
            out += rec.get(name, b"")[:length].ljust(length, b" ")
    out += b"\x1a"
    with open(path, "wb") as f:
        f.write(out)


def index_header(key_size=19, root=PAGE_SIZE, counter=1, signature=6,
                 expression=b"AGENDA+ID+ORDER"):
    max_keys = (1020 // (key_size + 10) - 1) & ~1
    page = bytearray(PAGE_SIZE)
    struct.pack_into("<HHIIHHHHH", page, 0, signature, counter, root, 0, key_size + 8, key_size,
                     0, max_keys, max_keys // 2)
    page[22:22 + len(expression)] = expression
    return page, max_keys


def write_index(path, entries, key_size=19, signature=6):
    """Writes an index of one root leaf holding `entries` ((key, recno) pairs)."""
    header, max_keys = index_header(key_size, signature=signature)
    entries = sorted(entries)
    if len(entries) > max_keys:
        raise ValueError("one leaf holds at most %d keys" % max_keys)
    item_size = key_size + 8
    first_slot = 2 + 2 * (max_keys + 1)
    leaf = bytearray(PAGE_SIZE)
    struct.pack_into("<H", leaf, 0, len(entries))
    for i in range(max_keys + 1):
        slot = first_slot + i * item_size
        struct.pack_into("<H", leaf, 2 + 2 * i, slot)
        if i < len(entries):
            key, recno = entries[i]
            struct.pack_into("<II", leaf, slot, 0, recno)
            leaf[slot + 8:slot + 8 + key_size] = key.ljust(key_size, b" ")
    with open(path, "wb") as f:
        f.write(bytes(header) + bytes(leaf))


def write_pair(directory, records, table_name="agen40.DBF", index_name="agendas.NTX"):
    """Writes a table of `records` and an index listing every one of them."""
    import os
    write_table(os.path.join(directory, table_name), records)
    full = [{name: rec.get(name, b"").ljust(length, b" ") for name, _t, length in AGENDA_FIELDS}
            for rec in records]
    write_index(os.path.join(directory, index_name),
                [(record_key(r), n + 1) for n, r in enumerate(full)])


def patch(path, offset, data):
    """Overwrites bytes of a file in place (on a copy, never on a fixture)."""
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def interior_child_offsets(path):
    """(file offset of the child field, child value) of every item of the root."""
    with open(path, "rb") as f:
        data = f.read()
    root = struct.unpack_from("<I", data, 4)[0]
    max_keys = struct.unpack_from("<H", data, 18)[0]
    n = struct.unpack_from("<H", data, root)[0]
    table = struct.unpack_from("<%dH" % (max_keys + 1), data, root + 2)
    return [(root + table[i], struct.unpack_from("<I", data, root + table[i])[0])
            for i in range(n + 1)]
