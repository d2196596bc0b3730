// File access through Windows handles: share modes as locks, positioned
// ReadFile/WriteFile, FlushFileBuffers, and the directory operations.
//
// Locks. The share mode of the open is the lock, held until the handle is
// closed: 0 for a writer (nobody else may open the file at all), read
// sharing for a reader. Another program's open that the share modes forbid
// fails with a sharing violation, which is DB_ERR_LOCKED. The same holds for
// this process: a file it has open cannot be opened again, renamed over or
// removed until it is closed.
//
// Programs that hold a file for a moment. A virus scanner, the search
// indexer or a backup tool opens a file just created or changed, briefly;
// a file whose removal is pending refuses every open with access denied
// until its last handle closes. Every open, create, rename and remove that
// fails so is tried again, in one place (with_retries, in
// fileio_win32_retry.cpp), for about a second
// (winrules.h gives the delays) before it fails as DB_ERR_LOCKED or
// DB_ERR_ACCESS; a file that was still held when its second ran out is not
// waited for again by the same process, so one held file costs a second
// however many operations meet it.
//
// Read-only files. A file with the read-only attribute cannot be removed or
// replaced by a rename. The files this layer is asked to remove or to
// replace are the ones the engine owns or takes (a list taken by the commit,
// commit.lst, an idle commit.jnl, a stale rebuild): remove_file() and
// rename_file() clear the attribute of the file they remove or replace, and
// set it again if they still fail. A file opened for writing that carries
// the attribute (a read-only table or index) is refused as DB_ERR_ACCESS.
//
// Durability. FlushFileBuffers writes a file's data and size through to the
// disk. There is no sync of a directory on Windows (NTFS logs its own
// metadata: a completed create, rename or removal survives a power cut), so
// native_sync_directory() does nothing; renames ask to return only once they
// are on disk (MOVEFILE_WRITE_THROUGH).
//
// Names (fileio_win32_names.cpp). Paths are byte strings in the rest of
// the code, as the DOS programs of the suite wrote them; bytes above 127
// are read in the OEM code page (437, 850, 932, 65001, ... as the system
// is set) and turned into UTF-16 for the system. Every conversion is exact, in both directions: it is asked
// for with the flags that make the system report a character it cannot
// convert (winrules::conversion_flags) and is checked by converting back.
// A name on disk that the OEM code page cannot spell exactly cannot be meant
// by any byte string, so resolve_name() passes over it; an argument that it
// cannot spell is refused by program_arguments(). In a double-byte code page
// the second byte of a character is never taken for '\' nor upper-cased.
// The file system compares names without regard to case; resolve_name()
// still lists the directory, so that where names differing only in case do
// exist side by side (a case-sensitive directory) the exact one wins and
// several others are ambiguous, as on POSIX. A path passed the system's
// length limit is DB_ERR_NAME_TOO_LONG. Paths of the form \\?\D:\... and
// \\?\UNC\... are joined with '\' (fileio.cpp), the only separator there.
//
// Links. Files are opened as themselves first (FILE_FLAG_OPEN_REPARSE_POINT):
// a reparse point that redirects the name (a name surrogate: symbolic link,
// junction, mount point), a directory or a device is DB_ERR_NOT_FILE. Other
// reparse points (deduplicated, cloud placeholder, ...) are files whose data
// a driver supplies: they are opened again the ordinary way, and must still
// be the same file.
//
// File identity. The 128-bit id of FILE_ID_INFO where the volume gives it
// (ReFS needs all of it), folded to the 64-bit inode (winrules.h); else the
// 64-bit file index.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "xbase/io/fileio.h"
#include "xbase/io/fileio_internal.h"
#include "xbase/io/fileio_win32_internal.h"
#include "xbase/io/winrules.h"

