// make_pair: writes a large agenda table and index pair for the benchmarks.
//
//   make_pair DIR N [--bulk|--inserts] [--together NAME:COUNT]... [--scatter NAME:COUNT]...
//
// DIR receives agen40.DBF and agendas.NTX with about N records (never fewer
// than the benchmark agendas need):
//
//   * BENCH: a header and 1,000 finished items over the BBS names P1..P4,
//     order codes 1..250 each, for the purge run;
//   * BENCH50: a header and 50 pending items of BBS B50, codes 1..50, so a
//     list of up to 205 lines still fits below code 255;
//   * for each --together and --scatter: agenda NAME, a header and COUNT
//     finished items over the BBS names P1, P2.., codes 1..250 each (an
//     order code is one byte, so many items need many BBS names);
//   * filler agendas AG1, AG2.. of 120..240 items over 1..5 BBS names, codes
//     counting up through the agenda, about one item in ten finished.
//
// Records lie as years of runs over many agendas leave them: each agenda's
// records in batches of 1..50 consecutive records (one run's list), the
// batches of all agendas shuffled. A --scatter agenda is the exception: its
// records are spread evenly over the whole table, one by one, so that with
// COUNT + 1 records in N each lies about N / (COUNT + 1) records from the
// next (1,001 records in 1,000,000: 999 records, 156 KB, apart, each on a
// 4 KiB table page of its own). The index is built either by single inserts
// through Index::add, committed in batches, or in one bulk build (the
// default). A fixed seed makes every pair of one N and options the same;
// without --together and --scatter the pair is as it was before they came.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/format/dbf.h"
#include "xbase/journal/journal.h"
#include "xbase/format/ntx.h"
#include "xbase/format/ntx_build.h"

