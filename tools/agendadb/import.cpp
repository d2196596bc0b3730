// agendadb import [FILE]: a new agenda table and index from the CSV that
// export prints, so that export, import and export again give the same CSV
// byte for byte.
//
// The CSV (a file, read through the file layer, or standard input) is read
// whole, and every line is checked and made a record before anything is
// written: a line refused makes nothing. Its heading is export's, the BBS
// column named BBS (or ID, as export named it before). In each row RECNO is
// a record number, DELETED is Y or N, each field's text is stored in the
// code page (the CSV being UTF-8) or, with --raw, as its bytes are, padded
// with blanks and refused when it does not fit; ORDER is the number of its
// byte, empty for a blank. The records are numbered in the order of the
// rows, as export of the whole table gives them (1, 2, 3, ...): an export of
// one agenda comes in numbered anew.
//
// The new index holds the records not marked deleted, as a run leaves them
// after its purges and as reindex builds an index: `agendadb export AGENDA`
// of the new pair gives the items the old one held, when no other program
// had kept entries of deleted records there.
//
// Like init, import makes a new pair and never overwrites: a table or an
// index under any case of its name, or a journal, is refused. The table and
// the index are written beside their names (agen40.DBF.import,
// agendas.NTX.import) and put in place together by place_files()
// (journal.h): a journal naming both is synced, then each is renamed to its
// name, never over a file. A stop before the journal is durable leaves no
// pair, only the files beside the names, which the next import removes; a
// stop after it leaves a journal that the next program opening either name
// (any agendadb command, the run) finishes, so the pair comes whole or not
// at all. An import that finds such a journal beside a missing name settles
// it first, and then finds the pair made.
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agenda/agenda_records.h"
#include "tools/agendadb/commands.h"
#include "tools/agendadb/csv_reader.h"
#include "xbase/format/dbf.h"
#include "xbase/format/ntx_build.h"
#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace agendadb {
namespace {

constexpr const char* kImportSuffix = ".import";
constexpr std::size_t kColumns = 13;  // RECNO, DELETED and the eleven fields

xbase::Date today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return xbase::Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// Reads the whole input: the file named, or standard input for "-".
xbase::status_t read_input(const std::string& file, std::string* out) {
  if (file == "-") {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);  // CR LF is the CSV's, and CR in a cell its own
#endif
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
      out->append(buffer, got);
    return std::ferror(stdin) ? xbase::DB_ERR_IO : xbase::DB_OK;
  }
  xbase::File input;
  if (xbase::status_t st = xbase::File::open(file, xbase::Access::read_only, &input); st != xbase::DB_OK)
    return st;
  out->resize(input.size());
  return input.read_at(0, std::span(reinterpret_cast<std::uint8_t*>(out->data()), out->size()));
}

// The records of the CSV, checked, and what was wrong when they are not.
struct Records {
  std::vector<std::string> records;  // record_length bytes each, the deletion flag live
  std::vector<bool> deleted;
  std::string problem;               // "line 7: ..."; empty when every line was taken
};

// What a cell of a field holds, as the field's bytes (not yet padded);
// false with why when it cannot be stored.
bool field_bytes(const xbase::FieldSpec& field, const std::string& column, const std::string& cell,
                 const xbase::CodePage* page, std::string* bytes, std::string* why) {
  if (field.name == "ORDER") {
    // The number of the byte; empty for a header's blank.
    if (cell.empty()) {
      bytes->assign(1, ' ');
      return true;
    }
    if (cell.size() > 3 || cell.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(cell) > 255) {
      *why = column;
      why->append(" '").append(cell).append("' is not a number from 0 to 255");
      return false;
    }
    *bytes = std::string(1, static_cast<char>(std::stoi(cell)));
    return true;
  }
  if (!page) {
    *bytes = cell;
  } else if (std::size_t bad_at = 0; !page->encode(cell, bytes, &bad_at)) {
    char32_t code_point = 0;
    if (xbase::read_utf8(cell, bad_at, &code_point) == 0) {
      *why = column;
      why->append(" is not UTF-8 text (--raw takes its bytes as they are)");
    } else {
      char number[16];
      std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(code_point));
      std::string character;
      xbase::append_utf8(code_point, &character);
      *why = column;
      why->append(" holds ").append(number).append(" '").append(character);
      why->append("', which code page ").append(page->name()).append(" lacks");
    }
    return false;
  }
  if (bytes->size() > field.length) {
    *why = column;
    why->append(" holds ").append(std::to_string(bytes->size())).append(" characters, the field ");
    why->append(std::to_string(field.length));
    return false;
  }
  return true;
}

// Whether the cells are export's heading; the BBS column may be ID.
bool is_heading(const std::vector<std::string>& cells) {
  if (cells.size() != kColumns || cells[0] != "RECNO" || cells[1] != "DELETED") return false;
  for (std::size_t i = 0; i < agenda_layout().size(); ++i) {
    const std::string& cell = cells[i + 2];
    if (cell != export_column(static_cast<int>(i)) && cell != agenda_layout()[i].name) return false;
  }
  return true;
}

