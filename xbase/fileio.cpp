// File access through POSIX descriptors: flock() locks, pread/pwrite, fsync,
// and the counters of io_stats(). When the environment variable XBASE_STATS
// names a file, the process appends its counters there as key=value lines
// when it exits, for the benchmarks; index page reads and writes are counted
// as whole 1024-byte, page-aligned transfers on files named *.ntx, and with
// XBASE_STATS set the layer also counts index pages read more than once.
#include "xbase/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

namespace xbase {
namespace {

IoStats g_stats;

// Index page transfers, counted apart from IoStats for the exit report.
struct PageStats {
  std::uint64_t reads = 0, writes = 0, rereads = 0;
  std::set<std::pair<std::string, std::uint64_t>> seen;  // only while stats are reported
};
PageStats g_page_stats;

constexpr std::uint64_t kIndexPageSize = 1024;

// A 1024-byte transfer at offset 3072 of a file ending in .NTX counts; one at offset 3000 does
// not. The length test keeps the suffix pointer inside the string.
bool is_index_page(const std::string& path, std::uint64_t offset, std::size_t size) {
  if (size != kIndexPageSize || offset % kIndexPageSize != 0 || path.size() < 4) return false;
  return ::strcasecmp(path.c_str() + path.size() - 4, ".ntx") == 0;
}

// The environment is consulted on the first call only, and that answer holds for the rest of the
// process.
bool stats_reported() {
  static const bool reported = std::getenv("XBASE_STATS") != nullptr;
  return reported;
}

void count_page_read(const std::string& path, std::uint64_t offset) {
  ++g_page_stats.reads;
  // emplace reports false when the pair was already present, which marks a reread. Testing
  // stats_reported() first keeps the set from growing when no report was asked for.
  if (stats_reported() && !g_page_stats.seen.emplace(path, offset).second) ++g_page_stats.rereads;
}

// Appends the counters to the file XBASE_STATS names when the process ends
// normally. Written with stdio, outside the counted and fault-injected layer.
struct ExitReport {
  ~ExitReport() {
    const char* target = std::getenv("XBASE_STATS");
    if (target == nullptr || *target == '\0') return;
    // Append mode lets several runs add their counters to one file.
    std::FILE* out = std::fopen(target, "a");
    if (out == nullptr) return;
    std::fprintf(out,
                 "reads=%llu\nbytes_read=%llu\nwrites=%llu\nbytes_written=%llu\nsyncs=%llu\n"
                 "changing_ops=%llu\npage_reads=%llu\npage_writes=%llu\npage_rereads=%llu\n",
                 static_cast<unsigned long long>(g_stats.reads),
                 static_cast<unsigned long long>(g_stats.bytes_read),
                 static_cast<unsigned long long>(g_stats.writes),
                 static_cast<unsigned long long>(g_stats.bytes_written),
                 static_cast<unsigned long long>(g_stats.syncs),
                 static_cast<unsigned long long>(g_stats.changing_ops),
                 static_cast<unsigned long long>(g_page_stats.reads),
                 static_cast<unsigned long long>(g_page_stats.writes),
                 static_cast<unsigned long long>(g_page_stats.rereads));
    std::fclose(out);
  }
};
// Defined after the counters because statics are destroyed in reverse order, so its destructor
// still finds them alive.
ExitReport g_exit_report;

// Schedules one injected failure: `at` is the 1-based number of the changing operation to hit,
// with 0 for none, and `count` is how many have been seen.
struct Fault {
  FaultMode mode = FaultMode::fail;
  std::uint64_t at = 0;
  std::uint64_t count = 0;
  bool env_read = false;
};
Fault g_fault;

// Parses mode:number once, so "full:3" makes the third changing operation report a full disk. A
// missing colon or unknown mode leaves `at` at 0, which injects nothing.
void read_fault_from_environment() {
  if (g_fault.env_read) return;
  g_fault.env_read = true;
  const char* setting = std::getenv("XBASE_FAULT");
  if (setting == nullptr) return;
  std::string_view text(setting);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view mode = text.substr(0, colon);
  std::uint64_t at = std::strtoull(setting + colon + 1, nullptr, 10);
  if (mode == "fail") g_fault.mode = FaultMode::fail;
  else if (mode == "full") g_fault.mode = FaultMode::disk_full;
  else if (mode == "stop") g_fault.mode = FaultMode::stop;
  else return;
  g_fault.at = at;
}

// Counts one changing operation; returns the injected failure, if this is it.
status_t count_changing_op() {
  read_fault_from_environment();
  ++g_stats.changing_ops;
  ++g_fault.count;
  // The test is for equality, so exactly one operation fails: with `at` 3, calls 1 and 2 pass, 3
  // fails and 4 passes again.
  if (g_fault.at == 0 || g_fault.count != g_fault.at) return DB_OK;
  switch (g_fault.mode) {
    case FaultMode::stop:
      // SIGKILL cannot be caught, so the process ends as in a crash, with no destructors run and
      // no exit report. The exit code below matches a shell's 128 + 9.
      raise(SIGKILL);
      _exit(137);
    case FaultMode::disk_full:
      return DB_ERR_DISK_FULL;
    case FaultMode::fail:
      break;
  }
  return DB_ERR_IO;
}

status_t status_from_errno(int err) {
  switch (err) {
    case ENOENT: return DB_ERR_MISSING;
    case EACCES:
    case EPERM:
    case EROFS: return DB_ERR_ACCESS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return DB_ERR_DISK_FULL;
    case EWOULDBLOCK: return DB_ERR_LOCKED;
    case ELOOP:
    case EISDIR: return DB_ERR_NOT_FILE;
    case EEXIST: return DB_ERR_EXISTS;
    default: return DB_ERR_IO;
  }
}

// Finishes an open: a regular file, locked, its size known.
status_t adopt(int fd, const std::string& path, bool exclusive, int* fd_out,
               std::uint64_t* size_out) {
  // Takes over fd: every failure path closes it, so callers must not. The outputs are written only
  // on success, which leaves the caller's File closed otherwise.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return status_from_errno(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return DB_ERR_NOT_FILE;
  }
  // Readers share the lock and a writer holds it alone. LOCK_NB makes a conflict return at once as
  // DB_ERR_LOCKED instead of waiting.
  if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? DB_ERR_LOCKED : status_from_errno(err);
  }
  (void)path;
  *fd_out = fd;
  *size_out = static_cast<std::uint64_t>(st.st_size);
  return DB_OK;
}

}  // namespace

