// agendadb export: every record of the table, or of one agenda, as CSV or
// JSON lines.
//
// Each record gives its number, its deletion flag and every field: trailing
// blanks cut (dBASE pads every character field with them), ORDER as the
// number of its byte, empty (CSV) or null (JSON) for a header's blank. The
// field ID, the BBS name, is the column BBS, as list names it. The whole
// table comes in record order, deleted records included, read from the
// table alone, so a lost or damaged index does not stop it; an agenda comes
// in key order, the entries of deleted records included, as its index holds
// them (records purged, their entries taken out, are not among them). The
// files are opened read-only, through the table access layer, so a left
// journal is settled first and no run changes them meanwhile.
//
// CSV is RFC 4180: a heading line, CR LF line ends, a field quoted when it
// holds a comma, a quote, CR or LF, quotes doubled. JSON is one object a
// line. The text is converted from its code page to UTF-8 (every code page
// is a bijection, so import gets the bytes back); in JSON a control code
// (C0, DEL, C1) is written \u00XX. Without a code page (--raw) the bytes
// are kept as they are: raw in CSV, in JSON each byte as \u00XX of its
// number when it is a control code or above 127 (ASCII output; a reader that
// encodes the strings as Latin-1 gets the bytes back).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "agenda/agenda_records.h"
#include "tableaccess/tableaccess.h"
#include "tools/agendadb/commands.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace agendadb {
namespace {

constexpr int kHandleLimit = 20;
constexpr std::size_t kFieldBuffer = 256;  // every agenda field is narrower

std::string csv_cell(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string json_string(std::string_view text, const xbase::CodePage* page) {
  std::string out = "\"";
  for (unsigned char c : text) {
    const char32_t code_point = page ? page->to_unicode(c) : c;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (code_point < 0x20 || (code_point >= 0x7F && (!page || code_point < 0xA0))) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code_point));
      out += escape;
    } else {
      xbase::append_utf8(code_point, &out);
    }
  }
  return out + "\"";
}

std::string csv_text(std::string_view bytes, const xbase::CodePage* page) {
  if (!page) return csv_cell(bytes);
  std::string text;
  page->decode(bytes, &text);
  return csv_cell(text);
}

// Writes the record in the table's buffer as one line.
void write_record(std::int16_t table, std::uint32_t recno, ExportFormat format,
                  const xbase::CodePage* page) {
  const auto fields = agenda_layout();
  bool deleted = false;
  table_is_deleted(table, &deleted);
  char done[2] = {};
  table_get_field(table, FIELD_DONE, done);
  std::string line = format == ExportFormat::csv
                         ? std::to_string(recno) + (deleted ? ",Y" : ",N")
                         : "{\"recno\":" + std::to_string(recno) +
                               ",\"deleted\":" + (deleted ? "true" : "false");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    char buffer[kFieldBuffer];
    table_get_field(table, static_cast<int>(i), buffer);
    std::string_view value(buffer, fields[i].length);
    std::string cell;
    if (static_cast<int>(i) == FIELD_ORDER) {
      const auto code = static_cast<unsigned char>(value[0]);
      const bool blank = done[0] == 'A' && code == ' ';  // a header's
      cell = blank ? (format == ExportFormat::csv ? "" : "null") : std::to_string(code);
    } else {
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      cell = format == ExportFormat::csv ? csv_text(value, page) : json_string(value, page);
    }
    if (format == ExportFormat::csv)
      line.append(",").append(cell);
    else
      line.append(",\"").append(export_column(static_cast<int>(i))).append("\":").append(cell);
  }
  line += format == ExportFormat::csv ? "\r\n" : "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

int export_records(const std::string& dir, const std::optional<std::string>& agenda,
                   ExportFormat format, const xbase::CodePage* page) {
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  agenda_files files;
  if (int refused = agenda ? open_agenda_pair(dir, OPEN_READ_ONLY, &files)
                           : open_agenda_table(dir, OPEN_READ_ONLY, &files);
      refused != 0)
    return refused;

  char key[AGENDA_KEY_SIZE + 1] = {};
  std::uint32_t recno = 0;
  status_t st = xbase::DB_OK;
  if (agenda) {
    build_agenda_key(key, *agenda, "", "");
    key[AGENDA_NAME_MAX] = '\0';
    st = index_seek(files.index, key, &recno);
    if (st == xbase::DB_NOT_FOUND) return no_agenda(dir, *agenda);
  }
#ifdef _WIN32
  // CSV lines end in CR LF already.
  if (format == ExportFormat::csv) _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (format == ExportFormat::csv) {
    std::string heading = "RECNO,DELETED";
    for (std::size_t i = 0; i < agenda_layout().size(); ++i)
      heading.append(",").append(export_column(static_cast<int>(i)));
    std::printf("%s\r\n", heading.c_str());
  }
  if (agenda) {
    const std::string prefix(key, AGENDA_NAME_MAX);
    for (; st == xbase::DB_OK; st = index_next(files.index, key, &recno)) {
      if (std::memcmp(key, prefix.data(), prefix.size()) != 0) break;
      if (st = table_goto_entry(files.table, files.index, recno); st != xbase::DB_OK) break;
      write_record(files.table, recno, format, page);
    }
    if (st < 0) return fail("read", shown_path(dir, AGENDA_INDEX_NAME), st);
    return 0;
  }
  std::uint32_t count = 0;
  table_record_count(files.table, &count);
  for (recno = 1; recno <= count; ++recno) {
    if (st = table_goto(files.table, recno); st != xbase::DB_OK)
      return fail(("read record " + std::to_string(recno) + " of").c_str(), table_name, st);
    write_record(files.table, recno, format, page);
  }
  return 0;
}

}  // namespace

std::string export_column(int field) {
  return field == FIELD_ID ? "BBS" : agenda_layout()[field].name;
}

int run_export(const std::string& dir, const std::optional<std::string>& agenda,
               ExportFormat format, const xbase::CodePage* page) {
  db_startup(kHandleLimit, 0);
  const int result = export_records(dir, agenda, format, page);
  db_shutdown();  // nothing was changed: it only closes the files
  return result;
}

}  // namespace agendadb
