// File access through POSIX descriptors: flock() and open-file-description
// fcntl() locks, pread/pwrite, fdatasync, and the directory operations.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <string_view>
#include <utility>

#include "xbase/io/fileio.h"
#include "xbase/io/fileio_internal.h"
#include "xbase/io/mounts.h"

namespace xbase {

using namespace fileio_internal;

namespace {

int fd_of(std::intptr_t native) { return static_cast<int>(native); }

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

File::Identity identity_of(const struct stat& st) {
  return File::Identity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            st.st_mtim.tv_nsec};
}

// Takes the locks other programs see on the whole file, without waiting.
// On a local disk both kinds: a BSD lock, which programs emulating DOS share
// modes with flock() see, and an open-file-description fcntl() lock, which
// programs locking with fcntl() or lockf() (and their byte ranges) see. A
// lock of the second kind belongs to this descriptor alone, so no other
// descriptor's close can drop it. Kernels without such locks get a classic
// fcntl() lock instead. Where the file system's client makes both kinds the
// same server lock (mounts.h), only the fcntl() lock: the server holds it
// against every handle, of this machine's programs and of others.
//
// Access::read_exclusive proves that no one else holds a lock of either
// kind, and then holds locks that keep every writer out but let readers in,
// this process's own among them (a rollback reads the list it took): a
// flock() taken exclusive and turned shared, and an fcntl() read lock (a
// descriptor opened for reading cannot hold a write lock), which keeps
// fcntl() and lockf() writers out; whether anyone else held an fcntl() read
// lock is asked apart. With the fcntl() lock alone it is asked first, before
// this descriptor holds a lock a server might count against the question.
status_t lock_whole_file(int fd, Access access, bool one_lock) {
  const bool exclusive = access != Access::read_only;
  if (!one_lock) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
      return errno == EWOULDBLOCK ? DB_ERR_LOCKED : status_from_errno(errno);
    // Turning the lock shared may let a writer take it in between: the open
    // then fails, as it would have a moment later.
    if (access == Access::read_exclusive && flock(fd, LOCK_SH | LOCK_NB) != 0)
      return errno == EWOULDBLOCK ? DB_ERR_LOCKED : status_from_errno(errno);
  }
  struct flock range {};
  range.l_type = access == Access::read_write ? F_WRLCK : F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end of the file, however far it grows
  bool open_file_locks = true;
  auto held_by_other = [&](bool* held) {
    struct flock probe = range;
    probe.l_type = F_WRLCK;
    int rc = fcntl(fd, F_OFD_GETLK, &probe);
    if (rc != 0 && errno == EINVAL) {
      open_file_locks = false;
      rc = fcntl(fd, F_GETLK, &probe);
    }
    if (rc != 0) return status_from_errno(errno);
    *held = probe.l_type != F_UNLCK;
    return DB_OK;
  };
  bool held = false;
  if (access == Access::read_exclusive && one_lock) {
    if (status_t st = held_by_other(&held); st != DB_OK) return st;
    if (held) return DB_ERR_LOCKED;
  }
  int rc = fcntl(fd, open_file_locks ? F_OFD_SETLK : F_SETLK, &range);
  if (rc != 0 && errno == EINVAL && open_file_locks) {
    open_file_locks = false;
    rc = fcntl(fd, F_SETLK, &range);
  }
  if (rc != 0) return errno == EAGAIN || errno == EACCES ? DB_ERR_LOCKED : status_from_errno(errno);
  if (access == Access::read_exclusive && !one_lock) {
    if (status_t st = held_by_other(&held); st != DB_OK) return st;
    if (held) return DB_ERR_LOCKED;
  }
  return DB_OK;
}

// Finishes an open: a regular file, locked, its size as of the lock. Closes the
// descriptor on failure. The open did not wait (O_NONBLOCK, so that a FIFO
// or a device at the name cannot make it hang); a regular file's reads and
// writes never wait anyway, and the flag is cleared all the same.
status_t adopt(int fd, Access access, std::uint64_t* size_out) {
  struct stat st {};
  status_t result = DB_OK;
  if (fstat(fd, &st) != 0) result = status_from_errno(errno);
  else if (!S_ISREG(st.st_mode)) result = DB_ERR_NOT_FILE;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) result = status_from_errno(errno);
  else if (const mounts::Traits traits = mounts::traits_of(fd);
           access != Access::read_only && !traits.missing.empty())
    result = DB_ERR_FILE_SYSTEM;
  else result = lock_whole_file(fd, access, traits.one_lock);
  // The size is asked again under the lock: on a file server another
  // machine may have changed the file until this one's lock was granted,
  // and the size seen before may be stale.
  if (result == DB_OK && fstat(fd, &st) != 0) result = status_from_errno(errno);
  if (result != DB_OK) {
    ::close(fd);
    return result;
  }
  *size_out = static_cast<std::uint64_t>(st.st_size);
  return DB_OK;
}

}  // namespace

namespace fileio_internal {

void stop_process() {
  raise(SIGKILL);
  _exit(137);
}

status_t native_sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return status_from_errno(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  return rc == 0 ? DB_OK : status_from_errno(err);
}

}  // namespace fileio_internal

