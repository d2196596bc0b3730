// Atomic commit with a rollback journal, and its recovery (protocol in journal.h).
//
// The journal file:
//
//   0   magic "XBJRNL02"
//   8   state: "ROLL" (pending), "DONE" (committed) or "IDLE" (kept for the
//       next commit, holding nothing); the commit point is the aligned
//       4-byte rewrite of this field
//   12  pending or committed: u32 body length, u32 CRC-32 of the body,
//       zero up to 32. Idle: zero, then u64 device and u64 inode of the
//       journal file itself at 16 and 24 (see below).
//   32  body:
//       u32 file count; per file:
//         text name, u64 device, u64 inode, u64 original size, u64 new size,
//         u32 region count; per region:
//           u64 offset, u32 new length, u32 saved length, the saved
//           (original) bytes, then one u32 CRC-32 per sector piece of the
//           new bytes: [offset, offset + new length) cut at every multiple
//           of 512 and at the original and new sizes.
//       u8 has_list; if 1: text name, u64 size, u32 CRC-32 of its bytes.
//   A text is a u16 length and its bytes. Numbers are little-endian.
//
// Names are plain names inside the journal's directory, so recovery never
// writes outside it. A region saves only what lay inside the file's original
// size: cutting the file back to that size undoes any growth. When a file
// shrinks, the bytes cut off are saved as regions of new length 0.
//
// The journal file is kept between commits. A commit that finds it idle
// writes the new journal over the old bytes, so the file keeps its name and
// usually its size: the journal's sync in R1 is then a data sync alone, and
// no run creates or removes a name that needs the directory synced. A commit
// that creates the file syncs the directory with it in R1. An idle header
// names the journal's own device and inode: a journal copied to another
// place is a new file whose name nobody synced, and the commit that finds
// such a copy syncs the directory as if it had created it. Only a commit
// writes an idle header, after its commit mark is durable; recovery removes
// a journal it settled.
//
// The body is written as it is made, through a small buffer, so a large
// change costs no second copy of its originals in memory. A rollback reads
// the originals back from the journal, whether it runs in the committing
// process or in a later one.
//
// Every touch of a file goes through fileio.h, so fault injection and the
// trace see each step.
#include "xbase/journal.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "xbase/crc32.h"

namespace xbase {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'X', 'B', 'J', 'R', 'N', 'L', '0', '2'};
constexpr std::array<std::uint8_t, 4> kPending = {'R', 'O', 'L', 'L'};
constexpr std::array<std::uint8_t, 4> kCommitted = {'D', 'O', 'N', 'E'};
constexpr std::array<std::uint8_t, 4> kIdle = {'I', 'D', 'L', 'E'};
constexpr std::size_t kHeaderSize = 32;
constexpr std::uint64_t kStateOffset = 8;
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kMaxRegionLength = 0xFFFFFFFFu;
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 48;
// Shrink tails are saved in pieces of this size, well below the u32 limit.
constexpr std::uint64_t kTailPiece = std::uint64_t{1} << 30;
constexpr std::size_t kWriteBuffer = 1 << 20;
// An idle journal larger than this is cut back to it: one very large change
// does not keep its journal's size on disk for good.
constexpr std::uint64_t kKeptJournalSize = std::uint64_t{1} << 20;

// ---------------------------------------------------------------------------
// What a journal says.

struct SavedRegion {
  std::uint64_t offset = 0;
  std::uint32_t new_length = 0;
  std::vector<std::uint8_t> saved;  // the original bytes of the part inside the original size
  std::vector<std::uint32_t> crcs;  // of the new bytes, one per sector piece
};

struct SavedFile {
  std::string name;
  std::uint64_t device = 0, inode = 0;
  std::uint64_t original_size = 0, new_size = 0;
  std::vector<SavedRegion> regions;
};

