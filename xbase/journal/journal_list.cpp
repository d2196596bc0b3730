// The taken lists: the BBS's lists a commit took, kept until no other
// program can write into them again (the protocol is in journal.h).
//
// A commit takes the list it read by renaming it, never over a file, to a
// free reserved name (commit.lst, commit1.lst to commit7.lst); with every
// one of them holding a list still held, it leaves the list under its own
// name and records it there (kInPlace), for later runs to read on. The file
// stays the list, the same inode, whatever is written into it later: a
// program that kept a descriptor on it, or waited in a lock on it while the
// run read it, writes there. Nothing of ours ever writes into such a file,
// and it is removed only once no other open of it exists (a write lease on
// POSIX, an open that shares nothing on Windows). Until then it stays, and
// the journal's record says how much of it was read: every later run of
// its list reads it again from there, so a name written into it is read
// once, however late.
//
// Identity is the inode and the bytes, never the device number (which
// differs between the nodes of a file server, while the inode does not) and
// never the bytes alone: two lists holding the same bytes are two lists. A
// file at a reserved name is the taken list of an entry when it has the
// entry's inode, or begins with the entry's consumed bytes (a directory
// copied whole); anything else there is another's, never read, written or
// removed, and refuses a commit that would take a list.
//
// The record lies in the journal's first sector, after the header, and is
// only ever written together with an idle header, in one write: a torn
// write of a sector is not a thing a disk does, and the bodies of pending
// journals begin after that sector, so the record of the taken lists before
// a commit survives every state the commit passes through. Its layout:
//
//   0   "TKN3"
//   4   u8 count; per entry: u8 slot (0x80 added once removed), u8 name length, the name, u64 inode,
//       u64 consumed, u32 CRC-32 of the consumed bytes
//   ... u32 CRC-32 of the record's bytes before it
//
// An earlier version kept "TOOK", u64 device, u64 inode, u64 size, u32
// CRC-32 of the one list its commit had taken (commit.lst): it reads as an
// entry without a list name, removed once nobody holds it and it holds no
// more than those bytes.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "xbase/journal/journal_internal.h"

namespace xbase {

using namespace journal_internal;

namespace {

constexpr std::array<std::uint8_t, 4> kRecordMagic = {'T', 'K', 'N', '3'};
constexpr std::array<std::uint8_t, 4> kOldRecordMagic = {'T', 'O', 'O', 'K'};
constexpr std::size_t kMaxListName = 12;  // 8.3: what a BBS name makes
constexpr std::uint8_t kRemovedFlag = 0x80;  // in an entry's slot byte

void put(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get(const std::uint8_t* at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The CRC-32 of the first `length` bytes of the file at `path`; false if it
// has fewer or cannot be read.
bool prefix_crc(const std::string& path, std::uint64_t length, std::uint32_t* crc) {
  File file;
  if (File::open(path, Access::read_only, &file) != DB_OK || file.size() < length) return false;
  *crc = 0;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (std::uint64_t at = 0; at < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - at));
    if (file.read_at(at, std::span(chunk).first(n)) != DB_OK) return false;
    *crc = crc32(std::span(chunk).first(n), *crc);
    at += n;
  }
  return true;
}

// Whether the file at `path` (its identity `now`) is the taken list `e`.
bool holds_entry(const std::string& path, const File::Identity& now, const TakenList& e) {
  if (e.removed) {
    std::uint32_t crc = 0;
    return now.inode == e.inode && now.size == e.consumed && prefix_crc(path, e.consumed, &crc) &&
           crc == e.crc;
  }
  if (now.inode == e.inode) return true;
  std::uint32_t crc = 0;
  return e.consumed > 0 && prefix_crc(path, e.consumed, &crc) && crc == e.crc;
}

std::vector<std::uint8_t> encode_record(const std::vector<TakenList>& set) {
  std::vector<std::uint8_t> r(kRecordMagic.begin(), kRecordMagic.end());
  r.push_back(static_cast<std::uint8_t>(set.size()));
  for (const TakenList& e : set) {
    r.push_back(static_cast<std::uint8_t>(e.slot | (e.removed ? kRemovedFlag : 0)));
    r.push_back(static_cast<std::uint8_t>(e.list.size()));
    r.insert(r.end(), e.list.begin(), e.list.end());
    put(r, e.inode, 8);
    put(r, e.consumed, 8);
    put(r, e.crc, 4);
  }
  put(r, crc32(r), 4);
  return r;
}

}  // namespace

std::string taken_name(int slot) {
  return slot == 0 ? std::string(kTakenListName) : "commit" + std::to_string(slot) + ".lst";
}

std::string taken_path(const std::string& dir, const TakenList& list) {
  return join_path(dir, list.slot == kInPlace ? list.list : taken_name(list.slot));
}

bool is_taken_name(std::string_view name) {
  for (int slot = 0; slot < kTakenSlots; ++slot)
    if (name == taken_name(slot)) return true;
  return false;
}

namespace journal_internal {

std::vector<TakenList> read_taken_record(const File& journal) {
  std::vector<TakenList> set;
  std::array<std::uint8_t, kTakenRecordRoom> r{};
  if (journal.size() < kHeaderSize + 4) return set;
  const auto have = static_cast<std::size_t>(
      std::min<std::uint64_t>(r.size(), journal.size() - kHeaderSize));
  if (journal.read_at(kHeaderSize, std::span(r).first(have)) != DB_OK) return set;
  if (std::equal(kOldRecordMagic.begin(), kOldRecordMagic.end(), r.begin())) {
    if (have < 32) return set;
    set.push_back(TakenList{0, "", get(r.data() + 12, 8), get(r.data() + 20, 8),
                            static_cast<std::uint32_t>(get(r.data() + 28, 4))});
    return set;
  }
  if (!std::equal(kRecordMagic.begin(), kRecordMagic.end(), r.begin()) || have < 9) return set;
  std::size_t at = 5;
  const std::size_t count = r[4];
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 2 > have) return {};
    TakenList e;
    e.slot = r[at] & ~kRemovedFlag;
    e.removed = (r[at] & kRemovedFlag) != 0;
    const std::size_t length = r[at + 1];
    at += 2;
    if (at + length + 20 > have || (e.slot >= kTakenSlots && e.slot != kInPlace) ||
        (e.slot == kInPlace && length == 0))
      return {};
    e.list.assign(reinterpret_cast<const char*>(r.data() + at), length);
    at += length;
    e.inode = get(r.data() + at, 8);
    e.consumed = get(r.data() + at + 8, 8);
    e.crc = static_cast<std::uint32_t>(get(r.data() + at + 16, 4));
    at += 20;
    set.push_back(std::move(e));
  }
  if (at + 4 > have || get(r.data() + at, 4) != crc32(std::span(r).first(at))) return {};
  return set;
}

