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
//       u32 offset of the body (0: 32, as earlier versions wrote it), zero
//       up to 32. Idle: u32 offset of the body of the commit that made it
//       idle (0: none to keep), then u64 device and u64 inode of the
//       journal file itself at 16 and 24 (see journal.cpp).
//       A body begins at 512 unless the last one did: then past its end,
//       so that a commit never writes over the body of the one before,
//       which recovery needs while the idle header is not on disk.
//   32  the record of the taken lists (journal_list.cpp), in every state,
//       up to 512.
//   512 body:
//       u32 file count; per file:
//         text name, u64 device, u64 inode, u64 original size, u64 new size,
//         u32 region count; per region:
//           u64 offset, u32 new length, u32 saved length, the saved
//           (original) bytes, then one u32 CRC-32 per sector piece of the
//           new bytes: [offset, offset + new length) cut at every multiple
//           of 512 and at the original and new sizes.
//       u8 has_list; if 3: text name of the list the commit takes (empty:
//       none), and if one: u8 slot, u64 inode, u64 size, u32 CRC-32 of the
//       bytes read; then u8 count and per taken list kept once the commit
//       is in: u8 slot (0x80 added once removed), text list name, u64 inode, u64 bytes consumed, u32
//       CRC-32 of them. Earlier versions wrote 1 (text name, u64 size, u32
//       CRC-32) or 2 (the same, then u64 device and u64 inode), a list
//       taken to commit.lst; both are still read.
//   A text is a u16 length and its bytes. Numbers are little-endian.
//
// A replacement (state "SWAP", body length and CRC-32 as above) has the body:
//       u32 file count; per file: text name, text new name, u64 device and
//       u64 inode of the file replaced (both all ones where the name was
//       free: place_files()), u64 device and u64 inode of the new file.
//
// Names are plain names inside the journal's directory, so recovery never
// writes outside it. A region saves only what lay inside the file's original
// size: cutting the file back to that size undoes any growth. When a file
// shrinks, the bytes cut off are saved as regions of new length 0.
//
// A journal whose header or checksum does not hold was torn while it was
// written; one whose checksum holds but whose body does not hold together
// was not written by commit() and is reported as damaged.
//
// Ours or not. A file at the journal's name is taken for one of ours only
// when its header begins with the magic's family "XBJRNL" (any version and
// state; a header cut short, with as much of it as there is), or holds one
// of our states at offset 8 (a damaged magic), or when its first bytes (up
// to the header's size) are all zeros: what a commit leaves when it stopped
// after creating the file and before its header landed (the header is
// written last, in one sector). Anything else is someone else's file: it is
// reported as such and never removed.
//
// Bounded reading. The length a header claims is first held against the
// file's real size; the checksum is then taken over the body in pieces of a
// fixed size, so that no claimed length decides what is allocated. Decoding
// reads the body in the same pieces, and a body may hold no more bytes than
// the files it names could need: a commit's entry for a file holds at most
// about 21 bytes per byte of it (a one-byte region costs its offset, its
// lengths, its byte and one CRC), so each file named raises the allowance by
// 32 times its size on disk now, over a fixed allowance for the names, the
// list and whatever a commit appended that did not land. A body that needs
// more is damage, reported as such.
#include <algorithm>
#include <string>

#include "xbase/io/winrules.h"
#include "xbase/journal/journal_internal.h"

namespace xbase::journal_internal {
namespace {

// The body is read in pieces of this size, for the checksum and the decoding.
constexpr std::size_t kReadPiece = 64 * 1024;
// What any body may hold beyond 32 bytes per byte of the files it names.
constexpr std::uint64_t kBodyAllowance = std::uint64_t{16} << 20;
constexpr std::uint64_t kBodyBytesPerFileByte = 32;

// The body of a journal, read from the file in pieces.
class BodyReader {
 public:
  BodyReader(const File& file, std::uint64_t base, std::uint64_t length)
      : file_(file), base_(base), length_(length) {}
  std::uint64_t left() const { return length_ - pos_; }
  status_t status() const { return status_; }
  // Copies the next out.size() bytes; false past the end or on a read error.
  bool read(std::span<std::uint8_t> out) {
    if (status_ != DB_OK || out.size() > left()) return false;
    while (!out.empty()) {
      if (at_ == filled_ && !refill()) return false;
      const std::size_t take = std::min(out.size(), filled_ - at_);
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(at_), take, out.begin());
      at_ += take;
      pos_ += take;
      out = out.subspan(take);
    }
    return true;
  }

