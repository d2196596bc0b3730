/*
 * Builds the records and index keys of agendas and creates the empty table and index they live in.
 * Both add functions make a key with build_agenda_key and hand it, with a list of field values, to
 * write_record, which changes table and index through the handles in agenda_files. Those handles
 * must be open already; create_agenda_files works on paths instead and opens nothing for the
 * caller.
 */
#include "agenda/agenda_records.h"

#include <cstring>
#include <ctime>
#include <string>

#include "tableaccess/tableaccess.h"
#include "xbase/io/fileio.h"
#include "xbase/format/ntx.h"

namespace {

// The position of each entry must equal its agenda_field number, since fields are put by number.
// The widths add up to 156; the deletion flag byte of a DBF record makes 157.
const xbase::FieldSpec kAgendaLayout[] = {
    {"AGENDA", 'C', 10, 0},     {"DONE", 'C', 1, 0},   {"ID", 'C', 8, 0},
    {"CMD", 'C', 1, 0},         {"CMDSTR", 'C', 105, 0}, {"PERM", 'L', 1, 0},
    {"TAG", 'L', 1, 0},         {"ORDER", 'C', 1, 0},  {"CONFERENCE", 'C', 15, 0},
    {"PARAMS", 'C', 6, 0},      {"RUNDAYS", 'C', 7, 0},
};

// Puts the fields in the order given, appends the record, and adds its key.
// New records start blank, so a field not put is blank. Returns the first
// failure; the table access layer keeps it pending, so nothing after it
// changes anything.
status_t write_record(const agenda_files& files,
                      std::span<const std::pair<int, std::string_view>> fields,
                      std::string_view key) {
  status_t st = table_blank_record(files.table);
  for (const auto& [field, text] : fields)
    if (st == xbase::DB_OK) st = table_put_field(files.table, field, text);
  std::uint32_t recno = 0;
  // The append comes before the key because it supplies the record number the index entry carries;
  // if it fails, no entry is added.
  if (st == xbase::DB_OK) st = table_append(files.table, &recno, 0);
  if (st == xbase::DB_OK) st = index_add_key(files.index, key, recno);
  return st;
}

}  // namespace

std::span<const xbase::FieldSpec> agenda_layout() { return kAgendaLayout; }

std::size_t build_agenda_key(std::span<char, AGENDA_KEY_SIZE + 1> out, std::string_view agenda,
                             std::string_view bbs, std::string_view order) {
  // Blanks first, so that short names come out padded: "MAIL", "HUB1" and order 7 give MAIL and 6
  // blanks, HUB1 and 4 blanks, then byte 7 at offset 18, length 19.
  std::memset(out.data(), ' ', AGENDA_NAME_MAX + BBS_NAME_MAX);
  std::memcpy(out.data(), agenda.data(), std::min(agenda.size(), AGENDA_NAME_MAX));
  std::memcpy(out.data() + AGENDA_NAME_MAX, bbs.data(), std::min(bbs.size(), BBS_NAME_MAX));
  std::size_t length = AGENDA_NAME_MAX + BBS_NAME_MAX;
  if (!order.empty()) out[length++] = order[0];
  out[length] = '\0';
  return length;
}

status_t add_agenda_header(const agenda_files& files, std::string_view agenda) {
  char key[AGENDA_KEY_SIZE + 1];
  std::size_t length = build_agenda_key(key, agenda, "", "");
  // CONFERENCE, PARAMS and RUNDAYS are left out and stay blank. DONE "A" is what scan_agenda
  // checks to accept the first entry as a header.
  const std::pair<int, std::string_view> fields[] = {
      {FIELD_AGENDA, agenda}, {FIELD_DONE, "A"}, {FIELD_ID, " "},   {FIELD_CMD, "I"},
      {FIELD_CMDSTR, " "},    {FIELD_PERM, "T"}, {FIELD_TAG, "F"}, {FIELD_ORDER, " "},
  };
  return write_record(files, fields, std::string_view(key, length));
}

status_t add_agenda_item(const agenda_files& files, std::string_view agenda, std::string_view bbs,
                         std::string_view file_name, std::uint8_t order) {
  std::string command = "XX";
  command += file_name;
  // A single byte without a NUL, hence the explicit length 1 below. The same byte goes into ORDER
  // and the key, so the two agree.
  const char order_text[1] = {static_cast<char>(order)};
  char key[AGENDA_KEY_SIZE + 1];
  std::size_t length = build_agenda_key(key, agenda, bbs, std::string_view(order_text, 1));
  const std::pair<int, std::string_view> fields[] = {
      {FIELD_AGENDA, agenda},   {FIELD_DONE, "N"},
      {FIELD_ID, bbs},          {FIELD_CMD, "E"},
      {FIELD_CMDSTR, command},  {FIELD_PERM, "F"},
      {FIELD_TAG, "F"},         {FIELD_ORDER, std::string_view(order_text, 1)},
      {FIELD_CONFERENCE, "0"},  {FIELD_RUNDAYS, "SMTWTFS"},
  };
  return write_record(files, fields, std::string_view(key, length));
}

status_t create_agenda_files(const std::string& dir) {
  std::string table = xbase::join_path(dir, AGENDA_TABLE_NAME);
  std::string index = xbase::join_path(dir, AGENDA_INDEX_NAME);
  if (xbase::file_exists(table) || xbase::file_exists(index)) return xbase::DB_ERR_EXISTS;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0: 126 and 0 become 2026 and 1.
  xbase::Date date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
  if (status_t st = xbase::Table::create(table, agenda_layout(), date); st != xbase::DB_OK)
    return st;
  status_t st = xbase::Index::create(
      index, xbase::IndexSpec{AGENDA_KEY_EXPRESSION, static_cast<std::uint16_t>(AGENDA_KEY_SIZE), false});
  // A table left without its index would make the next call stop at DB_ERR_EXISTS.
  if (st != xbase::DB_OK) xbase::remove_file(table);
  return st;
}