status_t write_idle(File& journal, const std::vector<TakenList>& set, bool durable,
                    std::uint64_t last_body) {
  if (set.size() > kMaxTakenLists) return DB_ERR_ARGUMENT;
  for (const TakenList& e : set)
    if (e.list.size() > kMaxListName) return DB_ERR_ARGUMENT;
  File::Identity self;
  if (status_t st = journal.identity(&self); st != DB_OK) return st;
  const Header header = idle_header(self, last_body);
  std::vector<std::uint8_t> sector(header.begin(), header.end());
  // No record: zeros where its magic would be, so that none is left over.
  const std::vector<std::uint8_t> record =
      set.empty() ? std::vector<std::uint8_t>(4, 0) : encode_record(set);
  sector.insert(sector.end(), record.begin(), record.end());
  if (status_t st = journal.write_at(0, sector); st != DB_OK) return st;
  return durable ? journal.sync() : DB_OK;
}

status_t write_record(File& journal, const std::vector<TakenList>& set) {
  if (set.size() > kMaxTakenLists) return DB_ERR_ARGUMENT;
  return journal.write_at(kHeaderSize, set.empty() ? std::vector<std::uint8_t>(4, 0)
                                                   : encode_record(set));
}

status_t survey_taken(const std::string& dir, const std::vector<TakenList>& before,
                      TakenSurvey* out) {
  *out = TakenSurvey{};
  std::array<bool, kTakenSlots> ours{};
  for (const TakenList& e : before) {
    if (e.slot != kInPlace && (e.slot >= kTakenSlots || ours[e.slot])) continue;
    if (e.slot == kInPlace && !is_journaled_name(e.list)) continue;
    const std::string path = taken_path(dir, e);
    File::Identity now;
    const status_t st = path_identity(path, &now);
    if (st == DB_OK && holds_entry(path, now, e)) {
      TakenList kept = e;
      kept.inode = now.inode;
      out->present.push_back(std::move(kept));
      if (e.slot != kInPlace) ours[e.slot] = true;
      continue;
    }
    if (st != DB_OK && st != DB_ERR_MISSING && st != DB_ERR_NOT_FILE) return st;
    out->dropped = true;  // its file is gone; what lies at the name now is another's
  }
  for (int slot = 0; slot < kTakenSlots; ++slot) {
    if (ours[slot]) continue;
    if (file_exists(join_path(dir, taken_name(slot)))) {
      if (out->in_the_way.empty()) out->in_the_way = taken_name(slot);
    } else if (out->free_slot < 0) {
      out->free_slot = slot;
    }
  }
  return DB_OK;
}