void File::close() {
  if (native_ != kClosed) ::close(fd_of(native_));  // closing releases both locks
  native_ = kClosed;
}

status_t File::replace(File* target) {
  // A rename keeps the descriptor and its locks: neither name is ever
  // unlocked in between.
  const std::string to = target->path();
  if (status_t st = rename_file(path_, to); st != DB_OK) return st;
  path_ = to;
  target->close();
  return DB_OK;
}

status_t File::remove_unshared(const std::string& path) {
  if (!is_open()) return DB_ERR_ARGUMENT;
  const int fd = fd_of(native_);
  // On a file server a lease speaks for this machine alone (another node's
  // open of the file is not seen), and asking the SMB client for one makes
  // the server call back the other nodes' cached opens first, which can
  // take its whole callback timeout: there nobody can tell, and the file
  // stays, to be read on by later runs.
  if (mounts::traits_of(fd).one_lock) return DB_ERR_UNSUPPORTED;
  // A break of the lease (someone opening the file meanwhile) is told with
  // a signal whose default is to be ignored, never the default SIGIO,
  // which would end the process.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return DB_ERR_UNSUPPORTED;
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
    return errno == EAGAIN || errno == EBUSY ? DB_ERR_LOCKED : DB_ERR_UNSUPPORTED;
  Identity mine, named;
  status_t st = identity(&mine);
  if (st == DB_OK) st = path_identity(path, &named);
  if (st == DB_OK && mine.inode != named.inode) st = DB_ERR_FILE_CHANGED;
  if (st == DB_OK) st = remove_file(path);
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  if (st == DB_OK) close();
  return st;
}

status_t File::move_to(const std::string& path) {
  if (status_t st = rename_no_replace(path_, path); st != DB_OK) return st;
  path_ = path;
  return DB_OK;
}

status_t File::open(const std::string& path, Access access, File* out) {
  return noted("open", path, [&]() -> status_t {
    const bool writable = access == Access::read_write;
    // O_NONBLOCK: a FIFO at the name must not wait for a writer; adopt()
    // refuses it. On a regular file the flag changes nothing.
    const int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // A file server answers ESTALE when another machine replaced the file
    // between the lookup of the name and the open: the name then means the
    // new file, and an open again finds it.
    int fd = -1;
    for (int tries = 0; tries < 5; ++tries) {
      fd = ::open(path.c_str(), flags);
      if (fd >= 0 || errno != ESTALE) break;
    }
    if (fd < 0) return status_from_errno(errno);
    File file;
    if (status_t st = adopt(fd, access, &file.size_); st != DB_OK) return st;
    file.native_ = fd;
    file.path_ = path;
    if (writable) file.trace_opened();
    *out = std::move(file);
    return DB_OK;
  }());
}

status_t File::create(const std::string& path, File* out, const File* like) {
  return noted("create", path, [&]() -> status_t {
    if (status_t st = count_changing_op(); st != DB_OK) return st;
    struct stat model {};
    const bool has_model = like != nullptr && like->is_open() && fstat(fd_of(like->native_), &model) == 0;
    const mode_t mode = has_model ? model.st_mode & 0666 : 0644;
    std::string missing;
    if (status_t st = check_file_system(directory_of(path), &missing); st != DB_OK) return st;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return status_from_errno(errno);
    if (has_model) (void)::fchmod(fd, mode);  // past the umask; the default if it fails
    File file;
    if (status_t st = adopt(fd, Access::read_write, &file.size_); st != DB_OK) {
      // The file is empty and ours: a name left behind would pass for a file
      // of the kind the caller meant to make.
      ::unlink(path.c_str());
      return st;
    }
    file.native_ = fd;
    file.path_ = path;
    file.trace_created();
    *out = std::move(file);
    return DB_OK;
  }());
}

status_t File::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  if (!is_open()) return DB_ERR_ARGUMENT;
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t got = ::pread(fd_of(native_), buf.data() + done, buf.size() - done,
                          static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return DB_ERR_IO;
    }
    if (got == 0) return DB_ERR_DAMAGED;  // the file ends before the data it promises
    done += static_cast<std::size_t>(got);
  }
  count_read(path_, offset, buf.size());
  return DB_OK;
}

status_t File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!is_open()) return DB_ERR_ARGUMENT;
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t put = ::pwrite(fd_of(native_), data.data() + done, data.size() - done,
                           static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      // Part of the data may have landed (a disk that filled up while it was
      // written): the size kept must be the file's, so that a rollback cuts
      // the growth back.
      const int err = errno;
      struct stat st {};
      if (fstat(fd_of(native_), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
      else if (offset + done > size_) size_ = offset + done;
      return status_from_errno(err);
    }
    done += static_cast<std::size_t>(put);
  }
  count_write(path_, offset, data.size());
  if (offset + data.size() > size_) size_ = offset + data.size();
  if (tracing()) {
    Identity id;
    if (identity(&id) == DB_OK)
      trace_record("write", trace_file(id) + " " + std::to_string(offset) + " " + trace_hex(data));
  }
  return DB_OK;
}

