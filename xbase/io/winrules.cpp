// The Windows name, code page and id rules of winrules.h, in portable code.
#include "xbase/io/winrules.h"

#include <algorithm>
#include <array>

namespace xbase::winrules {
namespace {

char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; }

bool is_device_digit(char16_t c) {
  return (c >= u'0' && c <= u'9') || c == u'\u00B9' || c == u'\u00B2' || c == u'\u00B3';
}

}  // namespace

bool is_device_name(std::u16string_view name) {
  // Windows drops trailing dots and blanks, then everything from the first
  // dot (the extension), then the blanks before it.
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.remove_suffix(1);
  name = name.substr(0, name.find(u'.'));
  while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
  std::u16string stem;
  for (char16_t c : name) stem += ascii_upper(c);
  if (stem == u"CON" || stem == u"PRN" || stem == u"AUX" || stem == u"NUL" ||
      stem == u"CONIN$" || stem == u"CONOUT$")
    return true;
  return stem.size() == 4 && (stem.starts_with(u"COM") || stem.starts_with(u"LPT")) &&
         is_device_digit(stem[3]);
}

std::size_t find_character(std::string_view text, std::string_view chars, LeadByteTest is_lead) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_lead(static_cast<unsigned char>(text[i])) && i + 1 < text.size()) {
      ++i;  // the trail byte is part of this character
      continue;
    }
    if (chars.find(text[i]) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

std::size_t find_last_character(std::string_view text, std::string_view chars,
                                LeadByteTest is_lead) {
  std::size_t last = std::string_view::npos;
  for (std::size_t at = find_character(text, chars, is_lead); at != std::string_view::npos;) {
    last = at;
    const std::size_t next = find_character(text.substr(at + 1), chars, is_lead);
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return last;
}

std::size_t last_separator(std::string_view path, LeadByteTest is_lead) {
  return find_last_character(path, "/\\", is_lead);
}

bool has_separator(std::string_view path, LeadByteTest is_lead) {
  return find_character(path, "/\\", is_lead) != std::string_view::npos;
}

bool is_plain_name(std::string_view name, LeadByteTest is_lead) {
  return find_character(name, "/\\:", is_lead) == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void upper_ascii(std::string& text, LeadByteTest is_lead) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_lead(c)) {
      ++i;
      continue;
    }
    if (c >= 'a' && c <= 'z') text[i] = static_cast<char>(c - 'a' + 'A');
  }
}

bool same_but_ascii_case(std::string_view a, std::string_view b, LeadByteTest is_lead) {
  if (a.size() != b.size()) return false;
  std::string upper_a(a), upper_b(b);
  upper_ascii(upper_a, is_lead);
  upper_ascii(upper_b, is_lead);
  return upper_a == upper_b;
}

ConversionFlags conversion_flags(unsigned code_page) {
  // The code pages that take no flags at all (the ISO-2022 and ISCII
  // families, UTF-7, Symbol), and the two that take only the invalid-
  // character flag, as MultiByteToWideChar and WideCharToMultiByte document.
  static constexpr std::array<unsigned, 7> kNoFlags = {42, 50220, 50221, 50222, 50225, 50227,
                                                       50229};
  const bool no_flags = (code_page >= 57002 && code_page <= 57011) || code_page == 65000 ||
                        std::find(kNoFlags.begin(), kNoFlags.end(), code_page) != kNoFlags.end();
  if (no_flags) return {false, false, false, false};
  if (code_page == 65001) return {true, true, false, false};
  if (code_page == 54936) return {true, false, false, false};
  return {true, false, true, true};
}

std::uint64_t file_index_of(std::uint64_t high, std::uint64_t low) {
  if (high == 0) return low;
  // A bijective mix of the high half: ids with one half equal and the other
  // different never give the same index.
  std::uint64_t z = high + 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return low ^ z ^ (z >> 31);
}

int retry_delay_ms(int attempt) {
  return attempt >= 1 && attempt <= kShareRetries ? 20 * attempt : 0;
}

}  // namespace xbase::winrules