Records parse_records(std::string_view text, const std::vector<xbase::FieldInfo>& fields,
                      std::size_t record_length, const xbase::CodePage* page) {
  Records out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark
  CsvReader reader(text);
  std::vector<std::string> cells;
  bool heading = true;
  for (;;) {
    const std::size_t line = reader.line();
    const CsvReader::Result got = reader.next(&cells);
    if (got == CsvReader::Result::end) break;
    const std::string where = "line " + std::to_string(line) + ": ";
    if (got == CsvReader::Result::malformed) {
      out.problem = where + reader.problem();
      return out;
    }
    if (cells.size() == 1 && cells[0].empty()) continue;  // an empty line
    if (heading) {
      if (!is_heading(cells)) {
        std::string expected = "RECNO,DELETED";
        for (std::size_t i = 0; i < agenda_layout().size(); ++i)
          expected.append(",").append(export_column(static_cast<int>(i)));
        out.problem = where + "not the heading export writes (" + expected + ")";
        return out;
      }
      heading = false;
      continue;
    }
    if (cells.size() != kColumns) {
      out.problem = where + std::to_string(cells.size()) + " cells, not " + std::to_string(kColumns);
      return out;
    }
    if (cells[0].empty() || cells[0].size() > 10 ||
        cells[0].find_first_not_of("0123456789") != std::string::npos || cells[0][0] == '0') {
      out.problem = where + "RECNO '" + cells[0] + "' is not a record number";
      return out;
    }
    if (cells[1] != "Y" && cells[1] != "N") {
      out.problem = where + "DELETED '" + cells[1] + "' is not Y or N";
      return out;
    }
    std::string record(record_length, ' ');
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::string bytes, why;
      if (!field_bytes(agenda_layout()[i], export_column(static_cast<int>(i)), cells[i + 2], page,
                       &bytes, &why)) {
        out.problem = where + why;
        return out;
      }
      record.replace(fields[i].offset, bytes.size(), bytes);
    }
    out.records.push_back(std::move(record));
    out.deleted.push_back(cells[1] == "Y");
  }
  if (heading) out.problem = "no heading line: this is not a CSV export of agendadb";
  return out;
}

// Writes the held-back records of a new table into its file, as a commit
// would, but without a journal: the file is new and nobody else's.
xbase::status_t write_table(xbase::Table* table) {
  xbase::FileChange change;
  if (xbase::status_t st = table->prepare_commit(today(), &change); st != xbase::DB_OK) return st;
  for (const xbase::ByteChange& byte : change.bytes)
    if (xbase::status_t st = table->file().write_at(byte.offset, std::span(&byte.value, 1));
        st != xbase::DB_OK)
      return st;
  for (const xbase::Region& region : change.regions)
    if (xbase::status_t st = table->file().write_at(region.offset, region.data); st != xbase::DB_OK)
      return st;
  if (change.new_size && *change.new_size < table->file().size())
    if (xbase::status_t st = table->file().truncate(*change.new_size); st != xbase::DB_OK) return st;
  table->clear_changes();
  return table->file().sync();
}

// Removes a file a stopped import left; false (after saying why) when it
// cannot, or another import holds it now.
bool remove_stale(const std::string& dir, const std::string& path) {
  if (!xbase::file_exists(path)) return true;
  xbase::File stale;
  xbase::status_t st = xbase::File::open(path, xbase::Access::read_write, &stale);
  if (st == xbase::DB_ERR_LOCKED) {
    std::fprintf(stderr, "agendadb: cannot import: %s is held by another import at work here\n",
                 shown_path(dir, xbase::name_of(path)).c_str());
    return false;
  }
  stale.close();
  if (st = xbase::remove_file(path); st != xbase::DB_OK) {
    fail("remove", shown_path(dir, xbase::name_of(path)), st);
    return false;
  }
  return true;
}