struct SavedList {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

struct JournalBody {
  std::vector<SavedFile> files;
  std::optional<SavedList> list;
};

// The sector pieces of [offset, offset + length): the range cut at every
// multiple of kSector, and at the file's original and new sizes, since a
// power cut may leave the size at either, in the middle of a sector. Calls
// visit(begin, end) for each, in order.
template <class Visit>
void for_each_piece(std::uint64_t offset, std::uint64_t length, std::uint64_t original_size,
                    std::uint64_t new_size, Visit visit) {
  const std::uint64_t end = offset + length;
  for (std::uint64_t at = offset; at < end;) {
    std::uint64_t next = std::min(end, (at / kSector + 1) * kSector);
    for (std::uint64_t cut : {original_size, new_size})
      if (cut > at && cut < next) next = cut;
    visit(at, next);
    at = next;
  }
}

std::uint64_t piece_count(std::uint64_t offset, std::uint64_t length, std::uint64_t original_size,
                          std::uint64_t new_size) {
  std::uint64_t count = 0;
  for_each_piece(offset, length, original_size, new_size, [&](std::uint64_t, std::uint64_t) { ++count; });
  return count;
}

// A name recovery may safely join to the journal's directory.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 0xFFFF &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find(':') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Writing: the body goes to the file as it is made, through a buffer.

class JournalWriter {
 public:
  // The buffer is not cleared: a small change touches only the pages it fills.
  explicit JournalWriter(File* file)
      : file_(file), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kWriteBuffer)) {}

  void u8(std::uint8_t v) { bytes(std::span(&v, 1)); }
  void u16(std::uint16_t v) { number(v, 2); }
  void u32(std::uint32_t v) { number(v, 4); }
  void u64(std::uint64_t v) { number(v, 8); }
  void text(std::string_view s) {
    u16(static_cast<std::uint16_t>(s.size()));
    bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  void bytes(std::span<const std::uint8_t> b) {
    length_ += b.size();
    while (!b.empty() && status_ == DB_OK) {
      const std::size_t take = std::min(kWriteBuffer - used_, b.size());
      std::copy_n(b.begin(), take, buffer_.get() + used_);
      used_ += take;
      b = b.subspan(take);
      if (used_ == kWriteBuffer) flush();
    }
  }

  // Writes what is buffered and then the header, in the pending state.
  status_t finish() {
    flush();
    if (status_ != DB_OK) return status_;
    if (length_ > 0xFFFFFFFFu) return DB_ERR_TOO_LARGE;
    std::array<std::uint8_t, kHeaderSize> header{};
    std::copy(kMagic.begin(), kMagic.end(), header.begin());
    std::copy(kPending.begin(), kPending.end(), header.begin() + kStateOffset);
    for (int i = 0; i < 4; ++i) {
      header[12 + i] = static_cast<std::uint8_t>(length_ >> (8 * i));
      header[16 + i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
    }
    return file_->write_at(0, header);
  }
  status_t status() const { return status_; }

 private:
  // A number little-endian, straight into the buffer while it has room: a
  // large change writes millions of them.
  void number(std::uint64_t v, int width) {
    const auto n = static_cast<std::size_t>(width);
    if (kWriteBuffer - used_ < n) {
      std::array<std::uint8_t, 8> b{};
      for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
      bytes(std::span(b.data(), n));
      return;
    }
    for (std::size_t i = 0; i < n; ++i) buffer_[used_ + i] = static_cast<std::uint8_t>(v >> (8 * i));
    used_ += n;
    length_ += n;
    if (used_ == kWriteBuffer) flush();
  }
  // The checksum is taken here, over the whole buffer, rather than per
  // field.
  void flush() {
    if (used_ == 0 || status_ != DB_OK) return;
    const std::span<const std::uint8_t> full(buffer_.get(), used_);
    crc_ = crc32(full, crc_);
    status_ = file_->write_at(kHeaderSize + written_, full);
    written_ += used_;
    used_ = 0;
  }

  File* file_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kWriteBuffer bytes, the first used_ of them made
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;  // body bytes already in the file
  std::uint64_t length_ = 0;   // body bytes made so far
  std::uint32_t crc_ = 0;
  status_t status_ = DB_OK;
};

// The part of a region that lies inside the file's original size, in bytes.
std::uint64_t inside_length(const Region& region, std::uint64_t original_size) {
  if (region.offset >= original_size || region.data.empty()) return 0;
  return std::min<std::uint64_t>(region.data.size(), original_size - region.offset);
}

// Puts regions in ascending order and apart from each other, so that every
// byte of a file has one new value and one original. Overlapping regions are
// merged into buffers of `storage`, the later region winning, as if they
// had been written in their order. Regions that are in order already (as
// the table and the index hand them over) stay where they are.
void normalize(std::vector<Region>* regions, std::vector<std::vector<std::uint8_t>>* storage) {
  bool apart = true;
  for (std::size_t i = 1; apart && i < regions->size(); ++i)
    apart = (*regions)[i - 1].offset + (*regions)[i - 1].data.size() <= (*regions)[i].offset;
  if (apart) {
    std::erase_if(*regions, [](const Region& r) { return r.data.empty(); });
    return;
  }
  const std::vector<Region> given = std::move(*regions);
  std::vector<std::size_t> order(given.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return given[a].offset < given[b].offset; });
  std::vector<Region> out;
  for (std::size_t k = 0; k < order.size();) {
    const Region& first = given[order[k]];
    if (first.data.empty()) {
      ++k;
      continue;
    }
    std::uint64_t end = first.offset + first.data.size();
    std::size_t last = k + 1;
    while (last < order.size() && given[order[last]].offset < end) {
      end = std::max<std::uint64_t>(end, given[order[last]].offset + given[order[last]].data.size());
      ++last;
    }
    if (last == k + 1) {
      out.push_back(first);
    } else {
      // Apply the overlapping ones in their given order over the extent.
      std::vector<std::size_t> group(order.begin() + static_cast<std::ptrdiff_t>(k),
                                     order.begin() + static_cast<std::ptrdiff_t>(last));
      std::sort(group.begin(), group.end());
      std::vector<std::uint8_t> merged(end - first.offset);
      std::vector<bool> covered(merged.size(), false);
      for (std::size_t i : group) {
        const Region& r = given[i];
        std::copy(r.data.begin(), r.data.end(),
                  merged.begin() + static_cast<std::ptrdiff_t>(r.offset - first.offset));
        std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(r.offset - first.offset),
                    r.data.size(), true);
      }
      // A gap inside the extent keeps the file's bytes: read them, as
      // originals, when the journal is made. Split the extent there.
      std::size_t at = 0;
      storage->push_back(std::move(merged));
      const std::vector<std::uint8_t>& bytes = storage->back();
      while (at < bytes.size()) {
        std::size_t stop = at;
        while (stop < bytes.size() && covered[stop]) ++stop;
        if (stop > at) out.push_back(Region{first.offset + at, std::span(bytes).subspan(at, stop - at), {}});
        while (stop < bytes.size() && !covered[stop]) ++stop;
        at = stop;
      }
    }
    k = last;
  }
  *regions = std::move(out);
}

