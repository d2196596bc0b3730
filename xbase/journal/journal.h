// Atomic commit of changes to several files, with a rollback journal, and
// the recovery that settles a journal an interrupted commit left.
//
// commit() makes every change it is given durable together, or none of
// them, in three sync rounds (fileio.h), each several syncs waited for
// together:
//
//   R1  It writes the journal `commit.jnl` in the files' directory (over
//       the idle one the last commit kept, or as a new file): for every
//       file its name, its inode, its original and new size, and for every
//       region the original bytes (the part inside the original size) and a
//       CRC-32 of each 512-byte sector piece of the new bytes; the list it
//       takes (its name, inode, the bytes read and their CRC-32) and the
//       taken lists it keeps. The journal (pending) is synced, and the
//       directory with it when the journal's name is new there.
//   R2  It writes the new bytes and sizes, and takes the list: renames it
//       to a free reserved name (never over a file there), where a rollback
//       finds it, and checks that it still begins with the bytes that were
//       read. The files and the directory are synced.
//   R3  It marks the journal committed (one aligned 4-byte write) and syncs
//       it. This is the moment of commit.
//   Then it removes the taken lists nobody else holds whose every byte was
//   read, and marks the journal idle, recording the taken lists, without
//   waiting for either. An idle journal holds no change: every program
//   takes it for no journal at all, and the next commit writes over it.
//
// A taken list is the list itself, whatever was written into it since it
// was taken; it is kept until no other program has it open, and later runs
// read it again from where the last one stopped (journal_list.cpp). A file
// at a reserved name the record does not name makes a commit that would
// take a list refuse (DB_ERR_EXISTS). Files are known by their inode and
// their bytes, never by the device number, which differs between the nodes
// of a file server.
//
// A failure before R3 puts everything back at once (the list included) and
// retires the journal; if even that fails, the journal stays for recovery.
//
// Recovery never guesses. The journal names the files it was made for, and
// settle_journal() acts on it only while the caller holds every one of them
// open, read-write and exclusively locked, and only when they are provably
// the journal's files in a state the commit left:
//
//   torn (bad header or checksum): the commit stopped in R1 and no file was
//       touched; the journal is retired.
//   pending: each file must be the same file (its inode), of a size the
//       commit could have left, and every sector piece of every region must
//       hold its original bytes or its new bytes. Then the originals go
//       back, the sizes are restored, and the taken list goes back under
//       its name, or, a new list lying there, is kept as a taken list read
//       from its start: two lists stay two lists.
//   committed: each file must hold every region's new bytes at its new
//       size (proof that the change is in them, wherever they were copied),
//       or be the very file the journal names with no piece holding its
//       original bytes only: the mark was synced after the new bytes, so
//       other bytes there are later writes of another program, and a piece
//       back at its original means a backup was put back. Then the taken
//       lists the commit left are recorded, and those nobody holds removed.
//   replacing (replace_files()): each name must hold the file replaced or
//       its new file, and a new file still under its own name must be the
//       one the journal names. The renames that did not happen are made.
//   placing (place_files(), the same state with no file replaced): each
//       name must be free or hold its new file, and a new file still under
//       its own name must be the one the journal names. The renames that
//       did not happen are made.
//
// A journal that puts new files under free names is settled at the open of
// one of those names too: the table access layer and agendadb, finding a
// name missing, ask settles_at_missing_name().
//
// A settled journal is removed, or kept idle when its record names taken
// lists. A journal that fails these checks is left as it is and nothing is
// written: the open fails with DB_ERR_JOURNAL, and the report says why. The
// operator then decides with apply_journal() (the files are the journal's,
// copied or restored: settle it without the inode check) or
// discard_journal() (forget it: the list comes back only where nothing of
// the change is in the files, after a rollback where it is partly in them;
// a change that is in is finished; anything else is refused). Neither ever
// brings back a list whose names are in, or removes one whose are not.
//
// All files of one commit, the list and the journal lie in one directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/io/fileio.h"
#include "xbase/util/status.h"

