// Recovery: settling the journal an interrupted commit left (the protocol
// and the rules are in journal.h). Nothing is written to a file until every
// file the journal names is held, locked exclusively, and proven to be in a
// state the commit could have left; a journal that fails the proof is
// reported and left to the operator. Every touch of a file goes through
// fileio.h.
#include <string>
#include <vector>

#include "xbase/journal/journal_internal.h"

namespace xbase {

using namespace journal_internal;

namespace {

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

status_t settle(const std::string& dir, std::vector<File>* held, Settle mode,
                JournalReport* report, File* kept = nullptr) {
  *report = JournalReport{};
  const std::string journal_file = journal_path(dir);
  File journal;
  status_t st = File::open(journal_file, Access::read_write, &journal);
  if (st == DB_ERR_MISSING) return DB_OK;
  // Another user's idle journal holds nothing to settle; the commit replaces it.
  if (st == DB_ERR_ACCESS && !has_unsettled_journal(dir)) return DB_OK;
  // A FIFO, a device, a directory or a link at the name is not ours: it is
  // neither waited on nor touched.
  if (st == DB_ERR_NOT_FILE) {
    report->found = true;
    report->problem = std::string(kJournalName) + " is not a regular file";
    return DB_ERR_NOT_JOURNAL;
  }
  if (st != DB_OK) return st;

  JournalState state = JournalState::torn;
  JournalBody body;
  st = read_journal(journal, &state, &body);
  if (st == DB_OK && state == JournalState::idle) {  // kept for the next commit
    if (kept != nullptr) *kept = std::move(journal);
    return DB_OK;
  }
  report->found = true;
  if (st == DB_OK && state == JournalState::foreign) {
    report->problem = std::string(kJournalName) + " is not a journal of these programs";
    return DB_ERR_NOT_JOURNAL;
  }
  if (st != DB_OK) {
    report->problem = "the journal is damaged";
    return st == DB_ERR_DAMAGED ? DB_ERR_JOURNAL : st;
  }
  if (state == JournalState::torn) {
    report->state = "torn";
    if (mode == Settle::inspect) return DB_OK;
    journal.close();
    return retire_journal(journal_file);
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
  if (st = retire_journal(journal_file); st != DB_OK) return st;
  return mode == Settle::discard ? sync_directory(dir) : DB_OK;
}

}  // namespace

namespace journal_internal {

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

}  // namespace journal_internal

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

bool has_unsettled_journal(const std::string& dir) {
  File journal;
  const status_t st = File::open(journal_path(dir), Access::read_only, &journal);
  if (st == DB_ERR_MISSING) return false;
  Header header{};
  return st != DB_OK || read_header(journal, &header) != DB_OK || !holds_state(header, kIdle);
}

}  // namespace xbase
