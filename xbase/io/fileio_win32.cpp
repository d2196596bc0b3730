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
// Durability. FlushFileBuffers writes a file's data and size through to the
// disk. There is no sync of a directory on Windows (NTFS logs its own
// metadata: a completed create, rename or removal survives a power cut), so
// native_sync_directory() does nothing; renames ask to return only once they
// are on disk (MOVEFILE_WRITE_THROUGH).
//
// Names. Paths are byte strings in the rest of the code, as the DOS programs
// of the suite wrote them; bytes above 127 are read in the OEM code page
// (437, 850, ... as the system is set) and turned into UTF-16 for the system.
// A name on disk that the OEM code page cannot spell cannot be meant by any
// byte string, so resolve_name() passes over it. The file system compares
// names without regard to case; resolve_name() still lists the directory, so
// that where names differing only in case do exist side by side (a
// case-sensitive directory) the exact one wins and several others are
// ambiguous, as on POSIX.
//
// Links. Files are opened as themselves, not followed
// (FILE_FLAG_OPEN_REPARSE_POINT): a reparse point (symbolic link, junction),
// a directory or a device is DB_ERR_NOT_FILE.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "xbase/io/fileio.h"
#include "xbase/io/fileio_internal.h"

namespace xbase {

using namespace fileio_internal;

namespace {

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// The status a failed call leaves in GetLastError().
status_t status_from_error(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return DB_ERR_MISSING;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return DB_ERR_LOCKED;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return DB_ERR_ACCESS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return DB_ERR_DISK_FULL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return DB_ERR_EXISTS;
    case ERROR_CANT_ACCESS_FILE:  // a reparse point of a kind the system cannot follow
    case ERROR_DIRECTORY:
      return DB_ERR_NOT_FILE;
    default:
      return DB_ERR_IO;
  }
}

status_t last_status() { return status_from_error(GetLastError()); }

// The UTF-16 form of a byte path, its bytes read in the OEM code page.
// False if it cannot be converted (it holds a NUL, or is too long).
bool widen(const std::string& path, std::wstring* out) {
  out->clear();
  if (path.empty()) return true;
  if (path.find('\0') != std::string::npos || path.size() > 0x7FFFFFFF) return false;
  const int chars = static_cast<int>(path.size());
  const int length = MultiByteToWideChar(CP_OEMCP, 0, path.data(), chars, nullptr, 0);
  if (length <= 0) return false;
  out->resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(CP_OEMCP, 0, path.data(), chars, out->data(), length) == length;
}

// The byte form of a name found on disk; false if the OEM code page has no
// byte for one of its characters.
bool narrow(const wchar_t* name, std::string* out) {
  const int length = static_cast<int>(wcslen(name));
  out->clear();
  if (length == 0) return true;
  BOOL lossy = FALSE;
  const int bytes = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, name, length, nullptr, 0,
                                        nullptr, &lossy);
  if (bytes <= 0 || lossy) return false;
  out->resize(static_cast<std::size_t>(bytes));
  return WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, name, length, out->data(), bytes,
                             nullptr, &lossy) == bytes && !lossy;
}

std::int64_t unix_ns(const FILETIME& time) {
  // FILETIME counts 100 ns ticks from 1601; the POSIX part counts from 1970.
  constexpr std::int64_t kTicksTo1970 = 116444736000000000;
  const auto ticks = static_cast<std::int64_t>(std::uint64_t{time.dwHighDateTime} << 32 |
                                               time.dwLowDateTime);
  return (ticks - kTicksTo1970) * 100;
}

File::Identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return File::Identity{info.dwVolumeSerialNumber,
                        std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow,
                        std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow,
                        unix_ns(info.ftLastWriteTime)};
}