 private:
  bool refill() {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, left()));
    buffer_.resize(n);
    status_ = file_.read_at(base_ + pos_, buffer_);
    at_ = 0;
    filled_ = status_ == DB_OK ? n : 0;
    return status_ == DB_OK && n > 0;
  }
  const File& file_;
  std::uint64_t base_;
  std::uint64_t length_;
  std::uint64_t pos_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0, filled_ = 0;
  status_t status_ = DB_OK;
};

// Reads little-endian numbers and bytes; every read checks what is left and
// what the allowance lets it use, and once one fails all later ones fail too.
class Decoder {
 public:
  Decoder(BodyReader& in, std::uint64_t allowance) : in_(in), allowance_(allowance) {}
  bool ok() const { return ok_; }
  std::uint64_t left() const { return in_.left(); }
  // The body may use `more` bytes beyond its allowance.
  void allow(std::uint64_t more) { allowance_ += more; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::vector<std::uint8_t> bytes(std::uint64_t n) {
    std::vector<std::uint8_t> out;
    if (!take(n)) return out;
    out.resize(static_cast<std::size_t>(n));
    if (!in_.read(out)) fail();
    return out;
  }
  std::string text() {
    const std::vector<std::uint8_t> b = bytes(u16());
    return std::string(b.begin(), b.end());
  }

 private:
  // Whether n more bytes are there and allowed; counts them as used.
  bool take(std::uint64_t n) {
    if (!ok_ || n > left() || n > allowance_ - used_) return fail();
    used_ += n;
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }
  std::uint64_t get(std::size_t width) {
    std::array<std::uint8_t, 8> b{};
    if (!take(width) || !in_.read(std::span(b).first(width))) {
      fail();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{b[i]} << (8 * i);
    return v;
  }
  BodyReader& in_;
  std::uint64_t allowance_;
  std::uint64_t used_ = 0;
  bool ok_ = true;
};

// The size on disk now of the file `name` in `dir`; 0 when there is none.
std::uint64_t size_on_disk(const std::string& dir, const std::string& name) {
  File::Identity now;
  return is_journaled_name(name) && path_identity(join_path(dir, name), &now) == DB_OK ? now.size : 0;
}

// Parses a body whose checksum matched. DB_ERR_DAMAGED if it does not hold
// together: such a journal was not written by commit(), so it is kept for a
// person to look at rather than acted on or dropped.
status_t decode_body(BodyReader& in, const std::string& dir, JournalBody* out) {
  Decoder dec(in, kBodyAllowance);
  JournalBody body;
  const std::uint32_t file_count = dec.u32();
  for (std::uint32_t i = 0; i < file_count && dec.ok(); ++i) {
    SavedFile file;
    file.name = dec.text();
    // A name counts once towards the allowance.
    for (const SavedFile& earlier : body.files)
      if (earlier.name == file.name) return DB_ERR_DAMAGED;
    dec.allow(kBodyBytesPerFileByte * std::min(size_on_disk(dir, file.name), kMaxFileSize));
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
      region.saved = dec.bytes(dec.u32());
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
    body.files.push_back(std::move(file));
  }
  const std::uint8_t has_list = dec.u8();
  auto entry = [&](TakenList* e, bool named) {
    const std::uint8_t slot = dec.u8();
    e->slot = slot & 0x7F;
    e->removed = (slot & 0x80) != 0;
    if (named) e->list = dec.text();
    e->inode = dec.u64();
    e->consumed = dec.u64();
    e->crc = dec.u32();
    return dec.ok() && (e->slot < kTakenSlots || e->slot == kInPlace);
  };
  if (has_list == 1 || has_list == 2) {
    // An earlier version's list, taken to commit.lst.
    SavedTake take;
    take.name = dec.text();
    take.taken.list = take.name;
    take.taken.consumed = dec.u64();
    take.taken.crc = dec.u32();
    if (has_list == 2) {
      (void)dec.u64();  // its device, which identity no longer asks for
      take.taken.inode = dec.u64();
    }
    take.after.push_back(take.taken);
    body.list = std::move(take);
  } else if (has_list == 3) {
    SavedTake take;
    take.name = dec.text();
    if (!take.name.empty()) {
      take.taken.list = take.name;
      if (!entry(&take.taken, false)) return DB_ERR_DAMAGED;
    }
    const std::uint8_t count = dec.u8();
    if (count > kMaxTakenLists) return DB_ERR_DAMAGED;
    for (std::uint8_t i = 0; i < count; ++i) {
      TakenList e;
      if (!entry(&e, true)) return DB_ERR_DAMAGED;
      take.after.push_back(std::move(e));
    }
    body.list = std::move(take);
  } else if (has_list != 0) {
    return DB_ERR_DAMAGED;
  }
  if (body.list && !body.list->name.empty()) {
    if (!is_journaled_name(body.list->name)) return DB_ERR_DAMAGED;
    for (const SavedFile& file : body.files)
      if (file.name == body.list->name) return DB_ERR_DAMAGED;
  }
  if (in.status() != DB_OK) return in.status();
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
  // The second byte of a double-byte character may be '\\' (code pages 932,
  // 936, 950): the name is scanned character by character.
  return !name.empty() && name != "." && name != ".." && name.size() <= 0xFFFF &&
         winrules::is_plain_name(name, is_lead_byte) && name != kJournalName &&
         !is_taken_name(name);
}

bool holds_state(const Header& header, const std::array<std::uint8_t, 4>& state) {
  return std::equal(kMagic.begin(), kMagic.end(), header.begin()) &&
         std::equal(state.begin(), state.end(), header.begin() + kStateOffset);
}

// The header of an idle journal: the file `self` holds nothing.
Header idle_header(const File::Identity& self, std::uint64_t last_body) {
  Header header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  std::copy(kIdle.begin(), kIdle.end(), header.begin() + kStateOffset);
  for (int i = 0; i < 4; ++i) header[12 + i] = static_cast<std::uint8_t>(last_body >> (8 * i));
  for (int i = 0; i < 8; ++i) {
    header[16 + i] = static_cast<std::uint8_t>(self.device >> (8 * i));
    header[24 + i] = static_cast<std::uint8_t>(self.inode >> (8 * i));
  }
  return header;
}

std::uint64_t last_body_offset(const Header& header) {
  if (!holds_state(header, kIdle)) return 0;
  std::uint64_t at = 0;
  for (int i = 0; i < 4; ++i) at |= std::uint64_t{header[12 + i]} << (8 * i);
  return at;
}

std::uint64_t next_body_offset(const File& journal) {
  Header header{};
  if (read_header(journal, &header) != DB_OK || last_body_offset(header) != kBodyOffset)
    return kBodyOffset;
  return std::max(kBodyOffset, (journal.size() + kSector - 1) / kSector * kSector);
}

std::uint64_t body_offset(const Header& header) {
  std::uint64_t at = 0;
  for (int i = 0; i < 4; ++i) at |= std::uint64_t{header[20 + i]} << (8 * i);
  return at == 0 ? kHeaderSize : at;
}

status_t read_header(const File& journal, Header* header) {
  *header = Header{};
  if (journal.size() < kHeaderSize) return DB_OK;
  return journal.read_at(0, *header);
}

namespace {

// Whether the file at the journal's name is one of ours (see the top of
// this file), its header as read_header() gave it.
status_t is_ours(const File& journal, const Header& header, bool* ours) {
  constexpr std::size_t kFamily = 6;  // "XBJRNL", without the version
  Header start = header;
  const auto present = static_cast<std::size_t>(std::min<std::uint64_t>(journal.size(), kHeaderSize));
  if (present < kHeaderSize) {
    start = Header{};
    if (status_t st = journal.read_at(0, std::span(start).first(present)); st != DB_OK) return st;
  }
  const auto begins = std::span(start).first(present);
  const bool family = std::equal(kMagic.begin(), kMagic.begin() + std::min(present, kFamily),
                                 begins.begin());
  bool state = false;
  if (present >= kStateOffset + 4)
    for (const auto& known : {kPending, kCommitted, kIdle, kReplacing})
      state = state || std::equal(known.begin(), known.end(), begins.begin() + kStateOffset);
  const bool zeros = std::all_of(begins.begin(), begins.end(), [](std::uint8_t b) { return b == 0; });
  *ours = family || state || zeros;
  return DB_OK;
}

// The CRC-32 of the body, read in pieces.
status_t body_crc(const File& journal, std::uint64_t base, std::uint64_t length, std::uint32_t* crc) {
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, length)));
  *crc = 0;
  for (std::uint64_t at = 0; at < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - at));
    if (status_t st = journal.read_at(base + at, std::span(piece).first(n)); st != DB_OK)
      return st;
    *crc = crc32(std::span(piece).first(n), *crc);
    at += n;
  }
  return DB_OK;
}

