// Recovery of a journal in the replacing state: the whole files that
// replace_files() put in place of others, or place_files() under names that
// were free, finished after a stop.
//
// The journal names, for each file, its name, the name its new file was
// written under, and the device and inode of both (of the file replaced: all
// ones where there was none). Nothing is renamed until every entry is
// decided:
//
//   the name holds the new file           done (a new name still holding it
//                                         too is the leftover of a rename
//                                         made as a link and an unlink: it
//                                         goes)
//   the name holds the file replaced,     the new file is renamed over it
//   the new file under its own name
//   the name is free, the journal put     the new file is renamed to it,
//   nothing there before, the new file    never over a file
//   under its own name
//   anything else                         refused: another program made,
//                                         replaced or removed a file since
//
// applied (the operator's word for a copied or restored directory): the new
// files need only be under their names, and a name already holding a file
// with no new file left to put there counts as done. A free name never gets
// anything but its new file, and a file under it is never replaced.
#include <algorithm>
#include <string>
#include <vector>

#include "xbase/journal/journal_internal.h"

namespace xbase::journal_internal {

status_t settle_replacement(const std::string& dir, File& journal, std::vector<File>* held,
                            Settle mode, JournalReport* report) {
  bool torn = true;
  std::vector<SavedReplacement> body;
  status_t st = read_replacement(journal, &torn, &body);
  if (st != DB_OK) {
    report->problem = "the journal is damaged";
    return st == DB_ERR_DAMAGED ? DB_ERR_JOURNAL : st;
  }
  const std::string journal_file = journal_path(dir);
  if (torn) {
    // It was never complete: no rename was made.
    report->state = "torn";
    if (mode == Settle::inspect) return DB_OK;
    journal.close();
    return retire_journal(journal_file);
  }
  bool placing = true;
  for (const SavedReplacement& r : body) {
    report->files.push_back(r.name);
    placing = placing && r.placed();
  }
  report->state = placing ? "placing" : "replacing";
  if (mode == Settle::discard) {
    journal.close();
    if (st = retire_journal(journal_file); st != DB_OK) return st;
    return sync_directory(dir);
  }
  auto refuse = [&](const std::string& problem) {
    report->problem = problem;
    report->remedy = "agendadb journal discard";
    return mode == Settle::inspect ? DB_OK : DB_ERR_JOURNAL;
  };

  // Every entry decided before any rename: the held file a new file goes
  // over, or a free name, and the new files opened and locked.
  constexpr std::size_t kFree = ~std::size_t{0};
  std::vector<std::size_t> places(body.size(), kFree);
  std::vector<File> new_files(body.size());
  std::vector<bool> linked(body.size(), false);  // the new name holds the placed file too
  for (std::size_t i = 0; i < body.size(); ++i) {
    const SavedReplacement& r = body[i];
    const std::string path = join_path(dir, r.name), new_path = join_path(dir, r.new_name);
    File::Identity named, waiting;
    const bool new_there = path_identity(new_path, &waiting) == DB_OK;
    const bool new_is_ours = new_there && waiting.inode == r.new_inode;
    if (r.placed() && path_identity(path, &named) == DB_ERR_MISSING) {
      if (!new_there) return refuse(r.new_name + ", the file the journal puts under " + r.name + ", is missing");
      if (!new_is_ours && mode != Settle::apply)
        return refuse(r.new_name + " is not the file the journal was made for (replaced since)");
      if (mode == Settle::inspect) continue;
      if (st = File::open(new_path, Access::read_write, &new_files[i]); st != DB_OK) return st;
      continue;
    }
    std::size_t place = 0;
    st = hold(dir, r.name, held, &place);
    if (st == DB_ERR_MISSING || st == DB_ERR_NOT_FILE) return refuse(r.name + " is missing");
    if (st != DB_OK) return st;
    places[i] = place;
    File::Identity now;
    if (st = (*held)[place].identity(&now); st != DB_OK) return st;
    const bool replaced = now.inode == r.new_inode;
    const bool old_there = !r.placed() && now.inode == r.old_inode;
    if (replaced) {
      linked[i] = r.placed() && new_is_ours;
      continue;
    }
    if (mode == Settle::apply && !new_there) continue;
    if (new_there && !new_is_ours && mode != Settle::apply)
      return refuse(r.new_name + " is not the file the journal was made for (replaced since)");
    if (r.placed())
      return refuse(r.name + " holds a file the journal did not put there (made since)");
    if (!new_there || (mode != Settle::apply && !old_there))
      return refuse(r.name + " is neither the file the journal replaces nor its new file "
                             "(replaced or copied since)");
    if (mode == Settle::inspect) continue;
    if (st = File::open(new_path, Access::read_write, &new_files[i]); st != DB_OK) return st;
  }
  if (mode == Settle::inspect) return DB_OK;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (linked[i] && (st = remove_file(join_path(dir, body[i].new_name))) != DB_OK) return st;
    if (!new_files[i].is_open()) continue;
    if (places[i] == kFree) {
      if (st = new_files[i].move_to(join_path(dir, body[i].name)); st != DB_OK) return st;
      held->push_back(std::move(new_files[i]));
    } else {
      if (st = new_files[i].replace(&(*held)[places[i]]); st != DB_OK) return st;
      (*held)[places[i]] = std::move(new_files[i]);
    }
  }
  if (st = sync_directory(dir); st != DB_OK) return st;
  journal.close();
  return retire_journal(journal_file);
}

}  // namespace xbase::journal_internal

namespace xbase {

bool settles_at_missing_name(const std::string& dir) {
  using namespace journal_internal;
  File journal;
  if (File::open(journal_path(dir), Access::read_only, &journal) != DB_OK) return false;
  Header header{};
  if (read_header(journal, &header) != DB_OK) return false;
  if (holds_state(header, kReplacing)) {
    bool torn = true;
    std::vector<SavedReplacement> body;
    if (read_replacement(journal, &torn, &body) != DB_OK) return false;
    return torn || std::any_of(body.begin(), body.end(),
                               [](const SavedReplacement& r) { return r.placed(); });
  }
  JournalState state = JournalState::foreign;
  JournalBody body;
  return read_journal(journal, &state, &body) == DB_OK && state == JournalState::torn;
}

}  // namespace xbase
