// The Windows name rules where Wine cannot show them: every device name
// Windows reserves (superscript digits included) and the names that only
// resemble one; double-byte names in code page 932, whose second bytes may
// be '\' or ASCII letters; the conversion flags each code page takes (65001
// and the double-byte ones among them); the reparse tags that redirect a
// name and those that do not; and the folding of a 128-bit file id. The
// double-byte scans run over the lead bytes of each double-byte OEM code
// page (932, 936, 949, 950), as the Windows programs apply them.
#include "xbase/io/winrules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace xbase::winrules {
namespace {

bool single_byte(unsigned char) { return false; }
// Code page 932 (Shift JIS): lead bytes 0x81-0x9F and 0xE0-0xFC.
bool cp932_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

TEST(WinRules, DeviceNames) {
  const char16_t* devices[] = {
      u"CON", u"con", u"Prn", u"AUX", u"NUL", u"nul.x", u"COM0", u"COM1", u"com9", u"LPT0",
      u"lpt9.dlr", u"CON.", u"CON..", u"CON ", u"CON .txt", u"Aux.txt.dlr", u"COM\u00B9",
      u"com\u00B2", u"LPT\u00B3", u"lpt\u00B9.DLR", u"CONIN$", u"conout$", u"CONOUT$.x", u"NUL. .",
  };
  for (std::size_t i = 0; i < std::size(devices); ++i)
    EXPECT_TRUE(is_device_name(devices[i])) << "device name " << i;
  const char16_t* files[] = {
      u"CONX", u"NULL", u"COM10", u"COM", u"XCON", u"PRNA.B", u"LPT", u"COM\u2074", u"LPT\u00BC",
      u"CONIN", u"CONIN$X", u".CON", u"C ON", u"", u"COM1X.DLR", u"\uFF23ON",
  };
  for (std::size_t i = 0; i < std::size(files); ++i)
    EXPECT_FALSE(is_device_name(files[i])) << "file name " << i;
}

TEST(WinRules, SeparatorsSkipSecondBytes) {
  // 0x83 0x5C is one character in code page 932; its second byte is '\'.
  const std::string name = "DIR\\\x83\x5C.DLR";
  EXPECT_EQ(last_separator(name, cp932_lead), 3u);
  EXPECT_EQ(last_separator(name, single_byte), 5u);
  EXPECT_FALSE(has_separator("\x83\x5C", cp932_lead));
  EXPECT_TRUE(has_separator("\x83\x5C", single_byte));
  EXPECT_EQ(last_separator("a/b\\c", cp932_lead), 3u);
  // A lead byte with nothing after it stands alone; what precedes still counts.
  EXPECT_EQ(last_separator("x\\\x83", cp932_lead), 1u);
  EXPECT_EQ(last_separator("plain", cp932_lead), std::string::npos);
}

// The lead bytes of the double-byte OEM code pages, as their tables give
// them: 932 Shift JIS, 936 GBK, 949 Unified Hangul Code, 950 Big5.
bool cp936_lead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool cp949_lead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool cp950_lead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// Every scan of a name for a byte (separators, the journal's test of a
// plain name, upper-casing) steps over the second byte of a character,
// whatever it is, in each double-byte code page.
TEST(WinRules, DoubleByteNamesInEveryDoubleBytePage) {
  struct Page {
    unsigned code_page;
    LeadByteTest lead;
  } pages[] = {{932, cp932_lead}, {936, cp936_lead}, {949, cp949_lead}, {950, cp950_lead}};
  constexpr auto npos = std::string_view::npos;
  struct Case {
    unsigned code_page;  // 0: every double-byte page
    std::string name;
    std::size_t last_separator;  // in the double-byte page
    bool plain;                  // winrules::is_plain_name there
    std::string upper;           // upper_ascii there
  } cases[] = {
      // A second byte '\': 83 5C (katakana SO) in 932, 81 5C in 936, A4 5C
      // in 950.
      {932, "\x83\x5C.DLR", npos, true, "\x83\x5C.DLR"},
      {936, "\x81\x5C.DLR", npos, true, "\x81\x5C.DLR"},
      {950, "\xA4\x5C.DLR", npos, true, "\xA4\x5C.DLR"},
      {0, "DIR\\\x83\x5C", 3, false, "DIR\\\x83\x5C"},
      {0, "\x83\x5C\\x", 2, false, "\x83\x5C\\X"},
      // A second byte '/' or ':' (no code page defines such a character, and
      // the conversion refuses it: it names no file; the scans still step).
      {0, "\x81/a", npos, true, "\x81/A"},
      {0, "\x81:a", npos, true, "\x81:A"},
      {0, "a:\x81", npos, false, "A:\x81"},
      // A second byte that is a letter is never upper-cased (949: 0x81 'a').
      {949, "\x81\x61\x81\x41" "b", npos, true, "\x81\x61\x81\x41" "B"},
      {0, "\x8A" "a.dlr", npos, true, "\x8A" "a.DLR"},
      // A lead byte that ends the name stands alone.
      {0, "x\\\x83", 1, false, "X\\\x83"},
      {0, "hub/\x83", 3, false, "HUB/\x83"},
      {0, "", npos, true, ""},
      {0, std::string("a\0b", 3), npos, false, std::string("A\0B", 3)},
  };
  for (const Page& page : pages) {
    for (const Case& c : cases) {
      if (c.code_page != 0 && c.code_page != page.code_page) continue;
      SCOPED_TRACE("code page " + std::to_string(page.code_page) + ", case " + c.name);
      EXPECT_EQ(last_separator(c.name, page.lead), c.last_separator);
      EXPECT_EQ(has_separator(c.name, page.lead), c.last_separator != npos);
      EXPECT_EQ(is_plain_name(c.name, page.lead), c.plain);
      std::string upper = c.name;
      upper_ascii(upper, page.lead);
      EXPECT_EQ(upper, c.upper);
    }
  }
  // In a single-byte code page the same bytes are characters of their own.
  EXPECT_EQ(last_separator("\x83\x5C.DLR", single_byte), 1u);
  EXPECT_FALSE(is_plain_name("\x83\x5C.DLR", single_byte));
  EXPECT_FALSE(is_plain_name("\x81:a", single_byte));
}

TEST(WinRules, UpperCaseSkipsSecondBytes) {
  struct Case {
    std::string in, cp932, single;
  } cases[] = {
      {"ab\x82" "ac", "AB\x82" "aC", "AB\x82" "AC"},  // 0x82 'a' is one character in 932
      {"hub.dlr", "HUB.DLR", "HUB.DLR"},
      {"\x8e" "bc", "\x8e" "bC", "\x8e" "BC"},        // 0x8E is a lead byte in 932 only
      {"z\x82", "Z\x82", "Z\x82"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string a = c.in, b = c.in;
    upper_ascii(a, cp932_lead);
    upper_ascii(b, single_byte);
    EXPECT_EQ(a, c.cp932) << c.in;
    EXPECT_EQ(b, c.single) << c.in;
  }
  EXPECT_TRUE(same_but_ascii_case("Hub.dlr", "HUB.DLR", cp932_lead));
  EXPECT_FALSE(same_but_ascii_case("\x82" "a", "\x82" "A", cp932_lead));
  EXPECT_TRUE(same_but_ascii_case("\x82" "a", "\x82" "A", single_byte));
  EXPECT_FALSE(same_but_ascii_case("HUB", "HUBS", cp932_lead));
}

TEST(WinRules, ConversionFlagsPerCodePage) {
  struct Case {
    unsigned code_page;
    ConversionFlags flags;
  } cases[] = {
      {437, {true, false, true, true}},    {850, {true, false, true, true}},
      {932, {true, false, true, true}},    {936, {true, false, true, true}},
      {949, {true, false, true, true}},    {950, {true, false, true, true}},
      {65001, {true, true, false, false}},  // UTF-8: no best-fit flag, no used-default
      {54936, {true, false, false, false}}, {50220, {false, false, false, false}},
      {50229, {false, false, false, false}}, {57002, {false, false, false, false}},
      {57011, {false, false, false, false}}, {65000, {false, false, false, false}},
      {42, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    const ConversionFlags got = conversion_flags(c.code_page);
    EXPECT_EQ(got.to_wide_invalid_chars, c.flags.to_wide_invalid_chars) << c.code_page;
    EXPECT_EQ(got.to_bytes_invalid_chars, c.flags.to_bytes_invalid_chars) << c.code_page;
    EXPECT_EQ(got.to_bytes_no_best_fit, c.flags.to_bytes_no_best_fit) << c.code_page;
    EXPECT_EQ(got.to_bytes_used_default, c.flags.to_bytes_used_default) << c.code_page;
  }
}

TEST(WinRules, OnlyNameSurrogatesRedirect) {
  struct Case {
    std::uint32_t tag;
    bool redirects;
  } cases[] = {
      {0xA000000C, true},   // symbolic link
      {0xA0000003, true},   // junction, mount point
      {0xA000001D, true},   // WSL symbolic link
      {0x80000013, false},  // deduplicated file
      {0x9000001A, false},  // cloud placeholder (OneDrive)
      {0x8000001B, false},  // app execution alias
      {0x80000017, false},  // compressed (WOF)
      {0x80000023, false},  // AF_UNIX socket
  };
  for (const Case& c : cases) EXPECT_EQ(is_name_surrogate(c.tag), c.redirects) << std::hex << c.tag;
}

TEST(WinRules, FileIdsKeepAll128Bits) {
  // An NTFS id (high half zero) is the 64-bit index, as older runs knew it.
  EXPECT_EQ(file_index_of(0, 0x0001000000001234u), 0x0001000000001234u);
  // ReFS ids that differ only in the high half, or only in the low half,
  // stay apart; cutting the id to 64 bits would merge the first kind.
  std::set<std::uint64_t> seen;
  for (std::uint64_t high = 1; high <= 64; ++high)
    for (std::uint64_t low = 0; low < 64; ++low) seen.insert(file_index_of(high, low));
  EXPECT_EQ(seen.size(), 64u * 64u);
  EXPECT_NE(file_index_of(1, 5), 5u);
  EXPECT_NE(file_index_of(0xFFFFFFFFFFFFFFFFu, 5), file_index_of(0x7FFFFFFFFFFFFFFFu, 5));
}

TEST(WinRules, ShareRetriesGrowForAboutASecond) {
  int total = 0, last = 0;
  for (int attempt = 1; attempt <= kShareRetries; ++attempt) {
    const int delay = retry_delay_ms(attempt);
    EXPECT_GT(delay, last);
    last = delay;
    total += delay;
  }
  EXPECT_EQ(total, kShareRetryTotalMs);
  EXPECT_EQ(retry_delay_ms(kShareRetries + 1), 0);
  EXPECT_GE(kShareRetryTotalMs, 500);
  EXPECT_LE(kShareRetryTotalMs, 2000);
}

}  // namespace
}  // namespace xbase::winrules
