// The structural check's entries against their order and the table, and the
// record pass (check_parts.h).
//
// A bit per record catches records indexed twice; the records indexed more
// than once are counted in a map that stops growing at the fault cap, so
// memory stays bounded whatever the index holds. The record pass then reads
// the table in runs of records and finds the live records no entry named.
#include <algorithm>
#include <cstring>

#include "xbase/check/check_parts.h"

namespace xbase::checking {
namespace {

constexpr std::uint32_t kRecordsPerRead = 64;

}  // namespace

EntryCheck::EntryCheck(CheckState& state, std::vector<const Field*> key_fields)
    : state_(state),
      key_fields_(std::move(key_fields)),
      indexed_(std::uint64_t{state.table.readable} + 1),
      previous_key_(state.header.key_size),
      record_(state.table.record_length) {}

void EntryCheck::visit(std::span<const std::uint8_t> key, std::uint32_t recno, std::uint32_t page,
                       std::uint32_t slot) {
  CheckReport& report = *state_.report;
  const TableLayout& table = state_.table;
  ++report.entries;
  const std::string where = "entry " + std::to_string(report.entries) + " (" + page_name(page) +
                            " slot " + std::to_string(slot) + ")";
  if (report.entries > 1) {
    const int order = std::memcmp(key.data(), previous_key_.data(), key.size());
    if (order < 0 || (order == 0 && recno <= previous_recno_)) {
      state_.faults.add(where + ": key/record order not ascending");
    }
    if (order == 0 && state_.header.unique) {
      state_.faults.add(where + ": key equals the previous entry's in a unique index");
    }
  }
  std::copy(key.begin(), key.end(), previous_key_.begin());
  previous_recno_ = recno;

  if (recno == 0 || recno > table.count) {
    state_.faults.add(where + " names record " + std::to_string(recno) + " beyond count " +
                      std::to_string(table.count));
    return;
  }
  if (recno > table.readable) return;  // the short table is reported already
  if (indexed_.test(recno)) {
    // Past the cap the map would grow with the table: say it once per entry
    // and let the fault cap bound the output.
    if (extra_entries_.size() < kMaxFaultLines || extra_entries_.count(recno) != 0) {
      ++extra_entries_[recno];
    } else {
      state_.faults.add("record " + std::to_string(recno) + " indexed more than once");
    }
  } else {
    indexed_.set(recno);
  }
  const std::uint64_t at = table.header_length + std::uint64_t{recno - 1} * table.record_length;
  if (status_t status = table.file->read_at(at, record_); status != DB_OK) {
    state_.faults.add_table("record " + std::to_string(recno) + ": read failed: " +
                            status_text(status));
    return;
  }
  if (record_[0] == '*') ++report.entries_of_deleted;
  if (!key_fields_.empty() && !std::equal(key.begin(), key.end(), key_of(record_).begin())) {
    state_.faults.add("entry for record " + std::to_string(recno) + ": key does not match " +
                      state_.header.expression + " of the record");
  }
}

// The key the expression gives for a record: field bytes joined, padded
// with blanks or cut to the key size.
std::vector<std::uint8_t> EntryCheck::key_of(std::span<const std::uint8_t> record) const {
  std::vector<std::uint8_t> key;
  for (const Field* field : key_fields_) {
    key.insert(key.end(), record.begin() + field->offset,
               record.begin() + field->offset + field->length);
  }
  key.resize(state_.header.key_size, ' ');
  return key;
}

void EntryCheck::check_records() {
  const TableLayout& table = state_.table;
  std::vector<std::uint8_t> run;
  for (std::uint32_t first = 1; first <= table.readable; first += kRecordsPerRead) {
    const std::uint32_t in_run = std::min(kRecordsPerRead, table.readable - first + 1);
    run.resize(std::size_t{in_run} * table.record_length);
    const std::uint64_t at = table.header_length + std::uint64_t{first - 1} * table.record_length;
    if (status_t status = table.file->read_at(at, run); status != DB_OK) {
      state_.faults.add_table("record " + std::to_string(first) + ": read failed: " +
                        status_text(status));
      return;
    }
    for (std::uint32_t k = 0; k < in_run; ++k) {
      const std::uint32_t recno = first + k;
      const std::uint8_t flag = run[std::size_t{k} * table.record_length];
      if (flag == '*') {
        ++state_.report->deleted_records;
        continue;
      }
      if (flag != ' ') {
        state_.faults.add_table("record " + std::to_string(recno) + ": deletion flag " +
                          std::to_string(flag) + " is neither blank nor '*'");
      }
      if (!indexed_.test(recno)) {
        state_.faults.add("record " + std::to_string(recno) + " (live) not indexed");
      }
    }
  }
  for (const auto& [recno, extra] : extra_entries_) {
    state_.faults.add("record " + std::to_string(recno) + " indexed " + std::to_string(extra + 1) +
                      " times");
  }
}

}  // namespace xbase::checking
