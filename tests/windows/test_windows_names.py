#!/usr/bin/python3
"""Names above 127 under the OEM code page the programs run in: the suite
run-wine-tests.sh runs under each code page it sets up (437, 850, 932, 936,
949, 950), each confirmed here with GetACP/GetOEMCP against the pair it
asked for (TWOKLEN_CODE_PAGES, "ANSI OEM").

  * BBS names of the code page, double-byte ones whose second byte is '\\'
    (932, 936, 950) or an ASCII letter (949): the argument names the list,
    the run goes through its commit (whose journal names the list), and
    the table holds the name's OEM bytes, and agendadb finds its items;
  * agendadb -C with a directory named so, preview included.

Environment: as tests/windows/test_windows.py, and TWOKLEN_CODE_PAGES.
"""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winsupport import INDEX, TABLE, Dir, adding, code_pages  # noqa: E402
import programs  # noqa: E402
import xbase_files as xf  # noqa: E402

# BBS names and a directory name for each OEM code page.
NAMES = {
    437: (["\u00c4bc"], "\u00dcber"),
    850: (["\u00c4bc", "\u00d8x"], "\u00dcber"),
    932: (["\u30bd", "\u8868x"], "\u30bd"),        # 83 5C, 95 5C
    936: (["\u4e57"], "\u4e57"),                   # 81 5C
    949: (["\uac02", "\uac75b"], "\uac02"),        # 81 41, 81 61
    950: (["\u4e48", "\u529f"], "\u4e48"),         # A4 5C, A5 5C
}


def ascii_upper(text):
    return "".join(c.upper() if "a" <= c <= "z" else c for c in text)


@unittest.skipUnless(programs.WINDOWS, "Windows builds under Wine only")
class CodePageNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ansi, cls.oem = code_pages()
        asked = os.environ.get("TWOKLEN_CODE_PAGES")
        if asked:
            assert (cls.ansi, cls.oem) == tuple(int(n) for n in asked.split()), \
                "asked for code pages %s, the programs run in %d %d" % (asked, cls.ansi, cls.oem)

    def names(self):
        if self.oem not in NAMES:
            self.skipTest("no names for OEM code page %d" % self.oem)
        return NAMES[self.oem]

    def test_bbs_names_of_the_code_page(self):
        for bbs in self.names()[0]:
            with self.subTest(bbs=bbs):
                oem = ascii_upper(bbs).encode("cp%d" % self.oem)
                d = Dir(self)
                d.write(ascii_upper(bbs) + ".DLR", b"a.zip\r\n")  # the file system holds Unicode
                done = programs.run(programs.TWOKLEN, ["daily", bbs], d.path)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertTrue(done.stdout.startswith(adding(b"DAILY", oem) * 2), done.stdout)
                self.assertIn(b"Added file A.ZIP\n", done.stdout)
                self.assertFalse(d.exists(ascii_upper(bbs) + ".DLR"))
                self.assertFalse(xf.live_journal(d.path))
                record = xf.read_table(d.file(TABLE)).records[-1]
                self.assertEqual(record["ID"], oem.ljust(8))
                self.assertEqual(record["CMDSTR"].rstrip(b" "), b"XXA.ZIP")
                check = programs.run(programs.AGENDADB, ["check"], d.path)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                # agendadb upper-cases the name as the run did.
                listed = programs.run(programs.AGENDADB, ["list", "daily", "--bbs", bbs], d.path)
                self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
                self.assertIn(b"XXA.ZIP", listed.stdout)

    def test_agendadb_in_a_directory_so_named(self):
        folder = self.names()[1]
        d = Dir(self)
        os.mkdir(d.file(folder))
        for name in (TABLE, INDEX):
            shutil.copy(d.file(name), d.file(folder))
        with open(os.path.join(d.file(folder), "HUB.DLR"), "wb") as f:
            f.write(b"a.zip\r\n")
        for command in (["check"], ["list", "daily"], ["preview", "daily", "hub"]):
            with self.subTest(command=command[0]):
                done = programs.run(programs.AGENDADB, ["-C", folder] + command, d.path)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(done.stdout.endswith(b"agendadb: preview only, nothing changed; "
                                             b"2klen would exit 0\n"), done.stdout)
        self.assertIn(b"Added file A.ZIP\n", done.stdout)
        self.assertTrue(os.path.exists(os.path.join(d.file(folder), "HUB.DLR")))


if __name__ == "__main__":
    unittest.main()
