// dBASE III tables.
//
// A table file is a 32-byte header, one 32-byte descriptor per field, a 0x0D
// terminator (some writers add one 0x00), then fixed-length records, each a
// deletion flag (' ' live, '*' deleted) and the fields side by side, and
// customarily one 0x1A after the last record. The header's record count is
// the truth: bytes after the last counted record are not records.
//
// Table reads records one at a time from the file and never holds the whole
// table. Changes are held back: appended records and changed deletion flags
// and changed field bytes live in memory until prepare_commit() turns them,
// with the new header, into a FileChange for the commit (journal.h). Reads
// see the held-back changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"
#include "xbase/util/status.h"

namespace xbase {

struct Date {
  int year = 0, month = 0, day = 0;
};

struct FieldSpec {
  std::string name;  // at most 10 bytes
  char type = 'C';
  std::uint8_t length = 0;
  std::uint8_t decimals = 0;
};

struct FieldInfo {
  std::string name;
  char type = 'C';
  std::uint8_t length = 0;
  std::uint8_t decimals = 0;
  std::uint32_t offset = 0;  // within the record; the deletion flag is at 0
};

// Whether a record's bytes (deletion flag first) mark it deleted.
inline bool record_is_deleted(std::span<const std::uint8_t> record) {
  return !record.empty() && record[0] == '*';
}

// How the fields `have` differ from the layout `want`, as one phrase for a
// message about the table (the first difference: "has no field DONE (field
// 2 is STATUS)", "has field DONE of type C width 2, not C width 1", "has an
// extra field NOTE (field 12)"), or empty when they match: the same names, compared without regard
// to ASCII case as dBASE programs do, types, widths and decimals, in order.
std::string layout_difference(const std::vector<FieldInfo>& have, std::span<const FieldSpec> want);

class Table {
 public:
  // Opens and validates a table: version 0x03 or 0x83, a terminated field
  // list that fits the header length, a record length equal to the flag plus
  // the fields, a file at least as long as the count says. DB_ERR_NOT_TABLE
  // otherwise.
  static status_t open(const std::string& path, Access access, std::unique_ptr<Table>* out);
  // The same, for a file the caller has opened and locked already.
  static status_t adopt(File file, std::unique_ptr<Table>* out);

  // Writes a new empty table: header length 32 + 32n + 2 (0x0D 0x00), the
  // given date with year - 1900, and one 0x1A. Refuses an existing file.
  static status_t create(const std::string& path, std::span<const FieldSpec> fields,
                         const Date& date);

  std::uint32_t record_count() const { return count_; }
  std::uint16_t record_length() const { return record_length_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }
  File& file() { return file_; }

  // Record numbers come from index entries, so a number that names no
  // record (0, or past the count) is damage of the pair: DB_ERR_DAMAGED.

  // Copies record `recno` (from 1), deletion flag included, into `out`
  // (record_length() bytes), held-back changes applied. DB_ERR_ARGUMENT for
  // a smaller buffer. `upcoming` may name the records the caller reads next,
  // in order, as far as it knows them (an index walk does): a read of the
  // file then stops after the last of them it takes anyway when the one
  // after lies outside it, so it reads no bytes the walk is known to skip.
  status_t read_record(std::uint32_t recno, std::span<std::uint8_t> out,
                       std::span<const std::uint32_t> upcoming = {}) const;
  // Whether read_record(recno) needs no read of the file.
  bool holds(std::uint32_t recno) const;
  // Holds back a new last record; *recno receives its number.
  status_t append_record(std::span<const std::uint8_t> record, std::uint32_t* recno);
  // Holds back a new deletion flag for an existing or appended record.
  status_t set_deleted(std::uint32_t recno, bool deleted);
  // Holds back new bytes inside the fields of an existing or appended
  // record: `at` is their offset in the record (1 or more: the deletion flag
  // is set_deleted()'s). Only the bytes that differ from the file's are
  // kept, so a commit writes nothing for a record set to what it holds.
  status_t set_field_bytes(std::uint32_t recno, std::uint32_t at,
                           std::span<const std::uint8_t> bytes);

