// write_floor: the floor a run is measured against.
//
// The floor is a plain xBase program doing the same update with no
// atomicity: it overwrites, in place, the pages of the pair the run changed,
// writes a journal of the original bytes as a new file, makes each of the
// three files durable with one fdatasync, one after the other, and deletes
// the list it added, as the run does.
//
//   write_floor measure BEFORE_DIR AFTER_DIR PLAN
//     compares the agenda pair before and after a run and writes PLAN: the
//     pieces the floor writes, each an offset and the bytes of AFTER_DIR
//     there. For the table: every 4 KiB page of the file (from offset 0)
//     that holds a byte that differs, and the new tail; for the index: every
//     1024-byte page that differs or is new. Pages next to each other, and
//     the tail next to the last page, make one piece, so that a maximal run
//     of such pages is one pwrite. For the journal, one piece: for each
//     maximal run of table bytes that differ, and for each index page that
//     differs inside the old size, its offset, its length and its original
//     bytes (an undo record needs nothing more). Prints the figures of the
//     plan as key=value lines.
//   write_floor write PLAN DIR [LIST]
//     DIR holds a copy of the pair as it was before the run, synced by the
//     caller. Writes each table piece into DIR/agen40.DBF with one pwrite,
//     cuts the file if the run made it shorter, fdatasyncs it; the same for
//     DIR/agendas.NTX; then creates DIR/floor.jnl, writes the journal with
//     one pwrite and fdatasyncs it; then deletes DIR/LIST if given. The new
//     bytes come from PLAN, read piece by piece, as a plain program reads
//     the pages it changes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kTablePage = 4096;
constexpr std::size_t kIndexPage = 1024;

using Bytes = std::vector<unsigned char>;

Bytes slurp(const std::string& path) {
  Bytes bytes;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  unsigned char chunk[1 << 16];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(in);
  return bytes;
}

// A byte range [begin, end) of a file.
struct Range {
  std::uint64_t begin = 0, end = 0;
};

// Adds [begin, end) to `ranges`, joining it to the last range when they touch.
void add_range(std::vector<Range>* ranges, std::uint64_t begin, std::uint64_t end) {
  if (begin >= end) return;
  if (!ranges->empty() && ranges->back().end == begin) ranges->back().end = end;
  else ranges->push_back({begin, end});
}

// The pieces to write over `before` to make it `after`: each page of `page`
// bytes inside the common size that differs, then the tail of `after`.
std::vector<Range> changed_pages(const Bytes& before, const Bytes& after, std::size_t page) {
  std::vector<Range> ranges;
  const std::size_t common = std::min(before.size(), after.size());
  for (std::size_t at = 0; at < common; at += page) {
    const std::size_t size = std::min(page, common - at);
    if (std::memcmp(&before[at], &after[at], size) != 0) add_range(&ranges, at, at + size);
  }
  add_range(&ranges, common, after.size());
  return ranges;
}

