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

// Whether the sector piece [a, b) of `region`, the `piece`-th, holds the new
// bytes the commit wrote: it lies inside the file's `size` and its CRC-32 is
// the journal's. `bytes` hold the file's bytes from region.offset on.
bool holds_new_piece(std::span<const std::uint8_t> bytes, const SavedRegion& region,
                     std::uint64_t size, std::uint64_t a, std::uint64_t b, std::size_t piece) {
  return b <= size && crc32(bytes.subspan(a - region.offset, b - a)) == region.crcs[piece];
}

// Why `file` is not in a state the commit of `saved` could have left, or
// empty if it is: pending, every sector piece holds its original bytes or its
// new bytes; committed, every piece holds its new bytes.
status_t mismatch(const File& file, const SavedFile& saved, bool committed, bool check_identity,
                  std::string* why) {
  why->clear();
  File::Identity now;
  if (status_t st = file.identity(&now); st != DB_OK) return st;
  if (check_identity && now.inode != saved.inode) {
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
                     const bool holds_new = holds_new_piece(bytes, region, size, a, b, piece++);
                     // Past the new size nothing of the region is left to hold.
                     if (committed && a >= saved.new_size) return;
                     if (!holds_new && (committed || !holds_original(a, b))) good = false;
                     // Past the original size a rollback cuts everything off,
                     // but a piece there that holds neither the new bytes nor
                     // the zeros of space the writes never reached was written
                     // by another program (a DONE mark on an item the run
                     // added): the discard says what it drops.
                     if (!committed && !holds_new && a >= saved.original_size && b <= size &&
                         std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(a - region.offset),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(b - region.offset),
                                     [](std::uint8_t x) { return x != 0; }))
                       good = false;
                   });
    if (!good) {
      *why = saved.name + " holds other bytes at offset " + std::to_string(region.offset) +
             " than the commit wrote or found (changed since)";
      return DB_OK;
    }
  }
  return DB_OK;
}

// What a file's bytes say about a journal's change, piece by piece: some
// piece holds only its new bytes (that part of the change is in the file),
// only its original bytes (that part is not), or neither (another program
// wrote there since). A piece whose new and original bytes are equal says
// nothing. Past the original size the original is "absent"; bytes the
// commit cuts off are new once they are gone.
struct Evidence {
  bool new_only = false, original_only = false, other = false;
  std::string original_at;  // where the first piece holding only its originals is
  // A file the commit resized that is back at its original size with only
  // its original bytes in the places the commit changed: put back from
  // before the run (a backup copied over it). Another program's writes do
  // not put a file back that far: a recall or an edit changes bytes in
  // place, and a pack that leaves the size as it was still holds the bytes
  // the commit appended, moved down.
  std::string put_back;  // the first such file
};

status_t weigh_pieces(const File& file, const SavedFile& saved, Evidence* ev);

status_t weigh(const File& file, const SavedFile& saved, Evidence* ev) {
  Evidence own;
  if (status_t st = weigh_pieces(file, saved, &own); st != DB_OK) return st;
  if (saved.new_size != saved.original_size && file.size() == saved.original_size &&
      own.original_only && !own.new_only && !own.other && ev->put_back.empty()) {
    bool moved = false;
    if (status_t st = holds_moved_bytes(file, saved, &moved); st != DB_OK) return st;
    if (!moved) ev->put_back = saved.name;
  }
  ev->new_only = ev->new_only || own.new_only;
  ev->other = ev->other || own.other;
  if (own.original_only && !ev->original_only) ev->original_at = own.original_at;
  ev->original_only = ev->original_only || own.original_only;
  return DB_OK;
}

