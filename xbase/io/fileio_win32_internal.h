// What the Windows parts of the file layer (fileio_win32.cpp, the handles;
// fileio_win32_names.cpp, the names; fileio_win32_retry.cpp, the statuses
// and the waiting for held files) share. Not for use outside
// xbase/io/fileio_win32*.cpp.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "xbase/util/status.h"

namespace xbase::fileio_win32 {

// The status a failed call leaves in GetLastError(), and the last one's.
status_t status_from_error(DWORD err);
status_t last_status();

// Runs `call` (true on success) until it succeeds, fails for another reason
// than a file held for a moment (each of `names` is looked at), or the
// retries are used up, about a second in all; a file already waited out by
// this process gets none. GetLastError() tells the last failure.
bool with_retries(const std::function<bool()>& call,
                  std::initializer_list<const std::wstring*> names);
// Whether another program holds `wide` open in a way that forbids renaming
// or removing it.
bool held_against_delete(const std::wstring& wide);

// The UTF-16 form of a byte path, its bytes read in the OEM code page.
// False if it has none that converts back to the same bytes (it holds a
// NUL, a byte sequence the code page does not define, or is too long).
bool widen(const std::string& path, std::wstring* out);
// The byte form of a name found on disk or given as an argument; false if
// the OEM code page has no exact form for one of its characters.
bool narrow(std::wstring_view name, std::string* out);
// Whether byte c begins a double-byte character in the OEM code page.
bool oem_lead(unsigned char c);

}  // namespace xbase::fileio_win32
