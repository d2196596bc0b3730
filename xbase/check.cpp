// Structural check of a table and its NTX index (see check.h).
//
// The check reads both files itself through the file layer and shares no code
// with the table and B-tree modules, so a fault in those cannot hide itself.
// It runs in four passes:
//
//  1. the table header and field list, just enough to locate records and the
//     fields the key expression names;
//  2. an in-order walk of the tree with an explicit stack of at most
//     kMaxDepth pages, checking each page and each entry as it is met; a bit
//     per page catches cycles and pages reached twice, a bit per record
//     catches records indexed twice;
//  3. the free chain, stopped by the same page bits;
//  4. a sequential pass over the records and the page bits: live records not
//     indexed, pages neither in the tree nor free.
//
// Every value read from the files is bounds-checked before use: whatever the
// bytes, the check ends, reads nothing outside the files, and reports.
#include "xbase/check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "xbase/fileio.h"

namespace xbase {
namespace {

constexpr std::uint32_t kPageSize = 1024;
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxFaultLines = 1000;
constexpr std::uint32_t kRecordsPerRead = 64;

std::uint16_t get_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) |
         (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A fixed-size set of small integers, one bit each.
class Bitmap {
 public:
  explicit Bitmap(std::uint64_t size) : bits_((size + 63) / 64, 0) {}
  bool test(std::uint64_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  void set(std::uint64_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  std::vector<std::uint64_t> bits_;
};

// Collects fault lines, keeping at most kMaxFaultLines and counting the rest.
class Faults {
 public:
  explicit Faults(CheckReport* report) : report_(report) {}
  void add(std::string line) {
    if (report_->faults.size() < kMaxFaultLines) {
      report_->faults.push_back(std::move(line));
    } else {
      ++dropped_;
    }
  }
  // Appends the line that tells how many faults were not listed, if any.
  void finish() {
    if (dropped_ > 0) report_->faults.push_back("... " + std::to_string(dropped_) + " more faults");
  }

 private:
  CheckReport* report_;
  std::uint64_t dropped_ = 0;
};

struct Field {
  std::string name;  // upper case
  std::uint32_t offset = 0;  // within the record, the flag byte being offset 0
  std::uint32_t length = 0;
};

struct Table {
  File file;
  std::uint32_t header_length = 0;
  std::uint32_t record_length = 0;
  std::uint32_t count = 0;     // as the header says
  std::uint32_t readable = 0;  // records the file really holds, at most count
  std::vector<Field> fields;
};

// Opens the table and reads its header and field list. DB_ERR_NOT_TABLE when
// the header cannot describe a dBASE III table.
status_t open_table(const std::string& path, Table* table) {
  status_t status = File::open(path, Access::read_only, &table->file);
  if (status != DB_OK) return status;
  const std::uint64_t size = table->file.size();
  if (size < 32 + 32 + 1) return DB_ERR_NOT_TABLE;
  std::array<std::uint8_t, 32> head{};
  status = table->file.read_at(0, head);
  if (status != DB_OK) return status;
  if (head[0] != 0x03 && head[0] != 0x83) return DB_ERR_NOT_TABLE;
  table->count = get_u32(head, 4);
  table->header_length = get_u16(head, 8);
  table->record_length = get_u16(head, 10);
  if (table->header_length < 32 + 32 + 1 || table->header_length > size ||
      table->record_length < 2) {
    return DB_ERR_NOT_TABLE;
  }
  std::vector<std::uint8_t> descriptors(table->header_length - 32);
  status = table->file.read_at(32, descriptors);
  if (status != DB_OK) return status;
  std::uint32_t offset = 1;
  std::size_t at = 0;
  for (;;) {
    if (at >= descriptors.size()) return DB_ERR_NOT_TABLE;  // no terminator
    if (descriptors[at] == 0x0D) break;
    if (at + 32 > descriptors.size()) return DB_ERR_NOT_TABLE;
    const char* name = reinterpret_cast<const char*>(&descriptors[at]);
    Field field;
    field.name = upper(std::string_view(name, strnlen(name, 11)));
    field.offset = offset;
    field.length = descriptors[at + 16];
    offset += field.length;
    table->fields.push_back(std::move(field));
    at += 32;
  }
  if (table->fields.empty() || offset > table->record_length) return DB_ERR_NOT_TABLE;
  const std::uint64_t whole = (size - table->header_length) / table->record_length;
  table->readable = static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, table->count));
  return DB_OK;
}

struct IndexHeader {
  std::uint32_t root = 0;
  std::uint32_t free_head = 0;
  std::uint32_t item_size = 0;
  std::uint32_t key_size = 0;
  std::uint32_t max_keys = 0;
  std::uint32_t half = 0;
  bool unique = false;  // no two entries may have equal keys
  std::string expression;
};

// Reads the header page. DB_ERR_NOT_INDEX when its sizes cannot lay out a page.
status_t read_index_header(const File& file, IndexHeader* header) {
  if (file.size() < 2 * kPageSize) return DB_ERR_NOT_INDEX;
  std::array<std::uint8_t, kPageSize> page{};
  status_t status = file.read_at(0, page);
  if (status != DB_OK) return status;
  const std::uint16_t signature = get_u16(page, 0);
  if (signature != 6 && signature != 3) return DB_ERR_NOT_INDEX;
  header->root = get_u32(page, 4);
  header->free_head = get_u32(page, 8);
  header->item_size = get_u16(page, 12);
  header->key_size = get_u16(page, 14);
  header->max_keys = get_u16(page, 18);
  header->half = get_u16(page, 20);
  if (header->key_size == 0 || header->item_size != header->key_size + 8 ||
      header->max_keys < 2) {
    return DB_ERR_NOT_INDEX;
  }
  const std::uint64_t slots = header->max_keys + 1;
  if (2 + 2 * slots + slots * header->item_size > kPageSize) return DB_ERR_NOT_INDEX;
  const char* text = reinterpret_cast<const char*>(&page[22]);
  header->expression.assign(text, strnlen(text, 256));
  header->unique = page[278] != 0;
  return DB_OK;
}

// The fields a key expression names, or nothing if it is not a plain list of
// field names joined by '+'.
std::optional<std::vector<const Field*>> key_fields(const Table& table,
                                                    std::string_view expression) {
  std::vector<const Field*> fields;
  for (;;) {
    const std::size_t plus = expression.find('+');
    const std::string name = upper(trim_blanks(expression.substr(0, plus)));
    auto found = std::find_if(table.fields.begin(), table.fields.end(),
                              [&](const Field& f) { return f.name == name; });
    if (name.empty() || found == table.fields.end()) return std::nullopt;
    fields.push_back(&*found);
    if (plus == std::string_view::npos) break;
    expression.remove_prefix(plus + 1);
  }
  return fields;
}

// One page on the walk's path, with the state of its in-order visit.
struct Frame {
  std::uint32_t offset = 0;
  std::array<std::uint8_t, kPageSize> bytes{};
  std::uint32_t n = 0;
  std::uint32_t next = 0;       // entry to take next, 0..n
  bool child_done = false;      // child of entry `next` already walked
  bool leaf = true;
  std::uint32_t depth = 0;      // the root is depth 1
};

class Checker {
 public:
  Checker(Table& table, const File& index, const IndexHeader& header, CheckReport* report)
      : table_(table),
        index_(index),
        header_(header),
        report_(report),
        faults_(report),
        page_count_(index.size() / kPageSize),
        tree_pages_(page_count_),
        free_pages_(page_count_),
        indexed_(std::uint64_t{table.readable} + 1),
        previous_key_(header.key_size),
        record_(table.record_length) {}

  // Runs every pass; the findings go to the report.
  void run() {
    check_headers();
    walk_tree();
    walk_free_chain();
    check_records();
    check_unused_pages();
    if (report_->entries_of_deleted > 0) {
      report_->notes.push_back(std::to_string(report_->entries_of_deleted) +
                               " entries name records marked deleted");
    }
    faults_.finish();
  }

 private:
  std::string page_name(std::uint32_t offset) const { return "page " + std::to_string(offset); }

  void check_headers() {
    report_->records = table_.count;
    if (table_.readable < table_.count) {
      faults_.add("table: header counts " + std::to_string(table_.count) +
                  " records, the file holds " + std::to_string(table_.readable));
    }
    if (index_.size() % kPageSize != 0) {
      faults_.add("index: size " + std::to_string(index_.size()) +
                  " is not a multiple of 1024");
    }
    if (header_.half != header_.max_keys / 2) {
      faults_.add("index header: half page " + std::to_string(header_.half) + " is not max " +
                  std::to_string(header_.max_keys) + " / 2");
    }
    if (auto fields = key_fields(table_, header_.expression)) {
      key_fields_ = std::move(*fields);
      compare_keys_ = true;
    } else {
      report_->notes.push_back("key expression '" + header_.expression +
                               "' not understood; keys not compared with records");
    }
  }

  // Why a page reference cannot be followed, or empty if it can.
  std::string bad_reference(std::uint32_t offset) const {
    if (offset % kPageSize != 0) return "not on a page boundary";
    if (offset == 0) return "names the header page";
    if (offset / kPageSize >= page_count_) {
      return "outside the file (size " + std::to_string(index_.size()) + ")";
    }
    return {};
  }

  std::uint32_t slot_offset(std::uint32_t slot) const {
    return 2 + 2 * (header_.max_keys + 1) + slot * header_.item_size;
  }

  // Byte offset of the item named by offset table entry i; valid after load_page.
  std::uint32_t item_at(const Frame& frame, std::uint32_t i) const {
    return get_u16(frame.bytes, 2 + 2 * i);
  }
  std::uint32_t slot_of(std::uint32_t item) const {
    return (item - slot_offset(0)) / header_.item_size;
  }

  // Reads a tree page and checks its own layout. False when the page cannot
  // be walked (its count or its offset table is broken).
  bool load_page(std::uint32_t offset, std::uint32_t depth, Frame* frame) {
    frame->offset = offset;
    frame->depth = depth;
    frame->next = 0;
    frame->child_done = false;
    if (status_t status = index_.read_at(offset, frame->bytes); status != DB_OK) {
      faults_.add(page_name(offset) + ": read failed: " + status_text(status));
      return false;
    }
    frame->n = get_u16(frame->bytes, 0);
    const std::uint32_t slots = header_.max_keys + 1;
    if (frame->n > header_.max_keys) {
      faults_.add(page_name(offset) + ": count " + std::to_string(frame->n) + " above max " +
                  std::to_string(header_.max_keys));
      return false;
    }
    bool usable = true;
    std::vector<bool> named(slots, false);
    for (std::uint32_t i = 0; i < slots; ++i) {
      const std::uint32_t item = item_at(*frame, i);
      const bool slot_start = item >= slot_offset(0) &&
                              (item - slot_offset(0)) % header_.item_size == 0 &&
                              slot_of(item) < slots;
      if (!slot_start) {
        faults_.add(page_name(offset) + ": offset table entry " + std::to_string(i) +
                    " names slot " + std::to_string(item) + ", not a slot start");
        if (i <= frame->n) usable = false;
        continue;
      }
      if (named[slot_of(item)]) {
        faults_.add(page_name(offset) + ": offset table names slot " + std::to_string(item) +
                    " twice");
      }
      named[slot_of(item)] = true;
    }
    if (!usable) return false;
    std::uint32_t zero_children = 0;
    for (std::uint32_t i = 0; i <= frame->n; ++i) {
      if (get_u32(frame->bytes, item_at(*frame, i)) == 0) ++zero_children;
    }
    frame->leaf = zero_children == frame->n + 1;
    if (zero_children != 0 && !frame->leaf) {
      faults_.add(page_name(offset) + ": mixes zero and non-zero children");
    }
    if (depth > 1 && frame->n < header_.half) {
      faults_.add(page_name(offset) + ": count " + std::to_string(frame->n) +
                  " below half page " + std::to_string(header_.half));
    }
    if (!frame->leaf && frame->n == 0) faults_.add(page_name(offset) + ": interior page with no key");
    return true;
  }

  // Enters the page a reference names, if it may be entered.
  void enter(std::uint32_t offset, const std::string& referrer) {
    if (std::string why = bad_reference(offset); !why.empty()) {
      faults_.add(referrer + " offset " + std::to_string(offset) + " " + why);
      return;
    }
    if (tree_pages_.test(offset / kPageSize)) {
      faults_.add(referrer + " names " + page_name(offset) +
                  ", already reached (a cycle or a shared page)");
      return;
    }
    if (path_.size() >= kMaxDepth) {
      faults_.add(referrer + " names " + page_name(offset) + " deeper than " +
                  std::to_string(kMaxDepth) + " levels");
      return;
    }
    tree_pages_.set(offset / kPageSize);
    ++report_->tree_pages;
    const auto depth = static_cast<std::uint32_t>(path_.size() + 1);
    path_.emplace_back();
    if (!load_page(offset, depth, &path_.back())) {
      path_.pop_back();
      return;
    }
    if (path_.back().leaf) note_leaf_depth(depth);
  }

  void note_leaf_depth(std::uint32_t depth) {
    if (report_->depth == 0) {
      report_->depth = depth;
    } else if (depth != report_->depth && !mixed_depths_reported_) {
      faults_.add("leaves at depths " + std::to_string(report_->depth) + " and " +
                  std::to_string(depth));
      mixed_depths_reported_ = true;
      report_->depth = std::max(report_->depth, depth);
    }
  }

  void walk_tree() {
    path_.reserve(kMaxDepth);
    enter(header_.root, "index header: root");
    while (!path_.empty()) {
      Frame& frame = path_.back();
      if (frame.next > frame.n) {
        path_.pop_back();
        continue;
      }
      const std::uint32_t item = item_at(frame, frame.next);
      if (!frame.leaf && !frame.child_done) {
        frame.child_done = true;
        const std::uint32_t child = get_u32(frame.bytes, item);
        // A zero child of a mixed page is reported already; nothing hangs there.
        if (child != 0) {
          enter(child, page_name(frame.offset) + ": child of entry " + std::to_string(frame.next));
        }
        continue;  // `frame` may be invalid now
      }
      if (frame.next < frame.n) check_entry(frame, item);
      ++frame.next;
      frame.child_done = false;
    }
  }

  void check_entry(const Frame& frame, std::uint32_t item) {
    ++report_->entries;
    const std::uint32_t recno = get_u32(frame.bytes, item + 4);
    std::span<const std::uint8_t> key(frame.bytes.data() + item + 8, header_.key_size);
    const std::string where = "entry " + std::to_string(report_->entries) + " (" +
                              page_name(frame.offset) + " slot " +
                              std::to_string(slot_of(item)) + ")";
    if (report_->entries > 1) {
      const int order = std::memcmp(key.data(), previous_key_.data(), key.size());
      if (order < 0 || (order == 0 && recno <= previous_recno_)) {
        faults_.add(where + ": key/record order not ascending");
      }
      if (order == 0 && header_.unique) {
        faults_.add(where + ": key equals the previous entry's in a unique index");
      }
    }
    std::copy(key.begin(), key.end(), previous_key_.begin());
    previous_recno_ = recno;

    if (recno == 0 || recno > table_.count) {
      faults_.add(where + " names record " + std::to_string(recno) + " beyond count " +
                  std::to_string(table_.count));
      return;
    }
    if (recno > table_.readable) return;  // the short table is reported already
    if (indexed_.test(recno)) {
      // Past the cap the map would grow with the table: say it once per entry
      // and let the fault cap bound the output.
      if (extra_entries_.size() < kMaxFaultLines || extra_entries_.count(recno) != 0) {
        ++extra_entries_[recno];
      } else {
        faults_.add("record " + std::to_string(recno) + " indexed more than once");
      }
    } else {
      indexed_.set(recno);
    }
    std::vector<std::uint8_t>& record = record_;
    const std::uint64_t at = table_.header_length +
                             std::uint64_t{recno - 1} * table_.record_length;
    if (status_t status = table_.file.read_at(at, record); status != DB_OK) {
      faults_.add("record " + std::to_string(recno) + ": read failed: " + status_text(status));
      return;
    }
    if (record[0] == '*') ++report_->entries_of_deleted;
    if (compare_keys_ && !std::equal(key.begin(), key.end(), key_of(record).begin())) {
      faults_.add("entry for record " + std::to_string(recno) + ": key does not match " +
                  header_.expression + " of the record");
    }
  }

  // The key the expression gives for a record: field bytes joined, padded
  // with blanks or cut to the key size.
  std::vector<std::uint8_t> key_of(std::span<const std::uint8_t> record) const {
    std::vector<std::uint8_t> key;
    for (const Field* field : key_fields_) {
      key.insert(key.end(), record.begin() + field->offset,
                 record.begin() + field->offset + field->length);
    }
    key.resize(header_.key_size, ' ');
    return key;
  }

  void walk_free_chain() {
    std::uint32_t offset = header_.free_head;
    std::string referrer = "free chain: index header";
    while (offset != 0) {
      if (std::string why = bad_reference(offset); !why.empty()) {
        faults_.add(referrer + " names offset " + std::to_string(offset) + ", " + why);
        return;
      }
      const std::uint32_t page = offset / kPageSize;
      if (free_pages_.test(page)) {
        faults_.add("free chain: cycle at " + page_name(offset));
        return;
      }
      if (tree_pages_.test(page)) {
        faults_.add("free chain: " + page_name(offset) + " is also in the tree");
        return;
      }
      free_pages_.set(page);
      ++report_->free_pages;
      std::array<std::uint8_t, kPageSize> bytes{};
      if (status_t status = index_.read_at(offset, bytes); status != DB_OK) {
        faults_.add("free chain: " + page_name(offset) + ": read failed: " + status_text(status));
        return;
      }
      if (const std::uint16_t n = get_u16(bytes, 0); n != 0) {
        faults_.add("free chain: " + page_name(offset) + " has count " + std::to_string(n));
      }
      const std::uint32_t item = get_u16(bytes, 2);
      if (item < slot_offset(0) || (item - slot_offset(0)) % header_.item_size != 0 ||
          slot_of(item) > header_.max_keys) {
        faults_.add("free chain: " + page_name(offset) + ": offset table entry 0 names slot " +
                    std::to_string(item) + ", not a slot start");
        return;
      }
      offset = get_u32(bytes, item);
      referrer = "free chain: " + page_name(page * kPageSize);
    }
  }

  // Reads the records in runs: counts deleted ones, finds live ones with no
  // entry, reports records indexed more than once.
  void check_records() {
    std::vector<std::uint8_t> run;
    for (std::uint32_t first = 1; first <= table_.readable; first += kRecordsPerRead) {
      const std::uint32_t in_run = std::min(kRecordsPerRead, table_.readable - first + 1);
      run.resize(std::size_t{in_run} * table_.record_length);
      const std::uint64_t at = table_.header_length +
                               std::uint64_t{first - 1} * table_.record_length;
      if (status_t status = table_.file.read_at(at, run); status != DB_OK) {
        faults_.add("record " + std::to_string(first) + ": read failed: " + status_text(status));
        return;
      }
      for (std::uint32_t k = 0; k < in_run; ++k) {
        const std::uint32_t recno = first + k;
        const std::uint8_t flag = run[std::size_t{k} * table_.record_length];
        if (flag == '*') {
          ++report_->deleted_records;
          continue;
        }
        if (flag != ' ') {
          faults_.add("record " + std::to_string(recno) + ": deletion flag " +
                      std::to_string(flag) + " is neither blank nor '*'");
        }
        if (!indexed_.test(recno)) {
          faults_.add("record " + std::to_string(recno) + " (live) not indexed");
        }
      }
    }
    for (const auto& [recno, extra] : extra_entries_) {
      faults_.add("record " + std::to_string(recno) + " indexed " + std::to_string(extra + 1) +
                  " times");
    }
  }

  void check_unused_pages() {
    for (std::uint64_t page = 1; page < page_count_; ++page) {
      if (!tree_pages_.test(page) && !free_pages_.test(page)) {
        faults_.add(page_name(static_cast<std::uint32_t>(page * kPageSize)) +
                    " is neither in the tree nor on the free chain");
      }
    }
  }

  Table& table_;
  const File& index_;
  const IndexHeader& header_;
  CheckReport* report_;
  Faults faults_;
  std::uint64_t page_count_;
  Bitmap tree_pages_;
  Bitmap free_pages_;
  Bitmap indexed_;                                    // by record number
  std::map<std::uint32_t, std::uint32_t> extra_entries_;  // record -> entries past the first
  std::vector<Frame> path_;
  std::vector<std::uint8_t> previous_key_;
  std::uint32_t previous_recno_ = 0;
  std::vector<std::uint8_t> record_;  // the record an entry names, read anew for each
  std::vector<const Field*> key_fields_;
  bool compare_keys_ = false;
  bool mixed_depths_reported_ = false;
};

}  // namespace

status_t check_pair(const std::string& table_path, const std::string& index_path,
                    CheckReport* report) {
  *report = CheckReport{};
  Table table;
  if (status_t status = open_table(table_path, &table); status != DB_OK) return status;
  File index;
  if (status_t status = File::open(index_path, Access::read_only, &index); status != DB_OK) {
    return status;
  }
  IndexHeader header;
  if (status_t status = read_index_header(index, &header); status != DB_OK) return status;
  Checker(table, index, header, report).run();
  return DB_OK;
}

}  // namespace xbase
