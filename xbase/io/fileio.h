// The one layer through which the engine touches files.
//
// Every read, write, sync, truncate, rename and remove of a table, an index,
// a journal or a list passes through here. That gives four things a single
// home:
//
//  * Locking. A file is locked right after it is opened: exclusive for
//    writers, shared for readers, never waiting. On POSIX systems both kinds
//    of lock other programs take are taken: a BSD flock() and an
//    open-file-description fcntl() lock over the whole file (DOS emulators,
//    Samba and many xBase programs use the second, and the two kinds do not
//    see each other). On Windows the share mode of the open is the lock. A
//    file another program holds fails to open with DB_ERR_LOCKED.
//  * Durability. sync_round() is the only way to make data stick; the commit
//    protocol (journal.h) decides when. A round syncs several files and a
//    directory at once and waits for all of them together.
//  * Fault injection. Each changing operation (create, write, sync, truncate,
//    rename, remove) is counted. A test can make the N-th one fail, or stop
//    the process there, either through set_fault() or with the environment
//    variable XBASE_FAULT ("fail:N", "full:N", "stop:N" or "failon:N").
//    Only in builds with the test hooks (test_hooks_compiled()).
//  * Tracing. With XBASE_TRACE naming a file, every changing operation is
//    appended there with its bytes, so that a test can rebuild what a power
//    cut at any point may leave on disk (fileio.cpp gives the format).
//    Only in builds with the test hooks, as the pause points below.
//
// On a file system that cannot keep the guarantees for several machines
// (check_file_system()), files open for reading only: opening one for
// writing, or creating one, fails with DB_ERR_FILE_SYSTEM.
//
// Symbolic links are refused (DB_ERR_NOT_FILE): the commit journal restores
// files by name in their own directory, and a link would put the data it
// guards somewhere else.
//
// The layer also counts what it does (io_stats()) for the benchmarks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "xbase/util/status.h"

