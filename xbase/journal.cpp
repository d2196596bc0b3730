// Atomic commit with a rollback journal (protocol in journal.h).
//
// The journal is one small file, written with a single write and checksummed:
//
//   0   magic "XBJRNL01"
//   8   state: "ROLL" (pending) or "DONE" (committed); the commit point is
//       the aligned 4-byte rewrite of this field
//   12  u32 body length
//   16  u32 CRC-32 of the body
//   20  zero up to 32
//   32  body: u32 file count; per file: u16 name length, name, u64 original
//       size, u32 region count; per region: u64 offset, u32 length, the
//       original bytes. Then u8 has_remove and, if 1: u16 name length, name,
//       u64 device, u64 inode, u64 size, i64 mtime_ns.
//
// All numbers are little-endian. Names are plain names inside the directory
// the journal lies in, so recovery never writes outside it. The journal keeps
// only bytes that lay inside a file's original size: cutting the file back to
// that size undoes any growth. When a file shrinks, the bytes cut off are kept
// as one more region.
//
// Every touch of a file goes through fileio.h, so fault injection sees each step.
#include "xbase/journal.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace xbase {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'X', 'B', 'J', 'R', 'N', 'L', '0', '1'};
constexpr std::array<std::uint8_t, 4> kPending = {'R', 'O', 'L', 'L'};
constexpr std::array<std::uint8_t, 4> kCommitted = {'D', 'O', 'N', 'E'};
constexpr std::size_t kHeaderSize = 32;
constexpr std::uint64_t kStateOffset = 8;
constexpr std::uint64_t kMaxRegionLength = 0xFFFFFFFFu;
// Shrink tails are saved in pieces of this size, well below the u32 limit.
constexpr std::uint64_t kTailPiece = std::uint64_t{1} << 30;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

// The common CRC-32 (reflected, polynomial 0xEDB88320), as zip and PNG use it.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

struct SavedRegion {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> original;
};

struct SavedFile {
  std::string name;
  std::uint64_t original_size = 0;
  std::vector<SavedRegion> regions;
};

struct SavedRemove {
  std::string name;
  File::Identity identity;
};

// What a journal body says: enough to undo the changes, or to finish them.
struct JournalBody {
  std::vector<SavedFile> files;
  std::optional<SavedRemove> remove;
};

// Appends little-endian numbers and bytes to a buffer.
class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>* out) : out_(out) {}
  void u8(std::uint8_t v) { out_->push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void bytes(std::span<const std::uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }
  void text(std::string_view s) {
    u16(static_cast<std::uint16_t>(s.size()));
    out_->insert(out_->end(), s.begin(), s.end());
  }

 private:
  void put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>* out_;
};

// Reads little-endian numbers and bytes; every read checks what is left, and
// once one fails all later ones fail too.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) : in_(in) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return in_.size() - pos_; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return {};
    }
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::string text() {
    auto b = bytes(u16());
    return std::string(b.begin(), b.end());
  }

 private:
  std::uint64_t get(std::size_t width) {
    auto b = bytes(width);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i) v |= std::uint64_t{b[i]} << (8 * i);
    return v;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A name recovery may safely join to the journal's directory.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The whole journal file: header in the pending state, then the body.
