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
  if (list_taken && keep_taken_list(journal, dir, *body.list, false) != DB_OK) return;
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
    (void)remove_file(journal_path(dir));
  }
  return st;
}

// Turns a journal whose commit is durable into an idle one, kept for the
// next commit, naming the list it took (`taken`, if any), and cuts back the
// space a very large change left in it. No
// wait: a journal that comes back committed after a power cut is finished
// by the next open, one cut short reads as torn, and neither touches the
// files it names.
void make_idle(File& journal, const ListToTake* taken) {
  File::Identity self;
  if (journal.identity(&self) != DB_OK) return;
  std::array<std::uint8_t, kHeaderSize + kFinishedListSize> idle{};
  const Header header = idle_header(self);
  std::copy(header.begin(), header.end(), idle.begin());
  std::span<const std::uint8_t> bytes(idle.data(), kHeaderSize);
  if (taken != nullptr) {
    const auto record = finished_list_record(taken->identity, taken->crc);
    std::copy(record.begin(), record.end(), idle.begin() + kHeaderSize);
    bytes = idle;
  }
  if (journal.write_at(0, bytes) != DB_OK) return;
  if (journal.size() > kKeptJournalSize) (void)journal.truncate(kKeptJournalSize);
}

}  // namespace

namespace journal_internal {

// A settled journal goes; where the directory refuses its removal (the
// files writable, the directory not), it is made idle instead, so that the
// programs that only read get past it.
status_t retire_journal(const std::string& path) {
  const status_t removed = remove_file(path);
  if (removed == DB_OK) return DB_OK;
  File journal;
  File::Identity self;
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
// idle one `kept` holds). On a failure no journal stands, unless
// `over_unsettled` and the one it was to be renamed over.
status_t write_swap_journal(const std::string& dir, std::span<const Swap> swaps, File* kept,
                            bool over_unsettled, File* own, File** journal) {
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
  } else {
    st = take_journal(dir, kept, like, own, journal, &name_durable);
  }
  if (st != DB_OK) return st;
  {
    JournalWriter out(*journal);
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
  if (status_t st = write_swap_journal(dir, swaps, kept, over_unsettled, &own, &journal);
      st != DB_OK)
    return st;
  // R3: the renames. One that fails leaves the journal to finish them.
  for (const Replacement& r : replacements) {
    if (status_t st = r.replacement->replace(r.file); st != DB_OK) return st;
    *r.file = std::move(*r.replacement);
  }
  if (status_t st = sync_directory(dir); st != DB_OK) return st;
  make_idle(*journal, nullptr);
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
  if (status_t st = write_swap_journal(dir, swaps, nullptr, false, &own, &journal); st != DB_OK)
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
    if (directory_of(path) != dir || !is_journaled_name(names[i]) ||
        std::count(names.begin(), names.end(), names[i]) != 1)
      return DB_ERR_ARGUMENT;
  }

  if (!changes_anything(changes)) return list != nullptr ? remove_list(*list) : DB_OK;
  // commit.lst is ours only while a journal names it: whatever is there now
  // is another's, never written over or removed, unless it is the list the
  // last finished commit took, brought back by a power cut.
  if (list != nullptr && file_exists(join_path(dir, kTakenListName))) {
    File idle;
    const bool use_kept = kept != nullptr && kept->is_open() && kept->path() == journal_path(dir);
    if (!use_kept && File::open(journal_path(dir), Access::read_only, &idle) != DB_OK)
      return DB_ERR_EXISTS;
    if (!taken_is_leftover(use_kept ? *kept : idle, dir)) return DB_ERR_EXISTS;
    idle.close();
    if (remove_file(join_path(dir, kTakenListName)) != DB_OK) return DB_ERR_EXISTS;
  }

  std::vector<std::vector<std::uint8_t>> storage;
  for (FileChange& change : changes) normalize(&change, &storage);

  // The journal stays open, and so locked, until the commit is settled.
  File own;
  File* chosen = nullptr;
  bool name_durable = false;
  status_t st = take_journal(dir, kept, changes.front().file, &own, &chosen, &name_durable);
  if (st != DB_OK) return st;
  File& journal = *chosen;
  {
    JournalWriter out(&journal);
    out.u32(static_cast<std::uint32_t>(changes.size()));
    for (std::size_t i = 0; i < changes.size() && st == DB_OK; ++i)
      st = write_file_entry(out, changes[i]);
    if (st == DB_OK) {
      out.u8(list != nullptr ? 2 : 0);
      if (list != nullptr) {
        out.text(name_of(list->path));
        out.u64(list->identity.size);
        out.u32(list->crc);
        out.u64(list->identity.device);
        out.u64(list->identity.inode);
      }
      st = out.finish();
    }
  }
  // R1: the journal is durable, and so is its name in the directory.
  if (st = make_durable(journal, name_durable, dir, st); st != DB_OK) return st;

  // R2: the new bytes, and the list taken away where a rollback finds it.
  std::size_t files_touched = 0;
  for (std::size_t i = 0; st == DB_OK && i < changes.size(); ++i) {
    files_touched = i + 1;
    st = write_change(changes[i]);
  }
  bool list_taken = false;
  if (st == DB_OK && list != nullptr) {
    const std::string taken = join_path(dir, kTakenListName);
    if (!list_unchanged(list->path, *list)) {
      st = DB_ERR_FILE_CHANGED;
    } else if (status_t moved = rename_no_replace(list->path, taken); moved != DB_OK) {
      st = moved == DB_ERR_EXISTS ? DB_ERR_EXISTS : DB_ERR_NOT_REMOVABLE;
    } else {
      list_taken = true;
      pause_point("taken");
      // A writer that still had the list open may have changed it just now,
      // or rewritten it in place keeping its size and time: its bytes tell.
      std::uint64_t size = 0;
      std::uint32_t crc = 0;
      if (!list_unchanged(taken, *list) || content_of(taken, &size, &crc) != DB_OK ||
          size != list->identity.size || crc != list->crc)
        st = DB_ERR_FILE_CHANGED;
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
  // so it stays while the taken list is not settled. Bytes a writer appended
  // to commit.lst after the check are names not added: they go back under
  // the list's name.
  pause_point("committed");
  if (list_taken) {
    const std::string taken = join_path(dir, kTakenListName);
    File::Identity now;
    if (path_identity(taken, &now) != DB_OK) return DB_OK;
    if (now.size == list->identity.size) {
      if (remove_file(taken) != DB_OK) return DB_OK;
    } else {
      JournalState state = JournalState::torn;
      JournalBody body;
      if (read_journal(journal, &state, &body) != DB_OK || !body.list ||
          keep_taken_list(journal, dir, *body.list, true) != DB_OK)
        return DB_OK;
    }
  }
  make_idle(journal, list_taken ? list : nullptr);
  return DB_OK;
}

}  // namespace xbase
