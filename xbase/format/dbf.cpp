// dBASE III tables: validation on open, record reads, held-back changes.
//
// open() reads the 32-byte header and the whole descriptor area (at most the
// 64 KiB a 16-bit header length allows) with bounds checked against what was
// read, so no byte pattern can make it read past its buffers. Records are
// read through a window that starts at the record a miss is for: a record
// read twice and its neighbours after it cost no further read. While misses
// go on where the window ended (or a little after), the window doubles with
// each, up to 128 KiB, so a walk through consecutive records makes few
// reads; a miss elsewhere reads 8 KiB, so a short run of records far from
// the last costs one read and little more than its own bytes. The file
// changes only in a commit, and prepare_commit() drops the window.
// Appended records, new deletion flags and new field bytes stay in memory until
// prepare_commit() turns them into the regions of one FileChange;
// clear_changes() then takes the table's state from the file again, so the
// object stays usable after a commit.
#include "xbase/format/dbf.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "xbase/util/bytes.h"

namespace xbase {
namespace {

constexpr std::uint32_t kHeaderSize = 32;
constexpr std::uint32_t kDescriptorSize = 32;
constexpr std::uint8_t kTerminator = 0x0D;
constexpr std::uint8_t kEndOfFile = 0x1A;
constexpr std::uint8_t kLiveFlag = ' ';
constexpr std::uint8_t kDeletedFlag = '*';
constexpr std::uint64_t kFirstWindow = 8192;          // bytes a miss away from the window reads
constexpr std::uint64_t kWindowGap = 4096;            // a miss this far past the window goes on
constexpr std::uint64_t kMaxWindowSize = 128 * 1024;  // where the window's growth stops
// Offsets in a DOS-era file are 32-bit: a table must stay below 4 GiB.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;

bool valid_month_day(const Date& date) {
  return date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31;
}

// The three date bytes for `date`; a file whose year byte is 100 or more
// counts years from 1900, one below 100 keeps the year within the century.
// False when the date cannot be stored that way.
bool encode_date(const Date& date, bool years_since_1900, std::uint8_t out[3]) {
  if (!valid_month_day(date)) return false;
  int year_byte = 0;
  if (years_since_1900) {
    if (date.year < 1900 || date.year > 1900 + 255) return false;
    year_byte = date.year - 1900;
  } else {
    if (date.year < 0) return false;
    year_byte = date.year % 100;
  }
  out[0] = static_cast<std::uint8_t>(year_byte);
  out[1] = static_cast<std::uint8_t>(date.month);
  out[2] = static_cast<std::uint8_t>(date.day);
  return true;
}

bool has_bit(const std::uint64_t* bits, std::uint32_t i) { return (bits[i / 64] >> (i % 64) & 1) != 0; }

void put_bit(std::uint64_t* bits, std::uint32_t i, bool value) {
  const std::uint64_t mask = std::uint64_t{1} << (i % 64);
  bits[i / 64] = value ? bits[i / 64] | mask : bits[i / 64] & ~mask;
}

bool same_name(std::string_view a, std::string_view b) {
  auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return fold(static_cast<unsigned char>(x)) == fold(static_cast<unsigned char>(y));
         });
}

// A name as it may be printed: bytes outside printable ASCII as \xHH.
std::string printable(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A field's type and width in words: "C width 10", "N width 8.2".
std::string shape(char type, unsigned length, unsigned decimals) {
  std::string out = printable(std::string_view(&type, 1)) + " width " + std::to_string(length);
  if (decimals != 0) out.append(".").append(std::to_string(decimals));
  return out;
}

}  // namespace

std::string layout_difference(const std::vector<FieldInfo>& have, std::span<const FieldSpec> want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    const FieldSpec& w = want[i];
    const std::string number = std::to_string(i + 1);
    if (i >= have.size()) return "has no field " + w.name + " (field " + number + ")";
    const FieldInfo& h = have[i];
    if (!same_name(h.name, w.name)) {
      for (std::size_t j = 0; j < have.size(); ++j)
        if (same_name(have[j].name, w.name))
          return "has field " + w.name + " as field " + std::to_string(j + 1) + ", not " + number;
      return "has no field " + w.name + " (field " + number + " is " + printable(h.name) + ")";
    }
    if (h.type != w.type || h.length != w.length || h.decimals != w.decimals)
      return "has field " + w.name + " of type " + shape(h.type, h.length, h.decimals) + ", not " +
             shape(w.type, w.length, w.decimals);
  }
  if (have.size() > want.size())
    return "has an extra field " + printable(have[want.size()].name) + " (field " +
           std::to_string(want.size() + 1) + ")";
  return {};
}