namespace xbase {

// read_exclusive: opened for reading, only when no other program holds a
// lock on it, and then locked so that no program can take a writer's lock
// on it while this one holds it (readers still can, this process too): for
// a file that is read and then taken away (a list), whose writers must wait.
enum class Access { read_only, read_write, read_exclusive };

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing regular file and locks it (shared for read_only,
  // exclusive otherwise). Never waits: a FIFO or a device is refused as
  // DB_ERR_NOT_FILE without waiting for a peer.
  static status_t open(const std::string& path, Access access, File* out);
  // Creates a file that must not exist yet, opened read-write and locked.
  // With `like`, the new file gets its permissions (POSIX mode bits), so
  // that whoever may use that file may use this one; elsewhere, or if that
  // cannot be done, the system's default.
  static status_t create(const std::string& path, File* out, const File* like = nullptr);

  bool is_open() const { return native_ != kClosed; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Reads exactly buf.size() bytes at offset; fewer bytes in the file is DB_ERR_DAMAGED.
  status_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const;
  status_t write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // A sync round of this file alone.
  status_t sync();
  // Asks the system to start writing back `length` bytes at `offset`
  // (length 0: up to the end of the file), written before, without waiting
  // for them, so that the sync that follows finds part of its work done. A
  // hint only: it makes nothing durable. False where the system has no such
  // request.
  bool start_writeback(std::uint64_t offset = 0, std::uint64_t length = 0);
  status_t truncate(std::uint64_t size);

  // What tells one file from another, and whether it changed: the device
  // (volume) and inode (file index) it lives at, its size and its time of
  // last change.
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
    bool same_file(const Identity& other) const {
      return device == other.device && inode == other.inode;
    }
  };
  status_t identity(Identity* out) const;

  // Renames this file over `target`, a file of the same directory, and
  // closes `target`: this file then has `target`'s name, and stays open and
  // locked under it. Where an open file cannot be renamed (Windows) both are
  // closed for the rename and this one is opened again under its new name.
  // On failure this file keeps its name.
  status_t replace(File* target);
  // Renames this file to `path`, a name of the same directory that must be
  // free (DB_ERR_EXISTS otherwise, as rename_no_replace()): it then stays
  // open and locked under that name, reopened where an open file cannot be
  // renamed (Windows). On failure this file keeps its name.
  status_t move_to(const std::string& path);

  // Removes the file at `path`, which must name this file, only while no
  // other open of it exists anywhere this system can see, and closes it:
  // a program that keeps a descriptor on it, or waits in a lock on it,
  // would write into a file nobody reads again. DB_OK: removed.
  // DB_ERR_LOCKED: another open exists; DB_ERR_UNSUPPORTED: the system
  // cannot tell here (a network file system, or no right to ask); both
  // leave the file, open, where it is. DB_ERR_FILE_CHANGED: `path` names
  // another file now. On POSIX a write lease is the test (granted only to
  // the one open of a file, held across the removal); on Windows an open
  // that shares nothing.
  status_t remove_unshared(const std::string& path);

  void close();

 private:
  friend status_t sync_round(std::span<File* const> files, const std::string* directory);
  static constexpr std::intptr_t kClosed = -1;

  status_t native_sync();  // waits until the file's data and size are durable
  void trace_opened() const;
  void trace_created() const;

  std::intptr_t native_ = kClosed;  // a POSIX descriptor or a Windows HANDLE
  std::string path_;
  std::uint64_t size_ = 0;
};

// The unit the system caches and writes back a file in: the common page size.
inline constexpr std::uint64_t kSystemPage = 4096;

// Starts the write-back of a file's bytes while more are being written to
// it, in ascending order: about every `every` bytes written, on whole pages
// (a page the next write may still change is left for later, or it would go
// to the disk twice). Only a hint, like File::start_writeback.
class WriteBackPacer {
 public:
  // The bytes whose write-back one call asked for; empty when it asked for none.
  struct Started {
    std::uint64_t offset = 0, length = 0;
  };

  WriteBackPacer(File* file, std::uint64_t every) : file_(file), every_(every) {}
  // `length` bytes were just written at `offset`, past every byte before.
  Started wrote(std::uint64_t offset, std::uint64_t length);