bool File::start_writeback(std::uint64_t offset, std::uint64_t length) {
  return is_open() && ::sync_file_range(fd_of(native_), static_cast<off_t>(offset),
                                        static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) == 0;
}

status_t File::native_sync() {
  // The data and what is needed to read it back (the size); the times of
  // change need not survive.
  return ::fdatasync(fd_of(native_)) == 0 ? DB_OK : status_from_errno(errno);
}

status_t File::truncate(std::uint64_t size) {
  if (!is_open()) return DB_ERR_ARGUMENT;
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  if (::ftruncate(fd_of(native_), static_cast<off_t>(size)) != 0) return status_from_errno(errno);
  size_ = size;
  if (tracing()) {
    Identity id;
    if (identity(&id) == DB_OK) trace_record("size", trace_file(id) + " " + std::to_string(size));
  }
  return DB_OK;
}

status_t File::identity(Identity* out) const {
  struct stat st {};
  if (!is_open() || fstat(fd_of(native_), &st) != 0) return DB_ERR_IO;
  *out = identity_of(st);
  return DB_OK;
}

status_t check_file_system(const std::string& dir, std::string* missing) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return status_from_errno(errno);
  const mounts::Traits traits = mounts::traits_of(fd);
  ::close(fd);
  if (traits.missing.empty()) return DB_OK;
  if (missing != nullptr) *missing = traits.missing;
  return DB_ERR_FILE_SYSTEM;
}

status_t check_directory_writable(const std::string& dir) {
  // The effective ids, as the renames and removals will be checked.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return status_from_errno(errno);
  return DB_OK;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

status_t remove_file_unnoted(const std::string& path) {
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  if (::unlink(path.c_str()) != 0) return status_from_errno(errno);
  if (tracing()) trace_record("remove", trace_path(path));
  return DB_OK;
}

}  // namespace

status_t remove_file(const std::string& path) {
  return noted("remove", path, remove_file_unnoted(path));
}

namespace {

status_t rename_file_unnoted(const std::string& from, const std::string& to) {
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  if (::rename(from.c_str(), to.c_str()) != 0) return status_from_errno(errno);
  if (tracing()) trace_record("rename", trace_path(from) + " " + trace_path(to));
  return DB_OK;
}

}  // namespace

status_t rename_file(const std::string& from, const std::string& to) {
  return noted("rename", from, rename_file_unnoted(from, to));
}

namespace {

status_t rename_no_replace_unnoted(const std::string& from, const std::string& to) {
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return status_from_errno(errno);
    // A file system without the flag: link() never replaces either. Between
    // the two calls both names hold the file, which recovery tells apart by
    // its identity.
    if (::link(from.c_str(), to.c_str()) != 0) return status_from_errno(errno);
    if (::unlink(from.c_str()) != 0) return status_from_errno(errno);
  }
  if (tracing()) trace_record("rename", trace_path(from) + " " + trace_path(to));
  return DB_OK;
}

}  // namespace

status_t rename_no_replace(const std::string& from, const std::string& to) {
  return noted("rename", from, rename_no_replace_unnoted(from, to));
}

namespace {

status_t path_identity_unnoted(const std::string& path, File::Identity* out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return status_from_errno(errno);
  if (!S_ISREG(st.st_mode)) return DB_ERR_NOT_FILE;
  *out = identity_of(st);
  return DB_OK;
}

}  // namespace

status_t path_identity(const std::string& path, File::Identity* out) {
  return noted("look at", path, path_identity_unnoted(path, out));
}

status_t current_directory(std::string* out) {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return status_from_errno(errno);
    buffer.resize(buffer.size() * 2);
  }
  *out = buffer.c_str();
  return DB_OK;
}

status_t change_directory(const std::string& dir) {
  return ::chdir(dir.c_str()) == 0 ? DB_OK : status_from_errno(errno);
}

status_t absolute_path(const std::string& path, std::string* out) {
  // The bytes of a POSIX path are its native form: the library's own
  // resolution will do.
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  if (failed) return status_from_errno(failed.value());
  *out = absolute.lexically_normal().string();
  return DB_OK;
}

bool program_arguments(int argc, char** argv, std::vector<std::string>* args) {
  args->assign(argv, argv + argc);
  return true;
}

bool is_lead_byte(unsigned char) { return false; }

bool is_device_name(const std::string&) { return false; }

status_t resolve_name(const std::string& path, std::string* found) {
  if (file_exists(path)) {
    *found = path;
    return DB_OK;
  }
  const std::string dir = directory_of(path);
  const std::string name = name_of(path);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return status_from_errno(errno);
  int matches = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (::strcasecmp(entry->d_name, name.c_str()) != 0) continue;
    if (++matches == 1)
      *found = path.find('/') == std::string::npos ? std::string(entry->d_name)
                                                   : join_path(dir, entry->d_name);
  }
  ::closedir(listing);
  if (matches == 0) return DB_ERR_MISSING;
  return matches == 1 ? DB_OK : DB_ERR_AMBIGUOUS;
}

}  // namespace xbase