status_t Table::open(const std::string& path, Access access, std::unique_ptr<Table>* out) {
  File file;
  if (status_t st = File::open(path, access, &file); st != DB_OK) return st;
  return adopt(std::move(file), out);
}

status_t Table::adopt(File file, std::unique_ptr<Table>* out) {
  const std::uint64_t file_size = file.size();
  if (file_size < kHeaderSize) return DB_ERR_NOT_TABLE;

  auto table = std::make_unique<Table>();
  if (status_t st = file.read_at(0, table->header_); st != DB_OK) return st;
  const std::uint8_t* header = table->header_;
  if (header[0] != 0x03 && header[0] != 0x83) return DB_ERR_NOT_TABLE;
  const std::uint32_t count = get_u32(header + 4);
  const std::uint16_t header_length = get_u16(header + 8);
  const std::uint16_t record_length = get_u16(header + 10);
  // One descriptor and the terminator at the least.
  if (header_length < kHeaderSize + kDescriptorSize + 1) return DB_ERR_NOT_TABLE;
  if (record_length <= 1) return DB_ERR_NOT_TABLE;
  if (file_size < header_length + static_cast<std::uint64_t>(count) * record_length) {
    return DB_ERR_NOT_TABLE;  // shorter than its count says
  }

  // Descriptors follow the header up to the terminator, which must lie
  // inside the header length.
  std::vector<std::uint8_t> area(header_length - kHeaderSize);
  if (status_t st = file.read_at(kHeaderSize, area); st != DB_OK) return st;
  std::vector<FieldInfo> fields;
  std::uint32_t offset = 1;  // the deletion flag comes first
  std::size_t pos = 0;
  for (;; pos += kDescriptorSize) {
    if (pos >= area.size()) return DB_ERR_NOT_TABLE;  // no terminator
    if (area[pos] == kTerminator) break;
    // The descriptor and the terminator after it must both fit.
    if (pos + kDescriptorSize >= area.size()) return DB_ERR_NOT_TABLE;
    const std::uint8_t* d = area.data() + pos;
    FieldInfo field;
    const void* nul = std::memchr(d, 0, 11);
    std::size_t name_length = nul ? static_cast<const std::uint8_t*>(nul) - d : 11;
    field.name.assign(reinterpret_cast<const char*>(d), name_length);
    field.type = static_cast<char>(d[11]);
    field.length = d[16];
    field.decimals = d[17];
    field.offset = offset;
    offset += field.length;
    fields.push_back(std::move(field));
  }
  if (fields.empty() || offset != record_length) return DB_ERR_NOT_TABLE;

  table->file_ = std::move(file);
  table->header_length_ = header_length;
  table->record_length_ = record_length;
  table->stored_count_ = count;
  table->count_ = count;
  table->original_size_ = file_size;
  table->fields_ = std::move(fields);
  *out = std::move(table);
  return DB_OK;
}

status_t Table::create(const std::string& path, std::span<const FieldSpec> fields,
                       const Date& date) {
  if (fields.empty()) return DB_ERR_ARGUMENT;
  std::uint32_t record_length = 1;
  for (const FieldSpec& field : fields) {
    if (field.name.empty() || field.name.size() > 10 ||
        field.name.find('\0') != std::string::npos || field.length == 0) {
      return DB_ERR_ARGUMENT;
    }
    record_length += field.length;
  }
  const std::uint64_t header_length = kHeaderSize + kDescriptorSize * fields.size() + 2;
  if (header_length > 0xFFFF || record_length > 0xFFFF) return DB_ERR_TOO_LARGE;
  std::uint8_t date_bytes[3];
  if (!encode_date(date, true, date_bytes)) return DB_ERR_ARGUMENT;

  // The whole new file, written at once: header, descriptors, 0D 00, 1A.
  std::vector<std::uint8_t> bytes(header_length + 1, 0);
  bytes[0] = 0x03;
  std::memcpy(&bytes[1], date_bytes, 3);
  put_u16(&bytes[8], static_cast<std::uint16_t>(header_length));
  put_u16(&bytes[10], static_cast<std::uint16_t>(record_length));
  std::uint8_t* d = &bytes[kHeaderSize];
  for (const FieldSpec& field : fields) {
    std::memcpy(d, field.name.data(), field.name.size());
    d[11] = static_cast<std::uint8_t>(field.type);
    d[16] = field.length;
    d[17] = field.decimals;
    d += kDescriptorSize;
  }
  bytes[header_length - 2] = kTerminator;
  bytes[header_length] = kEndOfFile;

  File file;
  if (status_t st = File::create(path, &file); st != DB_OK) return st;
  status_t st = file.write_at(0, bytes);
  if (st == DB_OK) st = file.sync();
  if (st != DB_OK) {
    // A half-written table must not be left behind to be taken for a real one.
    file.close();
    remove_file(path);
  }
  return st;
}