namespace xbase {

using namespace fileio_internal;
using namespace fileio_win32;

namespace {

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }


std::int64_t unix_ns(const FILETIME& time) {
  // FILETIME counts 100 ns ticks from 1601; the POSIX part counts from 1970.
  constexpr std::int64_t kTicksTo1970 = 116444736000000000;
  const auto ticks = static_cast<std::int64_t>(std::uint64_t{time.dwHighDateTime} << 32 |
                                               time.dwLowDateTime);
  return (ticks - kTicksTo1970) * 100;
}

// The identity of an open handle: the volume serial and file index of
// `info`, the index replaced by the 128-bit id where the volume gives one.
File::Identity identity_of(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  std::uint64_t index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    std::uint64_t low = 0, high = 0;
    for (int i = 7; i >= 0; --i) {
      low = low << 8 | id.FileId.Identifier[i];
      high = high << 8 | id.FileId.Identifier[8 + i];
    }
    index = winrules::file_index_of(high, low);
  }
  return File::Identity{info.dwVolumeSerialNumber, index,
                        std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow,
                        unix_ns(info.ftLastWriteTime)};
}

// Whether an open handle is a plain file on a disk: not a directory, not a
// reparse point that redirects its name, not a device or pipe. *data_reparse
// tells a file whose data a driver supplies (another reparse tag), which an
// open that did not follow reparse points must open again.
status_t check_plain_file(HANDLE h, BY_HANDLE_FILE_INFORMATION* info, bool* data_reparse) {
  *data_reparse = false;
  if (GetFileType(h) != FILE_TYPE_DISK) return DB_ERR_NOT_FILE;
  if (!GetFileInformationByHandle(h, info)) return last_status();
  if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return DB_ERR_NOT_FILE;
  if (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        winrules::is_name_surrogate(tag.ReparseTag))
      return DB_ERR_NOT_FILE;
    *data_reparse = true;
  }
  return DB_OK;
}

// The status of a CreateFileW that failed: opening a directory as a file is
// refused as access denied, which is a NOT_FILE here, not a permission.
status_t open_failure(const std::wstring& wide) {
  const DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return DB_ERR_NOT_FILE;
  }
  return status_from_error(err);
}

HANDLE open_handle(const std::wstring& wide, Access access, DWORD disposition, DWORD flags) {
  const bool writable = access == Access::read_write;
  // The share mode is the lock. A file read to be taken away lets others
  // read it and lets this process rename it, but no one write it.
  const DWORD share = writable                           ? 0
                      : access == Access::read_exclusive ? FILE_SHARE_READ | FILE_SHARE_DELETE
                                                         : FILE_SHARE_READ;
  HANDLE h = INVALID_HANDLE_VALUE;
  with_retries(
      [&] {
        h = CreateFileW(wide.c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0), share,
                        nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      {&wide});
  return h;
}

// Finishes an open: a plain file, its size known. Closes the handle on
// failure. A writer is refused a read-only file even where the system would
// let it write (Wine run as root), as Windows itself refuses it. A file whose
// data a driver supplies is opened once more following its reparse point,
// and must be the file the first open found.
status_t adopt(const std::wstring& wide, Access access, HANDLE* h, std::uint64_t* size_out) {
  const bool writable = access == Access::read_write;
  BY_HANDLE_FILE_INFORMATION info{};
  bool data_reparse = false;
  status_t st = check_plain_file(*h, &info, &data_reparse);
  if (st == DB_OK && data_reparse) {
    const File::Identity found = identity_of(*h, info);
    CloseHandle(*h);
    *h = open_handle(wide, access, OPEN_EXISTING, 0);
    if (*h == INVALID_HANDLE_VALUE) return open_failure(wide);
    st = check_plain_file(*h, &info, &data_reparse);
    if (st == DB_OK && !identity_of(*h, info).same_file(found)) st = DB_ERR_FILE_CHANGED;
  }
  if (st == DB_OK && writable && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    st = DB_ERR_ACCESS;
  if (st != DB_OK) {
    CloseHandle(*h);
    *h = INVALID_HANDLE_VALUE;
    return st;
  }
  *size_out = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  return DB_OK;
}

// Clears the read-only attribute of the file `wide` names, if it carries
// it, so that the file can be removed or replaced; *cleared then holds the
// attributes it had, for put_back_attributes(). False if it had none to
// clear or it could not be cleared.
bool clear_read_only(const std::wstring& wide, DWORD* cleared) {
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !(attributes & FILE_ATTRIBUTE_READONLY))
    return false;
  if (!SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) return false;
  *cleared = attributes;
  return true;
}

// Gives a file its attributes back after a removal or replacement that
// failed all the same; the failure of the call before is kept.
void put_back_attributes(const std::wstring& wide, DWORD attributes) {
  const DWORD err = GetLastError();
  SetFileAttributesW(wide.c_str(), attributes);
  SetLastError(err);
}

// An OVERLAPPED that only carries the offset of a synchronous transfer.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// Transfers go in pieces a DWORD can count.
constexpr std::size_t kMaxTransfer = 1u << 30;

}  // namespace

