// What the commit (journal.cpp) and recovery (journal_settle.cpp) share: the
// journal file's layout and constants, its writer and its reader
// (journal_file.cpp), and the steps that put a file and a taken list back.
// Not for use outside xbase/journal*.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/util/crc32.h"
#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"

namespace xbase::journal_internal {

inline constexpr std::array<std::uint8_t, 8> kMagic = {'X', 'B', 'J', 'R', 'N', 'L', '0', '2'};
inline constexpr std::array<std::uint8_t, 4> kPending = {'R', 'O', 'L', 'L'};
inline constexpr std::array<std::uint8_t, 4> kCommitted = {'D', 'O', 'N', 'E'};
inline constexpr std::array<std::uint8_t, 4> kIdle = {'I', 'D', 'L', 'E'};
// A replacement of whole files by new ones (replace_files()), durable and so
// to be finished.
inline constexpr std::array<std::uint8_t, 4> kReplacing = {'S', 'W', 'A', 'P'};
inline constexpr std::size_t kHeaderSize = 32;
// The journal's first sector holds the header and the record of the taken
// lists; bodies begin after it, so that writing one never touches the
// record. Journals of earlier versions begin their body at kHeaderSize.
inline constexpr std::uint64_t kBodyOffset = 512;
inline constexpr std::size_t kTakenRecordRoom = 512 - kHeaderSize;
inline constexpr std::uint64_t kStateOffset = 8;
inline constexpr std::uint64_t kSector = 512;
inline constexpr std::uint64_t kMaxRegionLength = 0xFFFFFFFFu;
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 48;
// Shrink tails are saved in pieces of this size, well below the u32 limit.
inline constexpr std::uint64_t kTailPiece = std::uint64_t{1} << 30;
// The journal is written a buffer at a time: the buffer starts at the first
// size (under the allocator's threshold for mapping memory of its own) and
// grows to the second.
inline constexpr std::size_t kFirstWriteBuffer = 64 * 1024;
inline constexpr std::size_t kWriteBuffer = 1 << 20;
// An idle journal larger than this is cut back to it: one very large change
// does not keep its journal's size on disk for good.
inline constexpr std::uint64_t kKeptJournalSize = std::uint64_t{1} << 20;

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

// What a commit does with the taken lists (journal_list.cpp): the set it
// leaves once it is in, and the list it takes under a reserved name, if any.
// The set before it is the record in the journal's first sector, which the
// commit does not touch before it is settled.
struct SavedTake {
  std::string name;                  // the list the commit takes, or empty
  TakenList taken;                   // that list: its slot, inode, size and CRC-32 read
  std::vector<TakenList> after;      // the set once the commit is in, `taken` included
};

// One file of a replacement: the file under `name`, replaced by the one
// written as `new_name`, each known by its device and inode.
// The device and inode a replacement's entry gives a file replaced where
// there was none (place_files()): the name was free, the new file takes it.
inline constexpr std::uint64_t kNoFile = ~std::uint64_t{0};

struct SavedReplacement {
  std::string name, new_name;
  std::uint64_t old_device = 0, old_inode = 0, new_device = 0, new_inode = 0;
  bool placed() const { return old_device == kNoFile && old_inode == kNoFile; }
};

struct JournalBody {
  std::vector<SavedFile> files;
  std::optional<SavedTake> list;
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

// The number of pieces for_each_piece() visits.
std::uint64_t piece_count(std::uint64_t offset, std::uint64_t length, std::uint64_t original_size,
                          std::uint64_t new_size);

// A name the journal may give a file it changes or the list it takes: a
// plain name that recovery may safely join to the journal's directory, and
// neither the journal's own nor the taken list's.
bool is_journaled_name(std::string_view name);

// ---------------------------------------------------------------------------
// Writing: the body goes to the file as it is made, through a buffer.

class JournalWriter {
 public:
  // The buffer is not cleared, and starts small: it doubles as it fills, up
  // to kWriteBuffer, so that a small change neither maps nor touches more
  // than it writes.
  JournalWriter(File* file, std::uint64_t base)
      : file_(file), base_(base),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kFirstWriteBuffer)) {}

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
      const std::size_t take = std::min(capacity_ - used_, b.size());
      std::copy_n(b.begin(), take, buffer_.get() + used_);
      used_ += take;
      b = b.subspan(take);
      if (used_ == capacity_) make_room();
    }
  }

  // Writes what is buffered and then the header, in `state`.
  status_t finish(const std::array<std::uint8_t, 4>& state = kPending) {
    flush();
    if (status_ != DB_OK) return status_;
    if (length_ > 0xFFFFFFFFu) return DB_ERR_TOO_LARGE;
    std::array<std::uint8_t, kHeaderSize> header{};
    std::copy(kMagic.begin(), kMagic.end(), header.begin());
    std::copy(state.begin(), state.end(), header.begin() + kStateOffset);
    for (int i = 0; i < 4; ++i) {
      header[12 + i] = static_cast<std::uint8_t>(length_ >> (8 * i));
      header[16 + i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
      header[20 + i] = static_cast<std::uint8_t>(base_ >> (8 * i));
    }
    return file_->write_at(0, header);
  }
  status_t status() const { return status_; }
  std::uint64_t base() const { return base_; }
  std::uint64_t end() const { return base_ + length_; }

 private:
  // A number little-endian, straight into the buffer while it has room: a
  // large change writes millions of them.
  void number(std::uint64_t v, int width) {
    const auto n = static_cast<std::size_t>(width);
    if (capacity_ - used_ < n) {
      std::array<std::uint8_t, 8> b{};
      for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
      bytes(std::span(b.data(), n));
      return;
    }
    for (std::size_t i = 0; i < n; ++i) buffer_[used_ + i] = static_cast<std::uint8_t>(v >> (8 * i));
    used_ += n;
    length_ += n;
    if (used_ == capacity_) make_room();
  }

  // A full buffer doubles while it is under kWriteBuffer; at that size it
  // goes to the file, whose write-back then starts while the rest is made.
  void make_room() {
    if (capacity_ >= kWriteBuffer) return flush();
    const std::size_t bigger = std::min(2 * capacity_, kWriteBuffer);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(bigger);
    std::copy_n(buffer_.get(), used_, grown.get());
    buffer_ = std::move(grown);
    capacity_ = bigger;
  }
  // The checksum is taken here, over the whole buffer, rather than per
  // field.
  void flush() {
    if (used_ == 0 || status_ != DB_OK) return;
    const std::span<const std::uint8_t> full(buffer_.get(), used_);
    crc_ = crc32(full, crc_);
    status_ = file_->write_at(base_ + written_, full);
    if (status_ == DB_OK) write_back_.wrote(base_ + written_, used_);
    written_ += used_;
    used_ = 0;
  }

  File* file_;
  std::uint64_t base_;  // where the body begins in the file
  WriteBackPacer write_back_{file_, kWriteBuffer};
  std::unique_ptr<std::uint8_t[]> buffer_;  // capacity_ bytes, the first used_ of them made
  std::size_t capacity_ = kFirstWriteBuffer;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;  // body bytes already in the file
  std::uint64_t length_ = 0;   // body bytes made so far
  std::uint32_t crc_ = 0;
  status_t status_ = DB_OK;
};

