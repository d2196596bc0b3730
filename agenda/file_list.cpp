// Reading the BBS's file list.
#include "agenda/file_list.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "agenda/agenda_records.h"
#include "xbase/util/crc32.h"

void upper_case(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void read_file_list(const std::string& path, file_list* list) {
  xbase::File& file = list->file;
  const xbase::status_t opened = xbase::File::open(path, xbase::Access::read_exclusive, &file);
  list->locked = opened == xbase::DB_ERR_LOCKED;
  if (opened != xbase::DB_OK) return;
  if (file.identity(&list->identity) != xbase::DB_OK) return;

  std::string line;
  long line_number = 1;
  bool line_has_nul = false;
  std::size_t name_count = 0;
  auto end_line = [&] {
    if (list->bad_line == 0 && (line_has_nul || line.size() > FILE_NAME_MAX)) {
      list->bad_line = line_number;
      list->bad_line_has_nul = line_has_nul;
    }
    if (!line.empty() && ++name_count <= HIGHEST_ORDER_CODE + 1u) {
      upper_case(line);
      list->names.push_back(line);
    }
    line.clear();
    line_has_nul = false;
    ++line_number;
  };

  std::uint8_t chunk[4096];
  bool text_ended = false;
  // Every byte counts for the CRC; once the text ended or a line refuses
  // the run, the rest does not count for the names.
  for (std::uint64_t offset = 0; offset < file.size();) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, file.size() - offset));
    if (file.read_at(offset, std::span(chunk, n)) != xbase::DB_OK) return;
    offset += n;
    list->crc = xbase::crc32(std::span(chunk, n), list->crc);
    for (std::size_t i = 0; i < n && !text_ended && list->bad_line == 0; ++i) {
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
      if (c == 0) line_has_nul = true;
      if (line.size() <= FILE_NAME_MAX) line += static_cast<char>(c);  // enough to tell it is too long
    }
  }
  if (!line.empty() || line_has_nul) end_line();
  list->readable = true;
}
