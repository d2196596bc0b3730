// agendadb list: the index entries, in index order, as an aligned table.
//
// The walk goes through the table access layer, read-only, as the run
// itself reads: a prefix seek (empty, or the blank-padded agenda name), then
// next until the prefix changes, each entry's record fetched field by field.
// Entries of deleted records are shown, marked, since other programs keep
// such entries. An agenda asked for that has no entry is refused. The
// filters --bbs and --pending keep the items of one BBS, or the pending
// ones, and leave the headers out; a BBS with no item among the entries
// walked is refused as an unknown agenda is.
//
// The fields' text is shown in UTF-8 from its code page (or as the bytes
// are, with --raw); control codes as \xHH of their byte, so that each entry
// stays one line. Every character of the code pages takes one column, so
// the columns are lined up by characters.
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

constexpr std::size_t kFieldBuffer = 256;  // every agenda field is narrower

enum Column { KIND, RECNO, AGENDA, DONE, BBS, CMD, ORDER, CMDSTR, RUNDAYS, DELETED, kColumns };
constexpr std::array<const char*, kColumns> kHeadings = {
    "KIND", "RECNO", "AGENDA", "DONE", "BBS", "CMD", "ORDER", "CMDSTR", "RUNDAYS", "DELETED"};
constexpr std::array<bool, kColumns> kRightAligned = {false, true,  false, false, false,
                                                      false, true,  false, false, false};

using Row = std::array<std::string, kColumns>;

// Says that no item of the BBS is among the entries of the agenda (or of
// the table); returns 1, as for an agenda that does not exist.
int no_bbs(const std::string& dir, const std::optional<std::string>& agenda, const std::string& bbs) {
  if (agenda) {
    std::fprintf(stderr, "agendadb: agenda %s holds no item of BBS %s: %s\n",
                 printable(*agenda).c_str(), printable(bbs).c_str(),
                 refusal_hint(refusal::no_item, upper(*agenda)).c_str());
  } else {
    std::fprintf(stderr, "agendadb: there is no BBS %s in %s: %s\n", printable(bbs).c_str(),
                 shown_path(dir, AGENDA_TABLE_NAME).c_str(),
                 refusal_hint(refusal::no_bbs, "").c_str());
  }
  return 1;
}

// The bytes without trailing blanks, as text.
std::string shown(std::string_view bytes, const xbase::CodePage* page) {
  while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
  return shown_text(bytes, page);
}

// The columns a cell takes: one a character, where a byte that does not
// continue a UTF-8 sequence begins one. (Raw text counts its bytes.)
std::size_t columns(const std::string& text, const xbase::CodePage* page) {
  if (!page) return text.size();
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

void print_table(const std::vector<Row>& rows, const xbase::CodePage* page) {
  std::array<std::size_t, kColumns> width{};
  for (int c = 0; c < kColumns; ++c) width[c] = std::strlen(kHeadings[c]);
  for (const Row& row : rows)
    for (int c = 0; c < kColumns; ++c) width[c] = std::max(width[c], columns(row[c], page));
  auto print_row = [&](auto cell) {
    std::string line;
    for (int c = 0; c < kColumns; ++c) {
      std::string text = cell(c);
      std::string pad(width[c] - columns(text, page), ' ');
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

  // Every entry, or those of the agenda, its name upper-cased.
  const std::optional<std::string> name =
      agenda ? std::optional<std::string>(upper(*agenda)) : std::nullopt;
  AgendaWalk walk(index, name);

  std::vector<Row> rows;
  status_t st = walk.seek();
  const bool found = st == xbase::DB_OK && walk.in_agenda();
  if (agenda && !found && st >= 0) return no_agenda(dir, *agenda);
  const xbase::CodePage* page = filter.page;
  bool bbs_seen = false;  // whether an item of --bbs is among the entries walked
  for (; st == xbase::DB_OK && walk.in_agenda(); st = walk.next()) {
    const std::uint32_t recno = walk.recno();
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
    if (filter.bbs && trimmed(field(FIELD_ID)) != *filter.bbs) continue;
    bbs_seen = true;
    if (filter.pending && (deleted || done == "Y")) continue;
    Row row;
    row[KIND] = header ? "header" : "item";
    row[RECNO] = std::to_string(recno);
    row[AGENDA] = shown(field(FIELD_AGENDA), page);
    row[DONE] = shown(done, page);
    row[BBS] = shown(field(FIELD_ID), page);
    row[CMD] = shown(field(FIELD_CMD), page);
    row[ORDER] = header && order == ' ' ? "-" : std::to_string(order);
    row[CMDSTR] = shown(field(FIELD_CMDSTR), page);
    row[RUNDAYS] = shown(field(FIELD_RUNDAYS), page);
    row[DELETED] = deleted ? "deleted" : "";
    rows.push_back(std::move(row));
  }
  if (st < 0) return fail("read", index_name, st);
  if (filter.bbs && !bbs_seen) return no_bbs(dir, agenda, *filter.bbs);
  print_table(rows, page);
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