// ---------------------------------------------------------------------------
// The changes of a commit (journal_change.cpp).

// Puts a change's regions and one-byte changes in ascending order and apart
// from each other, so that every byte of its file has one new value and one
// original. Regions that overlap are merged, the later winning, into
// buffers of `storage`; one-byte changes that are not apart become regions
// the given ones win over.
void normalize(FileChange* change, std::vector<std::vector<std::uint8_t>>* storage);

// Writes the journal entry of a normalized change: its file's identity and
// sizes, then per region the original bytes (given, or read from the file)
// and the CRCs of the new bytes' sector pieces.
status_t write_file_entry(JournalWriter& out, const FileChange& change);

// Writes a normalized change's new bytes into its file, and its new size.
status_t write_change(FileChange& change);

// ---------------------------------------------------------------------------
// Reading a journal back.

// foreign: the file at the journal's name is not one of ours at all.
enum class JournalState { torn, pending, committed, idle, foreign };

using Header = std::array<std::uint8_t, kHeaderSize>;

// Whether the header is one of ours (its magic) in the state `state`.
bool holds_state(const Header& header, const std::array<std::uint8_t, 4>& state);

// The header of an idle journal: the file `self` holds nothing.
Header idle_header(const File::Identity& self, std::uint64_t last_body = 0);
// Where the body of the commit that made the journal idle began (0: none).
std::uint64_t last_body_offset(const Header& header);
// Where the next body written into the journal begins: never over the body
// of the commit before, whose idle header may not be on disk yet.
std::uint64_t next_body_offset(const File& journal);

// Where the body of a pending, committed or replacing journal begins.
std::uint64_t body_offset(const Header& header);

// Reads the journal's header; all zeros (no state at all) if the file is
// too short to hold one.
status_t read_header(const File& journal, Header* header);

