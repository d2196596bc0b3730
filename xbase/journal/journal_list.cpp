// The taken list: what becomes of commit.lst when a commit is rolled back or
// finished (the protocol is in journal.h).
//
// A commit renames the list it takes to commit.lst (R2). That file is the
// list, the same inode, whatever was written into it since: a program that
// held the list open and appended after the rename wrote into commit.lst.
// So, once the journal is settled either way:
//
//   rolled back: every byte of commit.lst goes back under the list's name;
//   committed: the bytes the run read are in the table; those past them
//       (appended after the run's check) go back under the list's name.
//
// commit.lst is ours only while a journal names the list and commit.lst is
// that file (its device and inode), or holds exactly the bytes the run read
// (its size and CRC-32: a directory copied whole, or a journal of the first
// layout, which holds no identity). Anything else at that name is never
// renamed, written or removed.
//
// Going back is a rename that never replaces, when the whole file goes back
// and the list's name is free. When another list was written under the name
// meanwhile, or only a tail goes back, the bytes are appended to the list
// under the name (created if absent): at its text's end (its first Ctrl-Z,
// or its end), after a CR LF where its last line has no line end. The
// append can be redone without doubling: before the list is touched, a
// merge record past the journal's body is synced, naming the list's device
// and inode, where the bytes go and which bytes of commit.lst they are, with
// their CRC-32. Recovery that finds the record and the bytes in place only
// removes commit.lst; one that finds them missing or torn writes them again
// at the same place. commit.lst is removed only after the list under the
// name is synced, and a writer still appending to commit.lst meanwhile gets
// a further round for what it added.
//
// A finished commit removes commit.lst and marks its journal idle without
// waiting for either; a power cut may bring commit.lst back beside an idle
// journal. The idle journal therefore names the list it took (device,
// inode, size, CRC-32, after the idle header), and the next commit removes
// a commit.lst that is exactly that file: its names are in.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "xbase/journal/journal_internal.h"

namespace xbase::journal_internal {
namespace {

constexpr std::array<std::uint8_t, 4> kMergeMagic = {'M', 'E', 'R', 'G'};
constexpr std::size_t kMergeRecordSize = 66;
constexpr std::uint8_t kCtrlZ = 0x1A;
constexpr int kMaxRounds = 16;

// What is being appended to the list under the list's name.
struct MergeRecord {
  std::uint64_t device = 0, inode = 0;  // the list the bytes go to
  std::uint64_t at = 0;                 // where they go in it
  std::uint64_t from = 0, length = 0;   // the bytes of commit.lst they are
  std::uint8_t line_end = 0;            // 0, or 2 for a CR LF before them
  std::uint8_t end_mark = 0;            // 1 for a Ctrl-Z after them
  std::uint32_t crc = 0;                // of the bytes written at `at`

