// The hints of agendadb: one table of what to do, by status and file.
//
// A failed command says so on one line, and the same line ends in what to
// run or mend: `agendadb: cannot open agendas.NTX: file not found (-2): run
// 'agendadb reindex'`. A row names the status and the file it is about (the
// table, the index, the journal, or any file); the first row that fits
// gives the text. The lines of check that are not one status (its count of
// faults, its note on entries of deleted records) take theirs from here
// too, so that every hint of the program is in this file.
#include <cstdint>
#include <string>
#include <string_view>

#include "agenda/agenda_records.h"
#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

enum class file_kind { table, index, journal, any };

struct hint_row {
  file_kind kind;
  xbase::status_t status;
  const char* text;
};

constexpr hint_row kHints[] = {
    {file_kind::index, xbase::DB_ERR_MISSING, "run 'agendadb reindex'"},
    {file_kind::index, xbase::DB_ERR_NOT_INDEX, "run 'agendadb reindex'"},
    {file_kind::index, xbase::DB_ERR_DAMAGED, "run 'agendadb reindex'"},
    // An index of another program's kind: reindex keeps it, as a plain one
    // in its place would drop what that program stored.
    {file_kind::index, xbase::DB_ERR_UNSUPPORTED, "move it away, then run 'agendadb reindex'"},
    {file_kind::index, xbase::DB_ERR_LAYOUT, "move it away, then run 'agendadb reindex'"},
    {file_kind::table, xbase::DB_ERR_MISSING, "run 'agendadb init'"},
    {file_kind::table, xbase::DB_ERR_NOT_TABLE, "put back a copy from a backup"},
    {file_kind::table, xbase::DB_ERR_DAMAGED, "run 'agendadb check'"},
    {file_kind::journal, xbase::DB_ERR_NOT_JOURNAL, "move it away"},
    {file_kind::journal, xbase::DB_ERR_NOT_FILE, "move it away"},
    {file_kind::any, xbase::DB_ERR_LOCKED,
     "try again once it lets go, or wait for it: 'agendadb --wait 60 COMMAND'"},
    {file_kind::any, xbase::DB_ERR_IO, "check the disk ('dmesg')"},
    {file_kind::any, xbase::DB_ERR_DISK_FULL, "free some space"},
    {file_kind::any, xbase::DB_ERR_ACCESS, "mend its owner or mode ('ls -l')"},
    {file_kind::any, xbase::DB_ERR_AMBIGUOUS, "keep the right one, move the others away"},
    {file_kind::any, xbase::DB_ERR_EXISTS, "move it away"},
    {file_kind::any, xbase::DB_ERR_NOT_FILE, "put the file itself there"},
    {file_kind::any, xbase::DB_ERR_NOT_REMOVABLE,
     "clear its immutable flag (chattr -i) or close what holds it open"},
    {file_kind::any, xbase::DB_ERR_NAME_TOO_LONG, "move the directory nearer the root of the disk"},
    {file_kind::any, xbase::DB_ERR_FILE_SYSTEM,
     "keep the files on a local disk, or mount the share safely (docs/network.md)"},
};

// After "agendadb: N faults found": what mends them.
constexpr const char* kIndexFaults =
    "run 'agendadb reindex', which rebuilds the index from the table";
constexpr const char* kTableFaults =
    "faults of the table itself ('table:', 'read failed', 'deletion flag', the layout) need a "
    "copy from a backup; 'agendadb reindex' mends the others";

// Whether `name` (a path, perhaps followed by words) names the file `file`,
// in any case.
bool names(std::string_view name, std::string_view file) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.size() < file.size() || (name.size() > file.size() && name[file.size()] != ' '))
    return false;
  for (std::size_t i = 0; i < file.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(name[i]) != lower(file[i])) return false;
  }
  return true;
}

file_kind kind_of(std::string_view name) {
  if (names(name, AGENDA_TABLE_NAME)) return file_kind::table;
  if (names(name, AGENDA_INDEX_NAME)) return file_kind::index;
  if (names(name, xbase::kJournalName)) return file_kind::journal;
  return file_kind::any;
}

}  // namespace

std::string hint_for(const std::string& name, xbase::status_t status) {
  const file_kind kind = kind_of(name);
  for (const hint_row& row : kHints)
    if ((row.kind == kind || row.kind == file_kind::any) && row.status == status)
      return std::string(": ") + row.text;
  return "";
}

std::string faults_hint(const xbase::CheckReport& report) {
  return std::string(": ") + (report.table_faults > 0 ? kTableFaults : kIndexFaults);
}

std::string deleted_entries_note(std::uint64_t entries) {
  return entries == 1
             ? "1 entry names a record marked deleted: no fault (other xBase programs keep such "
               "entries); 'agendadb pack' removes the record and its entry"
             : std::to_string(entries) +
                   " entries name records marked deleted: no fault (other xBase programs keep "
                   "such entries); 'agendadb pack' removes the records and their entries";
}

}  // namespace agendadb