// Writes the journal entry of one file: its identity and sizes, then per
// region the original bytes (given, or read from the file; regions close to
// each other share one read) and the CRCs of the new bytes.
status_t write_file_entry(JournalWriter& out, const FileChange& change,
                          const std::vector<Region>& regions) {
  File::Identity identity;
  if (status_t st = change.file->identity(&identity); st != DB_OK) return st;
  const std::uint64_t original_size = change.original_size;
  const std::uint64_t new_size = change.new_size.value_or(std::max<std::uint64_t>(
      original_size, regions.empty() ? 0 : regions.back().offset + regions.back().data.size()));
  std::vector<std::uint64_t> tail_pieces;
  if (new_size < original_size)
    for (std::uint64_t at = new_size; at < original_size; at += kTailPiece) tail_pieces.push_back(at);

  out.text(name_of(change.file->path()));
  out.u64(identity.device);
  out.u64(identity.inode);
  out.u64(original_size);
  out.u64(new_size);
  out.u32(static_cast<std::uint32_t>(regions.size() + tail_pieces.size()));

  constexpr std::uint64_t kMaxGap = 4096;        // bytes between regions read along
  constexpr std::uint64_t kMaxSpan = 64 * 1024;  // bytes of one shared read
  std::vector<std::uint8_t> span;  // file bytes from span_offset, read for several regions
  std::uint64_t span_offset = 0;
  std::vector<std::uint8_t> scratch;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Region& region = regions[i];
    if (region.data.size() > kMaxRegionLength) return DB_ERR_TOO_LARGE;
    const std::uint64_t inside = inside_length(region, original_size);
    std::span<const std::uint8_t> saved;
    if (inside > 0 && region.original.size() >= inside) {
      saved = region.original.first(inside);
    } else if (inside > 0) {
      const bool covered = !span.empty() && region.offset >= span_offset &&
                           region.offset + inside <= span_offset + span.size();
      if (!covered && inside <= kMaxSpan) {
        // Stretch the read over the following regions that need reading and
        // lie close after this one.
        std::uint64_t end = region.offset + inside;
        for (std::size_t j = i + 1; j < regions.size(); ++j) {
          const Region& next = regions[j];
          const std::uint64_t next_inside = inside_length(next, original_size);
          if (next_inside == 0 || next.original.size() >= next_inside) continue;
          if (next.offset - end > kMaxGap || next.offset + next_inside - region.offset > kMaxSpan)
            break;
          end = next.offset + next_inside;
        }
        span_offset = region.offset;
        span.resize(end - region.offset);
        if (status_t st = change.file->read_at(span_offset, span); st != DB_OK) return st;
      }
      if (covered || inside <= kMaxSpan) {
        saved = std::span(span).subspan(region.offset - span_offset, inside);
      } else {
        scratch.resize(inside);
        if (status_t st = change.file->read_at(region.offset, scratch); st != DB_OK) return st;
        saved = scratch;
      }
    }
    out.u64(region.offset);
    out.u32(static_cast<std::uint32_t>(region.data.size()));
    out.u32(static_cast<std::uint32_t>(saved.size()));
    out.bytes(saved);
    for_each_piece(region.offset, region.data.size(), original_size, new_size,
                   [&](std::uint64_t a, std::uint64_t b) {
                     out.u32(crc32(region.data.subspan(a - region.offset, b - a)));
                   });
  }
  for (std::uint64_t at : tail_pieces) {
    scratch.resize(std::min(kTailPiece, original_size - at));
    if (status_t st = change.file->read_at(at, scratch); st != DB_OK) return st;
    out.u64(at);
    out.u32(0);
    out.u32(static_cast<std::uint32_t>(scratch.size()));
    out.bytes(scratch);
  }
  return out.status();
}

