// Fuzz target: a commit journal of arbitrary bytes, left by a "crashed" run.
//
// Each input is written as commit.jnl beside fresh copies of the small
// fixture's table and index and a list file, and the journal is settled:
// checked against the files it names (device and inode, sizes, the original
// bytes and the sector CRCs of the new ones, the list's size and CRC) and
// rolled back, finished, refused or discarded. Settling must end in a
// status and must touch nothing but plain names in that directory, whatever
// the journal says.
//
// A journal is checksummed, so almost every mutation would only reach the
// "torn journal" path. Unless bit 0 of byte 20 (zero in real journals) is
// set, the target therefore rewrites the body length and CRC to match the
// input, which lets mutations reach the body decoder and the checks. Bits 1
// and 2 of byte 21 choose how it is settled: as at an open, applied on the
// operator's word (no device and inode check, so mutations reach the
// restore steps), or discarded. An idle journal (tests/fuzz/regressions/
// fuzz_journal/idle-journal is one) is no journal to any of them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "xbase/journal/journal.h"

namespace {

constexpr std::size_t kHeaderSize = 32;
// How an idle journal, the one a finished commit keeps, begins: it holds
// nothing, and settling finds no journal in it.
constexpr std::array<std::uint8_t, 12> kIdle = {'X', 'B', 'J', 'R', 'N', 'L', '0', '2', 'I', 'D', 'L', 'E'};

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct Fixture {
  std::vector<std::uint8_t> table = fuzz::read_file(TWOKLEN_FUZZ_FIXTURE "/agen40.DBF");
  std::vector<std::uint8_t> index = fuzz::read_file(TWOKLEN_FUZZ_FIXTURE "/agendas.NTX");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  fuzz::clear_scratch();
  fuzz::write_file(fuzz::scratch_path("agen40.DBF"), fixture.table);
  fuzz::write_file(fuzz::scratch_path("agendas.NTX"), fixture.index);
  static constexpr std::uint8_t kList[] = {'A', '.', 'Z', 'I', 'P', '\r', '\n'};
  fuzz::write_file(fuzz::scratch_path("HUB.DLR"), kList);

  std::vector<std::uint8_t> journal(data, data + size);
  if (journal.size() >= kHeaderSize && (journal[20] & 1) == 0) {
    std::span<const std::uint8_t> body(journal.data() + kHeaderSize, journal.size() - kHeaderSize);
    put_u32(journal.data() + 12, static_cast<std::uint32_t>(body.size()));
    put_u32(journal.data() + 16, crc32(body));
  }
  fuzz::write_file(fuzz::scratch_path(xbase::kJournalName), journal);

  const int how = journal.size() > 21 ? (journal[21] >> 1) & 3 : 0;
  std::vector<xbase::File> held;
  xbase::JournalReport report;
  if (how == 1) (void)xbase::apply_journal(fuzz::scratch_dir(), &held, &report);
  else if (how == 2) (void)xbase::discard_journal(fuzz::scratch_dir(), &held, &report);
  else (void)xbase::settle_journal(fuzz::scratch_dir(), &held, &report);
  const bool idle = journal.size() >= kHeaderSize && std::equal(kIdle.begin(), kIdle.end(), journal.begin());
  fuzz::check(report.found != idle);  // the journal was there, and held something
  held.clear();
  // Nothing may appear outside the scratch directory: recovery only opens
  // existing plain names in it, so the directory itself holds at most the
  // files written above.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fuzz::scratch_dir()))
    ++entries;
  fuzz::check(entries <= 4);
  return 0;
}