status_t weigh_pieces(const File& file, const SavedFile& saved, Evidence* ev) {
  const std::uint64_t size = file.size();
  std::vector<std::uint8_t> bytes;
  auto note = [&](bool holds_new, bool holds_original, std::uint64_t at) {
    if (holds_new && !holds_original) ev->new_only = true;
    if (holds_original && !holds_new && ev->original_at.empty()) {
      ev->original_only = true;
      ev->original_at = saved.name + " at offset " + std::to_string(at);
    }
    if (!holds_new && !holds_original) ev->other = true;
  };
  for (const SavedRegion& region : saved.regions) {
    const std::uint64_t extent = std::max<std::uint64_t>(region.new_length, region.saved.size());
    const std::uint64_t present = region.offset >= size ? 0 : std::min(extent, size - region.offset);
    bytes.resize(present);
    if (status_t st = file.read_at(region.offset, bytes); st != DB_OK) return st;
    // A byte the journal saved no original of (only a damaged journal has
    // such) never counts as holding its original.
    auto holds_original = [&](std::uint64_t a, std::uint64_t b) {
      for (std::uint64_t x = a; x < b; ++x) {
        if (x >= saved.original_size) return x >= size;  // nothing there before the run
        if (x >= size || x - region.offset >= region.saved.size() ||
            bytes[x - region.offset] != region.saved[x - region.offset])
          return false;
      }
      return true;
    };
    if (region.new_length == 0) {  // bytes the commit cuts off
      const std::uint64_t end = region.offset + region.saved.size();
      note(size <= region.offset, holds_original(region.offset, end), region.offset);
      continue;
    }
    std::size_t piece = 0;
    for_each_piece(region.offset, region.new_length, saved.original_size, saved.new_size,
                   [&](std::uint64_t a, std::uint64_t b) {
                     const bool holds_new = holds_new_piece(bytes, region, size, a, b, piece++);
                     if (a >= saved.new_size) return;  // past the new size: the size tells
                     note(holds_new, holds_original(a, b), a);
                   });
  }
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
  // A FIFO, a device, a directory or a link at the name is not ours: it is
  // neither waited on nor touched.
  if (st == DB_ERR_NOT_FILE) {
    report->found = true;
    report->problem = std::string(kJournalName) + " is not a regular file";
    return DB_ERR_NOT_JOURNAL;
  }
  if (st != DB_OK) return st;

  Header header{};
  if (st = read_header(journal, &header); st != DB_OK) return st;
  if (holds_state(header, kReplacing)) {
    report->found = true;
    return settle_replacement(dir, journal, held, mode, report);
  }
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
  if (body.list && !body.list->name.empty()) report->files.push_back(body.list->name);

  // Every file it names, held exclusively, before anything is decided.
  std::vector<std::size_t> places;
  std::vector<const SavedFile*> saved_of;  // what the journal says of each held file
  for (const SavedFile& saved : body.files) {
    std::size_t place = 0;
    st = hold(dir, saved.name, held, &place);
    if (st == DB_ERR_MISSING || st == DB_ERR_NOT_FILE) {
      report->problem = saved.name + " is missing";
      report->remedy = "agendadb journal discard";
      if (mode == Settle::discard) continue;
      return mode == Settle::inspect ? DB_OK : DB_ERR_JOURNAL;
    }
    if (st != DB_OK) return st;
    places.push_back(place);
    saved_of.push_back(&saved);
  }
  std::vector<File*> files;
  for (std::size_t place : places) files.push_back(&(*held)[place]);

  // What the files hold. `why` is the first way they differ from a state
  // the commit could have left in the journal's own state.
  std::string why;
  bool same_files = true;
  Evidence ev;
  for (std::size_t i = 0; i < files.size(); ++i) {
    File::Identity now;
    if (st = files[i]->identity(&now); st != DB_OK) return st;
    const SavedFile& saved = *saved_of[i];
    if (now.inode != saved.inode) same_files = false;
    // Rolling back writes into the files: they must be the very files,
    // unless the operator says they are (apply, discard).
    const bool check_identity = mode != Settle::apply && mode != Settle::discard && !committed;
    std::string file_why;
    if (st = mismatch(*files[i], saved, committed, check_identity, &file_why); st != DB_OK)
      return st;
    if (why.empty()) why = file_why;
    if (st = weigh(*files[i], saved, &ev); st != DB_OK) return st;
  }
  // Only discard gets here with a file missing: it holds nothing of the
  // change, and the files that are there decide.

  // The decision. A committed journal was marked only after the new bytes
  // were synced into these very files: whatever they hold now that is not
  // the commit's is another program's writes since (a recall puts original
  // bytes back, a pack leaves bytes that are neither), and the change is in.
  // Only a file put back whole to where it was before the run (a backup)
  // says the list's names are not in it, and only the operator can say
  // which counts.
  enum class Act { roll_back, finish, list_back, refuse } act = Act::refuse;
  std::string problem, remedy;
  const bool all_there = files.size() == body.files.size();
  const std::string put_back =
      ev.put_back.empty() ? std::string()
                          : ev.put_back + " is back at its size and bytes from before the run "
                                          "(put back from a backup?): the run's items are not in it";
  if (mode == Settle::discard) {
    if (!ev.new_only) {
      act = Act::list_back;
    } else if (!committed && why.empty()) {
      act = Act::roll_back;
    } else if (committed && put_back.empty()) {
      act = Act::finish;
    } else {
      problem = "the files hold part of the run's changes and other bytes (" +
                (committed ? put_back : why) +
                "); put back agen40.DBF and agendas.NTX from a backup made before the run, "
                "then discard again";
    }
  } else if (!committed) {
    problem = why;
    // Files of other inodes with the right bytes were copied: the operator
    // applies; bytes of another program need the discard.
    std::string bytes_why;
    for (std::size_t i = 0; i < files.size() && !why.empty() && bytes_why.empty(); ++i)
      if (st = mismatch(*files[i], *saved_of[i], false, false, &bytes_why); st != DB_OK) return st;
    if (why.empty()) act = Act::roll_back;
    else remedy = bytes_why.empty() ? "agendadb journal apply" : "agendadb journal discard";
  } else if (why.empty() || ((same_files || mode == Settle::apply) && all_there && put_back.empty())) {
    act = Act::finish;
  } else if (!put_back.empty()) {
    problem = put_back;
    remedy = "agendadb journal discard";
  } else {
    problem = why;
    remedy = "agendadb journal apply";
  }
  if (act == Act::refuse) {
    report->problem = problem;
    report->remedy = remedy;
    return mode == Settle::inspect ? DB_OK : DB_ERR_JOURNAL;
  }
  report->problem.clear();
  report->remedy.clear();
  report->action = act == Act::roll_back ? "rolled back"
                   : act == Act::finish  ? "its commit was finished"
                                         : "the files stay as they are, the list the run had taken comes back";
  if (mode == Settle::inspect) return DB_OK;

  if (act == Act::roll_back) {
    for (std::size_t i = 0; i < files.size(); ++i)
      if (st = restore(*files[i], *saved_of[i]); st != DB_OK) return st;
    if (st = sync_round(files, nullptr); st != DB_OK) return st;
  }
  report->files_settled = true;
  // The list's part is done, durably, before the journal goes: a list lost
  // with its journal would lose its items.
  if (body.list) {
    if (st = settle_taken(journal, dir, *body.list, act == Act::finish); st != DB_OK) return st;
  }
  journal.close();
  if (st = retire_journal(journal_file); st != DB_OK) return st;
  return mode == Settle::discard ? sync_directory(dir) : DB_OK;
}

}  // namespace