// The length of the body a header announces, and whether that length fits
// the file and the checksum holds (*whole); the body is read in pieces.
status_t check_body(const File& journal, const Header& header, std::uint32_t* length, bool* whole) {
  *whole = false;
  const std::uint64_t base = body_offset(header);
  std::uint32_t stored_crc = 0;
  *length = 0;
  for (int i = 0; i < 4; ++i) {
    *length |= std::uint32_t{header[12 + i]} << (8 * i);
    stored_crc |= std::uint32_t{header[16 + i]} << (8 * i);
  }
  if (journal.size() < base || *length > journal.size() - base) return DB_OK;
  std::uint32_t crc = 0;
  if (status_t st = body_crc(journal, base, *length, &crc); st != DB_OK) return st;
  *whole = crc == stored_crc;
  return DB_OK;
}

}  // namespace

status_t read_replacement(const File& journal, bool* torn, std::vector<SavedReplacement>* out) {
  *torn = true;
  out->clear();
  Header header{};
  if (status_t st = read_header(journal, &header); st != DB_OK) return st;
  if (!holds_state(header, kReplacing)) return DB_OK;
  std::uint32_t length = 0;
  bool whole = false;
  if (status_t st = check_body(journal, header, &length, &whole); st != DB_OK || !whole) return st;
  BodyReader in(journal, body_offset(header), length);
  Decoder dec(in, kBodyAllowance);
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
      return in.status() != DB_OK ? in.status() : DB_ERR_DAMAGED;
  }
  if (in.status() != DB_OK) return in.status();
  if (!dec.ok() || dec.left() != 0) return DB_ERR_DAMAGED;
  *torn = false;
  *out = std::move(files);
  return DB_OK;
}