File::~File() { close(); }

File::File(File&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), size_(other.size_) {
  // The source gives up the descriptor, or its destructor would close it and drop the lock under
  // the new owner.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases its lock
  fd_ = -1;
}

status_t File::open(const std::string& path, Access access, File* out) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, reported as DB_ERR_NOT_FILE
  // through ELOOP. O_CLOEXEC matters for the lock too: a descriptor inherited by an executed
  // program would keep it held.
  int flags = (access == Access::read_write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return status_from_errno(errno);
  // Built in a local so that a failed open leaves *out as it was; on success the move closes
  // whatever *out held before.
  File file;
  status_t st = adopt(fd, path, access == Access::read_write, &file.fd_, &file.size_);
  if (st != DB_OK) return st;
  file.path_ = path;
  *out = std::move(file);
  return DB_OK;
}

status_t File::create(const std::string& path, File* out) {
  // Comes before the open, so an injected failure creates no file.
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  // O_EXCL makes an existing name fail with DB_ERR_EXISTS rather than be reused.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return status_from_errno(errno);
  File file;
  status_t st = adopt(fd, path, true, &file.fd_, &file.size_);
  if (st != DB_OK) return st;
  file.path_ = path;
  *out = std::move(file);
  return DB_OK;
}

status_t File::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  if (fd_ < 0) return DB_ERR_ARGUMENT;
  // pread may deliver less than asked, so the loop goes on from where it stopped: after 600 of
  // 1024 bytes it asks for 424 more at offset + 600. The caller gets the full buffer or an error.
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t got = ::pread(fd_, buf.data() + done, buf.size() - done,
                          static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return DB_ERR_IO;
    }
    if (got == 0) return DB_ERR_DAMAGED;  // the file ends before the data it promises
    done += static_cast<std::size_t>(got);
  }
  // Reached only by complete reads, so failed ones leave these counters alone.
  ++g_stats.reads;
  g_stats.bytes_read += buf.size();
  if (is_index_page(path_, offset, buf.size())) count_page_read(path_, offset);
  return DB_OK;
}

