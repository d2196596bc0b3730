// The one layer through which the engine touches files.
//
// Every read, write, sync, truncate, rename and remove of a table, an index or
// a journal passes through here. That gives three things a single home:
//
//  * Locking. A file is locked with a non-blocking flock() right after it is
//    opened: exclusive for writers, shared for readers. A file held by another
//    program fails to open with DB_ERR_LOCKED instead of waiting.
//  * Durability. sync() and sync_directory() are the only ways to make data
//    stick; the commit protocol (journal.h) decides when to call them.
//  * Fault injection. Each changing operation (write, sync, truncate, rename,
//    remove) is counted. A test can make the N-th one fail, or stop the
//    process there as a power cut would, either through set_fault() or with
//    the environment variable XBASE_FAULT ("fail:N", "full:N" or "stop:N").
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

#include "xbase/status.h"

namespace xbase {

enum class Access { read_only, read_write };

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing regular file and locks it (shared for read_only,
  // exclusive for read_write).
  static status_t open(const std::string& path, Access access, File* out);
  // Creates a file that must not exist yet, opened read-write and locked.
  static status_t create(const std::string& path, File* out);

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Reads exactly buf.size() bytes at offset; fewer bytes in the file is DB_ERR_DAMAGED.
  status_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const;
  status_t write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  status_t sync();
  status_t truncate(std::uint64_t size);

  // Identity of the open file, to tell later whether a path still names it.
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  status_t identity(Identity* out) const;

  void close();

 private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
};

bool file_exists(const std::string& path);
status_t remove_file(const std::string& path);
status_t rename_file(const std::string& from, const std::string& to);
// Makes the creation, renaming or removal of entries in the directory durable.
status_t sync_directory(const std::string& dir);
// The identity of the file a path names now, without opening it for use.
status_t path_identity(const std::string& path, File::Identity* out);
std::string directory_of(const std::string& path);
// Finds the file a name means in its directory: the exact name if present,
// else the one entry that differs from it only in ASCII case. DB_ERR_MISSING
// if there is none, DB_ERR_AMBIGUOUS if there are several.
status_t resolve_name(const std::string& path, std::string* found);
std::string name_of(const std::string& path);

// Fault injection: the changing operation number `at` (counted from 1 since
// the last set_fault) fails with an I/O error, fails as a full disk, or stops
// the process with SIGKILL. at = 0 turns injection off.
enum class FaultMode { fail, disk_full, stop };
void set_fault(FaultMode mode, std::uint64_t at);

struct IoStats {
  std::uint64_t reads = 0, bytes_read = 0;
  std::uint64_t writes = 0, bytes_written = 0;
  std::uint64_t syncs = 0, changing_ops = 0;
};
const IoStats& io_stats();

}  // namespace xbase