void remove_unheld(const std::string& dir, std::vector<TakenList>& set, File* own,
                   bool* removed, bool* failed) {
  *removed = false;
  if (failed != nullptr) *failed = false;
  // One marked removed that is there again (a power cut undid the removal)
  // is removed again.
  for (TakenList& e : set) {
    const std::string path = taken_path(dir, e);
    File::Identity id;
    File mine;
    File* file = &mine;
    if (own != nullptr && own->is_open() && own->identity(&id) == DB_OK && id.inode == e.inode)
      file = own;
    else if (File::open(path, Access::read_only, &mine) != DB_OK)
      continue;  // held locked by a writer now, or gone
    // Bytes past those read are names a later run of the list adds.
    if (file->identity(&id) != DB_OK || id.inode != e.inode || id.size != e.consumed) continue;
    const status_t st = file->remove_unshared(path);
    if (st == DB_OK) *removed = e.removed = true;
    else if (st != DB_ERR_LOCKED && st != DB_ERR_UNSUPPORTED && failed != nullptr) *failed = true;
  }
}

status_t put_back_taken(const std::string& dir, const SavedTake& take,
                        std::vector<TakenList>* set) {
  if (take.name.empty() || take.taken.slot == kInPlace) return DB_OK;
  const std::string path = join_path(dir, taken_name(take.taken.slot));
  File::Identity now;
  if (path_identity(path, &now) != DB_OK || !holds_entry(path, now, take.taken)) return DB_OK;
  const status_t back = rename_no_replace(path, join_path(dir, take.name));
  if (back == DB_OK) return sync_directory(dir);
  if (back != DB_ERR_EXISTS) return back;
  // A new list lies under the name: the two stay two lists, and the taken
  // one is read from its start by the list's next run.
  const bool recorded = std::any_of(set->begin(), set->end(), [&](const TakenList& e) {
    return e.slot == take.taken.slot && e.inode == now.inode;
  });
  if (!recorded) set->push_back(TakenList{take.taken.slot, take.name, now.inode, 0, 0});
  return DB_OK;
}

status_t settle_taken(File& journal, const std::string& dir, const SavedTake& take,
                      bool committed) {
  const std::vector<TakenList> before = read_taken_record(journal);
  std::vector<TakenList> set = committed ? take.after : before;
  if (!committed) {
    if (status_t st = put_back_taken(dir, take, &set); st != DB_OK) return st;
  }
  if (committed) {
    // The lists nobody holds go now, and the record forgets them, and those
    // already gone, once their removal is durable.
    TakenSurvey now;
    if (status_t st = survey_taken(dir, set, &now); st != DB_OK) return st;
    set = std::move(now.present);
    bool removed = false;
    remove_unheld(dir, set, nullptr, &removed, nullptr);
    if (removed || now.dropped) {
      if (status_t st = sync_directory(dir); st != DB_OK) return st;
      if (status_t st = survey_taken(dir, set, &now); st != DB_OK) return st;
      set = std::move(now.present);
    }
  }
  // A record that names a list the one on disk does not is waited for: the
  // next commit writes its body over this journal's, after which it could
  // not be settled again. Any other is not: a journal that comes back
  // pending or committed after a power cut settles to it again, and a
  // record forgetting lists forgets only lists whose removal is durable.
  const bool news = std::any_of(set.begin(), set.end(), [&](const TakenList& e) {
    return std::none_of(before.begin(), before.end(), [&](const TakenList& b) {
      return b.slot == e.slot && b.inode == e.inode && b.consumed == e.consumed &&
             b.removed == e.removed;
    });
  });
  return write_idle(journal, set, news);
}

bool room_in_place(const std::vector<TakenList>& set, const std::string& name) {
  const auto same = std::count_if(set.begin(), set.end(), [&](const TakenList& e) {
    return e.slot == kInPlace && same_name(e.list, name);
  });
  return set.size() - static_cast<std::size_t>(same) < kMaxTakenLists;
}

}  // namespace journal_internal

status_t taken_lists(const std::string& dir, const File& journal, TakenLists* out) {
  *out = TakenLists{};
  TakenSurvey survey;
  const std::vector<TakenList> before =
      journal.is_open() ? read_taken_record(journal) : std::vector<TakenList>{};
  if (status_t st = survey_taken(dir, before, &survey); st != DB_OK) return st;
  out->lists = std::move(survey.present);
  out->in_the_way = std::move(survey.in_the_way);
  out->free_slot = survey.free_slot;
  out->room = survey.present.size() < kMaxTakenLists;
  return DB_OK;
}

bool has_taken_list(const std::string& dir, const std::string& list) {
  File journal;
  const status_t st = File::open(journal_path(dir), Access::read_only, &journal);
  if (st == DB_ERR_MISSING) return false;
  // Held by a program at work on the pair: its lists wait for a later run.
  if (st == DB_ERR_LOCKED) return false;
  if (st != DB_OK) return true;
  const std::vector<TakenList> set = read_taken_record(journal);
  return std::any_of(set.begin(), set.end(),
                     [&](const TakenList& e) { return same_name(e.list, list); });
}

}  // namespace xbase
