// Fuzz target: the structural check on index bytes of arbitrary content.
//
// The input is written as the index beside a copy of the small fixture's
// table, and check_pair() reads both. The check walks pages on its own,
// without the B-tree code, so it needs its own proof that no byte pattern
// makes it read out of bounds, loop, or use memory beyond its bounds.
#include <cstdint>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "xbase/check/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> table = fuzz::read_file(TWOKLEN_FUZZ_FIXTURE "/agen40.DBF");
  fuzz::clear_scratch();
  const std::string table_path = fuzz::scratch_path("agen40.DBF");
  const std::string index_path = fuzz::scratch_path("agendas.NTX");
  fuzz::write_file(table_path, table);
  fuzz::write_file(index_path, std::span(data, size));

  xbase::CheckReport report;
  (void)xbase::check_pair(table_path, index_path, &report);
  return 0;
}