// ---------------------------------------------------------------------------
// Reading a journal back.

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
    if (!dec.ok() || !is_plain_name(file.name) || file.name == kJournalName ||
        file.name == kTakenListName)
      return DB_ERR_DAMAGED;
    for (const SavedFile& earlier : body.files)
      if (earlier.name == file.name) return DB_ERR_DAMAGED;
    body.files.push_back(std::move(file));
  }
  const std::uint8_t has_list = dec.u8();
  if (has_list == 1) {
    SavedList list;
    list.name = dec.text();
    list.size = dec.u64();
    list.crc = dec.u32();
    if (!is_plain_name(list.name) || list.name == kJournalName || list.name == kTakenListName)
      return DB_ERR_DAMAGED;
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

enum class JournalState { torn, pending, committed, idle };

using Header = std::array<std::uint8_t, kHeaderSize>;

bool holds_state(const Header& header, const std::array<std::uint8_t, 4>& state) {
  return std::equal(state.begin(), state.end(), header.begin() + kStateOffset);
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

// Reads the journal's header; *has_magic says whether it begins as ours do.
status_t read_header(const File& journal, Header* header, bool* has_magic) {
  *has_magic = false;
  if (journal.size() < kHeaderSize) return DB_OK;
  if (status_t st = journal.read_at(0, *header); st != DB_OK) return st;
  *has_magic = std::equal(kMagic.begin(), kMagic.end(), header->begin());
  return DB_OK;
}

// Reads the whole journal. A header or checksum that does not hold means the
// journal was torn while it was written, before any file was touched. An
// idle journal holds nothing to read.
status_t read_journal(const File& journal, JournalState* state, JournalBody* body) {
  Header header{};
  *state = JournalState::torn;
  bool has_magic = false;
  if (status_t st = read_header(journal, &header, &has_magic); st != DB_OK) return st;
  if (!has_magic) return DB_OK;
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

// ---------------------------------------------------------------------------
// Checking a journal against its files.

// The largest size the commit's writes could have given the file.
std::uint64_t largest_size(const SavedFile& saved) {
  std::uint64_t largest = std::max(saved.original_size, saved.new_size);
  for (const SavedRegion& region : saved.regions)
    largest = std::max<std::uint64_t>(largest, region.offset + region.new_length);
  return largest;
}

// Why `file` is not in a state the commit of `saved` could have left, or
// empty if it is: pending, every sector piece holds its original bytes or its
// new bytes; committed, every piece holds its new bytes.
status_t mismatch(const File& file, const SavedFile& saved, bool committed, bool check_identity,
                  std::string* why) {
  why->clear();
  File::Identity now;
  if (status_t st = file.identity(&now); st != DB_OK) return st;
  if (check_identity && (now.device != saved.device || now.inode != saved.inode)) {
    *why = saved.name + " is not the file the journal was made for (replaced or copied since)";
    return DB_OK;
  }
  const std::uint64_t size = file.size();
  const bool size_ok = committed ? size == saved.new_size
                                 : size >= std::min(saved.original_size, saved.new_size) &&
                                       size <= largest_size(saved);
  if (!size_ok) {
    *why = saved.name + " has a size (" + std::to_string(size) + ") the commit cannot have left";
    return DB_OK;
  }
  std::vector<std::uint8_t> bytes;
  for (const SavedRegion& region : saved.regions) {
    const std::uint64_t extent = std::max<std::uint64_t>(region.new_length, region.saved.size());
    const std::uint64_t present = region.offset >= size ? 0 : std::min(extent, size - region.offset);
    bytes.resize(present);
    if (status_t st = file.read_at(region.offset, bytes); st != DB_OK) return st;
    // The original bytes, where the file still has them and they count.
    auto holds_original = [&](std::uint64_t a, std::uint64_t b) {
      const std::uint64_t end = std::min<std::uint64_t>(b, region.offset + region.saved.size());
      for (std::uint64_t x = a; x < end; ++x) {
        if (x >= size) return x >= saved.new_size;  // cut off by the commit
        if (bytes[x - region.offset] != region.saved[x - region.offset]) return false;
      }
      return true;
    };
    // Bytes the commit cuts off hold their originals while the cut has not
    // landed; once committed, the size check has covered them.
    bool good = region.new_length != 0 || committed ||
                holds_original(region.offset, region.offset + region.saved.size());
    std::size_t piece = 0;
    for_each_piece(region.offset, region.new_length, saved.original_size, saved.new_size,
                   [&](std::uint64_t a, std::uint64_t b) {
                     const bool holds_new =
                         b <= size && crc32(std::span(bytes).subspan(a - region.offset, b - a)) ==
                                          region.crcs[piece];
                     ++piece;
                     // Past the new size nothing of the region is left to hold.
                     if (committed && a >= saved.new_size) return;
                     if (!holds_new && (committed || !holds_original(a, b))) good = false;
                   });
    if (!good) {
      *why = saved.name + " holds other bytes at offset " + std::to_string(region.offset) +
             " than the commit wrote or found (changed since)";
      return DB_OK;
    }
  }
  return DB_OK;
}

// Puts the saved bytes back and the original size. Regions go back last to
// first; the caller syncs.
status_t restore(File& file, const SavedFile& saved) {
  for (auto region = saved.regions.rbegin(); region != saved.regions.rend(); ++region) {
    if (region->saved.empty()) continue;
    if (status_t st = file.write_at(region->offset, region->saved); st != DB_OK) return st;
  }
  if (file.size() != saved.original_size) return file.truncate(saved.original_size);
  return DB_OK;
}

// The size and CRC-32 of a file's bytes, read through the layer.
status_t content_of(const std::string& path, std::uint64_t* size, std::uint32_t* crc) {
  File file;
  if (status_t st = File::open(path, Access::read_only, &file); st != DB_OK) return st;
  *size = file.size();
  *crc = 0;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (std::uint64_t at = 0; at < file.size();) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), file.size() - at));
    if (status_t st = file.read_at(at, std::span(chunk).first(n)); st != DB_OK) return st;
    *crc = crc32(std::span(chunk).first(n), *crc);
    at += n;
  }
  return DB_OK;
}