namespace fileio_internal {

void stop_process() {
  TerminateProcess(GetCurrentProcess(), 137);
  std::_Exit(137);
}

status_t native_sync_directory(const std::string&) { return DB_OK; }

}  // namespace fileio_internal

void File::close() {
  if (native_ != kClosed) CloseHandle(handle_of(native_));  // closing ends the share lock
  native_ = kClosed;
}

status_t File::replace(File* target) {
  // Windows renames no file that is open without FILE_SHARE_DELETE, which
  // the share mode 0 of our opens excludes: both are closed for the rename.
  const std::string from = path_, to = target->path();
  target->close();
  close();
  const status_t st = rename_file(from, to);
  const status_t reopened = File::open(st == DB_OK ? to : from, Access::read_write, this);
  return st != DB_OK ? st : reopened;
}

// Nobody else holds the file when an open for deletion that shares nothing
// succeeds: a handle of another program, whatever its share mode, makes it
// fail with a sharing violation. The removal is then made on that handle.
status_t File::remove_unshared(const std::string& path) {
  if (!is_open()) return DB_ERR_ARGUMENT;
  Identity mine, named;
  if (status_t st = identity(&mine); st != DB_OK) return st;
  if (status_t st = path_identity(path, &named); st != DB_OK) return st;
  if (mine.inode != named.inode) return DB_ERR_FILE_CHANGED;
  std::wstring wide;
  if (!widen(path, &wide) || wide.empty()) return DB_ERR_ARGUMENT;
  close();
  HANDLE h = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    (void)File::open(path, Access::read_only, this);
    return error == ERROR_SHARING_VIOLATION ? DB_ERR_LOCKED : DB_ERR_UNSUPPORTED;
  }
  status_t st = count_changing_op();
  // A read-only file (a list copied from a CD) is not deleted: the
  // attribute is cleared first, on this handle, and set again if the
  // removal still fails.
  FILE_BASIC_INFO basic{};
  const bool read_only = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                         (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  FILE_BASIC_INFO writable{};
  writable.FileAttributes = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (st == DB_OK && read_only &&
      !SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable))
    st = last_status();
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (st == DB_OK && !SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) {
    st = last_status();
    if (read_only) {
      FILE_BASIC_INFO back{};
      back.FileAttributes = basic.FileAttributes;
      (void)SetFileInformationByHandle(h, FileBasicInfo, &back, sizeof back);
    }
  }
  CloseHandle(h);
  if (st == DB_OK && tracing()) trace_record("remove", trace_path(path));
  if (st != DB_OK) (void)File::open(path, Access::read_only, this);
  return st;
}

status_t File::move_to(const std::string& path) {
  // As in replace(): the file is closed for the rename.
  const std::string from = path_;
  close();
  const status_t st = rename_no_replace(from, path);
  const status_t reopened = File::open(st == DB_OK ? path : from, Access::read_write, this);
  return st != DB_OK ? st : reopened;
}

