// The journal file: its layout, and reading it back (the writer is in
// journal_internal.h).
//
// The journal file:
//
//   0   magic "XBJRNL02"
//   8   state: "ROLL" (pending), "DONE" (committed) or "IDLE" (kept for the
//       next commit, holding nothing); the commit point is the aligned
//       4-byte rewrite of this field
//   12  pending or committed: u32 body length, u32 CRC-32 of the body,
//       zero up to 32. Idle: zero, then u64 device and u64 inode of the
//       journal file itself at 16 and 24 (see journal.cpp).
//   32  body:
//       u32 file count; per file:
//         text name, u64 device, u64 inode, u64 original size, u64 new size,
//         u32 region count; per region:
//           u64 offset, u32 new length, u32 saved length, the saved
//           (original) bytes, then one u32 CRC-32 per sector piece of the
//           new bytes: [offset, offset + new length) cut at every multiple
//           of 512 and at the original and new sizes.
//       u8 has_list; if 1 or 2: text name, u64 size, u32 CRC-32 of its
//       bytes; if 2, then u64 device and u64 inode of the list when it was
//       read (1 is the layout of earlier versions, still read).
//   A text is a u16 length and its bytes. Numbers are little-endian.
//   After the body, only while a taken list is being merged into a list
//   under its name: a merge record (journal_list.cpp), bound to the body by
//   the body's CRC-32.
//
// A replacement (state "SWAP", body length and CRC-32 as above) has the body:
//       u32 file count; per file: text name, text new name, u64 device and
//       u64 inode of the file replaced, u64 device and u64 inode of the new
//       file.
//
// Names are plain names inside the journal's directory, so recovery never
// writes outside it. A region saves only what lay inside the file's original
// size: cutting the file back to that size undoes any growth. When a file
// shrinks, the bytes cut off are saved as regions of new length 0.
//
// A journal whose header or checksum does not hold was torn while it was
// written; one whose checksum holds but whose body does not hold together
// was not written by commit() and is reported as damaged.
#include <algorithm>
#include <string>

#include "xbase/journal/journal_internal.h"

namespace xbase::journal_internal {
namespace {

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
    file.device = dec.u64();
    file.inode = dec.u64();
    file.original_size = dec.u64();
    file.new_size = dec.u64();
    // No file of ours comes near: the offsets of its pieces cannot overflow.
    if (file.original_size > kMaxFileSize || file.new_size > kMaxFileSize) return DB_ERR_DAMAGED;
    const std::uint32_t region_count = dec.u32();
    for (std::uint32_t r = 0; r < region_count && dec.ok(); ++r) {
      SavedRegion region;
      region.offset = dec.u64();
      region.new_length = dec.u32();
      auto saved = dec.bytes(dec.u32());
      region.saved.assign(saved.begin(), saved.end());
      // Everything the pieces are cut from is checked before they are
      // counted, and a piece is at most a sector long. The saved bytes lie
      // inside the original size; a region past it (pages the change
      // appends) saves none.
      const std::uint64_t inside =
          region.offset < file.original_size ? file.original_size - region.offset : 0;
      if (!dec.ok() || region.offset > kMaxFileSize || region.saved.size() > inside ||
          (region.new_length > 0 && region.saved.size() > region.new_length) ||
          region.new_length / kSector > dec.left() / 4) {
        return DB_ERR_DAMAGED;
      }
      const std::uint64_t pieces =
          piece_count(region.offset, region.new_length, file.original_size, file.new_size);
      if (pieces > dec.left() / 4) return DB_ERR_DAMAGED;
      for (std::uint64_t p = 0; p < pieces; ++p) region.crcs.push_back(dec.u32());
      file.regions.push_back(std::move(region));
    }
    if (!dec.ok() || !is_journaled_name(file.name)) return DB_ERR_DAMAGED;
    for (const SavedFile& earlier : body.files)
      if (earlier.name == file.name) return DB_ERR_DAMAGED;
    body.files.push_back(std::move(file));
  }
  const std::uint8_t has_list = dec.u8();
  if (has_list == 1 || has_list == 2) {
    SavedList list;
    list.name = dec.text();
    list.size = dec.u64();
    list.crc = dec.u32();
    if (has_list == 2) {
      list.has_identity = true;
      list.device = dec.u64();
      list.inode = dec.u64();
    }
    if (!is_journaled_name(list.name)) return DB_ERR_DAMAGED;
    for (const SavedFile& file : body.files)
      if (file.name == list.name) return DB_ERR_DAMAGED;
    body.list = std::move(list);
  } else if (has_list != 0) {
    return DB_ERR_DAMAGED;
  }
  if (!dec.ok() || dec.left() != 0) return DB_ERR_DAMAGED;
  *out = std::move(body);
  return DB_OK;
}

}  // namespace

