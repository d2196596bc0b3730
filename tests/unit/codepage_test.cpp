// The code pages: every byte of every page comes back from its text, known
// bytes give the characters of the published charts, the names are found,
// and UTF-8 that is malformed or names a character a page lacks is refused
// at the right offset.
#include "xbase/util/codepage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace xbase {
namespace {

const char* const kNames[] = {"437", "850", "866", "1252"};

TEST(CodePageTest, EveryByteRoundTrips) {
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const CodePage* page = CodePage::find(name);
    ASSERT_NE(page, nullptr);
    std::set<char32_t> seen;
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) {
      const char32_t code_point = page->to_unicode(static_cast<std::uint8_t>(b));
      EXPECT_TRUE(seen.insert(code_point).second) << "byte " << b << " shares its character";
      std::uint8_t back = 0;
      ASSERT_TRUE(page->from_unicode(code_point, &back)) << b;
      EXPECT_EQ(back, b);
      all_bytes.push_back(static_cast<char>(b));
    }
    std::string text, bytes;
    page->decode(all_bytes, &text);
    std::size_t bad_at = 99;
    ASSERT_TRUE(page->encode(text, &bytes, &bad_at));
    EXPECT_EQ(bytes, all_bytes);
  }
}

TEST(CodePageTest, KnownCharacters) {
  struct Case {
    const char* page;
    std::uint8_t byte;
    char32_t code_point;
  };
  const Case cases[] = {
      {"437", 0x41, U'A'},     {"437", 0x00, 0x0000},   {"437", 0x7F, 0x007F},
      {"437", 0x8E, U'Ä'},     {"437", 0x81, U'ü'},     {"437", 0x9D, U'¥'},
      {"437", 0x9E, U'₧'},     {"437", 0xB3, U'│'},     {"437", 0xE1, U'ß'},
      {"437", 0xE0, U'α'},     {"437", 0xFF, 0x00A0},   {"850", 0x8E, U'Ä'},
      {"850", 0x9D, U'Ø'},     {"850", 0x9B, U'ø'},     {"850", 0xD5, U'ı'},
      {"850", 0xB5, U'Á'},     {"850", 0xF0, 0x00AD},   {"866", 0x80, U'А'},
      {"866", 0xAF, U'п'},     {"866", 0xE0, U'р'},     {"866", 0xF0, U'Ё'},
      {"866", 0xFC, U'№'},     {"1252", 0x80, U'€'},    {"1252", 0x81, 0x0081},
      {"1252", 0x9D, 0x009D},  {"1252", 0x9F, U'Ÿ'},    {"1252", 0xC4, U'Ä'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " byte " + std::to_string(c.byte));
    EXPECT_EQ(CodePage::find(c.page)->to_unicode(c.byte), c.code_point);
  }
  // The same text in two pages.
  std::string in437, in850;
  CodePage::find("437")->decode("X\x8E\x9D", &in437);
  CodePage::find("850")->decode("X\x8E\x9D", &in850);
  EXPECT_EQ(in437, "XÄ¥");
  EXPECT_EQ(in850, "XÄØ");
}

TEST(CodePageTest, Names) {
  EXPECT_EQ(CodePage::find("cp850"), CodePage::find("850"));
  EXPECT_EQ(CodePage::find("CP1252"), CodePage::find("1252"));
  EXPECT_STREQ(CodePage::find("cp437")->name(), "437");
  for (const char* unknown : {"", "cp", "43", "4370", "utf-8", "latin1", "cp 437", "1251"})
    EXPECT_EQ(CodePage::find(unknown), nullptr) << unknown;
}

TEST(CodePageTest, RefusedText) {
  const CodePage& page = *CodePage::find("437");
  struct Case {
    std::string_view text;
    std::size_t bad_at;
  };
  const Case cases[] = {
      {"ab\xE2\x82\xAC", 2},        // the euro sign, which 437 lacks
      {"a\x8E", 1},                 // a lone continuation byte
      {"\xC3", 0},                  // cut short
      {"ok\xC3(", 2},               // a lead byte without its continuation
      {"\xC0\x80", 0},              // an overlong NUL
      {"\xED\xA0\x80", 0},          // a surrogate
      {"\xF4\x90\x80\x80", 0},      // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0},  // a five-byte form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::string bytes;
    std::size_t bad_at = 99;
    EXPECT_FALSE(page.encode(c.text, &bytes, &bad_at));
    EXPECT_EQ(bad_at, c.bad_at);
    EXPECT_EQ(bytes, std::string(c.text.substr(0, c.bad_at)));
  }
}

TEST(CodePageTest, Utf8BothWays) {
  for (char32_t code_point : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string text;
    append_utf8(code_point, &text);
    char32_t back = 0;
    EXPECT_EQ(read_utf8(text, 0, &back), text.size()) << static_cast<unsigned>(code_point);
    EXPECT_EQ(back, code_point);
  }
}

}  // namespace
}  // namespace xbase