bool holds_list(const std::string& path, const SavedList& list) {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  return content_of(path, &size, &crc) == DB_OK && size == list.size && crc == list.crc;
}

// The place in `held` of the file `name` in `dir` names, opening and locking
// it (and adding it to `held`) if the caller does not hold it yet.
status_t hold(const std::string& dir, const std::string& name, std::vector<File>* held,
              std::size_t* out) {
  const std::string path = join_path(dir, name);
  File::Identity named;
  const bool exists = path_identity(path, &named) == DB_OK;
  for (std::size_t i = 0; i < held->size(); ++i) {
    const File& file = (*held)[i];
    File::Identity have;
    if ((directory_of(file.path()) == dir && name_of(file.path()) == name) ||
        (exists && file.identity(&have) == DB_OK && have.same_file(named))) {
      *out = i;
      return DB_OK;
    }
  }
  File file;
  if (status_t st = File::open(path, Access::read_write, &file); st != DB_OK) return st;
  held->push_back(std::move(file));
  *out = held->size() - 1;
  return DB_OK;
}

enum class Settle { automatic, apply, discard, inspect };

// Puts a list the commit had taken back under its name, if it is still in
// commit.lst and nothing took its name meanwhile; *moved says whether it did.
status_t put_list_back(const std::string& dir, const SavedList& list, bool* moved) {
  *moved = false;
  const std::string taken = join_path(dir, kTakenListName);
  if (!file_exists(taken)) return DB_OK;
  // A taken list that cannot be read now keeps the journal: it must not be
  // taken for another run's leftover and lost.
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  if (status_t st = content_of(taken, &size, &crc); st != DB_OK) return st;
  if (size != list.size || crc != list.crc) return DB_OK;
  const std::string name = join_path(dir, list.name);
  if (file_exists(name)) return holds_list(name, list) ? remove_file(taken) : DB_OK;
  if (status_t st = rename_file(taken, name); st != DB_OK) return st;
  *moved = true;
  return DB_OK;
}

