// What the two Windows parts of the file layer (fileio_win32.cpp, the
// handles; fileio_win32_names.cpp, the names) share. Not for use outside
// xbase/io/fileio_win32*.cpp.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "xbase/util/status.h"

namespace xbase::fileio_win32 {

// The status a failed call leaves in GetLastError(), and the last one's.
status_t status_from_error(DWORD err);
status_t last_status();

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