std::vector<std::uint8_t> encode_journal(const JournalBody& body) {
  std::vector<std::uint8_t> bytes(kHeaderSize, 0);
  Encoder enc(&bytes);
  enc.u32(static_cast<std::uint32_t>(body.files.size()));
  for (const SavedFile& file : body.files) {
    enc.text(file.name);
    enc.u64(file.original_size);
    enc.u32(static_cast<std::uint32_t>(file.regions.size()));
    for (const SavedRegion& region : file.regions) {
      enc.u64(region.offset);
      enc.u32(static_cast<std::uint32_t>(region.original.size()));
      enc.bytes(region.original);
    }
  }
  enc.u8(body.remove ? 1 : 0);
  if (body.remove) {
    enc.text(body.remove->name);
    enc.u64(body.remove->identity.device);
    enc.u64(body.remove->identity.inode);
    enc.u64(body.remove->identity.size);
    enc.u64(static_cast<std::uint64_t>(body.remove->identity.mtime_ns));
  }
  const std::size_t body_length = bytes.size() - kHeaderSize;
  const std::uint32_t crc = crc32(std::span(bytes).subspan(kHeaderSize));
  std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
  std::copy(kPending.begin(), kPending.end(), bytes.begin() + kStateOffset);
  for (int i = 0; i < 4; ++i) {
    bytes[12 + i] = static_cast<std::uint8_t>(body_length >> (8 * i));
    bytes[16 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  return bytes;
}

// Parses a body whose checksum matched. DB_ERR_DAMAGED if it does not hold
// together: such a journal was not written by commit(), so it is kept for a
// person to look at rather than acted on or dropped.
status_t decode_body(std::span<const std::uint8_t> bytes, JournalBody* out) {
  Decoder dec(bytes);
  JournalBody body;
  const std::uint32_t file_count = dec.u32();
  for (std::uint32_t i = 0; i < file_count && dec.ok(); ++i) {
    SavedFile file;
    file.name = dec.text();
    file.original_size = dec.u64();
    const std::uint32_t region_count = dec.u32();
    for (std::uint32_t r = 0; r < region_count && dec.ok(); ++r) {
      SavedRegion region;
      region.offset = dec.u64();
      auto original = dec.bytes(dec.u32());
      region.original.assign(original.begin(), original.end());
      if (region.offset > file.original_size ||
          region.original.size() > file.original_size - region.offset) {
        return DB_ERR_DAMAGED;
      }
      file.regions.push_back(std::move(region));
    }
    if (!dec.ok() || !is_plain_name(file.name)) return DB_ERR_DAMAGED;
    for (const SavedFile& earlier : body.files) {
      if (earlier.name == file.name) return DB_ERR_DAMAGED;
    }
    body.files.push_back(std::move(file));
  }
  const std::uint8_t has_remove = dec.u8();
  if (has_remove == 1) {
    SavedRemove remove;
    remove.name = dec.text();
    remove.identity.device = dec.u64();
    remove.identity.inode = dec.u64();
    remove.identity.size = dec.u64();
    remove.identity.mtime_ns = static_cast<std::int64_t>(dec.u64());
    if (!is_plain_name(remove.name)) return DB_ERR_DAMAGED;
    body.remove = std::move(remove);
  } else if (has_remove != 0) {
    return DB_ERR_DAMAGED;
  }
  if (!dec.ok() || dec.left() != 0) return DB_ERR_DAMAGED;
  *out = std::move(body);
  return DB_OK;
}

// The part of `region` that lies inside the file's original size, in bytes.
std::uint64_t inside_length(const Region& region, std::uint64_t original_size) {
  if (region.offset >= original_size || region.data.empty()) return 0;
  return std::min<std::uint64_t>(region.data.size(), original_size - region.offset);
}

// Collects the bytes a change will overwrite or cut off, inside the file's
// original size, so that they can be put back. Originals the change does not
// carry are read from the file; neighbouring regions (a purge changes one
// flag byte in each of many nearby records) share one read of the span that
// covers them, instead of costing a system call each.
status_t save_originals(const FileChange& change, SavedFile* saved) {
  constexpr std::uint64_t kMaxGap = 4096;         // bytes between regions read along
  constexpr std::uint64_t kMaxSpan = 64 * 1024;   // bytes of one shared read
  const std::uint64_t original_size = change.original_size;
  const std::vector<Region>& regions = change.regions;
  std::vector<std::uint8_t> span;  // file bytes from span_offset, read for several regions
  std::uint64_t span_offset = 0;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Region& region = regions[i];
    const std::uint64_t inside = inside_length(region, original_size);
    if (inside == 0) continue;
    if (inside > kMaxRegionLength) return DB_ERR_TOO_LARGE;
    SavedRegion save{region.offset, {}};
    if (!region.original.empty()) {
      if (region.original.size() < inside) return DB_ERR_ARGUMENT;
      save.original.assign(region.original.begin(), region.original.begin() + inside);
      saved->regions.push_back(std::move(save));
      continue;
    }
    const bool covered = !span.empty() && region.offset >= span_offset &&
                         region.offset + inside <= span_offset + span.size();
    if (!covered && inside <= kMaxSpan) {
      // Stretch the read over the following regions that need reading and
      // lie close after this one, in ascending order.
      std::uint64_t end = region.offset + inside;
      for (std::size_t j = i + 1; j < regions.size(); ++j) {
        const Region& next = regions[j];
        const std::uint64_t next_inside = inside_length(next, original_size);
        if (next_inside == 0 || !next.original.empty()) continue;
        if (next.offset < end || next.offset - end > kMaxGap ||
            next.offset + next_inside - region.offset > kMaxSpan)
          break;
        end = next.offset + next_inside;
      }
      span_offset = region.offset;
      span.resize(end - region.offset);
      if (status_t st = change.file->read_at(span_offset, span); st != DB_OK) return st;
    }
    if (covered || inside <= kMaxSpan) {
      const auto from = span.begin() + static_cast<std::ptrdiff_t>(region.offset - span_offset);
      save.original.assign(from, from + static_cast<std::ptrdiff_t>(inside));
    } else {
      save.original.resize(inside);
      if (status_t st = change.file->read_at(region.offset, save.original); st != DB_OK) return st;
    }
    saved->regions.push_back(std::move(save));
  }
  if (change.new_size && *change.new_size < original_size) {
    for (std::uint64_t at = *change.new_size; at < original_size; at += kTailPiece) {
      SavedRegion save{at, std::vector<std::uint8_t>(std::min(kTailPiece, original_size - at))};
      if (status_t st = change.file->read_at(at, save.original); st != DB_OK) return st;
      saved->regions.push_back(std::move(save));
    }
  }
  return DB_OK;
}

// Puts the saved bytes back and the original size, and makes that durable.
// Regions go back last to first, so where they overlap the oldest bytes win.
status_t restore(File& file, const SavedFile& saved) {
  for (auto region = saved.regions.rbegin(); region != saved.regions.rend(); ++region) {
    if (status_t st = file.write_at(region->offset, region->original); st != DB_OK) return st;
  }
  if (status_t st = file.truncate(saved.original_size); st != DB_OK) return st;
  return file.sync();
}

// Writes a change's new bytes and size, and makes them durable.
status_t apply(FileChange& change) {
  for (const Region& region : change.regions) {
    if (status_t st = change.file->write_at(region.offset, region.data); st != DB_OK) return st;
  }
  if (change.new_size && *change.new_size != change.file->size()) {
    if (status_t st = change.file->truncate(*change.new_size); st != DB_OK) return st;
  }
  return change.file->sync();
}

// Removes `path` if it still names the file `identity` describes. DB_OK when
// it is gone (or was already), DB_FILE_KEPT when it is another file now or
// could not be removed.
status_t remove_if_same(const std::string& path, const File::Identity& identity) {
  File::Identity now;
  status_t st = path_identity(path, &now);
  if (st == DB_ERR_MISSING) return DB_OK;
  if (st != DB_OK || now != identity) return DB_FILE_KEPT;
  return remove_file(path) == DB_OK ? DB_OK : DB_FILE_KEPT;
}

bool changes_anything(const std::vector<FileChange>& changes) {
  return std::any_of(changes.begin(), changes.end(), [](const FileChange& c) {
    return !c.regions.empty() || (c.new_size && *c.new_size != c.file->size());
  });
}

// Undoes a commit that failed before its commit mark was durable. If the mark
// may have reached the journal, it is first turned back to pending, so that a
// crash in the middle of this leaves a journal that rolls back, not forward.
// On any failure the journal stays for recover().
void roll_back(File& journal, const std::string& journal_file, const JournalBody& body,
               std::vector<FileChange>& changes, std::size_t files_touched, bool mark_written) {
  if (mark_written) {
    if (journal.write_at(kStateOffset, kPending) != DB_OK || journal.sync() != DB_OK) return;
  }
  for (std::size_t i = 0; i < files_touched; ++i) {
    if (restore(*changes[i].file, body.files[i]) != DB_OK) return;
  }
  // A pending journal left behind would only restore what is already there.
  journal.close();  // an open file cannot be removed on Windows
  (void)remove_file(journal_file);
}

}  // namespace

