// The commit: a rollback journal written in three sync rounds (the protocol
// is in journal.h, the journal file's layout in journal_file.cpp).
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
#include "xbase/journal/journal.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "xbase/journal/journal_internal.h"

namespace xbase {

using namespace journal_internal;

namespace {

bool changes_anything(const std::vector<FileChange>& changes) {
  return std::any_of(changes.begin(), changes.end(), [](const FileChange& c) {
    return !c.regions.empty() || !c.bytes.empty() || (c.new_size && *c.new_size != c.file->size());
  });
}

// Whether the list at `path` is still the file that was read: the same
// inode, at least the bytes read, and those bytes unchanged.
bool list_unchanged(const std::string& path, const ListToTake& list) {
  File::Identity now;
  if (path_identity(path, &now) != DB_OK || now.inode != list.identity.inode ||
      now.size < list.identity.size)
    return false;
  File file;
  if (File::open(path, Access::read_only, &file) != DB_OK && (list.file == nullptr || !list.file->is_open()))
    return false;
  const File& reader = file.is_open() ? file : *list.file;
  std::uint32_t crc = 0;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (std::uint64_t at = 0; at < list.identity.size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), list.identity.size - at));
    if (reader.read_at(at, std::span(chunk).first(n)) != DB_OK) return false;
    crc = crc32(std::span(chunk).first(n), crc);
    at += n;
  }
  return crc == list.crc;
}

// Undoes a commit that failed before its commit mark was durable, with the
// originals as the journal holds them. If the mark may have reached the
// journal, it is first turned back to pending, so that a crash in the middle
// of this leaves a journal that rolls back, not forward. The list it took
// goes back under its name, or stays a taken list read from its start. On
// any failure the journal stays for recovery.
void roll_back(File& journal, const std::string& dir, std::vector<FileChange>& changes,
               std::size_t files_touched, bool mark_written) {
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
  if (body.list && settle_taken(journal, dir, *body.list, false) != DB_OK) return;
  journal.close();
  (void)retire_journal(journal_path(dir));
}

// Checks that an open journal is idle, ready to be written over.
// *name_durable says whether its name is known to be on disk already: it is
// when its header names this very file, which a commit wrote only after
// syncing the name. A journal that is not idle was left unsettled, which the
// opens of the files prevent: DB_ERR_JOURNAL.
status_t check_idle(const File& journal, bool* name_durable) {
  *name_durable = false;
  Header header{};
  File::Identity self;
  if (status_t st = read_header(journal, &header); st != DB_OK) return st;
  if (!holds_state(header, kIdle)) return DB_ERR_JOURNAL;
  if (status_t st = journal.identity(&self); st != DB_OK) return st;
  *name_durable = header == idle_header(self, last_body_offset(header));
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

// The journal a commit in `dir` writes: the idle one `kept` holds open for
// it, when it is that directory's, else `own`, opened or created as
// open_journal() does.
status_t take_journal(const std::string& dir, File* kept, const File* like, File* own,
                      File** journal, bool* name_durable) {
  const bool use_kept = kept != nullptr && kept->is_open() && kept->path() == journal_path(dir);
  *journal = use_kept ? kept : own;
  return use_kept ? check_idle(*kept, name_durable) : open_journal(dir, own, name_durable, like);
}

// Syncs a journal just written (`written` is how its writing ended), and the
// directory `dir` with it when its name is not durable yet. On any failure
// the journal is closed and removed: no file it protects was touched yet.
status_t make_durable(File& journal, bool name_durable, const std::string& dir, status_t written) {
  status_t st = written;
  if (st == DB_OK) {
    File* journal_ptr = &journal;
    st = sync_round(std::span<File* const>(&journal_ptr, 1), name_durable ? nullptr : &dir);
  }
  if (st != DB_OK) {
    journal.close();
    (void)retire_journal(journal_path(dir));
  }
  return st;
}

// Turns a journal whose commit is durable into an idle one, kept for the
// next commit, recording the taken lists `set` (null: the record stays as
// it is) and where its body lies, [base, end), and cuts back the space a
// very large change left past it. No wait:
// a journal that comes back committed after a power cut is finished by the
// next open, one cut short reads as torn, and neither touches the files it
// names; the record lies in the sector the header does.
void make_idle(File& journal, std::uint64_t base, std::uint64_t end,
               const std::vector<TakenList>* set) {
  if (set != nullptr) {
    if (write_idle(journal, *set, false, base) != DB_OK) return;
  } else {
    File::Identity self;
    if (journal.identity(&self) != DB_OK || journal.write_at(0, idle_header(self, base)) != DB_OK)
      return;
  }
  const std::uint64_t keep = std::max(kKeptJournalSize, end);
  if (journal.size() > keep) (void)journal.truncate(keep);
}

}  // namespace