status_t Table::read_record(std::uint32_t recno, std::span<std::uint8_t> out,
                            std::span<const std::uint32_t> upcoming) const {
  if (out.size() < record_length_) return DB_ERR_ARGUMENT;
  if (!is_record(recno)) return DB_ERR_DAMAGED;
  out = out.first(record_length_);
  if (recno > stored_count_) {
    std::size_t start = static_cast<std::size_t>(recno - stored_count_ - 1) * record_length_;
    std::copy_n(appended_.begin() + start, record_length_, out.begin());
    return DB_OK;
  }
  const std::uint64_t offset = record_offset(recno);
  if (status_t st = cover(offset, upcoming); st != DB_OK) return st;
  std::copy_n(window_.get() + (offset - window_offset_), record_length_, out.begin());
  const std::size_t block = recno / kFlagBlockRecords;
  const std::uint32_t bit = recno % kFlagBlockRecords;
  if (block < flag_blocks_.size() && flag_blocks_[block] && has_bit(flag_blocks_[block]->set, bit))
    out[0] = has_bit(flag_blocks_[block]->deleted, bit) ? kDeletedFlag : kLiveFlag;
  for (auto it = field_bytes_.lower_bound(offset);
       it != field_bytes_.end() && it->first < offset + record_length_; ++it)
    out[it->first - offset] = it->second.first;
  return DB_OK;
}

std::uint64_t Table::record_offset(std::uint32_t recno) const {
  return header_length_ + static_cast<std::uint64_t>(recno - 1) * record_length_;
}

bool Table::holds(std::uint32_t recno) const {
  return !is_stored(recno) || in_window(record_offset(recno));
}

bool Table::in_window(std::uint64_t offset) const {
  return offset >= window_offset_ && offset + record_length_ <= window_offset_ + window_size_;
}

// Makes the window hold the stored record at `offset`.
status_t Table::cover(std::uint64_t offset, std::span<const std::uint32_t> upcoming) const {
  if (in_window(offset)) return DB_OK;
  return move_window(offset, upcoming);
}

// Moves the window to start at the stored record at `offset`. A miss
// inside the window or less than a page after it keeps going the way a walk
// goes: the window doubles (to kFirstWindow at least), keeps the bytes it
// shares with the old one and reads the rest. Any other miss reads
// kFirstWindow bytes. When the upcoming records show the walk leaving that
// window, it ends after the last of them inside. The window stays inside
// the stored records, which open() found the file to hold. Its buffer grows
// with it, so that a run that reads a few records takes a few pages.
status_t Table::move_window(std::uint64_t offset, std::span<const std::uint32_t> upcoming) const {
  const std::uint64_t records_end =
      header_length_ + static_cast<std::uint64_t>(stored_count_) * record_length_;
  const std::uint64_t old_end = window_offset_ + window_size_;
  const bool onward =
      window_size_ != 0 && offset >= window_offset_ && offset <= old_end + kWindowGap;
  std::uint64_t size =
      onward ? std::clamp(2 * window_size_, kFirstWindow, kMaxWindowSize) : kFirstWindow;
  std::uint64_t needed = record_length_;  // from `offset`
  for (std::uint32_t recno : upcoming) {
    if (!is_stored(recno)) break;  // not read from the file
    const std::uint64_t at = record_offset(recno);
    if (at < offset || at + record_length_ > offset + size) {
      size = needed;
      break;
    }
    needed = std::max(needed, at + record_length_ - offset);
  }
  // The window holds at least the record asked for.
  const std::uint64_t end = std::min(records_end, offset + std::max<std::uint64_t>(size, record_length_));
  // The bytes of the old window at the start of the new one.
  const std::uint64_t kept = onward && offset < old_end ? old_end - offset : 0;
  if (end - offset > window_capacity_) {
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(end - offset);
    if (kept > 0) std::memcpy(grown.get(), window_.get() + (offset - window_offset_), kept);
    window_ = std::move(grown);
    window_capacity_ = end - offset;
  } else if (kept > 0) {
    std::memmove(window_.get(), window_.get() + (offset - window_offset_), kept);
  }
  window_offset_ = offset;
  window_size_ = end - offset;
  if (status_t st = file_.read_at(offset + kept, std::span(window_.get() + kept, window_size_ - kept));
      st != DB_OK) {
    window_size_ = 0;
    return st;
  }
  return DB_OK;
}

