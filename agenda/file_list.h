// The BBS's file list: one file name per line, DOS text.
#pragma once

#include <string>
#include <vector>

#include "xbase/io/fileio.h"

// Order codes are one byte; 0 would read as a blank, so items use 1 to 255.
inline constexpr int HIGHEST_ORDER_CODE = 255;

// The list as read: its names (upper-cased, blanks and tabs around each
// dropped, empty and blank lines skipped) and the first line that refuses
// the run, if any.
struct file_list {
  bool readable = false;           // false: the file could not be opened or read
  bool locked = false;             // another program holds a lock on it: not read
  // The list, open and locked from its reading to the end of the run, so that
  // no program that locks it writes to it while the run takes it away.
  xbase::File file;
  xbase::File::Identity identity;  // of the file read, to delete only that file
  std::uint32_t crc = 0;           // CRC-32 of all its bytes read, by which a later run knows them
  std::uint64_t from = 0;          // where the names read begin: bytes before were read already
  std::vector<std::string> names;  // at most HIGHEST_ORDER_CODE + 1 kept
  long bad_line = 0;               // first line too long or holding NUL, from 1; 0 if none
  bool bad_line_has_nul = false;
  // "UTF-16 LE" or "UTF-16 BE" for a list saved as UTF-16 text, whose names
  // are not bytes of file names: not read. Null otherwise.
  const char* utf16 = nullptr;
};

// Upper-cases ASCII letters in place; other bytes, and the second byte of a
// double-byte character (xbase::is_lead_byte), stay as they are.
void upper_case(std::string& text);

// Reads the list as DOS text: CR bytes dropped, LF ends a line, Ctrl-Z ends
// the text. A UTF-8 byte-order mark at its start (Notepad writes one) is no
// part of the first name; every other byte stays as it is (the names are
// bytes of file names, OEM text). A list that begins with a UTF-16
// byte-order mark, or whose first character is ASCII in UTF-16 (a NUL beside
// it), is UTF-16 text: list->utf16 names it and no name is read. More names than order codes exist are counted but not kept, so
// a huge list costs no memory. The list stays open in list->file, locked
// (fileio.h, Access::read_exclusive); a list another program has locked is
// not read. A list kept in place by an earlier run is read from where that
// run stopped: names only past its first `consumed` bytes, when those are
// still the bytes of CRC-32 `crc` (else, rewritten, all of it).
void read_file_list(const std::string& path, file_list* list, std::uint64_t consumed = 0,
                    std::uint32_t crc = 0);

// Reads a taken list again (shared lock; one another program holds locked
// is not read): names only past its first `consumed` bytes, when those are
// still the bytes of CRC-32 `crc` that an earlier run read; else, the list
// having been rewritten, all of it. The file is closed again.
void read_taken_list(const std::string& path, std::uint64_t consumed, std::uint32_t crc,
                     file_list* list);