std::string journal_path(const std::string& dir) { return join_path(dir, kJournalName); }

status_t commit(std::vector<FileChange>& changes, const RemoveOnCommit* remove) {
  for (const FileChange& change : changes) {
    if (change.file == nullptr || !change.file->is_open()) return DB_ERR_ARGUMENT;
  }
  const std::string dir = !changes.empty() ? directory_of(changes.front().file->path())
                          : remove != nullptr ? directory_of(remove->path)
                                              : std::string(".");
  JournalBody body;
  for (const FileChange& change : changes) {
    std::string name = name_of(change.file->path());
    if (directory_of(change.file->path()) != dir || !is_plain_name(name) ||
        name.size() > 0xFFFF || name == kJournalName) {
      return DB_ERR_ARGUMENT;
    }
    for (const SavedFile& earlier : body.files) {
      if (earlier.name == name) return DB_ERR_ARGUMENT;
    }
    body.files.push_back(SavedFile{std::move(name), change.original_size, {}});
  }
  if (remove != nullptr) {
    std::string name = name_of(remove->path);
    if (directory_of(remove->path) != dir || !is_plain_name(name) || name.size() > 0xFFFF ||
        name == kJournalName) {
      return DB_ERR_ARGUMENT;
    }
    for (const SavedFile& file : body.files) {
      if (file.name == name) return DB_ERR_ARGUMENT;
    }
    body.remove = SavedRemove{std::move(name), remove->identity};
  }

  if (!changes_anything(changes)) {
    return remove != nullptr ? remove_if_same(remove->path, remove->identity) : DB_OK;
  }

  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (status_t st = save_originals(changes[i], &body.files[i]); st != DB_OK) return st;
  }
  const std::vector<std::uint8_t> journal_bytes = encode_journal(body);
  if (journal_bytes.size() - kHeaderSize > 0xFFFFFFFFu) return DB_ERR_TOO_LARGE;

  // The journal stays open, and so locked, until the commit is settled: no
  // other process may recover it while this one is still working.
  const std::string journal_file = journal_path(dir);
  File journal;
  if (status_t st = File::create(journal_file, &journal); st != DB_OK) return st;

  status_t st = journal.write_at(0, journal_bytes);
  if (st == DB_OK) st = journal.sync();
  if (st == DB_OK) st = sync_directory(dir);
  std::size_t files_touched = 0;
  for (std::size_t i = 0; st == DB_OK && i < changes.size(); ++i) {
    files_touched = i + 1;
    st = apply(changes[i]);
  }
  bool mark_written = false;
  if (st == DB_OK) {
    mark_written = true;  // even a failed write may have put part of it down
    st = journal.write_at(kStateOffset, kCommitted);
    if (st == DB_OK) st = journal.sync();
  }
  if (st != DB_OK) {
    roll_back(journal, journal_file, body, changes, files_touched, mark_written);
    return st;
  }

  // Committed. What is left is tidying up; a committed journal that stays
  // behind (or reappears after a crash) is finished by recover().
  status_t result = remove != nullptr ? remove_if_same(remove->path, remove->identity) : DB_OK;
  journal.close();  // an open file cannot be removed on Windows
  (void)remove_file(journal_file);
  return result;
}

