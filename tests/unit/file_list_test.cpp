// The reading of a BBS's list where its first bytes are not plain text: a
// UTF-8 byte-order mark (no part of the first name; the bytes after it stay
// as they are) and UTF-16 text in either byte order (refused, named).
#include "agenda/file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::Bytes;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(FileList, ByteOrderMarks) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> names;
    const char* utf16;
  } cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF" "a.zip\r\nb.zip\r\n", {"A.ZIP", "B.ZIP"}, nullptr},
      {"UTF-8 mark, OEM bytes after it", "\xEF\xBB\xBF\x8E" "bc.zip\n", {"\x8E" "BC.ZIP"}, nullptr},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", {}, nullptr},
      {"UTF-8 mark, then an empty line", "\xEF\xBB\xBF\r\nx\n", {"X"}, nullptr},
      // Only at the start: a mark in a later line is bytes of that name.
      {"mark on line 2", "a\n\xEF\xBB\xBF" "b\n", {"A", "\xEF\xBB\xBF" "B"}, nullptr},
      {"half a mark", "\xEF\xBB" "a\n", {"\xEF\xBB" "A"}, nullptr},
      {"UTF-16 LE with its mark", std::string("\xFF\xFE" "a\0.\0z\0\r\0\n\0", 12), {}, "UTF-16 LE"},
      {"UTF-16 BE with its mark", std::string("\xFE\xFF\0a\0.\0z\0\r\0\n", 12), {}, "UTF-16 BE"},
      {"UTF-16 LE without a mark", std::string("a\0.\0z\0", 6), {}, "UTF-16 LE"},
      {"UTF-16 BE without a mark", std::string("\0a\0.\0z", 6), {}, "UTF-16 BE"},
      {"a mark alone, LE", "\xFF\xFE", {}, "UTF-16 LE"},
      // A NUL line is refused as such (bad_line), not as UTF-16.
      {"a NUL line", std::string("\0\n", 2), {std::string(1, '\0')}, nullptr},
      {"plain", "a.zip\n", {"A.ZIP"}, nullptr},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    const std::string path = dir.path() + "/HUB.DLR";
    test_support::write_bytes(path, bytes_of(c.bytes));
    file_list list;
    read_file_list(path, &list);
    EXPECT_TRUE(list.readable) << c.what;
    EXPECT_EQ(list.names, c.names) << c.what;
    EXPECT_EQ(list.utf16 == nullptr ? std::string("none") : std::string(list.utf16),
              c.utf16 == nullptr ? std::string("none") : std::string(c.utf16))
        << c.what;
  }
}

}  // namespace
