// Atomic commit of changes to several files, with a rollback journal, and
// the recovery that settles a journal an interrupted commit left.
//
// commit() makes every change it is given durable together, or none of
// them, in three sync rounds (fileio.h), each several syncs waited for
// together:
//
//   R1  It writes the journal `commit.jnl` in the files' directory (over
//       the idle one the last commit kept, or as a new file): for every
//       file its name, what identifies it (device and
//       inode), its original and new size, and for every region the original
//       bytes (the part inside the original size) and a CRC-32 of each
//       512-byte sector piece of the new bytes; and, when a list is to be
//       taken away with the change, the list's name, size, CRC-32, device
//       and inode. The journal (pending) is synced, and the directory with
//       it when the journal's name is new there.
//   R2  It writes the new bytes and sizes, and renames the list to
//       `commit.lst` (never over a file there), where a rollback finds it,
//       and checks that it still holds the bytes that were read. The files
//       and the directory are synced.
//   R3  It marks the journal committed (one aligned 4-byte write) and syncs
//       it. This is the moment of commit.
//   Then it puts names appended to commit.lst after the check back under
//   the list's name, removes commit.lst and marks the journal idle, naming
//   the list it took, without waiting for the last two. An idle journal
//   holds nothing: every program takes it for no journal at all, and the
//   next commit writes over it.
//
// commit.lst is the list itself, whatever was written into it since it was
// taken; it is ours only while a journal names it (journal_list.cpp), and
// anything else at that name makes a commit refuse (DB_ERR_EXISTS).
//
// A failure before R3 puts everything back at once (the list included) and
// removes the journal; if even that fails, the journal stays for recovery.
//
// Recovery never guesses. The journal names the files it was made for, and
// settle_journal() acts on it only while the caller holds every one of them
// open, read-write and exclusively locked, and only when they are provably
// the journal's files in a state the commit left:
//
//   torn (bad header or checksum): the commit stopped in R1 and no file was
//       touched; the journal is removed.
//   pending: each file must be the same file (device and inode), of a size
//       the commit could have left, and every sector piece of every region
//       must hold its original bytes or its new bytes. Then the originals go
//       back, the sizes are restored, and all of commit.lst goes back under
//       the list's name (appended to a new list written there meanwhile).
//   committed: each file must hold every region's new bytes at its new
//       size (proof that the change is in them, wherever they were copied),
//       or be the very file the journal names with no piece holding its
//       original bytes only: the mark was synced after the new bytes, so
//       other bytes there are later writes of another program, and a piece
//       back at its original means a backup was put back. Then what was
//       appended to commit.lst past the bytes read goes back under the
//       list's name, and commit.lst and the journal are removed.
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
// A journal that fails these checks is left as it is and nothing is
// written: the open fails with DB_ERR_JOURNAL, and the report says why. The
// operator then decides with apply_journal() (the files are the journal's,
// copied or restored: settle it without the device and inode check) or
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
#include <vector>

#include "xbase/io/fileio.h"
#include "xbase/util/status.h"

namespace xbase {

inline constexpr const char* kJournalName = "commit.jnl";
inline constexpr const char* kTakenListName = "commit.lst";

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

// A file the commit takes away with the change: it is gone if and only if
// the change is in. It is recognised by what it holds: its identity when it
// was read, and its size and CRC-32.
struct ListToTake {
  std::string path;
  File::Identity identity;
  std::uint32_t crc = 0;
};

// Commits `changes`, and takes `list` away with them if given. DB_OK when
// everything is in; a negative status when nothing was changed:
// DB_ERR_FILE_CHANGED if the list is no longer what was read (it is then
// back under its name with what was written into it), DB_ERR_NOT_REMOVABLE
// if it cannot be taken away, DB_ERR_EXISTS if a file that is not ours lies
// at commit.lst. `kept` is the idle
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