// Reads the whole journal. A header or checksum that does not hold means the
// journal was torn while it was written, before any file was touched. An
// idle journal holds nothing to read. A file at the journal's name that is
// no journal of ours reads as foreign. What is read into memory is bounded
// by the sizes of the files the journal names (journal_file.cpp), never by
// a length it claims; a body that passes the bound is DB_ERR_DAMAGED.
status_t read_journal(const File& journal, JournalState* state, JournalBody* body);

// Reads a journal in the replacing state. *torn says its header or checksum
// does not hold (it was never complete, and no file was renamed);
// DB_ERR_DAMAGED for a body that does not hold together.
status_t read_replacement(const File& journal, bool* torn, std::vector<SavedReplacement>* out);

// ---------------------------------------------------------------------------
// Putting things back, for a rollback in the commit and in recovery
// (journal_settle.cpp).

// Puts the saved bytes back and the original size. Regions go back last to
// first; the caller syncs.
status_t restore(File& file, const SavedFile& saved);

// Whether a piece of the new bytes the commit of `saved` appended past the
// file's original size is anywhere in `file` now (journal_moved.cpp): the
// records it appended, moved by another program's pack.
status_t holds_moved_bytes(const File& file, const SavedFile& saved, bool* moved);

// The size and CRC-32 of the bytes of the file at `path`.
status_t content_of(const std::string& path, std::uint64_t* size, std::uint32_t* crc);

// The taken lists (journal_list.cpp).

// The record of the taken lists in `journal`'s first sector: empty when
// there is none. A record of an earlier version (one finished list, with no
// list name) reads as one entry in slot 0.
std::vector<TakenList> read_taken_record(const File& journal);

// Writes an idle header (naming `last_body`, the body to keep) and the
// record of `set` in one write of the first sector, synced if `durable`.
status_t write_idle(File& journal, const std::vector<TakenList>& set, bool durable,
                    std::uint64_t last_body = 0);

// Writes the record of `set` alone, leaving the header as it is: for a
// journal that must stand as it is while the record changes.
status_t write_record(File& journal, const std::vector<TakenList>& set);

// Puts the list a pending commit took back under its name, where that is
// free; where a new list lies there, adds the taken one to `set`, to be
// read from its start (the two stay two lists).
status_t put_back_taken(const std::string& dir, const SavedTake& take,
                        std::vector<TakenList>* set);

// What the commit finds at the reserved names: the taken lists of `before`
// whose files are still there (an inode of its own, or its consumed bytes),
// the reserved names holding something else, a free slot, and whether some
// entry's file is gone (the directory must then be synced before a record
// without it is).
struct TakenSurvey {
  std::vector<TakenList> present;
  std::string in_the_way;  // the first reserved name holding a file not ours
  int free_slot = -1;
  bool dropped = false;
};
// Whether `set` leaves room in the record for one more list kept in place
// of the list `name` (one already kept in place for it is replaced).
bool room_in_place(const std::vector<TakenList>& set, const std::string& name);
status_t survey_taken(const std::string& dir, const std::vector<TakenList>& before,
                      TakenSurvey* out);

// Removes each taken list of `set` whose bytes were all read and that no
// other program holds open (File::remove_unshared); `own` is an open of
// one of them the caller made (the list it just took), used for that one.
// The entries stay in `set`, marked removed; *removed says whether any
// file went, *failed (if given) whether a removal failed for another reason
// than another program's open.
void remove_unheld(const std::string& dir, std::vector<TakenList>& set, File* own,
                   bool* removed, bool* failed);

// Settles the taken lists of a journal being settled: rolled back, the
// list it took goes back under its name where that is free, or else is kept
// as a taken list read from its start; finished, the set it names is kept,
// less the lists nobody holds any more, removed. Writes the journal idle
// with the resulting record, without waiting: settling again gives the
// same record.
status_t settle_taken(File& journal, const std::string& dir, const SavedTake& take,
                      bool committed);

// ---------------------------------------------------------------------------
// Settling (journal_settle.cpp, journal_swap.cpp).

// What settling is asked to do: settle_journal(), apply_journal(),
// discard_journal() or inspect_journal().
enum class Settle { automatic, apply, discard, inspect };

// The place in `held` of the file `name` in `dir` names, opening and locking
// it (and adding it to `held`) if the caller does not hold it yet.
status_t hold(const std::string& dir, const std::string& name, std::vector<File>* held,
              std::size_t* out);

// Settles the journal `journal` of `dir`, in the replacing state
// (replace_files(), place_files()), as `mode` asks; fills `report`.
status_t settle_replacement(const std::string& dir, File& journal, std::vector<File>* held,
                            Settle mode, JournalReport* report);

// Removes a journal that was settled, or, where the directory refuses the
// removal, makes it idle in place (synced), so that it holds nothing.
status_t retire_journal(const std::string& path);

}  // namespace xbase::journal_internal
