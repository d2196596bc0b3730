// write_floor: the floor a run is measured against.
//
//   write_floor measure BEFORE_DIR AFTER_DIR
//     compares the agenda pair before and after a run and prints the bytes
//     the run had to write: table_bytes (bytes that differ, and the new
//     tail), index_bytes (1024 for each page that differs or is new), and
//     journal_bytes (the original bytes of what was overwritten: the table
//     bytes that differ and the index pages that differ inside the old size).
//   write_floor write DIR TABLE_BYTES INDEX_BYTES JOURNAL_BYTES
//     writes that many bytes to three new files in DIR, each with one
//     write() and one fsync(): a plain copy of the same amount of data.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kPage = 1024;

std::vector<unsigned char> slurp(const std::string& path) {
  std::vector<unsigned char> bytes;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  unsigned char chunk[1 << 16];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(in);
  return bytes;
}

int measure(const std::string& before_dir, const std::string& after_dir) {
  const auto table_before = slurp(before_dir + "/agen40.DBF");
  const auto table_after = slurp(after_dir + "/agen40.DBF");
  const auto index_before = slurp(before_dir + "/agendas.NTX");
  const auto index_after = slurp(after_dir + "/agendas.NTX");
  if (table_before.empty() || table_after.empty() || index_before.empty() || index_after.empty()) {
    std::fprintf(stderr, "write_floor: a pair file is missing\n");
    return 1;
  }
  std::uint64_t table_changed = 0;
  const std::size_t table_common = std::min(table_before.size(), table_after.size());
  for (std::size_t i = 0; i < table_common; ++i) table_changed += table_before[i] != table_after[i];
  const std::uint64_t table_tail = table_after.size() - table_common;

  std::uint64_t pages_changed = 0;
  const std::size_t index_common = std::min(index_before.size(), index_after.size());
  for (std::size_t at = 0; at < index_common; at += kPage)
    pages_changed += std::memcmp(&index_before[at], &index_after[at], kPage) != 0;
  const std::uint64_t pages_new = (index_after.size() - index_common) / kPage;

  std::printf("table_bytes=%llu\nindex_bytes=%llu\njournal_bytes=%llu\nfloor_pages=%llu\n",
              static_cast<unsigned long long>(table_changed + table_tail),
              static_cast<unsigned long long>((pages_changed + pages_new) * kPage),
              static_cast<unsigned long long>(table_changed + pages_changed * kPage),
              static_cast<unsigned long long>(pages_changed + pages_new));
  return 0;
}

bool write_file(const std::string& path, std::size_t size) {
  std::vector<unsigned char> bytes(size, 0x5A);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), size) == static_cast<ssize_t>(size) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "measure") == 0) return measure(argv[2], argv[3]);
  if (argc == 6 && std::strcmp(argv[1], "write") == 0) {
    const std::string dir = argv[2];
    const char* names[] = {"/floor.dbf", "/floor.ntx", "/floor.jnl"};
    for (int i = 0; i < 3; ++i)
      if (!write_file(dir + names[i], std::strtoull(argv[3 + i], nullptr, 10))) return 1;
    return 0;
  }
  std::fprintf(stderr,
               "usage: write_floor measure BEFORE_DIR AFTER_DIR\n"
               "       write_floor write DIR TABLE_BYTES INDEX_BYTES JOURNAL_BYTES\n");
  return 2;
}