namespace journal_internal {

// A settled journal goes; where the directory refuses its removal (the
// files writable, the directory not), it is made idle instead, so that the
// programs that only read get past it.
// A journal whose record names taken lists is made idle instead: the
// record is what tells later runs where to read them again.
status_t retire_journal(const std::string& path) {
  File journal;
  File::Identity self;
  if (File::open(path, Access::read_write, &journal) == DB_OK &&
      !read_taken_record(journal).empty()) {
    // Not waited for: the journal settles the same way again. One made
    // idle with its record already is left as it is.
    Header header{};
    if (status_t st = read_header(journal, &header); st != DB_OK) return st;
    if (holds_state(header, kIdle)) return DB_OK;
    if (status_t st = journal.identity(&self); st != DB_OK) return st;
    return journal.write_at(0, idle_header(self));
  }
  journal.close();
  const status_t removed = remove_file(path);
  if (removed == DB_OK) return DB_OK;
  if (File::open(path, Access::read_write, &journal) != DB_OK || journal.identity(&self) != DB_OK ||
      journal.write_at(0, idle_header(self)) != DB_OK || journal.sync() != DB_OK)
    return removed;
  return DB_OK;
}

}  // namespace journal_internal

std::string journal_path(const std::string& dir) { return join_path(dir, kJournalName); }

namespace {

// One file of a journal in the replacing state: the new file, and the file
// it replaces under `name`, or none where the name is free.
struct Swap {
  std::string name;
  const File* replaced = nullptr;
  File* replacement = nullptr;
};

// R1 and R2 of replace_files() and place_files(): the new files and their
// names are synced, then the journal naming every swap is written and
// synced. On DB_OK *journal points at the durable journal (`own`, or the
// idle one `kept` holds), whose body lies at [*base, *end). On a failure no journal stands, unless
// `over_unsettled` and the one it was to be renamed over.
status_t write_swap_journal(const std::string& dir, std::span<const Swap> swaps, File* kept,
                            bool over_unsettled, File* own, File** journal, std::uint64_t* base,
                            std::uint64_t* end) {
  std::vector<File*> new_files;
  for (const Swap& s : swaps) new_files.push_back(s.replacement);
  // R1: the new files are durable before any journal asks for them.
  if (status_t st = sync_round(new_files, &dir); st != DB_OK) return st;

  const File* like = swaps.front().replaced ? swaps.front().replaced : swaps.front().replacement;
  bool name_durable = false;
  const std::string staged = journal_path(dir) + ".new";
  status_t st = DB_OK;
  *journal = own;
  if (over_unsettled) {
    if (file_exists(staged)) (void)remove_file(staged);  // a stopped recovery's
    st = File::create(staged, own, like);
    // The journal it replaces records the taken lists: the new one does.
    std::vector<TakenList> carried;
    if (File standing; File::open(journal_path(dir), Access::read_only, &standing) == DB_OK)
      carried = read_taken_record(standing);
    if (st == DB_OK && !carried.empty()) st = write_idle(*own, carried, false);
  } else {
    st = take_journal(dir, kept, like, own, journal, &name_durable);
  }
  if (st != DB_OK) return st;
  *base = next_body_offset(**journal);
  *end = *base;
  {
    JournalWriter out(*journal, *base);
    out.u32(static_cast<std::uint32_t>(swaps.size()));
    for (const Swap& s : swaps) {
      File::Identity was{kNoFile, kNoFile}, now;
      if ((s.replaced && (st = s.replaced->identity(&was)) != DB_OK) ||
          (st = s.replacement->identity(&now)) != DB_OK)
        break;
      out.text(s.name);
      out.text(name_of(s.replacement->path()));
      out.u64(was.device);
      out.u64(was.inode);
      out.u64(now.device);
      out.u64(now.inode);
    }
    if (st == DB_OK) st = out.finish(kReplacing);
    *end = out.end();
  }
  // R2: the journal is durable: the moment of change.
  if (!over_unsettled) return make_durable(**journal, name_durable, dir, st);
  if (st == DB_OK) st = own->sync();
  if (st == DB_OK) st = rename_file(staged, journal_path(dir));
  if (st != DB_OK) {
    own->close();
    (void)remove_file(staged);
    return st;
  }
  return sync_directory(dir);
}

}  // namespace