std::uint64_t piece_count(std::uint64_t offset, std::uint64_t length, std::uint64_t original_size,
                          std::uint64_t new_size) {
  std::uint64_t count = 0;
  for_each_piece(offset, length, original_size, new_size, [&](std::uint64_t, std::uint64_t) { ++count; });
  return count;
}

bool is_journaled_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 0xFFFF &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find(':') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name != kJournalName && name != kTakenListName;
}

bool holds_state(const Header& header, const std::array<std::uint8_t, 4>& state) {
  return std::equal(kMagic.begin(), kMagic.end(), header.begin()) &&
         std::equal(state.begin(), state.end(), header.begin() + kStateOffset);
}

// The header of an idle journal: the file `self` holds nothing.
Header idle_header(const File::Identity& self) {
  Header header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  std::copy(kIdle.begin(), kIdle.end(), header.begin() + kStateOffset);
  for (int i = 0; i < 8; ++i) {
    header[16 + i] = static_cast<std::uint8_t>(self.device >> (8 * i));
    header[24 + i] = static_cast<std::uint8_t>(self.inode >> (8 * i));
  }
  return header;
}

status_t read_header(const File& journal, Header* header) {
  *header = Header{};
  if (journal.size() < kHeaderSize) return DB_OK;
  return journal.read_at(0, *header);
}

namespace {

// The body a header announces, and whether its length and checksum hold.
status_t read_body(const File& journal, const Header& header, std::vector<std::uint8_t>* bytes,
                   bool* whole) {
  *whole = false;
  std::uint32_t body_length = 0, stored_crc = 0;
  for (int i = 0; i < 4; ++i) {
    body_length |= std::uint32_t{header[12 + i]} << (8 * i);
    stored_crc |= std::uint32_t{header[16 + i]} << (8 * i);
  }
  if (body_length > journal.size() - kHeaderSize) return DB_OK;
  bytes->resize(body_length);
  if (status_t st = journal.read_at(kHeaderSize, *bytes); st != DB_OK) return st;
  *whole = crc32(*bytes) == stored_crc;
  return DB_OK;
}

}  // namespace

status_t read_replacement(const File& journal, bool* torn, std::vector<SavedReplacement>* out) {
  *torn = true;
  out->clear();
  Header header{};
  if (status_t st = read_header(journal, &header); st != DB_OK) return st;
  if (!holds_state(header, kReplacing)) return DB_OK;
  std::vector<std::uint8_t> bytes;
  bool whole = false;
  if (status_t st = read_body(journal, header, &bytes, &whole); st != DB_OK || !whole) return st;
  Decoder dec(bytes);
  // Each entry takes at least its two text lengths and four numbers: a
  // count the body cannot hold is refused before anything is allocated.
  const std::uint32_t count = dec.u32();
  if (!dec.ok() || count > dec.left() / (2 + 2 + 4 * 8)) return DB_ERR_DAMAGED;
  std::vector<SavedReplacement> files(count);
  for (SavedReplacement& file : files) {
    file.name = dec.text();
    file.new_name = dec.text();
    file.old_device = dec.u64();
    file.old_inode = dec.u64();
    file.new_device = dec.u64();
    file.new_inode = dec.u64();
    if (!dec.ok() || !is_journaled_name(file.name) || !is_journaled_name(file.new_name) ||
        file.name == file.new_name)
      return DB_ERR_DAMAGED;
  }
  if (!dec.ok() || dec.left() != 0) return DB_ERR_DAMAGED;
  *torn = false;
  *out = std::move(files);
  return DB_OK;
}

// Reads the whole journal. A header or checksum that does not hold means the
// journal was torn while it was written, before any file was touched. An
// idle journal holds nothing to read.
status_t read_journal(const File& journal, JournalState* state, JournalBody* body) {
  Header header{};
  *state = JournalState::torn;
  if (status_t st = read_header(journal, &header); st != DB_OK) return st;
  if (holds_state(header, kIdle)) {
    *state = JournalState::idle;
    return DB_OK;
  }
  const bool committed = holds_state(header, kCommitted);
  if (!committed && !holds_state(header, kPending)) return DB_OK;
  std::uint32_t body_length = 0, stored_crc = 0;
  for (int i = 0; i < 4; ++i) {
    body_length |= std::uint32_t{header[12 + i]} << (8 * i);
    stored_crc |= std::uint32_t{header[16 + i]} << (8 * i);
  }
  if (body_length > journal.size() - kHeaderSize) return DB_OK;
  std::vector<std::uint8_t> bytes(body_length);
  if (status_t st = journal.read_at(kHeaderSize, bytes); st != DB_OK) return st;
  if (crc32(bytes) != stored_crc) return DB_OK;
  if (status_t st = decode_body(bytes, body); st != DB_OK) return st;
  *state = committed ? JournalState::committed : JournalState::pending;
  return DB_OK;
}

}  // namespace xbase::journal_internal