void put_u64(Bytes* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// An undo record: offset, length, original bytes.
void put_undo(Bytes* journal, const Bytes& before, std::uint64_t begin, std::uint64_t end) {
  put_u64(journal, begin);
  put_u64(journal, end - begin);
  journal->insert(journal->end(), before.begin() + begin, before.begin() + end);
}

// PLAN holds, for the table, the index and the journal in turn: the new
// size, the number of pieces, and each piece as offset, length, bytes.
void put_file(Bytes* plan, std::uint64_t size, const std::vector<Range>& pieces, const Bytes& bytes) {
  put_u64(plan, size);
  put_u64(plan, pieces.size());
  for (const Range& piece : pieces) {
    put_u64(plan, piece.begin);
    put_u64(plan, piece.end - piece.begin);
    plan->insert(plan->end(), bytes.begin() + piece.begin, bytes.begin() + piece.end);
  }
}

std::uint64_t total(const std::vector<Range>& ranges) {
  std::uint64_t sum = 0;
  for (const Range& range : ranges) sum += range.end - range.begin;
  return sum;
}

int measure(const std::string& before_dir, const std::string& after_dir, const std::string& plan_path) {
  const Bytes table_before = slurp(before_dir + "/agen40.DBF");
  const Bytes table_after = slurp(after_dir + "/agen40.DBF");
  const Bytes index_before = slurp(before_dir + "/agendas.NTX");
  const Bytes index_after = slurp(after_dir + "/agendas.NTX");
  if (table_before.empty() || table_after.empty() || index_before.empty() || index_after.empty()) {
    std::fprintf(stderr, "write_floor: a pair file is missing\n");
    return 1;
  }
  const std::vector<Range> table_pieces = changed_pages(table_before, table_after, kTablePage);
  const std::vector<Range> index_pieces = changed_pages(index_before, index_after, kIndexPage);

  Bytes journal;
  const std::size_t table_common = std::min(table_before.size(), table_after.size());
  for (std::size_t at = 0; at < table_common;) {
    if (table_before[at] == table_after[at]) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < table_common && table_before[end] != table_after[end]) ++end;
    put_undo(&journal, table_before, at, end);
    at = end;
  }
  std::uint64_t index_changed = 0;
  const std::size_t index_common = std::min(index_before.size(), index_after.size());
  for (std::size_t at = 0; at < index_common; at += kIndexPage) {
    const std::size_t size = std::min(kIndexPage, index_common - at);
    if (std::memcmp(&index_before[at], &index_after[at], size) == 0) continue;
    put_undo(&journal, index_before, at, at + size);
    ++index_changed;
  }

  Bytes plan;
  put_file(&plan, table_after.size(), table_pieces, table_after);
  put_file(&plan, index_after.size(), index_pieces, index_after);
  put_file(&plan, journal.size(), {{0, journal.size()}}, journal);
  std::FILE* out = std::fopen(plan_path.c_str(), "wb");
  if (out == nullptr || std::fwrite(plan.data(), 1, plan.size(), out) != plan.size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "write_floor: cannot write %s\n", plan_path.c_str());
    return 1;
  }
  const std::uint64_t index_new = (index_after.size() - index_common + kIndexPage - 1) / kIndexPage;
  std::printf(
      "table_bytes=%llu\ntable_writes=%zu\nindex_bytes=%llu\nindex_writes=%zu\nindex_pages=%llu\n"
      "journal_bytes=%zu\nplan_bytes=%zu\n",
      static_cast<unsigned long long>(total(table_pieces)), table_pieces.size(),
      static_cast<unsigned long long>(total(index_pieces)), index_pieces.size(),
      static_cast<unsigned long long>(index_changed + index_new), journal.size(), plan.size());
  return 0;
}

// Reads the plan in order, piece by piece.
class PlanReader {
 public:
  explicit PlanReader(int fd) : fd_(fd) {}

  bool u64(std::uint64_t* value) {
    unsigned char bytes[8];
    if (!exactly(bytes, sizeof bytes)) return false;
    *value = 0;
    for (int i = 7; i >= 0; --i) *value = (*value << 8) | bytes[i];
    return true;
  }

  // Reads the next piece into `buffer`, which grows to fit it.
  bool piece(std::uint64_t* offset, Bytes* buffer) {
    std::uint64_t length = 0;
    if (!u64(offset) || !u64(&length)) return false;
    buffer->resize(length);
    return exactly(buffer->data(), length);
  }

 private:
  bool exactly(unsigned char* to, std::size_t size) {
    while (size > 0) {
      const ssize_t got = ::read(fd_, to, size);
      if (got <= 0) return false;
      to += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_;
};

bool write_all(int fd, const Bytes& bytes, std::uint64_t offset) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Writes the next file of the plan into `path`, in place or (`create`) as a
// new file, and makes it durable with one fdatasync.
bool write_file(PlanReader& plan, const std::string& path, bool create, Bytes* buffer) {
  std::uint64_t size = 0, count = 0;
  if (!plan.u64(&size) || !plan.u64(&count)) return false;
  const int flags = create ? O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC : O_WRONLY | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::uint64_t i = 0; ok && i < count; ++i) {
    std::uint64_t offset = 0;
    ok = plan.piece(&offset, buffer) && write_all(fd, *buffer, offset);
  }
  if (ok && !create) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    ok = end >= 0 && (static_cast<std::uint64_t>(end) <= size ||
                      ::ftruncate(fd, static_cast<off_t>(size)) == 0);
  }
  ok = ok && ::fdatasync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

int write(const std::string& plan_path, const std::string& dir, const char* list) {
  const int fd = ::open(plan_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  PlanReader plan(fd);
  Bytes buffer;
  const bool ok = write_file(plan, dir + "/agen40.DBF", false, &buffer) &&
                  write_file(plan, dir + "/agendas.NTX", false, &buffer) &&
                  write_file(plan, dir + "/floor.jnl", true, &buffer) &&
                  (list == nullptr || ::unlink((dir + "/" + list).c_str()) == 0);
  ::close(fd);
  if (!ok) std::fprintf(stderr, "write_floor: writing into %s failed\n", dir.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "measure") == 0) return measure(argv[2], argv[3], argv[4]);
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "write") == 0)
    return write(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  std::fprintf(stderr,
               "usage: write_floor measure BEFORE_DIR AFTER_DIR PLAN\n"
               "       write_floor write PLAN DIR [LIST]\n");
  return 2;
}