 private:
  File* file_;
  std::uint64_t every_;
  std::uint64_t from_ = 0;     // where the bytes not yet started begin
  std::uint64_t pending_ = 0;  // how many were written there since
};

// Syncs every file of `files` and, if given, `directory` (making the entries
// created, renamed or removed in it durable), all at once, and returns when
// every one of them is durable. Each sync is one changing operation, counted
// in the order given; the first failure is returned.
status_t sync_round(std::span<File* const> files, const std::string* directory);
// A sync round of a directory alone.
status_t sync_directory(const std::string& dir);
// Whether this process may create, rename and remove names in `dir`:
// DB_OK, DB_ERR_ACCESS (no permission, or a read-only file system), or the
// status of the failed check. Asks without changing anything.
status_t check_directory_writable(const std::string& dir);

// Whether the file system holding `dir` gives what the commit needs when
// other machines may share the files: locks the server enforces, syncs
// that reach its disk, reads that see other machines' changes, renames
// without replace and exclusive creates the server decides. DB_OK, or
// DB_ERR_FILE_SYSTEM with *missing (if given) one clause that names what
// is missing and the mount option or client that would give it. Files are
// not opened for writing, nor created, where it fails. Always DB_OK on
// Windows, where the share modes are the server's.
status_t check_file_system(const std::string& dir, std::string* missing);
bool file_exists(const std::string& path);
status_t remove_file(const std::string& path);
// Renames `from` to `to` within a directory, replacing `to` if it exists.
status_t rename_file(const std::string& from, const std::string& to);
// Renames `from` to `to` within a directory only if no entry named `to`
// exists: DB_ERR_EXISTS otherwise (a hard link of `from` at `to` included,
// where a plain rename would do nothing and report success).
status_t rename_no_replace(const std::string& from, const std::string& to);
// The identity of the file a path names now, without opening it for use.
status_t path_identity(const std::string& path, File::Identity* out);
std::string directory_of(const std::string& path);
std::string name_of(const std::string& path);
// `name` inside directory `dir`: joined with '/', or with '\' where that is
// the only separator (a Windows path beginning \\?\).
std::string join_path(const std::string& dir, const std::string& name);
// Finds the file a name means in its directory: the exact name if present,
// else the one entry that differs from it only in ASCII case. DB_ERR_MISSING
// if there is none, DB_ERR_AMBIGUOUS if there are several.
status_t resolve_name(const std::string& path, std::string* found);
// The program's arguments as byte strings of the same kind as path names, so
// that a name given on the command line names the file it spells: on Windows
// the command line read in the OEM code page (the C runtime's argv is in the
// ANSI one), elsewhere argv as it is. False if an argument holds a character
// that the OEM code page cannot spell exactly (Windows): *args then holds
// the arguments before it, so args->size() is its index.
bool program_arguments(int argc, char** argv, std::vector<std::string>* args);
// Whether byte c begins a double-byte character in the code page path names
// are read in (a double-byte OEM code page on Windows); always false
// elsewhere. The byte after it is part of the same character, never a
// separator or a letter of its own.
bool is_lead_byte(unsigned char c);
// Whether the system takes the name (one path component) for a device
// wherever it stands (on Windows: CON, NUL, COM1, LPT and a superscript
// digit, ... with any extension, winrules.h); always false elsewhere.
bool is_device_name(const std::string& name);

// The last operation of this process on a path (open, create, rename,
// remove, the identity of a path) that failed: what it was, the path it was
// about and its status. It stays until the next such failure or
// clear_last_failure(), so that a caller whose call failed inside another
// one (a journal settled at the open of a table) can name the file that
// failed. For a rename it is the name another program holds where that is
// what failed (Windows), else the name renamed.
struct FileFailure {
  const char* operation = "";  // "open", "create", "rename", "remove", "look at"
  std::string path;
  status_t status = DB_OK;
};
const FileFailure& last_failure();
void clear_last_failure();

// The current directory, in the bytes of path names (the OEM code page on
// Windows); DB_ERR_ARGUMENT where it has no exact form there.
status_t current_directory(std::string* out);
// Makes `dir` (bytes of a path name) the current directory.
status_t change_directory(const std::string& dir);
// `path` made absolute against the current directory, "." and ".." parts
// resolved, in the bytes of path names; DB_ERR_ARGUMENT where it has no
// exact form there (Windows).
status_t absolute_path(const std::string& path, std::string* out);

// Whether this build holds the test hooks (fault injection, the trace, the
// pause points). Without them the hook functions are kept and do nothing.
bool test_hooks_compiled();

// Fault injection: the changing operation number `at` (counted from 1 since
// the last set_fault) fails with an I/O error, fails as a full disk, or stops
// the process at once; or (fail_on) it and every one after it fail with an
// I/O error, as a disk that went bad would. at = 0 turns injection off.
enum class FaultMode { fail, disk_full, stop, fail_on };
void set_fault(FaultMode mode, std::uint64_t at);

// A barrier for tests that must stop a process at a known point: when the
// environment variable XBASE_PAUSE is "NAME:FILE", pause_point("NAME")
// creates FILE.reached and waits until FILE exists (a minute at most).
// Anywhere else, and without the variable, it does nothing.
void pause_point(const char* name);

struct IoStats {
  std::uint64_t reads = 0, bytes_read = 0;
  std::uint64_t writes = 0, bytes_written = 0;
  std::uint64_t syncs = 0, changing_ops = 0;
  std::uint64_t sync_rounds = 0;
};
const IoStats& io_stats();

}  // namespace xbase