namespace journal_internal {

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

}  // namespace journal_internal

namespace {

// settle(), naming the directory where it failed because the directory
// takes no changes (a rename, a removal or a new name refused), rather than
// leaving the failure to be taken for one of a file.
status_t settle_naming_directory(const std::string& dir, std::vector<File>* held, Settle mode,
                                 JournalReport* report, File* kept = nullptr) {
  const status_t st = settle(dir, held, mode, report, kept);
  if (st != DB_OK && st != DB_ERR_JOURNAL && st != DB_ERR_NOT_JOURNAL && st != DB_ERR_LOCKED &&
      (report->found || has_unsettled_journal(dir)) && check_directory_writable(dir) != DB_OK)
    report->directory = dir;
  return st;
}

}  // namespace

status_t settle_journal(const std::string& dir, std::vector<File>* held, JournalReport* report,
                        File* kept) {
  return settle_naming_directory(dir, held, Settle::automatic, report, kept);
}

status_t apply_journal(const std::string& dir, std::vector<File>* held, JournalReport* report) {
  return settle_naming_directory(dir, held, Settle::apply, report);
}

status_t discard_journal(const std::string& dir, std::vector<File>* held, JournalReport* report) {
  return settle_naming_directory(dir, held, Settle::discard, report);
}

status_t inspect_journal(const std::string& dir, std::vector<File>* held, JournalReport* report) {
  return settle_naming_directory(dir, held, Settle::inspect, report);
}