status_t Table::append_record(std::span<const std::uint8_t> record, std::uint32_t* recno) {
  if (record.size() != record_length_) return DB_ERR_ARGUMENT;
  if (count_ == 0xFFFFFFFFu) return DB_ERR_TOO_LARGE;
  // The file after the commit: every record and the 0x1A.
  if (header_length_ + (static_cast<std::uint64_t>(count_) + 1) * record_length_ + 1 >
      kMaxFileSize) {
    return DB_ERR_TOO_LARGE;
  }
  appended_.insert(appended_.end(), record.begin(), record.end());
  ++count_;
  *recno = count_;
  changed_ = true;
  return DB_OK;
}

status_t Table::set_deleted(std::uint32_t recno, bool deleted) {
  if (!is_record(recno)) return DB_ERR_DAMAGED;
  const std::uint8_t flag = deleted ? kDeletedFlag : kLiveFlag;
  if (recno > stored_count_) {
    appended_[static_cast<std::size_t>(recno - stored_count_ - 1) * record_length_] = flag;
  } else {
    const std::size_t at = recno / kFlagBlockRecords;
    const std::uint32_t bit = recno % kFlagBlockRecords;
    if (at >= flag_blocks_.size()) flag_blocks_.resize(at + 1);
    if (!flag_blocks_[at]) flag_blocks_[at] = std::make_unique<FlagBlock>();
    FlagBlock& block = *flag_blocks_[at];
    if (!has_bit(block.set, bit)) {
      // The stored flag, for the journal: the record was just read, so the
      // window has it, and the commit need not read it back.
      const std::uint64_t offset = record_offset(recno);
      if (status_t st = cover(offset); st != DB_OK) return st;
      const std::uint8_t stored = window_[offset - window_offset_];
      put_bit(block.was_deleted, bit, stored == kDeletedFlag);
      if (stored != kDeletedFlag && stored != kLiveFlag) odd_flags_.emplace_back(recno, stored);
      ++flag_count_;
    }
    put_bit(block.set, bit, true);
    put_bit(block.deleted, bit, deleted);
  }
  changed_ = true;
  return DB_OK;
}

status_t Table::set_field_bytes(std::uint32_t recno, std::uint32_t at,
                                std::span<const std::uint8_t> bytes) {
  if (!is_record(recno)) return DB_ERR_DAMAGED;
  if (at == 0 || at > record_length_ || bytes.size() > record_length_ - at) return DB_ERR_ARGUMENT;
  if (recno > stored_count_) {
    const std::size_t start = static_cast<std::size_t>(recno - stored_count_ - 1) * record_length_;
    std::copy(bytes.begin(), bytes.end(), appended_.begin() + start + at);
    changed_ = true;
    return DB_OK;
  }
  const std::uint64_t offset = record_offset(recno);
  if (status_t st = cover(offset); st != DB_OK) return st;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint64_t where = offset + at + i;
    auto held = field_bytes_.find(where);
    const std::uint8_t stored =
        held != field_bytes_.end() ? held->second.second : window_[where - window_offset_];
    if (bytes[i] == stored) {
      if (held != field_bytes_.end()) field_bytes_.erase(held);
    } else {
      field_bytes_[where] = {bytes[i], stored};
      changed_ = true;
    }
  }
  return DB_OK;
}