status_t settle(const std::string& dir, std::vector<File>* held, Settle mode,
                JournalReport* report, File* kept = nullptr) {
  *report = JournalReport{};
  const std::string journal_file = journal_path(dir);
  File journal;
  status_t st = File::open(journal_file, Access::read_write, &journal);
  if (st == DB_ERR_MISSING) return DB_OK;
  // Another user's idle journal holds nothing to settle; the commit replaces it.
  if (st == DB_ERR_ACCESS && !has_unsettled_journal(dir)) return DB_OK;
  if (st != DB_OK) return st;

  JournalState state = JournalState::torn;
  JournalBody body;
  st = read_journal(journal, &state, &body);
  if (st == DB_OK && state == JournalState::idle) {  // kept for the next commit
    if (kept != nullptr) *kept = std::move(journal);
    return DB_OK;
  }
  report->found = true;
  if (st != DB_OK) {
    report->problem = "the journal is damaged";
    return st == DB_ERR_DAMAGED ? DB_ERR_JOURNAL : st;
  }
  if (state == JournalState::torn) {
    report->state = "torn";
    if (mode == Settle::inspect) return DB_OK;
    journal.close();
    return remove_file(journal_file);
  }
  const bool committed = state == JournalState::committed;
  report->state = committed ? "committed" : "pending";
  for (const SavedFile& file : body.files) report->files.push_back(file.name);
  if (body.list) report->files.push_back(body.list->name);

  // Every file it names, held exclusively, before anything is decided.
  std::vector<std::size_t> places;
  for (const SavedFile& saved : body.files) {
    std::size_t place = 0;
    st = hold(dir, saved.name, held, &place);
    if (st == DB_ERR_MISSING || st == DB_ERR_NOT_FILE) {
      report->problem = saved.name + " is missing";
      if (mode == Settle::discard) continue;
      return mode == Settle::inspect ? DB_OK : DB_ERR_JOURNAL;
    }
    if (st != DB_OK) return st;
    places.push_back(place);
  }
  std::vector<File*> files;
  for (std::size_t place : places) files.push_back(&(*held)[place]);

  // Applying a committed journal writes nothing to the files: the operator
  // says the change is in them. Every other settling checks them first.
  const bool check_files = mode != Settle::discard && !(committed && mode == Settle::apply);
  if (check_files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string why;
      // Rolling back writes into the files: they must be the very files. A
      // committed journal only tidies up, so bytes that prove the change is
      // in are enough, whichever disk the files were copied to.
      const bool check_identity = mode != Settle::apply && !committed;
      if (st = mismatch(*files[i], body.files[i], committed, check_identity, &why); st != DB_OK)
        return st;
      if (!why.empty()) {
        report->problem = why;
        return mode == Settle::inspect ? DB_OK : DB_ERR_JOURNAL;
      }
    }
    if (!committed && body.list && file_exists(join_path(dir, kTakenListName)) &&
        holds_list(join_path(dir, kTakenListName), *body.list) &&
        file_exists(join_path(dir, body.list->name)) &&
        !holds_list(join_path(dir, body.list->name), *body.list)) {
      report->problem = body.list->name + " was written anew since; the list the run had taken is " +
                        kTakenListName;
      return mode == Settle::inspect ? DB_OK : DB_ERR_JOURNAL;
    }
  }
  if (mode == Settle::inspect) return DB_OK;

  if (committed && mode != Settle::discard) {
    // The change is in: what is left is tidying up.
    const std::string taken = join_path(dir, kTakenListName);
    if (body.list && file_exists(taken) && holds_list(taken, *body.list)) (void)remove_file(taken);
  } else {
    if (!committed && mode != Settle::discard) {
      for (std::size_t i = 0; i < files.size(); ++i)
        if (st = restore(*files[i], body.files[i]); st != DB_OK) return st;
      if (st = sync_round(files, nullptr); st != DB_OK) return st;
    }
    // The list comes back before the journal goes, and durably so: a list
    // lost with its journal would lose its items.
    bool moved = false;
    if (body.list) {
      if (st = put_list_back(dir, *body.list, &moved); st != DB_OK) return st;
      if (moved && (st = sync_directory(dir)) != DB_OK) return st;
    }
  }
  journal.close();
  if (st = remove_file(journal_file); st != DB_OK) return st;
  return mode == Settle::discard ? sync_directory(dir) : DB_OK;
}

// ---------------------------------------------------------------------------
// The commit.

bool changes_anything(const std::vector<FileChange>& changes) {
  return std::any_of(changes.begin(), changes.end(), [](const FileChange& c) {
    return !c.regions.empty() || (c.new_size && *c.new_size != c.file->size());
  });
}

// Whether the list at `path` is still the file that was read, unchanged.
bool list_unchanged(const std::string& path, const ListToTake& list) {
  File::Identity now;
  return path_identity(path, &now) == DB_OK && now == list.identity;
}

// Takes a list away with no change to commit: nothing was added from it, so
// nothing is lost if the removal does not stick.
status_t remove_list(const ListToTake& list) {
  if (!list_unchanged(list.path, list)) return DB_ERR_FILE_CHANGED;
  return remove_file(list.path) == DB_OK ? DB_OK : DB_ERR_NOT_REMOVABLE;
}