namespace xbase {

inline constexpr const char* kJournalName = "commit.jnl";
inline constexpr const char* kTakenListName = "commit.lst";
// The reserved names a taken list may lie at: commit.lst, commit1.lst to
// commit7.lst.
inline constexpr int kTakenSlots = 8;
// The slot of a list kept under its own name: with every reserved name
// holding a list another program may still write into, a list is read and
// left where it is, and later runs read it from where this one stopped.
inline constexpr std::uint8_t kInPlace = 0x7F;
// At most this many taken lists are recorded, those in place included.
inline constexpr std::size_t kMaxTakenLists = 12;
std::string taken_name(int slot);
bool is_taken_name(std::string_view name);

// A list the commits took and keep, because another program may still
// write into it: its first `consumed` bytes were read and their names are
// in; what follows them is read by the next run of its list.
struct TakenList {
  std::uint8_t slot = 0;        // it lies at taken_name(slot), or under `list` (kInPlace)
  std::string list;             // the list's own name; empty for one of an earlier version
  std::uint64_t inode = 0;
  std::uint64_t consumed = 0;
  std::uint32_t crc = 0;        // CRC-32 of the consumed bytes
  // Removed by a commit that did not wait for the removal: a file found
  // there again is its leftover (after a power cut) only if it holds
  // exactly the consumed bytes, since its inode may be another file's now.
  bool removed = false;
};

// A taken list read again by a run, up to `to` bytes, `crc` of them all.
struct TakenRead {
  std::uint8_t slot = 0;
  std::uint64_t to = 0;
  std::uint32_t crc = 0;
};

// New bytes for one place in a file. The spans must stay valid until
// commit() returns; the caller owns what they point at.
struct Region {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;
  // The bytes `data` replaces, for the part of the region inside the file's
  // original size. Empty: commit() reads them from the file itself.
  std::span<const std::uint8_t> original;
};

// A new value for one byte inside the file's original size, with the byte it
// replaces: what a table's deletion flag needs, held in a fraction of a
// Region, since a large purge changes hundreds of thousands of them.
struct ByteChange {
  std::uint64_t offset = 0;
  std::uint8_t value = 0;
  std::uint8_t original = 0;
};

struct FileChange {
  File* file = nullptr;                   // open read-write and locked
  std::uint64_t original_size = 0;        // the file's size before this run
  // In ascending order and apart from each other and from the regions, as a
  // table hands them over, the commit takes them as they are; otherwise it
  // sorts them in, the regions winning where they overlap one.
  std::vector<ByteChange> bytes;
  std::vector<Region> regions;            // later ones win where they overlap
  std::optional<std::uint64_t> new_size;  // cut or extend to this size after the writes
};

// A list the commit takes with the change: renamed to a free reserved name
// (never over a file there) if and only if the change is in; with none
// free, left under its name and recorded as a taken list in place. It is
// known by its inode and by the bytes read: `identity.size` of them, whose
// CRC-32 is `crc`. Bytes written after them are read by a later run.
struct ListToTake {
  std::string path;             // the list under its own name; empty: none taken
  File::Identity identity;
  std::uint32_t crc = 0;
  File* file = nullptr;         // the caller's open of it, or null
  std::vector<TakenRead> reread;  // taken lists the run read again
};

// The taken lists the journal `journal` records (none for a closed one),
// those whose file is still there, the name in the way or the free slot,
// and whether the record has room for one more kept in place.
struct TakenLists {
  std::vector<TakenList> lists;
  std::string in_the_way;
  int free_slot = -1;
  bool room = true;
};
// Where the taken list `list` lies in `dir`.
std::string taken_path(const std::string& dir, const TakenList& list);
status_t taken_lists(const std::string& dir, const File& journal, TakenLists* out);
// Whether the journal in `dir` records a taken list named `list` (any case),
// or cannot be read to tell; false while another program holds it (a run
// at work: the list's next run reads them).
bool has_taken_list(const std::string& dir, const std::string& list);

// Commits `changes`, takes `list` with them if given and records how far
// the taken lists it names were read again; every commit carries the
// record of the taken lists on, and removes those nobody holds. DB_OK when
// everything is in; a negative status when nothing was changed:
// DB_ERR_FILE_CHANGED if the list is no longer what was read (it is then
// under its name as the other program left it), DB_ERR_NOT_REMOVABLE if it
// cannot be renamed, DB_ERR_EXISTS if a file that is not ours lies at a
// reserved name, or the record is full. `kept` is the idle
// journal settle_journal() kept open for this commit, or null or closed:
// the commit then opens the journal itself, or creates it.
status_t commit(std::vector<FileChange>& changes, const ListToTake* list, File* kept = nullptr);

// A file replaced as a whole: `file` (open read-write and locked) by
// `replacement`, its complete new contents written beside it in the same
// directory under a name of its own (open read-write and locked).
struct Replacement {
  File* file = nullptr;
  File* replacement = nullptr;
};

// Puts every replacement in place of its file, all of them or none, for
// changes too large for the rollback journal (a table rewritten whole):
//
//   R1  the new files and their names are synced;
//   R2  the journal, in the replacing state, names each file, its new name
//       and what identifies both (device and inode), and is synced: the
//       moment of change. Before it nothing was touched, and the caller
//       removes its new files;
//   R3  each new file is renamed over its file (File::replace: it stays
//       locked under the name) and the directory is synced; then the
//       journal is marked idle.
//
// A crash after R2 leaves a journal that settle_journal() finishes: each
// name that still holds the file replaced gets its new file, proven by
// device and inode. On DB_OK each *file is the new file under the old name
// (the old one closed). A failure in R3 returns its status with the journal
// left to finish the change at the next open.
//
// With `over_unsettled`, the journal of R2 is written under a name of its own
// and renamed over the journal an interrupted run left (whose list the
// caller has put back, see return_taken_list()): until the rename that
// journal stands, after it the replacement.
status_t replace_files(std::span<const Replacement> replacements, File* kept = nullptr,
                       bool over_unsettled = false);

// A new file put under a name that holds nothing yet: `file` (open
// read-write and locked), written complete in the same directory under a
// name of its own, is to be known as `path`.
struct Placement {
  File* file = nullptr;
  std::string path;
};

// Puts every new file under its name, all of them or none, for files that
// only make sense together (a new table and its index), in the rounds of
// replace_files(): R1 syncs them; R2 writes and syncs the journal naming
// each name, no file replaced, and each new file's name, device and inode
// (before it nothing was touched, and the caller removes its new files);
// R3 renames each to its name, never over a file, syncs the directory and
// removes the journal. A crash after R2 leaves a journal that
// settle_journal() finishes at the open of any of the names: each name
// still free gets its new file, proven by device and inode. On DB_OK each
// *file is open under its name. DB_ERR_EXISTS in R3: a name was taken
// meanwhile; that and any other failure in R3 leave the journal, which then
// refuses (DB_ERR_JOURNAL) or finishes at the next open.
status_t place_files(std::span<const Placement> placements);

std::string journal_path(const std::string& dir);

// Whether `dir` holds a journal that settling would act on: one an
// interrupted commit left, not the idle one a finished commit keeps. A
// journal that cannot be read counts as one.
bool has_unsettled_journal(const std::string& dir);

// Whether the journal in `dir` is one to settle at the open of a name that
// is missing: one that puts new files under free names (place_files()), or
// one torn before it was complete, which changed nothing. A program that
// finds a name missing beside any other journal reports the name missing.
bool settles_at_missing_name(const std::string& dir);

// What settling found, for the people who read the messages.
struct JournalReport {
  bool found = false;
  std::string state;                // "torn", "pending", "committed", "replacing" or "placing"
  std::vector<std::string> files;   // the names the journal holds, list included
  std::string problem;              // why it does not match its files, or empty
  std::string action;               // what settling does (did) with it, once it may
  std::string remedy;               // where it is refused: the command that settles it
  // Where settling failed because the directory refuses changes (read-only,
  // immutable): that directory. The journal and the taken list then stay
  // until it takes changes again.
  std::string directory;
  // The files hold their settled state (finished, or rolled back and
  // synced): only the taken list and the journal wait. A reader may read
  // them as they are.
  bool files_settled = false;
};

// Settles the journal in `dir`, if there is one (see the top of this file).
// `held` holds the files the caller has open read-write and locked
// exclusively; a file the journal names that is not there is opened and
// locked too and added to `held`, for the caller to keep until it is done.
// DB_OK when there was no journal or it was settled; DB_ERR_LOCKED when a
// file it names is held by another program; DB_ERR_JOURNAL when it does not
// match its files (report->problem says how). When it finds the idle journal
// a commit kept and `kept` is given, that journal stays open in *kept,
// locked, so that no other commit can write it before the caller's own.
status_t settle_journal(const std::string& dir, std::vector<File>* held, JournalReport* report,
                        File* kept = nullptr);
// Settles it as settle_journal() does, but accepts files that are not the
// same files as the journal's (a copied or restored directory), as long as
// their bytes and sizes match.
status_t apply_journal(const std::string& dir, std::vector<File>* held, JournalReport* report);
// Drops the journal on the operator's word (see the top of this file):
// files that hold nothing of the change stay as they are and the list comes
// back; a pending change partly in them is rolled back first, a committed
// one in them is finished; files holding part of it and other bytes are
// refused with DB_ERR_JOURNAL.
status_t discard_journal(const std::string& dir, std::vector<File>* held, JournalReport* report);
// Reads the journal and checks it against its files, changing nothing.
status_t inspect_journal(const std::string& dir, std::vector<File>* held, JournalReport* report);

// The change of a pending journal, piece by piece (the sector pieces of
// each region, as recovery weighs them), for a rollback the caller makes
// itself where another program wrote into the files since and the bytes
// alone cannot put them back (it appended records after the run's).
struct ChangedPiece {
  std::uint64_t offset = 0, length = 0;
  bool holds_new = false;       // the file holds the commit's new bytes there
  bool holds_original = false;  // the file holds the bytes from before the run there
  std::vector<std::uint8_t> original;  // those bytes, for the part inside the original size
};
struct ChangedFile {
  std::string name;
  std::uint64_t original_size = 0, new_size = 0;
  std::vector<ChangedPiece> pieces;
};
// Reads the pending journal in `dir` and weighs it against its files, held
// as settle_journal() holds them. DB_ERR_JOURNAL (report->problem says why)
// for a journal that is not pending, or names a file that is missing.
status_t read_pending_change(const std::string& dir, std::vector<File>* held,
                             std::vector<ChangedFile>* out, JournalReport* report);
// Puts the list the pending journal in `dir` took back under its name, all
// of it, as a rollback does; the journal stays. DB_OK also when it is back
// already.
status_t return_taken_list(const std::string& dir);

}  // namespace xbase