status_t Table::prepare_commit(const Date& today, FileChange* out) {
  window_size_ = 0;  // the commit is about to change the file under it
  if (!encode_date(today, header_[1] >= 100, commit_header_)) return DB_ERR_ARGUMENT;
  put_u32(commit_header_ + 3, count_);

  FileChange change;
  change.file = &file_;
  change.original_size = original_size_;
  // Ascending offsets: the header, the flags (one-byte changes, which lie
  // between the header and the tail), the new tail.
  change.regions.push_back(Region{1, commit_header_, std::span(header_ + 1, 7)});
  change.bytes.reserve(flag_count_);
  std::sort(odd_flags_.begin(), odd_flags_.end());
  auto odd = odd_flags_.begin();
  for (std::size_t at = 0; at < flag_blocks_.size(); ++at) {
    if (!flag_blocks_[at]) continue;
    const FlagBlock& block = *flag_blocks_[at];
    for (std::uint32_t word = 0; word < kFlagBlockRecords / 64; ++word) {
      for (std::uint64_t bits = block.set[word]; bits != 0; bits &= bits - 1) {
        const std::uint32_t bit = word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
        const auto recno = static_cast<std::uint32_t>(at * kFlagBlockRecords + bit);
        std::uint8_t original = has_bit(block.was_deleted, bit) ? kDeletedFlag : kLiveFlag;
        if (odd != odd_flags_.end() && odd->first == recno) original = (odd++)->second;
        change.bytes.push_back(ByteChange{
            record_offset(recno), has_bit(block.deleted, bit) ? kDeletedFlag : kLiveFlag, original});
      }
    }
  }
  // Field bytes never share an offset with a flag; merged in, the bytes
  // stay in the ascending order the commit takes as it is.
  if (!field_bytes_.empty()) {
    for (const auto& [where, value] : field_bytes_)
      change.bytes.push_back(ByteChange{where, value.first, value.second});
    std::sort(change.bytes.begin(), change.bytes.end(),
              [](const ByteChange& a, const ByteChange& b) { return a.offset < b.offset; });
  }
  commit_tail_ = appended_;
  commit_tail_.push_back(kEndOfFile);
  change.regions.push_back(Region{
      header_length_ + static_cast<std::uint64_t>(stored_count_) * record_length_, commit_tail_, {}});
  change.new_size = header_length_ + static_cast<std::uint64_t>(count_) * record_length_ + 1;
  *out = std::move(change);
  return DB_OK;
}

void Table::clear_changes() {
  appended_.clear();
  flag_blocks_.clear();
  flag_count_ = 0;
  odd_flags_.clear();
  field_bytes_.clear();
  commit_tail_.clear();
  window_size_ = 0;
  changed_ = false;
  // Whether the changes went in or were abandoned, the file says which: take
  // the header and size from it. Should that read fail, keep the state as
  // opened; the next read or commit meets the same failing file.
  std::uint8_t header[kHeaderSize];
  File::Identity identity;
  if (file_.read_at(0, header) == DB_OK && file_.identity(&identity) == DB_OK) {
    std::memcpy(header_, header, kHeaderSize);
    stored_count_ = get_u32(header + 4);
    original_size_ = identity.size;
  }
  count_ = stored_count_;
}

status_t Table::write_packed(File* out, const Date& today, const KeptRecord& kept,
                             std::uint32_t* kept_count) const {
  *kept_count = 0;
  if (changed_) return DB_ERR_ARGUMENT;
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint8_t> head(header_length_);
  if (status_t st = file_.read_at(0, head); st != DB_OK) return st;
  if (!encode_date(today, header_[1] >= 100, head.data() + 1)) return DB_ERR_ARGUMENT;

  // Whole records a piece, read and written through buffers of their own.
  const std::size_t per_piece = std::max<std::size_t>(1, kPiece / record_length_);
  std::vector<std::uint8_t> in(per_piece * record_length_);
  std::vector<std::uint8_t> written;
  written.reserve(in.size() + 1);
  WriteBackPacer pacer(out, kPiece);
  std::uint64_t at = header_length_;  // where the next buffer goes in `out`
  auto flush = [&]() -> status_t {
    if (written.empty()) return DB_OK;
    if (status_t st = out->write_at(at, written); st != DB_OK) return st;
    pacer.wrote(at, written.size());
    at += written.size();
    written.clear();
    return DB_OK;
  };
  std::uint32_t count = 0;
  for (std::uint32_t first = 1; first <= stored_count_;) {
    const std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(per_piece),
                                                    stored_count_ - first + 1);
    const std::span<std::uint8_t> piece = std::span(in).first(std::size_t{n} * record_length_);
    if (status_t st = file_.read_at(record_offset(first), piece); st != DB_OK) return st;
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto record = piece.subspan(std::size_t{i} * record_length_, record_length_);
      if (record[0] == kDeletedFlag) continue;
      ++count;
      if (status_t st = kept(record, count); st != DB_OK) return st;
      written.insert(written.end(), record.begin(), record.end());
    }
    if (written.size() >= kPiece) {
      if (status_t st = flush(); st != DB_OK) return st;
    }
    first += n;
  }
  written.push_back(kEndOfFile);
  if (status_t st = flush(); st != DB_OK) return st;
  put_u32(head.data() + 4, count);
  if (status_t st = out->write_at(0, head); st != DB_OK) return st;
  *kept_count = count;
  return DB_OK;
}

}  // namespace xbase