status_t read_pending_change(const std::string& dir, std::vector<File>* held,
                             std::vector<ChangedFile>* out, JournalReport* report) {
  *report = JournalReport{};
  out->clear();
  File journal;
  if (status_t st = File::open(journal_path(dir), Access::read_only, &journal); st != DB_OK)
    return st;
  JournalState state = JournalState::torn;
  JournalBody body;
  if (status_t st = read_journal(journal, &state, &body); st != DB_OK) return st;
  report->found = true;
  if (state != JournalState::pending) {
    report->problem = "the journal is not pending";
    return DB_ERR_JOURNAL;
  }
  report->state = "pending";
  for (const SavedFile& saved : body.files) {
    std::size_t place = 0;
    status_t st = hold(dir, saved.name, held, &place);
    if (st == DB_ERR_MISSING || st == DB_ERR_NOT_FILE) {
      report->problem = saved.name + " is missing";
      return DB_ERR_JOURNAL;
    }
    if (st != DB_OK) return st;
    const File& file = (*held)[place];
    const std::uint64_t size = file.size();
    ChangedFile changed{saved.name, saved.original_size, saved.new_size, {}};
    std::vector<std::uint8_t> bytes;
    for (const SavedRegion& region : saved.regions) {
      const std::uint64_t extent = std::max<std::uint64_t>(region.new_length, region.saved.size());
      const std::uint64_t present = region.offset >= size ? 0 : std::min(extent, size - region.offset);
      bytes.resize(present);
      if (st = file.read_at(region.offset, bytes); st != DB_OK) return st;
      std::size_t piece = 0;
      for_each_piece(region.offset, region.new_length, saved.original_size, saved.new_size,
                     [&](std::uint64_t a, std::uint64_t b) {
                       ChangedPiece p{a, b - a, holds_new_piece(bytes, region, size, a, b, piece++),
                                      true, {}};
                       for (std::uint64_t x = a; x < b; ++x) {
                         const bool saved_here = x - region.offset < region.saved.size();
                         if (saved_here) p.original.push_back(region.saved[x - region.offset]);
                         if (x >= saved.original_size ? x < size
                                                      : !saved_here || x >= size ||
                                                            bytes[x - region.offset] !=
                                                                region.saved[x - region.offset])
                           p.holds_original = false;
                       }
                       changed.pieces.push_back(std::move(p));
                     });
    }
    out->push_back(std::move(changed));
  }
  return DB_OK;
}

status_t return_taken_list(const std::string& dir) {
  File journal;
  if (status_t st = File::open(journal_path(dir), Access::read_write, &journal); st != DB_OK)
    return st;
  JournalState state = JournalState::torn;
  JournalBody body;
  if (status_t st = read_journal(journal, &state, &body); st != DB_OK) return st;
  if (state != JournalState::pending) return DB_ERR_JOURNAL;
  if (!body.list) return DB_OK;
  // The journal stands: only its record learns of a list kept beside a new
  // one, for the journal that replaces it to carry on.
  const std::vector<TakenList> before = read_taken_record(journal);
  std::vector<TakenList> set = before;
  if (status_t st = put_back_taken(dir, *body.list, &set); st != DB_OK) return st;
  return set.size() == before.size() ? DB_OK : write_record(journal, set);
}

bool has_unsettled_journal(const std::string& dir) {
  File journal;
  const status_t st = File::open(journal_path(dir), Access::read_only, &journal);
  if (st == DB_ERR_MISSING) return false;
  Header header{};
  return st != DB_OK || read_header(journal, &header) != DB_OK || !holds_state(header, kIdle);
}

}  // namespace xbase
