// agendadb list: the index entries, in index order, as an aligned table.
//
// The walk goes through the table access layer, read-only, as the run
// itself reads: a prefix seek (empty, or the blank-padded agenda name), then
// next until the prefix changes, each entry's record fetched field by field.
// Entries of deleted records are shown, marked, since other programs keep
// such entries. An agenda asked for that has no entry is refused. The
// filters --bbs and --pending keep the items of one BBS, or the pending
// ones, and leave the headers out.
//
// Bytes outside printable ASCII are shown as \xHH so the columns stay aligned
// and the output stays plain text whatever a field holds.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "tableaccess/tableaccess.h"
#include "tools/agendadb/commands.h"
#include "xbase/format/dbf.h"
#include "xbase/io/fileio.h"

namespace agendadb {
namespace {

constexpr int kHandleLimit = 20;
constexpr std::size_t kFieldBuffer = 256;  // every agenda field is narrower

enum Column { KIND, RECNO, AGENDA, DONE, BBS, CMD, ORDER, CMDSTR, RUNDAYS, DELETED, kColumns };
constexpr std::array<const char*, kColumns> kHeadings = {
    "KIND", "RECNO", "AGENDA", "DONE", "BBS", "CMD", "ORDER", "CMDSTR", "RUNDAYS", "DELETED"};
constexpr std::array<bool, kColumns> kRightAligned = {false, true,  false, false, false,
                                                      false, true,  false, false, false};

using Row = std::array<std::string, kColumns>;

// The bytes without trailing blanks, non-printable ones as \xHH.
std::string shown(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
  return printable(bytes);
}

void print_table(const std::vector<Row>& rows) {
  std::array<std::size_t, kColumns> width{};
  for (int c = 0; c < kColumns; ++c) width[c] = std::strlen(kHeadings[c]);
  for (const Row& row : rows)
    for (int c = 0; c < kColumns; ++c) width[c] = std::max(width[c], row[c].size());
  auto print_row = [&](auto cell) {
    std::string line;
    for (int c = 0; c < kColumns; ++c) {
      std::string text = cell(c);
      std::string pad(width[c] - text.size(), ' ');
      line += kRightAligned[c] ? pad + text : text + pad;
      if (c + 1 < kColumns) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  };
  print_row([](int c) { return std::string(kHeadings[c]); });
  for (const Row& row : rows) print_row([&row](int c) { return row[c]; });
}

// The walk; returns the exit status. Handles are closed by the caller's shutdown.
int walk(const std::string& dir, const ListFilter& filter) {
  const std::string index_name = shown_path(dir, AGENDA_INDEX_NAME);
  agenda_files files;
  if (int refused = open_agenda_pair(dir, OPEN_READ_ONLY, &files); refused != 0) return refused;
  const std::int16_t table = files.table, index = files.index;
  const std::optional<std::string>& agenda = filter.agenda;

  // The prefix: nothing for every entry, else the upper-cased agenda name
  // padded to its width, as the run builds it.
  char key[AGENDA_KEY_SIZE + 1] = {};
  std::size_t prefix_length = 0;
  if (agenda) {
    std::string name = *agenda;
    upper_case(name);
    build_agenda_key(key, name, "", "");
    prefix_length = AGENDA_NAME_MAX;
    key[prefix_length] = '\0';
  }
  const std::string prefix(key, prefix_length);

  std::vector<Row> rows;
  std::uint32_t recno = 0;
  status_t st = index_seek(index, key, &recno);
  const bool found = st == xbase::DB_OK && std::memcmp(key, prefix.data(), prefix.size()) == 0;
  if (agenda && !found && st >= 0) return no_agenda(dir, shown(prefix));
  for (; st == xbase::DB_OK; st = index_next(index, key, &recno)) {
    if (std::memcmp(key, prefix.data(), prefix.size()) != 0) break;
    if (status_t got = table_goto_entry(table, index, recno); got != xbase::DB_OK)
      return fail(("read record " + std::to_string(recno) + " of").c_str(),
                  shown_path(dir, AGENDA_TABLE_NAME), got);
    bool deleted = false;
    table_is_deleted(table, &deleted);
    auto field = [&](int number) {
      char buffer[kFieldBuffer];
      table_get_field(table, number, buffer);
      return std::string(buffer, agenda_layout()[number].length);
    };
    const std::string done = field(FIELD_DONE);
    const bool header = done == "A";
    const auto order = static_cast<unsigned char>(field(FIELD_ORDER)[0]);
    if ((filter.bbs || filter.pending) && header) continue;
    if (filter.bbs && shown(field(FIELD_ID)) != printable(*filter.bbs)) continue;
    if (filter.pending && (deleted || done == "Y")) continue;
    Row row;
    row[KIND] = header ? "header" : "item";
    row[RECNO] = std::to_string(recno);
    row[AGENDA] = shown(field(FIELD_AGENDA));
    row[DONE] = shown(done);
    row[BBS] = shown(field(FIELD_ID));
    row[CMD] = shown(field(FIELD_CMD));
    row[ORDER] = header && order == ' ' ? "-" : std::to_string(order);
    row[CMDSTR] = shown(field(FIELD_CMDSTR));
    row[RUNDAYS] = shown(field(FIELD_RUNDAYS));
    row[DELETED] = deleted ? "deleted" : "";
    rows.push_back(std::move(row));
  }
  if (st < 0) return fail("read", index_name, st);
  print_table(rows);
  return 0;
}

}  // namespace

int run_list(const std::string& dir, const ListFilter& filter) {
  db_startup(kHandleLimit, 0);
  int result = walk(dir, filter);
  db_shutdown();  // nothing was changed: it only closes the files
  return result;
}

}  // namespace agendadb