// Whether an open handle is a plain file on a disk: not a directory, not a
// reparse point, not a device or pipe.
status_t check_plain_file(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  if (GetFileType(h) != FILE_TYPE_DISK) return DB_ERR_NOT_FILE;
  if (!GetFileInformationByHandle(h, info)) return last_status();
  if (info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return DB_ERR_NOT_FILE;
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

// Finishes an open: a plain file, its size known. Closes the handle on failure.
// A writer is refused a read-only file even where the system would let it
// write (Wine run as root), as Windows itself refuses it.
status_t adopt(HANDLE h, bool writable, std::uint64_t* size_out) {
  BY_HANDLE_FILE_INFORMATION info{};
  status_t st = check_plain_file(h, &info);
  if (st == DB_OK && writable && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    st = DB_ERR_ACCESS;
  if (st != DB_OK) {
    CloseHandle(h);
    return st;
  }
  *size_out = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  return DB_OK;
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

status_t File::open(const std::string& path, Access access, File* out) {
  const bool writable = access == Access::read_write;
  std::wstring wide;
  if (!widen(path, &wide) || wide.empty()) return DB_ERR_MISSING;
  // The share mode is the lock. A file read to be taken away lets others
  // read it and lets this process rename it, but no one write it.
  const DWORD share = writable                           ? 0
                      : access == Access::read_exclusive ? FILE_SHARE_READ | FILE_SHARE_DELETE
                                                         : FILE_SHARE_READ;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0), share,
                         nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return open_failure(wide);
  File file;
  if (status_t st = adopt(h, writable, &file.size_); st != DB_OK) return st;
  file.native_ = reinterpret_cast<std::intptr_t>(h);
  file.path_ = path;
  if (writable) file.trace_opened();
  *out = std::move(file);
  return DB_OK;
}

// Windows files take their access from the directory: `like` is not needed.
status_t File::create(const std::string& path, File* out, const File*) {
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  std::wstring wide;
  if (!widen(path, &wide) || wide.empty()) return DB_ERR_ARGUMENT;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return open_failure(wide);
  File file;
  if (status_t st = adopt(h, true, &file.size_); st != DB_OK) return st;
  file.native_ = reinterpret_cast<std::intptr_t>(h);
  file.path_ = path;
  file.trace_created();
  *out = std::move(file);
  return DB_OK;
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
  *out = identity_of(info);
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

status_t remove_file(const std::string& path) {
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  std::wstring wide;
  if (!widen(path, &wide) || wide.empty()) return DB_ERR_ARGUMENT;
  if (!DeleteFileW(wide.c_str())) return last_status();
  if (tracing()) trace_record("remove", trace_path(path));
  return DB_OK;
}

status_t rename_file(const std::string& from, const std::string& to) {
  if (status_t st = count_changing_op(); st != DB_OK) return st;
  std::wstring wide_from, wide_to;
  if (!widen(from, &wide_from) || !widen(to, &wide_to) || wide_from.empty() || wide_to.empty())
    return DB_ERR_ARGUMENT;
  if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_status();
  if (tracing()) trace_record("rename", trace_path(from) + " " + trace_path(to));
  return DB_OK;
}

status_t path_identity(const std::string& path, File::Identity* out) {
  std::wstring wide;
  if (!widen(path, &wide) || wide.empty()) return DB_ERR_MISSING;
  // No data access is asked for, so no share mode of another program stands
  // in the way, and this open takes no lock itself.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_status();
  BY_HANDLE_FILE_INFORMATION info{};
  const status_t st = check_plain_file(h, &info);
  CloseHandle(h);
  if (st != DB_OK) return st;
  *out = identity_of(info);
  return DB_OK;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    const int length = static_cast<int>(wcslen(wide[i]));
    std::string arg;
    if (length > 0) {
      // A character the OEM code page lacks becomes '?', which names no file.
      arg.resize(static_cast<std::size_t>(
          WideCharToMultiByte(CP_OEMCP, 0, wide[i], length, nullptr, 0, nullptr, nullptr)));
      WideCharToMultiByte(CP_OEMCP, 0, wide[i], length, arg.data(), static_cast<int>(arg.size()),
                          nullptr, nullptr);
    }
    args.push_back(std::move(arg));
  }
  LocalFree(wide);
  return args;
}

status_t resolve_name(const std::string& path, std::string* found) {
  const std::string dir = directory_of(path);
  const std::string name = name_of(path);
  std::wstring pattern;
  if (!widen(join_path(dir, "*"), &pattern)) return DB_ERR_MISSING;
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileW(pattern.c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES ? DB_ERR_MISSING
                                                                     : status_from_error(err);
  }
  auto same_but_case = [](std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
  };
  bool exact = false;
  int matches = 0;
  std::string match;
  do {
    std::string entry_name;
    if (!narrow(entry.cFileName, &entry_name)) continue;
    if (entry_name == name) {
      exact = true;
      break;
    }
    if (same_but_case(entry_name, name) && ++matches == 1) match = entry_name;
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
  if (exact) {
    *found = path;
    return DB_OK;
  }
  if (matches == 0) return DB_ERR_MISSING;
  if (matches > 1) return DB_ERR_AMBIGUOUS;
  const bool bare = path.find_first_of("/\\") == std::string::npos;
  *found = bare ? match : join_path(dir, match);
  return DB_OK;
}

}  // namespace xbase