// Writes a change's new bytes and size. Regions close to each other inside
// the file (the deletion flags of a purge lie a record apart) go out in one
// write of the span that covers them, the bytes between as the file holds
// them. A span never reaches over a 4 KiB page no region touches, so the
// pages the system writes back are the same, the system calls a few.
status_t write_change(FileChange& change, const std::vector<Region>& regions) {
  constexpr std::uint64_t kPage = 4096;
  constexpr std::uint64_t kMaxSpan = 64 * 1024;  // bytes of one shared write
  const std::uint64_t size = change.file->size();
  std::vector<std::uint8_t> span;
  for (std::size_t i = 0; i < regions.size();) {
    const std::uint64_t start = regions[i].offset;
    std::uint64_t end = start + regions[i].data.size();
    std::size_t last = i + 1;
    while (last < regions.size()) {
      const Region& next = regions[last];
      const std::uint64_t next_end = next.offset + next.data.size();
      if (next.offset / kPage > (end - 1) / kPage + 1 || next_end - start > kMaxSpan ||
          next_end > size)
        break;
      end = next_end;
      ++last;
    }
    status_t st = DB_OK;
    if (last == i + 1) {
      st = change.file->write_at(start, regions[i].data);
    } else {
      span.resize(end - start);
      st = change.file->read_at(start, span);
      for (std::size_t k = i; st == DB_OK && k < last; ++k)
        std::copy(regions[k].data.begin(), regions[k].data.end(),
                  span.begin() + static_cast<std::ptrdiff_t>(regions[k].offset - start));
      if (st == DB_OK) st = change.file->write_at(start, span);
    }
    if (st != DB_OK) return st;
    i = last;
  }
  if (change.new_size && *change.new_size != change.file->size())
    return change.file->truncate(*change.new_size);
  return DB_OK;
}

// Undoes a commit that failed before its commit mark was durable, with the
// originals as the journal holds them. If the mark may have reached the
// journal, it is first turned back to pending, so that a crash in the middle
// of this leaves a journal that rolls back, not forward. On any failure the
// journal stays for recovery.
void roll_back(File& journal, const std::string& dir, std::vector<FileChange>& changes,
               std::size_t files_touched, bool list_taken, bool mark_written) {
  if (mark_written && (journal.write_at(kStateOffset, kPending) != DB_OK || journal.sync() != DB_OK))
    return;
  JournalState state = JournalState::torn;
  JournalBody body;
  if (read_journal(journal, &state, &body) != DB_OK || state != JournalState::pending) return;
  std::vector<File*> files;
  for (std::size_t i = 0; i < files_touched; ++i) {
    if (restore(*changes[i].file, body.files[i]) != DB_OK) return;
    files.push_back(changes[i].file);
  }
  if (sync_round(files, nullptr) != DB_OK) return;
  if (list_taken) {
    bool moved = false;
    if (put_list_back(dir, *body.list, &moved) != DB_OK || !moved || sync_directory(dir) != DB_OK)
      return;
  }
  journal.close();
  (void)remove_file(journal_path(dir));
}

// Checks that an open journal is idle, ready to be written over.
// *name_durable says whether its name is known to be on disk already: it is
// when its header names this very file, which a commit wrote only after
// syncing the name. A journal that is not idle was left unsettled, which the
// opens of the files prevent: DB_ERR_JOURNAL.
status_t check_idle(const File& journal, bool* name_durable) {
  *name_durable = false;
  Header header{};
  bool has_magic = false;
  File::Identity self;
  if (status_t st = read_header(journal, &header, &has_magic); st != DB_OK) return st;
  if (!has_magic || !holds_state(header, kIdle)) return DB_ERR_JOURNAL;
  if (status_t st = journal.identity(&self); st != DB_OK) return st;
  *name_durable = header == idle_header(self);
  return DB_OK;
}

// Opens the journal file for a commit, or creates it (its name is then new)
// with the permissions of `like`, the first file it protects: whoever may
// change that file may then write its journal. An idle journal this user may
// read but not write, another user's, is replaced.
status_t open_journal(const std::string& dir, File* journal, bool* name_durable,
                      const File* like) {
  *name_durable = false;
  const std::string path = journal_path(dir);
  status_t st = File::open(path, Access::read_write, journal);
  if (st == DB_ERR_ACCESS && !has_unsettled_journal(dir) && remove_file(path) == DB_OK)
    st = DB_ERR_MISSING;
  if (st == DB_ERR_MISSING) return File::create(path, journal, like);
  return st == DB_OK ? check_idle(*journal, name_durable) : st;
}

// Turns a journal whose commit is durable into an idle one, kept for the
// next commit, and cuts back the space a very large change left in it. No
// wait: a journal that comes back committed after a power cut is finished
// by the next open, one cut short reads as torn, and neither touches the
// files it names.
void make_idle(File& journal) {
  File::Identity self;
  if (journal.identity(&self) != DB_OK || journal.write_at(0, idle_header(self)) != DB_OK) return;
  if (journal.size() > kKeptJournalSize) (void)journal.truncate(kKeptJournalSize);
}

}  // namespace

std::string journal_path(const std::string& dir) { return join_path(dir, kJournalName); }

bool has_unsettled_journal(const std::string& dir) {
  File journal;
  const status_t st = File::open(journal_path(dir), Access::read_only, &journal);
  if (st == DB_ERR_MISSING) return false;
  Header header{};
  bool has_magic = false;
  return st != DB_OK || read_header(journal, &header, &has_magic) != DB_OK || !has_magic ||
         !holds_state(header, kIdle);
}

