// Reading the BBS's file list.
//
// A DOS file name never starts or ends with a blank: blanks and tabs around
// a name are dropped (a name with a blank inside keeps it), and a line of
// nothing else is skipped as an empty one. The length limit applies to the
// name so trimmed.
//
// Notepad saves text as UTF-8 with a byte-order mark (EF BB BF), or as
// UTF-16 with one (FF FE little-endian, FE FF big-endian). The UTF-8 mark is
// passed over; the bytes after it are taken as they are. UTF-16 text holds a
// NUL beside every ASCII byte: it is told apart by its mark, or without one
// by a first character that is ASCII with a NUL beside it (a name never
// holds a NUL), and refused as a whole.
#include "agenda/file_list.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "agenda/agenda_records.h"
#include "xbase/io/fileio.h"
#include "xbase/io/winrules.h"
#include "xbase/util/crc32.h"

void upper_case(std::string& text) { xbase::winrules::upper_ascii(text, xbase::is_lead_byte); }

namespace {

// The UTF-16 form the first bytes of a list show, or null.
const char* utf16_form(std::span<const std::uint8_t> start) {
  if (start.size() < 2) return nullptr;
  const std::uint8_t a = start[0], b = start[1];
  auto ascii = [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; };
  if ((a == 0xFF && b == 0xFE) || (ascii(a) && b == 0)) return "UTF-16 LE";
  if ((a == 0xFE && b == 0xFF) || (a == 0 && ascii(b))) return "UTF-16 BE";
  return nullptr;
}

constexpr std::uint8_t kUtf8Mark[] = {0xEF, 0xBB, 0xBF};

// The CRC-32 of the file's first `length` bytes; false if it cannot be read.
bool crc_of_start(const xbase::File& file, std::uint64_t length, std::uint32_t* crc) {
  std::uint8_t chunk[4096];
  *crc = 0;
  for (std::uint64_t offset = 0; offset < length;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, length - offset));
    if (file.read_at(offset, std::span(chunk, n)) != xbase::DB_OK) return false;
    *crc = xbase::crc32(std::span(chunk, n), *crc);
    offset += n;
  }
  return true;
}

// Reads the names of the open list from byte list->from on; list->crc
// holds the CRC-32 of the bytes before it.
void read_names(file_list* list) {
  xbase::File& file = list->file;
  if (file.identity(&list->identity) != xbase::DB_OK) return;
  list->identity.size = file.size();  // the bytes read: those there when it was opened

  std::string line;  // the name so far, from its first byte that is not a blank or tab
  std::string gap;   // blanks and tabs after its last other byte: part of it if more follows
  bool too_long = false;
  long line_number = 1;
  bool line_has_nul = false;
  std::size_t name_count = 0;
  auto end_line = [&] {
    if (list->bad_line == 0 && (line_has_nul || too_long)) {
      list->bad_line = line_number;
      list->bad_line_has_nul = line_has_nul;
    }
    if (!line.empty() && ++name_count <= HIGHEST_ORDER_CODE + 1u) {
      upper_case(line);
      list->names.push_back(line);
    }
    line.clear();
    gap.clear();
    too_long = false;
    line_has_nul = false;
    ++line_number;
  };

  std::uint8_t chunk[4096];
  bool text_ended = false;
  // Every byte counts for the CRC; once the text ended or a line refuses
  // the run, the rest does not count for the names.
  for (std::uint64_t offset = list->from; offset < file.size();) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, file.size() - offset));
    if (file.read_at(offset, std::span(chunk, n)) != xbase::DB_OK) return;
    std::size_t i = 0;
    if (offset == 0) {  // the list's first bytes: what it begins with
      if ((list->utf16 = utf16_form(std::span(chunk, n))) != nullptr) text_ended = true;
      if (n >= sizeof kUtf8Mark && std::equal(kUtf8Mark, kUtf8Mark + sizeof kUtf8Mark, chunk))
        i = sizeof kUtf8Mark;
    }
    offset += n;
    list->crc = xbase::crc32(std::span(chunk, n), list->crc);
    for (; i < n && !text_ended && list->bad_line == 0; ++i) {
      std::uint8_t c = chunk[i];
      if (c == 0x1A) {
        text_ended = true;
        break;
      }
      if (c == '\r') continue;
      if (c == '\n') {
        end_line();
        continue;
      }
      if (c == ' ' || c == '\t') {
        // Kept only up to what tells a name too long, should one more byte follow.
        if (!line.empty() && gap.size() <= FILE_NAME_MAX) gap += static_cast<char>(c);
        continue;
      }
      if (c == 0) line_has_nul = true;
      if (too_long) continue;
      too_long = line.size() + gap.size() + 1 > FILE_NAME_MAX;
      if (too_long) continue;
      line += gap;
      gap.clear();
      line += static_cast<char>(c);
    }
  }
  if (!line.empty() || line_has_nul) end_line();
  list->readable = true;
}

// Where the names of the open list begin: past its first `consumed` bytes
// when they are still the bytes of CRC-32 `crc`, else at its start.
void skip_read(std::uint64_t consumed, std::uint32_t crc, file_list* list) {
  std::uint32_t start = 0;
  if (consumed > 0 && list->file.size() >= consumed &&
      crc_of_start(list->file, consumed, &start) && start == crc) {
    list->from = consumed;
    list->crc = start;
  }
}

}  // namespace

void read_file_list(const std::string& path, file_list* list, std::uint64_t consumed,
                    std::uint32_t crc) {
  const xbase::status_t opened = xbase::File::open(path, xbase::Access::read_exclusive, &list->file);
  list->locked = opened == xbase::DB_ERR_LOCKED;
  if (opened != xbase::DB_OK) return;
  skip_read(consumed, crc, list);
  read_names(list);
}

void read_taken_list(const std::string& path, std::uint64_t consumed, std::uint32_t crc,
                     file_list* list) {
  const xbase::status_t opened = xbase::File::open(path, xbase::Access::read_only, &list->file);
  list->locked = opened == xbase::DB_ERR_LOCKED;
  if (opened != xbase::DB_OK) return;
  skip_read(consumed, crc, list);
  read_names(list);
  list->file.close();
}