// Reads the whole journal. A header or checksum that does not hold means the
// journal was torn while it was written, before any file was touched. An
// idle journal holds nothing to read. A file that is no journal of ours is
// `foreign`.
status_t read_journal(const File& journal, JournalState* state, JournalBody* body) {
  Header header{};
  *state = JournalState::torn;
  if (status_t st = read_header(journal, &header); st != DB_OK) return st;
  bool ours = false;
  if (status_t st = is_ours(journal, header, &ours); st != DB_OK) return st;
  if (!ours) {
    *state = JournalState::foreign;
    return DB_OK;
  }
  if (holds_state(header, kIdle)) {
    *state = JournalState::idle;
    return DB_OK;
  }
  const bool committed = holds_state(header, kCommitted);
  if (!committed && !holds_state(header, kPending)) return DB_OK;
  std::uint32_t body_length = 0;
  bool whole = false;
  if (status_t st = check_body(journal, header, &body_length, &whole); st != DB_OK || !whole)
    return st;
  BodyReader in(journal, body_offset(header), body_length);
  if (status_t st = decode_body(in, directory_of(journal.path()), body); st != DB_OK)
    return in.status() != DB_OK ? in.status() : st;
  *state = committed ? JournalState::committed : JournalState::pending;
  return DB_OK;
}

}  // namespace xbase::journal_internal