// Whether `dir` may get a new pair, as init asks it; else says why.
bool pair_absent(const std::string& dir) {
  if (!settle_missing_pair(dir)) return false;
  if (xbase::has_unsettled_journal(dir)) {
    std::fprintf(stderr,
                 "agendadb: %s, left by an interrupted run, is in %s: nothing made; "
                 "'agendadb journal' tells what it holds\n",
                 xbase::kJournalName, dir.c_str());
    return false;
  }
  for (const char* name : {AGENDA_TABLE_NAME, AGENDA_INDEX_NAME}) {
    std::string found;
    const xbase::status_t st = xbase::resolve_name(xbase::join_path(dir, name), &found);
    if (st == xbase::DB_OK || st == xbase::DB_ERR_AMBIGUOUS) {
      std::fprintf(stderr, "agendadb: %s already exists: nothing made; import makes a new pair\n",
                   shown_path(dir, st == xbase::DB_OK ? xbase::name_of(found) : name).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int run_import(const std::string& dir, const std::string& file, const xbase::CodePage* page) {
  const std::string input_name = file == "-" ? "standard input" : file;
  if (!pair_absent(dir)) return 1;
  std::string text;
  if (xbase::status_t st = read_input(file, &text); st != xbase::DB_OK)
    return fail("read", input_name, st);

  const std::string table_path = xbase::join_path(dir, AGENDA_TABLE_NAME);
  const std::string index_path = xbase::join_path(dir, AGENDA_INDEX_NAME);
  const std::string new_table_path = table_path + kImportSuffix;
  const std::string new_index_path = index_path + kImportSuffix;
  const std::string scratch_path = new_index_path + kScratchSuffix;
  for (const std::string& stale : {new_table_path, new_index_path, scratch_path})
    if (!remove_stale(dir, stale)) return 1;

  // The new table, empty, gives the field offsets the records are made with.
  const std::string new_table_name = shown_path(dir, xbase::name_of(new_table_path));
  const std::string new_index_name = shown_path(dir, xbase::name_of(new_index_path));
  std::unique_ptr<xbase::Table> table;
  xbase::File index;
  auto drop_new_files = [&] {
    if (table) table->file().close();
    index.close();
    (void)xbase::remove_file(new_table_path);
    (void)xbase::remove_file(new_index_path);
  };
  xbase::status_t st = xbase::Table::create(new_table_path, agenda_layout(), today());
  if (st != xbase::DB_OK) {
    if (st != xbase::DB_ERR_EXISTS) (void)xbase::remove_file(new_table_path);  // a part written
    return fail("create", new_table_name, st);
  }
  if (st = xbase::Table::open(new_table_path, xbase::Access::read_write, &table); st != xbase::DB_OK) {
    drop_new_files();
    return fail("open", new_table_name, st);
  }
  const Records parsed = parse_records(text, table->fields(), table->record_length(), page);
  if (!parsed.problem.empty()) {
    drop_new_files();
    std::fprintf(stderr, "agendadb: cannot import %s: %s; nothing made\n", input_name.c_str(),
                 parsed.problem.c_str());
    return 1;
  }

  // The records, and the keys of the live ones.
  RebuildBase keys;  // only its key parts
  std::string why;
  key_fields(AGENDA_KEY_EXPRESSION, table->fields(), AGENDA_KEY_SIZE, &keys.parts, &why);
  const xbase::IndexSpec layout{AGENDA_KEY_EXPRESSION, static_cast<std::uint16_t>(AGENDA_KEY_SIZE),
                                false};
  xbase::BulkIndexBuilder builder(layout, scratch_path);
  std::string key;
  std::uint64_t deleted = 0;
  for (std::size_t i = 0; i < parsed.records.size() && st == xbase::DB_OK; ++i) {
    const auto record = std::span(reinterpret_cast<const std::uint8_t*>(parsed.records[i].data()),
                                  parsed.records[i].size());
    std::uint32_t recno = 0;
    st = table->append_record(record, &recno);
    if (st == xbase::DB_OK && parsed.deleted[i]) {
      st = table->set_deleted(recno, true);
      ++deleted;
    } else if (st == xbase::DB_OK) {
      key_of(keys, record, &key);
      st = builder.add(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), recno);
    }
  }
  if (st == xbase::DB_OK) st = write_table(table.get());
  if (st != xbase::DB_OK) {
    drop_new_files();
    return fail("write", new_table_name, st);
  }
  std::uint64_t entries = 0;
  st = xbase::File::create(new_index_path, &index, &table->file());
  if (st == xbase::DB_OK) st = builder.write(&index, 0, &entries);
  if (st == xbase::DB_OK) st = index.sync();
  if (st != xbase::DB_OK) {
    drop_new_files();
    return fail("write", new_index_name, st);
  }

  // Into place together, never over a file.
  const xbase::Placement placements[] = {{&table->file(), table_path}, {&index, index_path}};
  if (st = xbase::place_files(placements); st != xbase::DB_OK) {
    if (xbase::has_unsettled_journal(dir)) {
      std::fprintf(stderr,
                   "agendadb: cannot finish putting %s and %s in place: %s (%d); the next "
                   "program that opens them finishes the import\n",
                   shown_path(dir, AGENDA_TABLE_NAME).c_str(), shown_path(dir, AGENDA_INDEX_NAME).c_str(),
                   xbase::status_text(st), st);
      return 1;
    }
    drop_new_files();
    return fail("make", shown_path(dir, AGENDA_TABLE_NAME) + " and " + shown_path(dir, AGENDA_INDEX_NAME), st);
  }
  std::printf("agendadb: imported %zu records (%llu deleted) from %s into %s and %s (%llu entries)\n",
              parsed.records.size(), static_cast<unsigned long long>(deleted), input_name.c_str(),
              shown_path(dir, AGENDA_TABLE_NAME).c_str(), shown_path(dir, AGENDA_INDEX_NAME).c_str(),
              static_cast<unsigned long long>(entries));
  return 0;
}

}  // namespace agendadb
