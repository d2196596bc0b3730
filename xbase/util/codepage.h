// Single-byte code pages: the bytes a table holds as Unicode text, and back.
//
// A dBASE table has no notion of characters: its fields hold bytes in the
// code page of the program that wrote them, on DOS machines an OEM one.
// A CodePage maps each of the 256 bytes to one Unicode code point and each
// of those code points back to its byte: every table is a bijection, so
// text decoded from a code page encodes back to the very bytes it came
// from. Bytes 0x00 to 0x7F are ASCII (control codes included) in every code
// page here; bytes a code page leaves undefined map to the C1 control of
// the same number, as Windows maps them, so that they too come back.
//
// Text on the other side is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xbase {

class CodePage {
 public:
  // The code page a name means: its number ("437", "850", "866", "1252"),
  // optionally after "cp" or "CP" ("cp850"). Null for any other name.
  static const CodePage* find(std::string_view name);
  // The numbers find() knows, for messages: "437, 850, 866 and 1252".
  static const char* known_names();

  // The number of the code page, as find() takes it.
  const char* name() const { return name_; }
  // The code point of a byte.
  char32_t to_unicode(std::uint8_t byte) const {
    return byte < 0x80 ? byte : upper_half_[byte - 0x80];
  }
  // The byte of a code point; false when the code page has none for it.
  bool from_unicode(char32_t code_point, std::uint8_t* byte) const;

  // Appends the bytes as UTF-8 text to *out.
  void decode(std::string_view bytes, std::string* out) const;
  // Appends the bytes of UTF-8 text to *out. False when the text is not
  // UTF-8, or holds a character the code page lacks: *bad_at then receives
  // the offset in `text` of the first such sequence (and *out holds the
  // bytes before it).
  bool encode(std::string_view text, std::string* out, std::size_t* bad_at) const;

  CodePage(const char* name, const char16_t (&upper_half)[128])
      : name_(name), upper_half_(upper_half) {}
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

 private:
  const char* name_;
  const char16_t (&upper_half_)[128];  // the code points of bytes 0x80 to 0xFF
};

// Appends a code point as UTF-8.
void append_utf8(char32_t code_point, std::string* out);
// Reads the UTF-8 sequence at text[at]: its code point in *code_point and
// its length, or 0 when it is not a well-formed sequence (overlong forms,
// surrogates and code points past U+10FFFF are not).
std::size_t read_utf8(std::string_view text, std::size_t at, char32_t* code_point);

}  // namespace xbase
