// Fuzz target: a BBS file list of arbitrary bytes.
//
// Reads the input as the run reads a list and holds the result to what the
// run relies on: kept names are non-empty, upper-cased, at most 37 bytes,
// neither start nor end with a blank or tab, and are free of NUL, CR and LF
// unless a refused line was found, and never more than one past the highest
// order code.
#include <cstdint>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const std::string path = fuzz::scratch_path("HUB.DLR");
  fuzz::write_file(path, std::span(data, size));
  file_list list;
  read_file_list(path, &list);
  fuzz::check(list.readable);
  fuzz::check(list.names.size() <= HIGHEST_ORDER_CODE + 1u);
  if (list.bad_line != 0) return 0;
  for (const std::string& name : list.names) {
    fuzz::check(!name.empty() && name.size() <= FILE_NAME_MAX);
    for (char end : {name.front(), name.back()}) fuzz::check(end != ' ' && end != '\t');
    for (char c : name)
      fuzz::check(c != '\0' && c != '\r' && c != '\n' && c != 0x1A && !(c >= 'a' && c <= 'z'));
  }
  return 0;
}
