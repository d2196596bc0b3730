// The rules Windows applies to names, codes and ids, as plain functions that
// need no Windows to run: fileio_win32.cpp and the agenda run apply them
// there, and the unit tests check them on every platform.
//
//  * Device names: the names Windows takes for a device wherever they stand
//    in a path (CON, COM1, LPT², CONIN$, ... in any case, with any extension
//    and trailing dots or blanks).
//  * Byte names in a double-byte OEM code page (932, 936, 949, 950): the
//    second byte of a character may be '\' or an ASCII letter, so scans that
//    look for separators or fold case step over whole characters.
//  * Conversions between UTF-16 and the OEM code page: which flags a code
//    page accepts, so that a character without an exact form is found
//    instead of being mapped to a look-alike.
//  * Reparse tags, file ids and the retry of a file held for a moment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace xbase::winrules {

// Whether Windows takes `name` (one path component, UTF-16) for a device.
bool is_device_name(std::u16string_view name);

// Tells the first byte of a double-byte character; always false in a
// single-byte code page.
using LeadByteTest = bool (*)(unsigned char);

// The position of the first byte of `text` that is one of `chars` and a
// character of its own (not the second byte of a double-byte one); npos if
// there is none. Every scan of a name or path for a byte goes through here
// or find_last_character(): a lead byte and the byte after it are one
// character, whatever that byte is ('\\', a letter, ...); a lead byte that
// ends the text stands alone.
std::size_t find_character(std::string_view text, std::string_view chars, LeadByteTest is_lead);
// The position of the last such byte; npos if there is none.
std::size_t find_last_character(std::string_view text, std::string_view chars,
                                LeadByteTest is_lead);
// The position of the last '/' or '\' of `path` that is a character of its
// own; npos if there is none.
std::size_t last_separator(std::string_view path, LeadByteTest is_lead);
// Whether `path` holds a '/' or '\' that is a character of its own.
bool has_separator(std::string_view path, LeadByteTest is_lead);
// Whether `name` is one path component and no more: no '/', '\\' or ':'
// of its own (a drive, a stream), and no NUL byte.
bool is_plain_name(std::string_view name, LeadByteTest is_lead);
// Upper-cases the ASCII letters a-z of `text` that are characters of their
// own; every other byte stays as it is.
void upper_ascii(std::string& text, LeadByteTest is_lead);
// Whether a and b are the same but for the case of such ASCII letters.
bool same_but_ascii_case(std::string_view a, std::string_view b, LeadByteTest is_lead);

// How a conversion with code page `code_page` must be asked for so that the
// system reports a character it cannot convert exactly, instead of
// replacing it. The result of every conversion is still checked by
// converting it back (the system maps some characters to look-alikes under
// any flags).
struct ConversionFlags {
  bool to_wide_invalid_chars;  // MultiByteToWideChar may take MB_ERR_INVALID_CHARS
  bool to_bytes_invalid_chars; // WideCharToMultiByte takes WC_ERR_INVALID_CHARS (UTF-8)
  bool to_bytes_no_best_fit;   // WideCharToMultiByte takes WC_NO_BEST_FIT_CHARS
  bool to_bytes_used_default;  // WideCharToMultiByte may report a default char used
};
ConversionFlags conversion_flags(unsigned code_page);

// Whether a reparse tag redirects the name to another file (a symbolic
// link, junction or mount point): the tag's name-surrogate bit. Other tags
// (deduplication, cloud placeholders, ...) mark files that read as files.
inline bool is_name_surrogate(std::uint32_t tag) { return (tag & 0x20000000u) != 0; }

// The 64-bit file index that stands for a 128-bit file id (FILE_ID_INFO,
// given as its two halves). An id whose high half is zero (NTFS) is its low
// half, the index GetFileInformationByHandle gives for the file; a wider id
// (ReFS) is folded so that ids that differ in either half give different
// indexes (but for chance).
std::uint64_t file_index_of(std::uint64_t high, std::uint64_t low);

// Another program (a virus scanner, the search indexer, a backup tool) that
// opens a file for a moment makes an open, rename or remove fail with a
// sharing violation, or an access denied while a delete is pending. Such a
// failure is tried again after retry_delay_ms(1), retry_delay_ms(2), ...
// until it gives 0: kShareRetries tries more, kShareRetryTotalMs in all.
inline constexpr int kShareRetries = 10;
inline constexpr int kShareRetryTotalMs = 1100;
int retry_delay_ms(int attempt);

}  // namespace xbase::winrules