status_t commit(std::vector<FileChange>& changes, const ListToTake* list, File* kept) {
  for (const FileChange& change : changes)
    if (change.file == nullptr || !change.file->is_open()) return DB_ERR_ARGUMENT;
  const std::string dir = !changes.empty() ? directory_of(changes.front().file->path())
                          : list != nullptr ? directory_of(list->path)
                                            : std::string(".");
  std::vector<std::string> names;
  for (const FileChange& change : changes) names.push_back(name_of(change.file->path()));
  if (list != nullptr) names.push_back(name_of(list->path));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& path = i < changes.size() ? changes[i].file->path() : list->path;
    if (directory_of(path) != dir || !is_plain_name(names[i]) || names[i] == kJournalName ||
        names[i] == kTakenListName || std::count(names.begin(), names.end(), names[i]) != 1)
      return DB_ERR_ARGUMENT;
  }

  if (!changes_anything(changes)) return list != nullptr ? remove_list(*list) : DB_OK;

  std::vector<std::vector<std::uint8_t>> storage;
  for (FileChange& change : changes) normalize(&change.regions, &storage);

  // The journal stays open, and so locked, until the commit is settled.
  const std::string journal_file = journal_path(dir);
  File own;
  const bool use_kept = kept != nullptr && kept->is_open() && kept->path() == journal_file;
  File& journal = use_kept ? *kept : own;
  bool name_durable = false;
  status_t st = use_kept ? check_idle(journal, &name_durable)
                         : open_journal(dir, &journal, &name_durable, changes.front().file);
  if (st != DB_OK) return st;
  {
    JournalWriter out(&journal);
    out.u32(static_cast<std::uint32_t>(changes.size()));
    for (std::size_t i = 0; i < changes.size() && st == DB_OK; ++i)
      st = write_file_entry(out, changes[i], changes[i].regions);
    if (st == DB_OK) {
      out.u8(list != nullptr ? 1 : 0);
      if (list != nullptr) {
        out.text(name_of(list->path));
        out.u64(list->identity.size);
        out.u32(list->crc);
      }
      st = out.finish();
    }
  }
  // R1: the journal is durable, and so is its name in the directory.
  if (st == DB_OK) {
    File* journal_ptr = &journal;
    st = sync_round(std::span<File* const>(&journal_ptr, 1), name_durable ? nullptr : &dir);
  }
  if (st != DB_OK) {
    // No file was touched: the journal only has to go.
    journal.close();
    (void)remove_file(journal_file);
    return st;
  }

  // R2: the new bytes, and the list taken away where a rollback finds it.
  std::size_t files_touched = 0;
  for (std::size_t i = 0; st == DB_OK && i < changes.size(); ++i) {
    files_touched = i + 1;
    st = write_change(changes[i], changes[i].regions);
  }
  bool list_taken = false;
  if (st == DB_OK && list != nullptr) {
    const std::string taken = join_path(dir, kTakenListName);
    if (!list_unchanged(list->path, *list)) {
      st = DB_ERR_FILE_CHANGED;
    } else if (rename_file(list->path, taken) != DB_OK) {
      st = DB_ERR_NOT_REMOVABLE;
    } else {
      list_taken = true;
      // A writer that still had the list open may have changed it just now.
      if (!list_unchanged(taken, *list)) st = DB_ERR_FILE_CHANGED;
    }
  }
  if (st == DB_OK) {
    std::vector<File*> files;
    for (FileChange& change : changes) files.push_back(change.file);
    st = sync_round(files, list_taken ? &dir : nullptr);
  }

  // R3: the commit mark.
  bool mark_written = false;
  if (st == DB_OK) {
    mark_written = true;  // even a failed write may have put part of it down
    st = journal.write_at(kStateOffset, kCommitted);
    if (st == DB_OK) st = journal.sync();
  }
  if (st != DB_OK) {
    roll_back(journal, dir, changes, files_touched, list_taken, mark_written);
    return st;
  }

  // Committed. What is left is tidying up; a committed journal that stays
  // behind (or reappears after a power cut) is finished by settle_journal(),
  // so it stays while the taken list could not be removed.
  if (list_taken && remove_file(join_path(dir, kTakenListName)) != DB_OK) return DB_OK;
  make_idle(journal);
  return DB_OK;
}

status_t settle_journal(const std::string& dir, std::vector<File>* held, JournalReport* report,
                        File* kept) {
  return settle(dir, held, Settle::automatic, report, kept);
}

status_t apply_journal(const std::string& dir, std::vector<File>* held, JournalReport* report) {
  return settle(dir, held, Settle::apply, report);
}

status_t discard_journal(const std::string& dir, std::vector<File>* held, JournalReport* report) {
  return settle(dir, held, Settle::discard, report);
}

status_t inspect_journal(const std::string& dir, std::vector<File>* held, JournalReport* report) {
  return settle(dir, held, Settle::inspect, report);
}

}  // namespace xbase
