// Atomic commit of changes to several files, with a rollback journal.
//
// commit() makes every change it is given durable together, or none of them:
//
//   1. It writes a journal, `commit.jnl` in the files' directory, holding the
//      original size of every file and the original bytes of every region
//      about to be overwritten (the part inside the original size), and the
//      identity of a file to remove once the change is in. The journal is
//      checksummed, synced, and its directory entry synced.
//   2. It writes the new bytes, cuts each file to its new size, syncs each file.
//   3. It marks the journal committed (one aligned 4-byte write) and syncs it.
//      This is the moment of commit.
//   4. It removes the file to remove (only if it is still the same file,
//      unchanged), then the journal.
//
// A failure before step 3 restores the originals at once and removes the
// journal; if even that fails, the journal stays for recovery. A process that
// stops anywhere leaves a journal that recover() settles on the next open:
// torn (bad checksum): nothing was changed yet, it is dropped; pending: the
// originals are written back; committed: step 4 is finished.
//
// All files of one commit, and the file to remove, lie in one directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xbase/fileio.h"
#include "xbase/status.h"

namespace xbase {

inline constexpr const char* kJournalName = "commit.jnl";

struct Region {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;
  // The bytes `data` replaces, for the part of the region inside the file's
  // original size. Empty: commit() reads them from the file itself.
  std::vector<std::uint8_t> original;
};

struct FileChange {
  File* file = nullptr;                   // open read-write and locked
  std::uint64_t original_size = 0;        // the file's size before this run
  std::vector<Region> regions;            // written in this order
  std::optional<std::uint64_t> new_size;  // cut or extend to this size after the writes
};

struct RemoveOnCommit {
  std::string path;
  File::Identity identity;  // removed only if the path still names exactly this
};

// Commits `changes` atomically. Returns DB_OK, DB_FILE_KEPT when the commit
// went in but the file to remove was changed or could not be removed, or a
// negative status when nothing was committed.
status_t commit(std::vector<FileChange>& changes, const RemoveOnCommit* remove);

std::string journal_path(const std::string& dir);

// Settles a journal left in `dir` by an interrupted commit, if there is one.
// *found tells whether there was one. DB_ERR_LOCKED: a commit is running now.
status_t recover(const std::string& dir, bool* found);

}  // namespace xbase