namespace {

constexpr std::size_t kRecordLength = 157;
constexpr std::size_t kKeySize = 19;
constexpr std::uint32_t kBatch = 100000;  // records per commit while inserting

const xbase::FieldSpec kLayout[] = {
    {"AGENDA", 'C', 10, 0},     {"DONE", 'C', 1, 0},     {"ID", 'C', 8, 0},
    {"CMD", 'C', 1, 0},         {"CMDSTR", 'C', 105, 0}, {"PERM", 'L', 1, 0},
    {"TAG", 'L', 1, 0},         {"ORDER", 'C', 1, 0},    {"CONFERENCE", 'C', 15, 0},
    {"PARAMS", 'C', 6, 0},      {"RUNDAYS", 'C', 7, 0},
};

// One record to write: enough to lay out its fields and its key.
struct Item {
  std::string agenda;
  std::string bbs;  // empty for a header
  std::uint8_t order = 0;
  char done = 'N';  // 'A' header, 'N' pending, 'Y' finished
};

void put(std::uint8_t* record, std::size_t offset, std::size_t width, std::string_view text) {
  std::memcpy(record + offset, text.data(), std::min(width, text.size()));
}

// The record as 2klen writes it: blank-padded fields at their offsets.
void layout(const Item& item, std::uint8_t* record) {
  std::memset(record, ' ', kRecordLength);
  put(record, 1, 10, item.agenda);
  record[11] = static_cast<std::uint8_t>(item.done);
  if (item.done == 'A') {
    put(record, 20, 1, "I");
    put(record, 126, 1, "T");
    put(record, 127, 1, "F");
    return;
  }
  put(record, 12, 8, item.bbs);
  put(record, 20, 1, "E");
  char command[40];
  std::snprintf(command, sizeof command, "XXFILE%03u.ZIP", item.order);
  put(record, 21, 105, command);
  put(record, 126, 1, "F");
  put(record, 127, 1, "F");
  record[128] = item.order;
  put(record, 129, 15, "0");
  put(record, 150, 7, "SMTWTFS");
}

std::string key_of(const Item& item) {
  char key[kKeySize];
  std::memset(key, ' ', kKeySize);
  std::memcpy(key, item.agenda.data(), std::min<std::size_t>(10, item.agenda.size()));
  if (item.done != 'A') {
    std::memcpy(key + 10, item.bbs.data(), std::min<std::size_t>(8, item.bbs.size()));
    key[18] = static_cast<char>(item.order);
  }
  return std::string(key, kKeySize);
}

// A name and a number, "AG" and 7 giving "AG7".
std::string numbered(const char* stem, std::uint64_t number) {
  char text[24];
  std::snprintf(text, sizeof text, "%s%llu", stem, static_cast<unsigned long long>(number));
  return text;
}

// Lays out one agenda's records as successive runs would: in batches of
// 1..50 consecutive records, each batch a run's list.
void add_batches(std::vector<Item> agenda, std::mt19937_64& random,
                 std::vector<std::vector<Item>>* batches) {
  for (std::size_t at = 0; at < agenda.size();) {
    const std::size_t size = std::min<std::size_t>(agenda.size() - at, 1 + random() % 50);
    batches->emplace_back(agenda.begin() + at, agenda.begin() + at + size);
    at += size;
  }
}

// An agenda asked for on the command line: NAME and COUNT finished items.
struct ExtraAgenda {
  std::string name;
  std::uint32_t count = 0;
  bool scatter = false;
};

// A header and `count` finished items over P1, P2.., codes 1..250 each.
std::vector<Item> finished_agenda(const std::string& name, std::uint32_t count) {
  std::vector<Item> agenda;
  agenda.push_back({name, "", 0, 'A'});
  for (std::uint32_t i = 0; i < count; ++i)
    agenda.push_back({name, numbered("P", 1 + i / 250), static_cast<std::uint8_t>(1 + i % 250), 'Y'});
  return agenda;
}

// Spreads `spread` evenly over `items`: record j of it goes to position
// (2j + 1) * T / (2 * S) of the T = |items| + S records.
std::vector<Item> scatter_into(std::vector<Item> items, const std::vector<Item>& spread) {
  const std::uint64_t all = items.size() + spread.size();
  std::vector<Item> merged;
  merged.reserve(all);
  std::size_t next = 0, taken = 0;
  for (std::uint64_t at = 0; at < all; ++at) {
    const bool spread_here =
        next < spread.size() && at == (2 * next + 1) * all / (2 * spread.size());
    if (spread_here) merged.push_back(spread[next++]);
    else merged.push_back(std::move(items[taken++]));
  }
  return merged;
}

std::vector<Item> plan(std::uint64_t n, const std::vector<ExtraAgenda>& extras,
                       std::mt19937_64& random) {
  std::vector<std::vector<Item>> batches;
  std::vector<std::vector<Item>> scattered;
  std::vector<Item> agenda;
  agenda.push_back({"BENCH", "", 0, 'A'});
  for (int b = 1; b <= 4; ++b)
    for (int code = 1; code <= 250; ++code)
      agenda.push_back({"BENCH", numbered("P", b), static_cast<std::uint8_t>(code), 'Y'});
  std::uint64_t planned = agenda.size();
  add_batches(std::move(agenda), random, &batches);
  agenda.clear();
  agenda.push_back({"BENCH50", "", 0, 'A'});
  for (int code = 1; code <= 50; ++code)
    agenda.push_back({"BENCH50", "B50", static_cast<std::uint8_t>(code), 'N'});
  planned += agenda.size();
  add_batches(std::move(agenda), random, &batches);
  for (const ExtraAgenda& extra : extras) {
    agenda = finished_agenda(extra.name, extra.count);
    planned += agenda.size();
    if (extra.scatter) scattered.push_back(std::move(agenda));
    else add_batches(std::move(agenda), random, &batches);
  }

  for (std::uint64_t number = 1; planned < n; ++number) {
    const std::string name = numbered("AG", number);
    agenda.clear();
    agenda.push_back({name, "", 0, 'A'});
    const int bbs_count = 1 + static_cast<int>(random() % 5);
    const int item_count = 120 + static_cast<int>(random() % 121);
    for (int code = 1; code <= item_count && planned + agenda.size() < n; ++code) {
      agenda.push_back({name, numbered("HUB", random() % bbs_count), static_cast<std::uint8_t>(code),
                        random() % 10 == 0 ? 'Y' : 'N'});
    }
    planned += agenda.size();
    add_batches(std::move(agenda), random, &batches);
  }
  std::shuffle(batches.begin(), batches.end(), random);
  std::vector<Item> items;
  items.reserve(planned);
  for (const auto& batch : batches) items.insert(items.end(), batch.begin(), batch.end());
  for (const auto& spread : scattered) items = scatter_into(std::move(items), spread);
  return items;
}

int fail(const char* what, xbase::status_t st) {
  std::fprintf(stderr, "make_pair: %s failed: %d\n", what, st);
  return 1;
}

// Appends items [from, to) to the table and, when `index` is set, adds
// their keys to it; then commits both at once.
xbase::status_t append_batch(xbase::Table& table, xbase::Index* index, const std::vector<Item>& items,
                             std::size_t from, std::size_t to, const xbase::Date& today) {
  std::uint8_t record[kRecordLength];
  for (std::size_t i = from; i < to; ++i) {
    layout(items[i], record);
    std::uint32_t recno = 0;
    if (xbase::status_t st = table.append_record(record, &recno); st != xbase::DB_OK) return st;
    if (index != nullptr) {
      if (xbase::status_t st = index->add(key_of(items[i]), recno); st != xbase::DB_OK) return st;
    }
  }
  std::vector<xbase::FileChange> changes(1);
  if (xbase::status_t st = table.prepare_commit(today, &changes[0]); st != xbase::DB_OK) return st;
  if (index != nullptr) {
    changes.emplace_back();
    if (xbase::status_t st = index->prepare_commit(&changes[1]); st != xbase::DB_OK) return st;
  }
  xbase::status_t st = xbase::commit(changes, nullptr);
  table.clear_changes();
  if (index != nullptr) index->clear_changes();
  return st;
}

int usage() {
  std::fprintf(stderr,
               "usage: make_pair DIR N [--bulk|--inserts] [--together NAME:COUNT]... "
               "[--scatter NAME:COUNT]...\n");
  return 2;
}

// Reads NAME:COUNT; a name of 1..10 bytes, a count of 1..1,000,000.
bool parse_extra(const char* text, bool scatter, ExtraAgenda* extra) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr || colon == text || colon - text > 10) return false;
  char* end = nullptr;
  const unsigned long long count = std::strtoull(colon + 1, &end, 10);
  if (*end != '\0' || count == 0 || count > 1000000) return false;
  *extra = {std::string(text, colon), static_cast<std::uint32_t>(count), scatter};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string dir = argv[1];
  const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
  bool bulk = true;
  std::vector<ExtraAgenda> extras;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--bulk" || option == "--inserts") {
      bulk = option == "--bulk";
    } else if ((option == "--together" || option == "--scatter") && i + 1 < argc) {
      extras.emplace_back();
      if (!parse_extra(argv[++i], option == "--scatter", &extras.back())) return usage();
    } else {
      return usage();
    }
  }
  const std::string table_path = dir + "/agen40.DBF";
  const std::string index_path = dir + "/agendas.NTX";
  const xbase::Date today{2026, 1, 15};
  const xbase::IndexSpec layout{"AGENDA+ID+ORDER", kKeySize, false};

  std::mt19937_64 random(n * 2654435761u + 17);
  const std::vector<Item> items = plan(n, extras, random);

  if (xbase::status_t st = xbase::Table::create(table_path, kLayout, today); st != xbase::DB_OK)
    return fail("creating the table", st);
  std::unique_ptr<xbase::Table> table;
  if (xbase::status_t st = xbase::Table::open(table_path, xbase::Access::read_write, &table);
      st != xbase::DB_OK)
    return fail("opening the table", st);

  std::unique_ptr<xbase::Index> index;
  if (!bulk) {
    if (xbase::status_t st = xbase::Index::create(index_path, layout); st != xbase::DB_OK)
      return fail("creating the index", st);
    if (xbase::status_t st = xbase::Index::open(index_path, xbase::Access::read_write, &index);
        st != xbase::DB_OK)
      return fail("opening the index", st);
  }
  for (std::size_t from = 0; from < items.size(); from += kBatch) {
    const std::size_t to = std::min<std::size_t>(items.size(), from + kBatch);
    if (xbase::status_t st = append_batch(*table, index.get(), items, from, to, today);
        st != xbase::DB_OK)
      return fail("appending records", st);
  }
  if (bulk) {
    std::vector<xbase::IndexEntry> entries;
    entries.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
      entries.push_back({key_of(items[i]), static_cast<std::uint32_t>(i + 1)});
    if (xbase::status_t st = xbase::build_index(index_path, layout, std::move(entries), 1);
        st != xbase::DB_OK)
      return fail("building the index", st);
  }
  std::printf("%s: %zu records, index %s\n", dir.c_str(), items.size(),
              bulk ? "built in bulk" : "built by inserts");
  return 0;
}