status_t replace_files(std::span<const Replacement> replacements, File* kept,
                       bool over_unsettled) {
  if (replacements.empty()) return DB_OK;
  const std::string dir = directory_of(replacements.front().file->path());
  std::vector<Swap> swaps;
  for (const Replacement& r : replacements) {
    if (r.file == nullptr || r.replacement == nullptr || !r.file->is_open() ||
        !r.replacement->is_open() || directory_of(r.file->path()) != dir ||
        directory_of(r.replacement->path()) != dir ||
        !is_journaled_name(name_of(r.file->path())) ||
        !is_journaled_name(name_of(r.replacement->path())))
      return DB_ERR_ARGUMENT;
    swaps.push_back(Swap{name_of(r.file->path()), r.file, r.replacement});
  }
  File own;
  File* journal = nullptr;
  std::uint64_t base = 0, end = 0;
  if (status_t st =
          write_swap_journal(dir, swaps, kept, over_unsettled, &own, &journal, &base, &end);
      st != DB_OK)
    return st;
  // R3: the renames. One that fails leaves the journal to finish them.
  for (const Replacement& r : replacements) {
    if (status_t st = r.replacement->replace(r.file); st != DB_OK) return st;
    *r.file = std::move(*r.replacement);
  }
  if (status_t st = sync_directory(dir); st != DB_OK) return st;
  make_idle(*journal, base, end, nullptr);
  return DB_OK;
}

status_t place_files(std::span<const Placement> placements) {
  if (placements.empty()) return DB_OK;
  const std::string dir = directory_of(placements.front().path);
  std::vector<Swap> swaps;
  for (const Placement& p : placements) {
    if (p.file == nullptr || !p.file->is_open() || directory_of(p.path) != dir ||
        directory_of(p.file->path()) != dir || !is_journaled_name(name_of(p.path)) ||
        !is_journaled_name(name_of(p.file->path())) || name_of(p.path) == name_of(p.file->path()))
      return DB_ERR_ARGUMENT;
    swaps.push_back(Swap{name_of(p.path), nullptr, p.file});
  }
  File own;
  File* journal = nullptr;
  std::uint64_t base = 0, end = 0;
  if (status_t st = write_swap_journal(dir, swaps, nullptr, false, &own, &journal, &base, &end);
      st != DB_OK)
    return st;
  // R3: the renames, never over a file. One that fails leaves the journal.
  for (const Placement& p : placements)
    if (status_t st = p.file->move_to(p.path); st != DB_OK) return st;
  if (status_t st = sync_directory(dir); st != DB_OK) return st;
  // A new pair had no journal: none stays. Should the removal not reach
  // the disk, the journal that comes back finds every name holding its new
  // file, and settling it only removes it.
  journal->close();
  (void)retire_journal(journal_path(dir));
  return DB_OK;
}

namespace {

// The taken lists once this commit is in: those still there, each read
// again to where the run read it, and the list it takes, in `slot` or in
// place (kInPlace), instead of any entry for that very file.
std::vector<TakenList> taken_after(const TakenSurvey& survey, const ListToTake* list, int slot) {
  std::vector<TakenList> after;
  for (TakenList e : survey.present) {
    if (list != nullptr && slot >= 0 && e.slot == kInPlace &&
        e.inode == list->identity.inode)
      continue;
    if (list != nullptr)
      for (const TakenRead& read : list->reread)
        if (read.slot == e.slot && e.slot != kInPlace) e.consumed = read.to, e.crc = read.crc;
    after.push_back(std::move(e));
  }
  if (slot >= 0)
    after.push_back(TakenList{static_cast<std::uint8_t>(slot), name_of(list->path),
                              list->identity.inode, list->identity.size, list->crc});
  return after;
}

bool same_set(const std::vector<TakenList>& a, const std::vector<TakenList>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const TakenList& x, const TakenList& y) {
           return x.slot == y.slot && x.list == y.list && x.inode == y.inode &&
                  x.consumed == y.consumed && x.crc == y.crc && x.removed == y.removed;
         });
}

