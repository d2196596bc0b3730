// Fuzz target: an NTX index file of arbitrary bytes.
//
// Opens the input as an index and does what a run does with one: walks it
// from the start (at most kMaxSteps entries), seeks a few prefixes, adds and
// removes keys, walks removing at the cursor, and prepares the commit. The
// index validates every page it reads, so any byte pattern must end in a
// status, never in a read out of bounds, a loop or a crash. Nothing is
// committed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "xbase/format/ntx.h"

namespace {

// The first walk covers a whole small index; later walks only need to show
// that the cursor moves on from where a seek or a change left it.
constexpr int kMaxSteps = 5000;
constexpr int kShortWalk = 100;

// Walks on from the cursor for at most kShortWalk entries.
void walk(xbase::Index& index, xbase::IndexEntry entry) {
  for (int step = 0; step < kShortWalk; ++step)
    if (index.next(&entry) != xbase::DB_OK) return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const std::string path = fuzz::scratch_path("agendas.NTX");
  fuzz::write_file(path, std::span(data, size));

  std::unique_ptr<xbase::Index> index;
  if (xbase::Index::open(path, xbase::Access::read_write, &index) != xbase::DB_OK) return 0;

  xbase::IndexEntry first;
  std::vector<xbase::IndexEntry> seen;
  if (index->seek("", &first) == xbase::DB_OK) {
    seen.push_back(first);
    xbase::IndexEntry entry;
    for (int step = 0; step < kMaxSteps && index->next(&entry) == xbase::DB_OK; ++step)
      if (seen.size() < 8) seen.push_back(entry);
  }

  const std::string prefixes[] = {"DAILY", "NEWS      HUB", std::string(1, '\xFF'),
                                  std::string(index->key_size(), ' ')};
  for (const std::string& prefix : prefixes) {
    xbase::IndexEntry entry;
    if (index->seek(prefix, &entry) == xbase::DB_OK) walk(*index, entry);
  }

  // Changes: new keys at the front, middle and end (some may be longer than
  // the key size, which must be refused), then removals of keys the
  // walk found and of one that is not there, then a second walk over the result.
  const std::string keys[] = {"", "DAILY     HUB     \x07", std::string(index->key_size(), '\xFF'),
                              "A"};
  std::uint32_t recno = 1;
  for (const std::string& key : keys) (void)index->add(key, recno++);
  for (const xbase::IndexEntry& entry : seen) (void)index->remove(entry.key, entry.recno);
  (void)index->remove("NOT THERE", 999999);
  if (index->seek("", &first) == xbase::DB_OK) walk(*index, first);
  // A purge's walk: every other entry removed at the cursor on the way.
  if (index->seek("", &first) == xbase::DB_OK) {
    xbase::IndexEntry entry;
    for (int step = 0; step < kShortWalk; ++step) {
      if (step % 2 == 0 && index->remove_current() < 0) break;
      if (index->next(&entry) != xbase::DB_OK) break;
    }
  }

  xbase::FileChange change;
  (void)index->prepare_commit(&change);
  index->clear_changes();
  return 0;
}