  std::uint64_t total() const { return line_end + length + end_mark; }
};

void put(std::uint8_t* at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get(const std::uint8_t* at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

// Where the merge record lies, and the body CRC it must carry: right after
// the body the header describes.
bool merge_place(const File& journal, std::uint64_t* offset, std::uint32_t* body_crc) {
  Header header{};
  if (read_header(journal, &header) != DB_OK) return false;
  *offset = kHeaderSize + get(header.data() + 12, 4);
  *body_crc = static_cast<std::uint32_t>(get(header.data() + 16, 4));
  return true;
}

// The merge record of this journal's body, if one was written and holds.
bool read_merge_record(const File& journal, MergeRecord* out) {
  std::uint64_t offset = 0;
  std::uint32_t body_crc = 0;
  if (!merge_place(journal, &offset, &body_crc) || journal.size() < offset + kMergeRecordSize)
    return false;
  std::array<std::uint8_t, kMergeRecordSize> r{};
  if (journal.read_at(offset, r) != DB_OK) return false;
  if (!std::equal(kMergeMagic.begin(), kMergeMagic.end(), r.begin()) ||
      get(r.data() + 4, 4) != body_crc ||
      get(r.data() + 62, 4) != crc32(std::span(r).first(62)))
    return false;
  out->device = get(r.data() + 8, 8);
  out->inode = get(r.data() + 16, 8);
  out->at = get(r.data() + 24, 8);
  out->from = get(r.data() + 32, 8);
  out->length = get(r.data() + 40, 8);
  out->line_end = r[56];
  out->end_mark = r[57];
  out->crc = static_cast<std::uint32_t>(get(r.data() + 58, 4));
  return (out->line_end == 0 || out->line_end == 2) && out->end_mark <= 1;
}

status_t write_merge_record(File& journal, const MergeRecord& m) {
  std::uint64_t offset = 0;
  std::uint32_t body_crc = 0;
  if (!merge_place(journal, &offset, &body_crc)) return DB_ERR_IO;
  std::array<std::uint8_t, kMergeRecordSize> r{};
  std::copy(kMergeMagic.begin(), kMergeMagic.end(), r.begin());
  put(r.data() + 4, body_crc, 4);
  put(r.data() + 8, m.device, 8);
  put(r.data() + 16, m.inode, 8);
  put(r.data() + 24, m.at, 8);
  put(r.data() + 32, m.from, 8);
  put(r.data() + 40, m.length, 8);
  r[56] = m.line_end;
  r[57] = m.end_mark;
  put(r.data() + 58, m.crc, 4);
  put(r.data() + 62, crc32(std::span(r).first(62)), 4);
  if (status_t st = journal.write_at(offset, r); st != DB_OK) return st;
  return journal.sync();
}

// The bytes written at `at`: the line end, commit.lst's bytes, the Ctrl-Z.
status_t merged_bytes(const File& taken, const MergeRecord& m, std::vector<std::uint8_t>* out) {
  if (m.from + m.length > taken.size()) return DB_ERR_FILE_CHANGED;
  out->assign(m.total(), kCtrlZ);
  if (m.line_end == 2) (*out)[0] = '\r', (*out)[1] = '\n';
  return taken.read_at(m.from, std::span(*out).subspan(m.line_end, m.length));
}

// Plans the append of commit.lst's bytes past `from` to `target`: at the end
// of its text, after a line end where its last line lacks one. Where the
// text ended at a Ctrl-Z with bytes after it, a Ctrl-Z follows the merged
// bytes, so that what lay past the old one stays past the text.
status_t plan_merge(const File& target, const File& taken, std::uint64_t from, MergeRecord* m) {
  std::vector<std::uint8_t> bytes(target.size());
  if (status_t st = target.read_at(0, bytes); st != DB_OK) return st;
  File::Identity id;
  if (status_t st = target.identity(&id); st != DB_OK) return st;
  m->device = id.device;
  m->inode = id.inode;
  m->at = static_cast<std::uint64_t>(std::find(bytes.begin(), bytes.end(), kCtrlZ) - bytes.begin());
  m->line_end = m->at > 0 && bytes[m->at - 1] != '\n' ? 2 : 0;
  m->end_mark = m->at + 1 < bytes.size() ? 1 : 0;
  m->from = from;
  m->length = taken.size() - from;
  std::vector<std::uint8_t> merged;
  if (status_t st = merged_bytes(taken, *m, &merged); st != DB_OK) return st;
  m->crc = crc32(merged);
  return DB_OK;
}

// Whether `target` holds the merged bytes at their place.
bool merged_in_place(const File& target, const MergeRecord& m) {
  if (target.size() < m.at + m.total()) return false;
  std::vector<std::uint8_t> there(m.total());
  return target.read_at(m.at, there) == DB_OK && crc32(there) == m.crc;
}

status_t remove_taken(const std::string& dir) {
  if (status_t st = remove_file(join_path(dir, kTakenListName)); st != DB_OK) return st;
  return sync_directory(dir);
}

constexpr std::array<std::uint8_t, 4> kFinishedMagic = {'T', 'O', 'O', 'K'};

}  // namespace

std::array<std::uint8_t, kFinishedListSize> finished_list_record(const File::Identity& list,
                                                                 std::uint32_t crc) {
  std::array<std::uint8_t, kFinishedListSize> r{};
  std::copy(kFinishedMagic.begin(), kFinishedMagic.end(), r.begin());
  put(r.data() + 4, list.device, 8);
  put(r.data() + 12, list.inode, 8);
  put(r.data() + 20, list.size, 8);
  put(r.data() + 28, crc, 4);
  return r;
}

bool taken_is_leftover(const File& journal, const std::string& dir) {
  std::array<std::uint8_t, kFinishedListSize> r{};
  Header header{};
  if (read_header(journal, &header) != DB_OK || !holds_state(header, kIdle) ||
      journal.size() < kHeaderSize + r.size() || journal.read_at(kHeaderSize, r) != DB_OK ||
      !std::equal(kFinishedMagic.begin(), kFinishedMagic.end(), r.begin()))
    return false;
  const std::string taken = join_path(dir, kTakenListName);
  File::Identity now;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  return path_identity(taken, &now) == DB_OK && now.device == get(r.data() + 4, 8) &&
         now.inode == get(r.data() + 12, 8) && content_of(taken, &size, &crc) == DB_OK &&
         size == get(r.data() + 20, 8) && crc == get(r.data() + 28, 4);
}

bool taken_is_ours(const std::string& dir, const SavedList& list) {
  const std::string taken = join_path(dir, kTakenListName);
  File::Identity now;
  if (path_identity(taken, &now) != DB_OK) return false;
  if (list.has_identity && now.device == list.device && now.inode == list.inode) return true;
  // A copy of the list as it was read (a directory copied or restored whole).
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  return content_of(taken, &size, &crc) == DB_OK && size == list.size && crc == list.crc;
}

status_t keep_taken_list(File& journal, const std::string& dir, const SavedList& list,
                         bool committed) {
  if (!taken_is_ours(dir, list)) return DB_OK;
  std::uint64_t from = committed ? list.size : 0;
  const std::string taken_path = join_path(dir, kTakenListName);
  const std::string name = join_path(dir, list.name);
  // A round per burst of a writer still appending to commit.lst; one that
  // never stops leaves it, with the journal, for a later settling.
  for (int round = 0;; ++round) {
    if (round == kMaxRounds) return DB_ERR_FILE_CHANGED;
    File taken;
    if (status_t st = File::open(taken_path, Access::read_only, &taken); st != DB_OK) return st;
    File::Identity t;
    if (status_t st = taken.identity(&t); st != DB_OK) return st;
    MergeRecord m;
    bool recorded = read_merge_record(journal, &m);

    File::Identity n;
    status_t named = path_identity(name, &n);
    if (named != DB_OK && named != DB_ERR_MISSING) return named;  // not a file: left to a person
    if (named == DB_OK && n.same_file(t)) break;  // a second name of the same file
    // Rounds before the recorded one are in the list under the name already.
    if (recorded && named == DB_OK && n.device == m.device && n.inode == m.inode && m.from >= from)
      from = m.from;
    else
      recorded = false;
    if (named == DB_ERR_MISSING && !committed && from == 0) {
      taken.close();
      status_t st = rename_no_replace(taken_path, name);
      if (st == DB_OK) return sync_directory(dir);
      if (st != DB_ERR_EXISTS) return st;
      continue;  // a list appeared under the name just now: merge into it
    }
    if (from >= t.size) break;
    if (named == DB_OK && !committed && from == 0) {
      // The whole list is there already under its name (copied back by hand).
      std::uint64_t size = 0;
      std::uint32_t crc = 0, taken_crc = 0;
      if (status_t st = content_of(name, &size, &crc); st != DB_OK) return st;
      if (status_t st = content_of(taken_path, &t.size, &taken_crc); st != DB_OK) return st;
      if (size == t.size && crc == taken_crc) break;
    }

    File target;
    const bool created = named == DB_ERR_MISSING;
    status_t st = created ? File::create(name, &target, &taken)
                          : File::open(name, Access::read_write, &target);
    if (st != DB_OK) return st;
    if (!recorded) {
      if (st = plan_merge(target, taken, from, &m); st != DB_OK) return st;
      if (st = write_merge_record(journal, m); st != DB_OK) return st;
    }
    if (!merged_in_place(target, m)) {
      // Missing or torn: written again, at the same place only.
      std::vector<std::uint8_t> merged;
      if (st = merged_bytes(taken, m, &merged); st != DB_OK) return st;
      if (crc32(merged) != m.crc) return DB_ERR_FILE_CHANGED;
      if (st = target.write_at(m.at, merged); st != DB_OK) return st;
    }
    File* synced = &target;
    if (st = sync_round(std::span<File* const>(&synced, 1), created ? &dir : nullptr); st != DB_OK)
      return st;
    from = m.from + m.length;
  }
  return remove_taken(dir);
}

}  // namespace xbase::journal_internal
