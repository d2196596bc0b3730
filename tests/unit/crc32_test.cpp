// The CRC-32 against the bytewise definition, for every length up to a few
// hundred bytes (below, at and past the sizes the folding works in), every
// alignment of the start, a CRC continued from another, and a long input:
// the folded and the table paths must agree byte for byte.
#include "xbase/util/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace xbase {
namespace {

std::uint32_t bytewise_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
  std::uint32_t c = ~crc;
  for (std::uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

TEST(Crc32Test, KnownValue) {
  constexpr std::string_view check = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

TEST(Crc32Test, AgreesWithTheDefinition) {
  std::vector<std::uint8_t> bytes(1 << 20);
  std::mt19937 random(7);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  const std::span<const std::uint8_t> all(bytes);
  for (std::size_t length = 0; length <= 600; ++length)
    for (std::size_t start = 0; start < 4; ++start)
      for (std::uint32_t from : {0u, 0x9E3779B9u}) {
        const auto piece = all.subspan(start, length);
        ASSERT_EQ(crc32(piece, from), bytewise_crc32(piece, from))
            << "length " << length << ", start " << start << ", from " << from;
      }
  EXPECT_EQ(crc32(all), bytewise_crc32(all));
  // Continued in pieces of any size, it is the CRC of the whole.
  std::uint32_t continued = 0;
  for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 9973 + 1)
    continued = crc32(all.subspan(at, std::min(step, bytes.size() - at)), continued);
  EXPECT_EQ(continued, bytewise_crc32(all));
}

}  // namespace
}  // namespace xbase
