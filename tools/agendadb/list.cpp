// agendadb list: the index entries, in index order, as an aligned table.
//
// The walk goes through the table access layer, read-only, as the run
// itself reads: a prefix seek (empty, or the blank-padded agenda name), then
// next until the prefix changes, each entry's record fetched field by field.
// That layer does not hand out deletion flags, so the table is also opened
// read-only on the format engine to read them: entries of deleted records
// are shown, marked, since other programs keep such entries.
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
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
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
int walk(const std::string& dir, const std::optional<std::string>& agenda) {
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  const std::string index_name = shown_path(dir, AGENDA_INDEX_NAME);
  const std::string table_path = dir + "/" + AGENDA_TABLE_NAME;
  const std::string index_path = dir + "/" + AGENDA_INDEX_NAME;

  std::int16_t table = -1, index = -1;
  status_t st = table_open(&table, table_path.c_str(), OPEN_READ_ONLY);
  if (st == xbase::DB_OK) st = table_check_layout(table, agenda_layout());
  if (st == xbase::DB_ERR_JOURNAL) return journal_refused(dir, db_journal_report());
  if (st == xbase::DB_ERR_NOT_JOURNAL)
    return fail("settle the journal", shown_path(dir, xbase::kJournalName), st);
  if (st != xbase::DB_OK) return fail("open", table_name, st);
  st = index_open(&index, index_path.c_str(), OPEN_READ_ONLY);
  if (st == xbase::DB_OK) st = index_check_key_size(index, AGENDA_KEY_SIZE);
  if (st == xbase::DB_ERR_JOURNAL) return journal_refused(dir, db_journal_report());
  if (st == xbase::DB_ERR_NOT_JOURNAL)
    return fail("settle the journal", shown_path(dir, xbase::kJournalName), st);
  if (st != xbase::DB_OK) return fail("open", index_name, st);

  std::string resolved;
  std::unique_ptr<xbase::Table> flags;
  st = xbase::resolve_name(table_path, &resolved);
  if (st == xbase::DB_OK) st = xbase::Table::open(resolved, xbase::Access::read_only, &flags);
  if (st != xbase::DB_OK) return fail("open", table_name, st);
  std::vector<std::uint8_t> record(flags->record_length());

  // The prefix: nothing for every entry, else the upper-cased agenda name
  // padded to its width, as the run builds it.
  char key[AGENDA_KEY_SIZE + 1] = {};
  std::size_t prefix_length = 0;
  if (agenda) {
    std::string name = *agenda;
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    build_agenda_key(key, name, "", "");
    prefix_length = AGENDA_NAME_MAX;
    key[prefix_length] = '\0';
  }
  const std::string prefix(key, prefix_length);

  std::vector<Row> rows;
  std::uint32_t recno = 0;
  for (st = index_seek(index, key, &recno); st == xbase::DB_OK;
       st = index_next(index, key, &recno)) {
    if (std::memcmp(key, prefix.data(), prefix.size()) != 0) break;
    if (status_t got = table_goto_entry(table, index, recno); got != xbase::DB_OK)
      return fail(("read record " + std::to_string(recno) + " of").c_str(), table_name, got);
    if (status_t got = flags->read_record(recno, record); got != xbase::DB_OK)
      return fail(("read record " + std::to_string(recno) + " of").c_str(), table_name, got);
    auto field = [&](int number) {
      char buffer[kFieldBuffer];
      table_get_field(table, number, buffer);
      return std::string(buffer, agenda_layout()[number].length);
    };
    const std::string done = field(FIELD_DONE);
    const bool header = done == "A";
    const auto order = static_cast<unsigned char>(field(FIELD_ORDER)[0]);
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
    row[DELETED] = record[0] == '*' ? "deleted" : "";
    rows.push_back(std::move(row));
  }
  if (st < 0) return fail("read", index_name, st);
  print_table(rows);
  return 0;
}

}  // namespace

int run_list(const std::string& dir, const std::optional<std::string>& agenda) {
  db_startup(kHandleLimit, 0);
  int result = walk(dir, agenda);
  db_shutdown();  // nothing was changed: it only closes the files
  return result;
}

}  // namespace agendadb
