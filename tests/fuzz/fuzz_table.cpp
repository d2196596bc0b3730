// Fuzz target: a table file of arbitrary bytes.
//
// Opens the input as a dBASE III table and exercises what a run does with
// one: reads records (at most kMaxRecords, so a large count costs no time),
// changes deletion flags, appends a record and prepares the commit, which
// must produce regions that stay inside what the file and the change allow,
// and flags that carry the bytes the file holds.
// Nothing is committed. Any status is acceptable; a crash, a sanitizer report
// or a hang is not.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "xbase/format/dbf.h"

namespace {

constexpr std::uint32_t kMaxRecords = 10000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const std::string path = fuzz::scratch_path("agen40.DBF");
  fuzz::write_file(path, std::span(data, size));

  std::unique_ptr<xbase::Table> table;
  if (xbase::Table::open(path, xbase::Access::read_write, &table) != xbase::DB_OK) return 0;

  const std::uint32_t count = table->record_count();
  std::vector<std::uint8_t> record(table->record_length());
  for (std::uint32_t recno = 1; recno <= count && recno <= kMaxRecords; ++recno)
    (void)table->read_record(recno, record);
  // Out of range must be refused, not read.
  fuzz::check(table->read_record(0, record) != xbase::DB_OK);
  fuzz::check(table->read_record(count + 1, record) != xbase::DB_OK);

  if (count > 0) {
    (void)table->set_deleted(1, true);
    (void)table->set_deleted(count, true);
    (void)table->set_deleted(count, false);
  }
  std::vector<std::uint8_t> appended(table->record_length(), ' ');
  std::uint32_t recno = 0;
  if (table->append_record(appended, &recno) == xbase::DB_OK) {
    fuzz::check(recno == count + 1);
    (void)table->set_deleted(recno, true);
    fuzz::check(table->read_record(recno, record) == xbase::DB_OK && record[0] == '*');
  }

  xbase::FileChange change;
  if (table->prepare_commit(xbase::Date{2026, 1, 2}, &change) == xbase::DB_OK) {
    for (const xbase::Region& region : change.regions)
      fuzz::check(region.original.empty() || region.original.size() <= region.data.size());
    // A flag's original is the byte the file holds there, and the flags come
    // in ascending order, inside the file, as the commit takes them.
    for (std::size_t i = 0; i < change.bytes.size(); ++i) {
      const xbase::ByteChange& flag = change.bytes[i];
      fuzz::check(flag.offset < change.original_size && flag.offset < size);
      fuzz::check(flag.original == data[flag.offset]);
      fuzz::check(i == 0 || change.bytes[i - 1].offset < flag.offset);
    }
  }
  table->clear_changes();
  return 0;
}