  bool changed() const { return changed_; }
  // The bytes to write: changed flags (one-byte changes), new records with
  // one 0x1A after them, the header with the new count and `today` in the
  // file's year convention, and the file cut after the 0x1A. The regions
  // point into the table, valid until clear_changes().
  status_t prepare_commit(const Date& today, FileChange* out);
  // Forgets the held-back changes after they were committed (or abandoned).
  void clear_changes();

  // Called with each record a packed copy keeps and its number there.
  using KeptRecord = std::function<status_t(std::span<const std::uint8_t>, std::uint32_t)>;
  // Writes a packed copy of the stored table into `out` (open read-write,
  // empty), without syncing: the header with the kept records' count and
  // `today` in the file's year convention, the field descriptors byte for
  // byte, every record not marked deleted ('*') in order, and one 0x1A. The
  // records are read front to back a large piece at a time, so memory does
  // not grow with the table. `kept` sees each record written; a failure it
  // returns stops the copy. *kept_count receives their number. A table with
  // held-back changes is refused (DB_ERR_ARGUMENT).
  status_t write_packed(File* out, const Date& today, const KeptRecord& kept,
                        std::uint32_t* kept_count) const;

 private:
  bool is_record(std::uint32_t recno) const { return recno != 0 && recno <= count_; }
  // A record of the file, not one appended by this change.
  bool is_stored(std::uint32_t recno) const { return is_record(recno) && recno <= stored_count_; }
  // Whether the window holds the whole stored record at `offset`.
  bool in_window(std::uint64_t offset) const;
  std::uint64_t record_offset(std::uint32_t recno) const;
  status_t cover(std::uint64_t offset, std::span<const std::uint32_t> upcoming = {}) const;
  status_t move_window(std::uint64_t offset, std::span<const std::uint32_t> upcoming) const;

  File file_;
  std::uint8_t header_[32] = {};
  std::uint16_t header_length_ = 0;
  std::uint16_t record_length_ = 0;
  std::uint32_t stored_count_ = 0;  // records in the file
  std::uint32_t count_ = 0;         // stored plus appended
  std::uint64_t original_size_ = 0;  // the file's size before the held-back changes
  std::vector<FieldInfo> fields_;
  std::vector<std::uint8_t> appended_;  // records after stored_count_, back to back
  // New deletion flags of stored records, three bits a record: whether it
  // has one, whether that is '*', and whether the flag it replaces, as the
  // file holds it, is '*'. The bits come in blocks of consecutive records,
  // made when a flag in them is first set: a purge costs a bit or so a
  // record of the stretches of the table it touches, not of the whole table.
  static constexpr std::uint32_t kFlagBlockRecords = 4096;
  struct FlagBlock {
    std::uint64_t set[kFlagBlockRecords / 64] = {};
    std::uint64_t deleted[kFlagBlockRecords / 64] = {};
    std::uint64_t was_deleted[kFlagBlockRecords / 64] = {};
  };
  std::vector<std::unique_ptr<FlagBlock>> flag_blocks_;  // by record number / kFlagBlockRecords
  std::size_t flag_count_ = 0;                           // records with a new flag
  // The replaced flags that are neither '*' nor ' ', byte for byte.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> odd_flags_;
  // New field bytes of stored records by file offset: the new value and
  // the byte it replaces. Few: a field set by hand, not a purge.
  std::map<std::uint64_t, std::pair<std::uint8_t, std::uint8_t>> field_bytes_;
  // What the regions of prepare_commit() point at, until clear_changes().
  std::uint8_t commit_header_[7] = {};
  std::vector<std::uint8_t> commit_tail_;
  // Whole pages of stored records around the last record read: an agenda's
  // records lie in runs, and a record is often read again right away.
  // Its buffer is allocated at the first read and grows with the window.
  mutable std::unique_ptr<std::uint8_t[]> window_;  // window_capacity_ bytes
  mutable std::uint64_t window_capacity_ = 0;
  mutable std::uint64_t window_offset_ = 0, window_size_ = 0;
  bool changed_ = false;
};

}  // namespace xbase