status_t recover(const std::string& dir, bool* found) {
  *found = false;
  const std::string journal_file = journal_path(dir);
  if (!file_exists(journal_file)) return DB_OK;
  File journal;
  status_t st = File::open(journal_file, Access::read_write, &journal);
  if (st == DB_ERR_MISSING) return DB_OK;  // a commit finished in the meantime
  if (st != DB_OK) return st;
  // The lock came after the open: make sure the name still means this file
  // and not a new journal of a commit that started since.
  File::Identity held, named;
  if (status_t id = journal.identity(&held); id != DB_OK) return id;
  st = path_identity(journal_file, &named);
  if (st == DB_ERR_MISSING) return DB_OK;
  if (st != DB_OK) return st;
  if (held.device != named.device || held.inode != named.inode) return DB_ERR_LOCKED;
  *found = true;

  // A journal whose header or checksum does not hold was torn while being
  // written; the files were not touched before it was durable.
  std::array<std::uint8_t, kHeaderSize> header{};
  bool valid = journal.size() >= kHeaderSize && journal.read_at(0, header) == DB_OK &&
               std::equal(kMagic.begin(), kMagic.end(), header.begin());
  const bool pending = std::equal(kPending.begin(), kPending.end(), header.begin() + kStateOffset);
  const bool committed =
      std::equal(kCommitted.begin(), kCommitted.end(), header.begin() + kStateOffset);
  valid = valid && (pending || committed);
  std::uint32_t body_length = 0, stored_crc = 0;
  for (int i = 0; i < 4; ++i) {
    body_length |= std::uint32_t{header[12 + i]} << (8 * i);
    stored_crc |= std::uint32_t{header[16 + i]} << (8 * i);
  }
  valid = valid && body_length <= journal.size() - kHeaderSize;
  std::vector<std::uint8_t> body_bytes;
  if (valid) {
    body_bytes.resize(body_length);
    valid = journal.read_at(kHeaderSize, body_bytes) == DB_OK && crc32(body_bytes) == stored_crc;
  }
  // An open file cannot be removed on Windows: the journal is closed first.
  if (!valid) {
    journal.close();
    return remove_file(journal_file);
  }

  JournalBody body;
  if (st = decode_body(body_bytes, &body); st != DB_OK) return st;

  if (committed) {
    // Whether or not the file to remove is still the same, the commit is in.
    if (body.remove) (void)remove_if_same(join_path(dir, body.remove->name), body.remove->identity);
    journal.close();
    return remove_file(journal_file);
  }

  // Pending: open every file first, so that none is touched unless all can be.
  std::vector<File> files(body.files.size());
  for (std::size_t i = 0; i < body.files.size(); ++i) {
    st = File::open(join_path(dir, body.files[i].name), Access::read_write, &files[i]);
    if (st == DB_ERR_MISSING) return DB_ERR_DAMAGED;
    if (st != DB_OK) return st;
  }
  for (std::size_t i = 0; i < body.files.size(); ++i) {
    if (st = restore(files[i], body.files[i]); st != DB_OK) return st;
  }
  journal.close();
  if (st = remove_file(journal_file); st != DB_OK) return st;
  return sync_directory(dir);
}

}  // namespace xbase
