// Windows file layer: the statuses of failed calls, and the waiting for a
// file another program holds for a moment (fileio_win32.cpp holds the
// design).
//
// A virus scanner, the search indexer or a backup tool opens a file just
// created or changed, briefly; a file whose removal is pending refuses every
// open with access denied until its last handle closes. with_retries() is
// the one place where the layer waits for such a program: about a second
// (winrules.h gives the delays), and for a file already waited out by this
// process, not again until an operation on it goes through.
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "xbase/io/fileio_win32_internal.h"
#include "xbase/io/winrules.h"

namespace xbase::fileio_win32 {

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
    case ERROR_FILENAME_EXCED_RANGE:
      return DB_ERR_NAME_TOO_LONG;
    default:
      return DB_ERR_IO;
  }
}

status_t last_status() { return status_from_error(GetLastError()); }

namespace {

// Whether a call failed with `err` on the file `wide` because another
// program holds it for a moment: a sharing or lock violation, or the access
// denied of a file whose removal is pending (it refuses even the reading of
// its attributes so). A read-only file or a directory is not held.
bool held_for_a_moment(DWORD err, const std::wstring& wide) {
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return true;
  if (err != ERROR_ACCESS_DENIED) return false;
  return GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES &&
         GetLastError() == ERROR_ACCESS_DENIED;
}

// The full paths of the files that were still held when their retries ran
// out, in this process: an operation on one of them is tried once, without
// waiting again, until one on it goes through. So the wait for one held
// file stays about a second however many operations meet it (an open that
// fails, then the look that tells the caller whom to blame).
std::vector<std::wstring>& waited_out() {
  static std::vector<std::wstring> paths;
  return paths;
}

std::wstring full_path(const std::wstring& wide) {
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return wide;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return wide;
  full.resize(written);
  return full;
}

auto find_waited_out(const std::wstring& full) {
  return std::find_if(waited_out().begin(), waited_out().end(), [&](const std::wstring& p) {
    return CompareStringOrdinal(p.c_str(), -1, full.c_str(), -1, TRUE) == CSTR_EQUAL;
  });
}

}  // namespace

// Runs `call` (true on success) until it succeeds, fails for another reason
// than a file held for a moment (each of `names` is looked at), or the
// retries are used up: winrules::retry_delay_ms() gives the pauses, about a
// second in all, and a file already waited out (above) gets none. This is
// the one place where the layer waits for another program. GetLastError()
// tells the last failure.
bool with_retries(const std::function<bool()>& call,
                  std::initializer_list<const std::wstring*> names) {
  std::vector<std::wstring> full;
  for (const std::wstring* name : names) full.push_back(full_path(*name));
  bool wait = true;
  for (const std::wstring& path : full) wait = wait && find_waited_out(path) == waited_out().end();
  for (int attempt = 1;; ++attempt) {
    if (call()) {
      for (const std::wstring& path : full)
        if (auto it = find_waited_out(path); it != waited_out().end()) waited_out().erase(it);
      return true;
    }
    const DWORD err = GetLastError();
    bool held = false;
    for (const std::wstring* name : names) held = held || held_for_a_moment(err, *name);
    const int delay = wait ? winrules::retry_delay_ms(attempt) : 0;
    if (held && delay == 0) {
      for (std::size_t i = 0; i < full.size(); ++i)
        if (find_waited_out(full[i]) == waited_out().end() &&
            GetFileAttributesW(names.begin()[i]->c_str()) != INVALID_FILE_ATTRIBUTES)
          waited_out().push_back(full[i]);
    }
    if (delay == 0 || !held) {
      SetLastError(err);
      return false;
    }
    Sleep(static_cast<DWORD>(delay));
  }
}

// Whether another program holds `wide` open in a way that forbids renaming
// or removing it (no FILE_SHARE_DELETE): an open for deletion alone, which
// every other share mode allows, fails with a sharing violation.
bool held_against_delete(const std::wstring& wide) {
  HANDLE h = CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace xbase::fileio_win32
