// Names on Windows: the byte paths of the rest of the code read in the OEM
// code page, and what follows from it (fileio_win32.cpp holds the design).
//
// Paths are byte strings in the rest of the code, as the DOS programs of
// the suite wrote them; bytes above 127 are read in the OEM code page (437,
// 850, 932, 65001, ... as the system is set) and turned into UTF-16 for the
// system. Every conversion is exact, in both directions: it is asked for
// with the flags that make the system report a character it cannot convert
// (winrules::conversion_flags) and is checked by converting back. Here too:
// the program's arguments, the double-byte lead bytes the scans of names
// step over (winrules.h), device names, the current directory and the
// finding of a name in any case.
// windows.h, as the file layer's Windows parts all include it.
#include "xbase/io/fileio_win32_internal.h"
// After windows.h, which it builds on.
#include <shellapi.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xbase/io/fileio.h"
#include "xbase/io/winrules.h"

namespace xbase {
namespace fileio_win32 {
namespace {

UINT oem_code_page() {
  static const UINT code_page = GetOEMCP();
  return code_page;
}

bool oem_lead_byte(unsigned char c) { return IsDBCSLeadByteEx(oem_code_page(), c) != 0; }

// One conversion each way, with the flags that make the system fail on a
// character it cannot convert exactly. False on such a character.
bool bytes_to_wide(std::string_view bytes, std::wstring* out) {
  out->clear();
  if (bytes.empty()) return true;
  if (bytes.size() > 0x7FFFFFFF) return false;
  const winrules::ConversionFlags flags = winrules::conversion_flags(oem_code_page());
  const DWORD how = flags.to_wide_invalid_chars ? MB_ERR_INVALID_CHARS : 0;
  const int chars = static_cast<int>(bytes.size());
  const int length = MultiByteToWideChar(oem_code_page(), how, bytes.data(), chars, nullptr, 0);
  if (length <= 0) return false;
  out->resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(oem_code_page(), how, bytes.data(), chars, out->data(), length) ==
         length;
}

bool wide_to_bytes(std::wstring_view wide, std::string* out) {
  out->clear();
  if (wide.empty()) return true;
  if (wide.size() > 0x7FFFFFFF) return false;
  const winrules::ConversionFlags flags = winrules::conversion_flags(oem_code_page());
  const DWORD how = (flags.to_bytes_invalid_chars ? WC_ERR_INVALID_CHARS : 0) |
                    (flags.to_bytes_no_best_fit ? WC_NO_BEST_FIT_CHARS : 0);
  BOOL lossy = FALSE;
  BOOL* used_default = flags.to_bytes_used_default ? &lossy : nullptr;
  const int chars = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(oem_code_page(), how, wide.data(), chars, nullptr, 0,
                                        nullptr, used_default);
  if (bytes <= 0 || lossy) return false;
  out->resize(static_cast<std::size_t>(bytes));
  return WideCharToMultiByte(oem_code_page(), how, wide.data(), chars, out->data(), bytes, nullptr,
                             used_default) == bytes && !lossy;
}

}  // namespace

// The UTF-16 form of a byte path, its bytes read in the OEM code page.
// False if it has none that converts back to the same bytes (it holds a
// NUL, a byte sequence the code page does not define, or is too long).
bool widen(const std::string& path, std::wstring* out) {
  out->clear();
  if (path.find('\0') != std::string::npos) return false;
  std::string back;
  if (!bytes_to_wide(path, out) || !wide_to_bytes(*out, &back) || back != path) {
    out->clear();
    return false;
  }
  return true;
}

// The byte form of a name found on disk or given as an argument; false if
// the OEM code page has no exact form for one of its characters.
bool narrow(std::wstring_view name, std::string* out) {
  std::wstring back;
  if (!wide_to_bytes(name, out) || !bytes_to_wide(*out, &back) || back != name) {
    out->clear();
    return false;
  }
  return true;
}

bool oem_lead(unsigned char c) { return oem_lead_byte(c); }

}  // namespace fileio_win32

using namespace fileio_win32;

status_t current_directory(std::string* out) {
  const DWORD length = GetCurrentDirectoryW(0, nullptr);
  if (length == 0) return last_status();
  std::wstring wide(length, L'\0');
  const DWORD written = GetCurrentDirectoryW(length, wide.data());
  if (written == 0 || written >= length) return last_status();
  wide.resize(written);
  return narrow(wide, out) ? DB_OK : DB_ERR_ARGUMENT;
}

status_t change_directory(const std::string& dir) {
  std::wstring wide;
  if (!widen(dir, &wide) || wide.empty()) return DB_ERR_MISSING;
  return SetCurrentDirectoryW(wide.c_str()) ? DB_OK : last_status();
}

status_t absolute_path(const std::string& path, std::string* out) {
  std::wstring wide;
  if (!widen(path, &wide) || wide.empty()) return DB_ERR_ARGUMENT;
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return last_status();
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return last_status();
  full.resize(written);
  return narrow(full, out) ? DB_OK : DB_ERR_ARGUMENT;
}

bool program_arguments(int argc, char** argv, std::vector<std::string>* args) {
  args->clear();
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    args->assign(argv, argv + argc);
    return true;
  }
  // The program's own path names nothing the program opens: the C
  // runtime's form of it will do, whatever directory it was started from.
  args->push_back(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  bool exact = true;
  for (int i = 1; i < count && exact; ++i) {
    std::string arg;
    // A character the OEM code page cannot spell exactly names no file:
    // it is refused, never mapped to a look-alike.
    exact = narrow(wide[i], &arg);
    if (exact) args->push_back(std::move(arg));
  }
  LocalFree(wide);
  return exact;
}

bool is_lead_byte(unsigned char c) { return oem_lead(c); }

bool is_device_name(const std::string& name) {
  std::wstring wide;
  // A name with no UTF-16 form names no device either; the open refuses it.
  if (!widen(name, &wide)) return false;
  return winrules::is_device_name(std::u16string_view(
      reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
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
    if (winrules::same_but_ascii_case(entry_name, name, oem_lead) && ++matches == 1)
      match = entry_name;
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
  if (exact) {
    *found = path;
    return DB_OK;
  }
  if (matches == 0) return DB_ERR_MISSING;
  if (matches > 1) return DB_ERR_AMBIGUOUS;
  const bool bare = !winrules::has_separator(path, oem_lead);
  *found = bare ? match : join_path(dir, match);
  return DB_OK;
}
}  // namespace xbase
