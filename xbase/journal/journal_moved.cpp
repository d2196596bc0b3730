// Whether bytes a commit appended to a file are still somewhere in it,
// moved: what tells a table another program packed in place (its records
// moved down over the ones it dropped) from one put back from a backup made
// before the run (the appended records are nowhere), when both leave the
// file at its original size with the original bytes in every place the
// commit changed.
//
// The journal holds a CRC-32 of each sector piece of the new bytes, not the
// bytes. The search slides a window of a piece's length over the whole file
// and keeps the CRC of the window rolling: CRC-32 without its initial and
// final inversion is linear, so the byte that leaves the window is taken
// out by one table lookup and the byte that enters goes in by the usual
// step. One pass over the file per piece searched; only a file that looks
// put back is searched.
#include <array>
#include <vector>

#include "xbase/journal/journal_internal.h"

namespace xbase::journal_internal {
namespace {

// A piece shorter than this matches too easily to prove anything.
constexpr std::uint64_t kShortestProof = 16;
constexpr std::size_t kSearchChunk = 64 * 1024;

using Table = std::array<std::uint32_t, 256>;

const Table& step_table() {
  static const Table table = [] {
    Table t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// The register after `byte` was fed to it, with no inversion.
std::uint32_t step(std::uint32_t reg, std::uint8_t byte) {
  return step_table()[(reg ^ byte) & 0xFF] ^ (reg >> 8);
}

// Whether a window of `length` bytes of `file` has the CRC-32 `crc`.
status_t find_window(const File& file, std::uint64_t length, std::uint32_t crc, bool* found) {
  *found = false;
  if (length == 0 || length > file.size()) return DB_OK;
  // The register of the window's bytes fed from zero is the CRC with the
  // effect of the inversions taken out; those depend on the length alone.
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(length), 0);
  const std::uint32_t target = crc ^ crc32(zeros);
  // What a byte at the window's start adds to the register once `length`
  // - 1 more bytes have followed it: taken out as it leaves.
  Table leaving{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t reg = step(0, static_cast<std::uint8_t>(b));
    for (std::uint64_t i = 1; i < length; ++i) reg = step(reg, 0);
    leaving[b] = reg;
  }
  std::vector<std::uint8_t> window(static_cast<std::size_t>(length));  // a ring of the last bytes
  std::vector<std::uint8_t> chunk(kSearchChunk);
  std::uint32_t reg = 0;
  for (std::uint64_t at = 0; at < file.size();) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), file.size() - at));
    if (status_t st = file.read_at(at, std::span(chunk).first(n)); st != DB_OK) return st;
    for (std::size_t i = 0; i < n; ++i, ++at) {
      std::uint8_t& slot = window[static_cast<std::size_t>(at % length)];
      if (at >= length) reg ^= leaving[slot];
      reg = step(reg, chunk[i]);
      slot = chunk[i];
      if (at + 1 >= length && reg == target) {
        *found = true;
        return DB_OK;
      }
    }
  }
  return DB_OK;
}

}  // namespace

status_t holds_moved_bytes(const File& file, const SavedFile& saved, bool* moved) {
  *moved = false;
  // The longest piece of new bytes past the original size: records appended.
  std::uint64_t best_length = 0;
  std::uint32_t best_crc = 0;
  for (const SavedRegion& region : saved.regions) {
    std::size_t piece = 0;
    for_each_piece(region.offset, region.new_length, saved.original_size, saved.new_size,
                   [&](std::uint64_t a, std::uint64_t b) {
                     if (a >= saved.original_size && b - a > best_length) {
                       best_length = b - a;
                       best_crc = region.crcs[piece];
                     }
                     ++piece;
                   });
  }
  if (best_length < kShortestProof) return DB_OK;
  return find_window(file, best_length, best_crc, moved);
}

}  // namespace xbase::journal_internal