status_t File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (fd_ < 0) return DB_ERR_ARGUMENT;
  // Counted once per call, however many pwrite calls the loop needs, which keeps fault numbers
  // independent of short writes.
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t put = ::pwrite(fd_, data.data() + done, data.size() - done,
                           static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return status_from_errno(errno);
    }
    done += static_cast<std::size_t>(put);
  }
  ++g_stats.writes;
  g_stats.bytes_written += data.size();
  if (is_index_page(path_, offset, data.size())) ++g_page_stats.writes;
  // Writing 1024 bytes at 2048 into a 2048-byte file raises the size to 3072; a write inside the
  // file leaves it unchanged.
  if (offset + data.size() > size_) size_ = offset + data.size();
  return DB_OK;
}

status_t File::sync() {
  if (fd_ < 0) return DB_ERR_ARGUMENT;
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  // Counted before the call, so a failed fsync is included.
  ++g_stats.syncs;
  if (::fsync(fd_) != 0) return status_from_errno(errno);
  return DB_OK;
}

status_t File::truncate(std::uint64_t size) {
  if (fd_ < 0) return DB_ERR_ARGUMENT;
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return status_from_errno(errno);
  // Unlike a write, this can move the size either way, and it follows only a successful ftruncate.
  size_ = size;
  return DB_OK;
}

status_t File::identity(Identity* out) const {
  // Device and inode tell which file this is; size and modification time tell whether it changed.
  // The time is in nanoseconds, so 2 s and 5 ns give 2000000005.
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return DB_ERR_IO;
  *out = Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  return DB_OK;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a dangling symbolic link counts as existing. Any lstat
  // error reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

status_t remove_file(const std::string& path) {
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  if (::unlink(path.c_str()) != 0) return status_from_errno(errno);
  return DB_OK;
}

status_t rename_file(const std::string& from, const std::string& to) {
  // On success rename replaces an existing `to` in one step, so other processes see either the old
  // file or the new one.
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  if (::rename(from.c_str(), to.c_str()) != 0) return status_from_errno(errno);
  return DB_OK;
}

// Flushes the directory's own entries, which fsync on a file need not do, so that created, renamed
// or removed names survive a crash.
status_t sync_directory(const std::string& dir) {
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  ++g_stats.syncs;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return status_from_errno(errno);
  int rc = ::fsync(fd);
  // Kept for the return below, since close() may change errno; it has meaning only when rc is not
  // 0.
  int err = errno;
  ::close(fd);
  return rc == 0 ? DB_OK : status_from_errno(err);
}

status_t path_identity(const std::string& path, File::Identity* out) {
  struct stat st {};
  // Works from the name without opening or locking the file. The fields are filled as in
  // File::identity, so the two can be compared to see whether a path still names an open file.
  if (::lstat(path.c_str(), &st) != 0) return status_from_errno(errno);
  if (!S_ISREG(st.st_mode)) return DB_ERR_NOT_FILE;
  *out = File::Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  return DB_OK;
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  // "b.dbf" gives ".", "/b.dbf" gives "/" and "data/b.dbf" gives "data", so the result can always
  // be opened as a directory.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

status_t resolve_name(const std::string& path, std::string* found) {
  // An exact name wins outright, even when others differ from it only in case; the directory is
  // searched only when there is none.
  if (file_exists(path)) {
    *found = path;
    return DB_OK;
  }
  std::string dir = directory_of(path);
  std::string name = name_of(path);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return status_from_errno(errno);
  int matches = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (::strcasecmp(entry->d_name, name.c_str()) != 0) continue;
    // Keeps the first match but goes on counting, since a second one makes the name ambiguous. A
    // bare name comes back bare, without "./" in front.
    if (++matches == 1) *found = path.find('/') == std::string::npos ? entry->d_name : dir + "/" + entry->d_name;
  }
  ::closedir(listing);
  if (matches == 0) return DB_ERR_MISSING;
  return matches == 1 ? DB_OK : DB_ERR_AMBIGUOUS;
}

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  // A path ending in a slash gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void set_fault(FaultMode mode, std::uint64_t at) {
  g_fault.env_read = true;  // a test that sets a fault overrides the environment
  g_fault.mode = mode;
  g_fault.at = at;
  // Restarting the count makes `at` relative to this call: 1 hits the next changing operation, and
  // 0 turns injection off.
  g_fault.count = 0;
}

// The reference is to the live counters, so a caller measuring a difference must copy them first.
const IoStats& io_stats() { return g_stats; }

}  // namespace xbase