status_t File::open(const std::string& path, Access access, File* out) {
  return noted("open", path, [&]() -> status_t {
    const bool writable = access == Access::read_write;
    std::wstring wide;
    if (!widen(path, &wide) || wide.empty()) return DB_ERR_MISSING;
    HANDLE h = open_handle(wide, access, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return open_failure(wide);
    File file;
    if (status_t st = adopt(wide, access, &h, &file.size_); st != DB_OK) return st;
    file.native_ = reinterpret_cast<std::intptr_t>(h);
    file.path_ = path;
    if (writable) file.trace_opened();
    *out = std::move(file);
    return DB_OK;
  }());
}

// Windows files take their access from the directory: `like` is not needed.
status_t File::create(const std::string& path, File* out, const File*) {
  return noted("create", path, [&]() -> status_t {
    if (status_t st = count_changing_op(); st != DB_OK) return st;
    std::wstring wide;
    if (!widen(path, &wide) || wide.empty()) return DB_ERR_ARGUMENT;
    HANDLE h = open_handle(wide, Access::read_write, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return open_failure(wide);
    File file;
    if (status_t st = adopt(wide, Access::read_write, &h, &file.size_); st != DB_OK) return st;
    file.native_ = reinterpret_cast<std::intptr_t>(h);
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
    OVERLAPPED where = at_offset(offset + done);
    const auto want = static_cast<DWORD>(std::min(buf.size() - done, kMaxTransfer));
    DWORD got = 0;
    if (!ReadFile(handle_of(native_), buf.data() + done, want, &got, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return DB_ERR_DAMAGED;
      return DB_ERR_IO;
    }
    if (got == 0) return DB_ERR_DAMAGED;  // the file ends before the data it promises
    done += got;
  }
  count_read(path_, offset, buf.size());
  return DB_OK;
}

status_t File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!is_open()) return DB_ERR_ARGUMENT;
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  std::size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED where = at_offset(offset + done);
    const auto want = static_cast<DWORD>(std::min(data.size() - done, kMaxTransfer));
    DWORD put = 0;
    if (!WriteFile(handle_of(native_), data.data() + done, want, &put, &where) || put == 0) {
      // Part of the data may have landed (a disk that filled up): the size
      // kept must be the file's, so that a rollback cuts the growth back.
      const status_t failed = put == 0 && GetLastError() == ERROR_SUCCESS ? DB_ERR_IO : last_status();
      LARGE_INTEGER now{};
      if (GetFileSizeEx(handle_of(native_), &now)) size_ = static_cast<std::uint64_t>(now.QuadPart);
      else if (offset + done > size_) size_ = offset + done;
      return failed;
    }
    done += put;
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

// Windows has no way to start a file's write-back alone: a sync round
// waits for each FlushFileBuffers in a thread of its own.
bool File::start_writeback(std::uint64_t, std::uint64_t) { return false; }

status_t File::native_sync() {
  return FlushFileBuffers(handle_of(native_)) ? DB_OK : last_status();
}

status_t File::truncate(std::uint64_t size) {
  if (!is_open()) return DB_ERR_ARGUMENT;
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  // Transfers give their own offsets, so moving the file pointer here
  // disturbs none of them.
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(handle_of(native_), end, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(handle_of(native_)))
    return last_status();
  size_ = size;
  if (tracing()) {
    Identity id;
    if (identity(&id) == DB_OK) trace_record("size", trace_file(id) + " " + std::to_string(size));
  }
  return DB_OK;
}

status_t File::identity(Identity* out) const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!is_open() || !GetFileInformationByHandle(handle_of(native_), &info)) return DB_ERR_IO;
  *out = identity_of(handle_of(native_), info);
  return DB_OK;
}

// A directory's read-only attribute does not stop the creation, renaming
// or removal of its entries on Windows: what may be done there shows only
// when it is done.
status_t check_directory_writable(const std::string&) { return DB_OK; }

bool file_exists(const std::string& path) {
  std::wstring wide;
  return widen(path, &wide) && !wide.empty() &&
         GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

status_t remove_file_unnoted(const std::string& path) {
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  std::wstring wide;
  if (!widen(path, &wide) || wide.empty()) return DB_ERR_ARGUMENT;
  // A read-only file is let go of its attribute once, within the same
  // retries, and gets it back if it still cannot be removed.
  DWORD attributes = 0;
  bool cleared = false;
  const bool removed = with_retries(
      [&] {
        if (DeleteFileW(wide.c_str())) return true;
        if (GetLastError() != ERROR_ACCESS_DENIED || cleared) return false;
        cleared = clear_read_only(wide, &attributes);
        if (!cleared) {
          SetLastError(ERROR_ACCESS_DENIED);
          return false;
        }
        return DeleteFileW(wide.c_str()) != 0;
      },
      {&wide});
  if (!removed && cleared) put_back_attributes(wide, attributes);
  if (!removed) return last_status();
  if (tracing()) trace_record("remove", trace_path(path));
  return DB_OK;
}

// A rename of `from` to `to` (MoveFileExW with `flags`), tried again while
// another program holds either; a read-only `to` that it replaces is let go
// of its attribute once. *culprit is the name that made it fail: `to` when
// another program holds it, else `from`.
status_t move_file(const std::string& from, const std::string& to, DWORD flags,
                   std::string* culprit) {
  *culprit = from;
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  std::wstring wide_from, wide_to;
  if (!widen(from, &wide_from) || !widen(to, &wide_to) || wide_from.empty() || wide_to.empty())
    return DB_ERR_ARGUMENT;
  const bool replacing = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  DWORD attributes = 0;
  bool cleared = false;
  const bool renamed = with_retries(
      [&] {
        if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) return true;
        if (!replacing || GetLastError() != ERROR_ACCESS_DENIED || cleared) return false;
        cleared = clear_read_only(wide_to, &attributes);
        if (!cleared) {
          SetLastError(ERROR_ACCESS_DENIED);
          return false;
        }
        return MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags) != 0;
      },
      {&wide_from, &wide_to});
  if (!renamed) {
    const DWORD err = GetLastError();
    if (cleared) put_back_attributes(wide_to, attributes);
    if (err == ERROR_SHARING_VIOLATION && !held_against_delete(wide_from) &&
        held_against_delete(wide_to))
      *culprit = to;
    return status_from_error(err);
  }
  if (tracing()) trace_record("rename", trace_path(from) + " " + trace_path(to));
  return DB_OK;
}

}  // namespace

status_t remove_file(const std::string& path) {
  return noted("remove", path, remove_file_unnoted(path));
}

status_t rename_file(const std::string& from, const std::string& to) {
  std::string culprit;
  const status_t st =
      move_file(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, &culprit);
  return noted("rename", culprit, st);
}

status_t rename_no_replace(const std::string& from, const std::string& to) {
  std::string culprit;
  const status_t st = move_file(from, to, MOVEFILE_WRITE_THROUGH, &culprit);
  return noted("rename", culprit, st);
}

namespace {

status_t path_identity_unnoted(const std::string& path, File::Identity* out) {
  std::wstring wide;
  if (!widen(path, &wide) || wide.empty()) return DB_ERR_MISSING;
  // No data access is asked for, so no share mode of another program stands
  // in the way, and this open takes no lock itself.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_status();
  BY_HANDLE_FILE_INFORMATION info{};
  bool data_reparse = false;
  const status_t st = check_plain_file(h, &info, &data_reparse);
  if (st == DB_OK) *out = identity_of(h, info);
  CloseHandle(h);
  return st;
}

}  // namespace

status_t path_identity(const std::string& path, File::Identity* out) {
  return noted("look at", path, path_identity_unnoted(path, out));
}

}  // namespace xbase
