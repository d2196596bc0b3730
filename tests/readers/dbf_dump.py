#!/usr/bin/python3
"""Prints the records of an agenda table with python3-dbfread, a dBASE
reader written independently of this project's engine.

Usage: /usr/bin/python3 dbf_dump.py TABLE

One line per record in record-number order, in the format of
tests/fixtures/*/records.txt:
AGENDA|DONE|ID|CMD|CMDSTR|PERM|TAG|ORDER|CONFERENCE|PARAMS|RUNDAYS,
fields trimmed of blanks, bytes written as stored. ORDER is the decimal
value of its raw byte; a blank ORDER in an agenda header record (ID blank)
prints empty, as records.txt writes it. A record marked deleted is printed
too, its line starting with "*".

Fields are read raw (bytes): a decoding would fail on bytes above 127.
Exit status 2 when dbfread cannot read the table.
"""
import sys

from dbfread import DBF

FIELDS = ["AGENDA", "DONE", "ID", "CMD", "CMDSTR", "PERM", "TAG", "ORDER",
          "CONFERENCE", "PARAMS", "RUNDAYS"]


def order_text(record):
    raw = record["ORDER"]
    if raw.strip(b" ") == b"" and record["ID"].strip(b" ") == b"":
        return b""
    return str(raw[0]).encode() if raw else b""


def line_of(record):
    parts = []
    for name in FIELDS:
        if name == "ORDER":
            parts.append(order_text(record))
        else:
            parts.append(record[name].strip(b" "))
    return b"|".join(parts)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: dbf_dump.py TABLE\n")
        return 2
    try:
        table = DBF(sys.argv[1], raw=True, load=True, ignore_missing_memofile=True)
        # dbfread keeps live and deleted records apart; the flag byte is the
        # only order they share, so interleave them again by reading it.
        live = iter(table.records)
        deleted = iter(table.deleted)
        flags = record_flags(sys.argv[1])
    except Exception as error:  # any failure to read is reported the same way
        sys.stderr.write("dbf_dump: cannot read %s: %s\n" % (sys.argv[1], error))
        return 2
    out = sys.stdout.buffer
    for flag in flags:
        if flag == b"*":
            out.write(b"*" + line_of(next(deleted)) + b"\n")
        else:
            out.write(line_of(next(live)) + b"\n")
    return 0


def record_flags(path):
    """The deletion flag of each record, in record-number order."""
    with open(path, "rb") as f:
        head = f.read(32)
        count = int.from_bytes(head[4:8], "little")
        header_length = int.from_bytes(head[8:10], "little")
        record_length = int.from_bytes(head[10:12], "little")
        flags = []
        for n in range(count):
            f.seek(header_length + n * record_length)
            flags.append(f.read(1))
        return flags


if __name__ == "__main__":
    sys.exit(main())