// With nothing to commit: the taken lists nobody holds any more go, and
// the record forgets them once their removal is durable.
status_t tidy_taken(const std::string& dir, File& journal, std::vector<TakenList> set,
                    bool dropped) {
  bool removed = false;
  remove_unheld(dir, set, nullptr, &removed, nullptr);
  if (!removed && !dropped) return DB_OK;
  if (status_t st = sync_directory(dir); st != DB_OK) return st;
  TakenSurvey now;
  if (status_t st = survey_taken(dir, set, &now); st != DB_OK) return st;
  Header header{};
  if (status_t st = read_header(journal, &header); st != DB_OK) return st;
  return write_idle(journal, now.present, false, last_body_offset(header));
}

}  // namespace

status_t commit(std::vector<FileChange>& changes, const ListToTake* list, File* kept) {
  for (const FileChange& change : changes)
    if (change.file == nullptr || !change.file->is_open()) return DB_ERR_ARGUMENT;
  const bool takes = list != nullptr && !list->path.empty();
  const std::string dir = !changes.empty() ? directory_of(changes.front().file->path())
                          : takes           ? directory_of(list->path)
                                            : std::string(".");
  std::vector<std::string> names;
  for (const FileChange& change : changes) names.push_back(name_of(change.file->path()));
  if (takes) names.push_back(name_of(list->path));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& path = i < changes.size() ? changes[i].file->path() : list->path;
    if (directory_of(path) != dir || !is_journaled_name(names[i]) ||
        std::count(names.begin(), names.end(), names[i]) != 1)
      return DB_ERR_ARGUMENT;
  }

  // The taken lists as the journal's record has them, and what lies at the
  // reserved names: a file there that is not ours is never written over or
  // removed, and refuses the taking of a list.
  File own;
  File* chosen = nullptr;
  bool name_durable = false;
  const bool use_kept = kept != nullptr && kept->is_open() && kept->path() == journal_path(dir);
  std::vector<TakenList> before;
  if (use_kept) {
    before = read_taken_record(*kept);
  } else if (File idle; File::open(journal_path(dir), Access::read_only, &idle) == DB_OK) {
    before = read_taken_record(idle);
  }
  TakenSurvey survey;
  if (status_t st = survey_taken(dir, before, &survey); st != DB_OK) return st;
  if (takes && !survey.in_the_way.empty()) return DB_ERR_EXISTS;
  // A free reserved name, or else the list stays where it is, recorded;
  // with no room for that either it cannot be taken.
  int slot = -1;
  if (takes) {
    const std::string name = name_of(list->path);
    std::vector<TakenList> others;
    for (const TakenList& e : survey.present)
      if (!(e.slot == kInPlace && e.inode == list->identity.inode)) others.push_back(e);
    if (survey.free_slot >= 0 && others.size() < kMaxTakenLists) slot = survey.free_slot;
    else if (room_in_place(others, name)) slot = kInPlace;
    else return DB_ERR_EXISTS;
  }
  const bool in_place = slot == kInPlace;
  const std::vector<TakenList> after = taken_after(survey, list, slot);

  if (!changes_anything(changes) && !takes && same_set(after, before)) {
    if (before.empty()) return DB_OK;
    File* journal = use_kept ? kept : &own;
    if (!use_kept && File::open(journal_path(dir), Access::read_write, &own) != DB_OK) return DB_OK;
    (void)tidy_taken(dir, *journal, before, survey.dropped);
    return DB_OK;
  }

  std::vector<std::vector<std::uint8_t>> storage;
  for (FileChange& change : changes) normalize(&change, &storage);

  // The journal stays open, and so locked, until the commit is settled.
  const File* like = !changes.empty() ? changes.front().file : nullptr;
  status_t st = take_journal(dir, kept, like, &own, &chosen, &name_durable);
  if (st != DB_OK) return st;
  File& journal = *chosen;
  // A journal made new (or another user's, replaced) lacks the record the
  // old one held: it goes into the first sector with the body, so that a
  // rollback finds the taken lists there.
  if (!same_set(read_taken_record(journal), before)) st = write_idle(journal, before, false);
  if (st != DB_OK) return make_durable(journal, name_durable, dir, st);
  const std::uint64_t base = next_body_offset(journal);
  std::uint64_t end = base;
  {
    JournalWriter out(&journal, base);
    out.u32(static_cast<std::uint32_t>(changes.size()));
    for (std::size_t i = 0; i < changes.size() && st == DB_OK; ++i)
      st = write_file_entry(out, changes[i]);
    if (st == DB_OK) {
      out.u8(3);
      out.text(takes ? name_of(list->path) : std::string());
      if (takes) {
        out.u8(static_cast<std::uint8_t>(slot));
        out.u64(list->identity.inode);
        out.u64(list->identity.size);
        out.u32(list->crc);
      }
      out.u8(static_cast<std::uint8_t>(after.size()));
      for (const TakenList& e : after) {
        out.u8(static_cast<std::uint8_t>(e.slot | (e.removed ? 0x80 : 0)));
        out.text(e.list);
        out.u64(e.inode);
        out.u64(e.consumed);
        out.u32(e.crc);
      }
      st = out.finish();
    }
    end = out.end();
  }
  // R1: the journal is durable, and so is its name in the directory.
  if (st = make_durable(journal, name_durable, dir, st); st != DB_OK) return st;

  // R2: the new bytes, and the list taken where a rollback finds it.
  std::size_t files_touched = 0;
  for (std::size_t i = 0; st == DB_OK && i < changes.size(); ++i) {
    files_touched = i + 1;
    st = write_change(changes[i]);
  }
  if (st == DB_OK && in_place) {
    if (!list_unchanged(list->path, *list)) st = DB_ERR_FILE_CHANGED;
  } else if (st == DB_OK && takes) {
    const std::string taken = join_path(dir, taken_name(slot));
    if (!list_unchanged(list->path, *list)) {
      st = DB_ERR_FILE_CHANGED;
    } else if (status_t moved = rename_no_replace(list->path, taken); moved != DB_OK) {
      st = moved == DB_ERR_EXISTS ? DB_ERR_EXISTS : DB_ERR_NOT_REMOVABLE;
    } else {
      pause_point("taken");
      // A writer that still had the list open may have rewritten it just
      // now: the bytes read must still be its first bytes. What it appended
      // is read by the next run.
      if (!list_unchanged(taken, *list)) st = DB_ERR_FILE_CHANGED;
    }
  }
  if (st == DB_OK) {
    std::vector<File*> files;
    for (FileChange& change : changes) files.push_back(change.file);
    // The rename, and the removals of taken lists the record forgets, are
    // durable before the commit mark.
    st = sync_round(files, (takes && !in_place) || survey.dropped ? &dir : nullptr);
  }

  // R3: the commit mark.
  bool mark_written = false;
  if (st == DB_OK) {
    mark_written = true;  // even a failed write may have put part of it down
    st = journal.write_at(kStateOffset, kCommitted);
    if (st == DB_OK) st = journal.sync();
  }
  if (st != DB_OK) {
    roll_back(journal, dir, changes, files_touched, mark_written);
    return st;
  }

  // Committed. What is left is tidying up: the taken lists nobody else
  // holds and whose every byte was read go; the record keeps them until a
  // later commit finds them gone, since their removal is not waited for.
  pause_point("committed");
  bool removed = false, failed = false;
  std::vector<TakenList> kept_lists = after;
  remove_unheld(dir, kept_lists, takes ? list->file : nullptr, &removed, &failed);
  // A removal the system refused stays for the next open, which finishes
  // the committed journal.
  if (!failed) make_idle(journal, base, end, &kept_lists);
  return DB_OK;
}

}  // namespace xbase
