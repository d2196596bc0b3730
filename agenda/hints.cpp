// The hints of 2klen: one table, one row per error a user can meet.
//
// A row names the site of the error and, where the status decides, the
// status; a site's row with status 0 serves every status it has no row of
// its own for. In a text "{}" stands for the file or agenda the error line
// names, "{spellings}" for the names in the directory that spell it in
// other cases, "{reason}" for why a list that exists cannot be read, and
// "{status}" for the status. The texts say what to run or mend, never why
// the program is built so: the manual page and docs/running.md tell that.
#include "agenda/hints.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "xbase/io/fileio.h"

namespace {

using xbase::status_t;

#ifdef _WIN32
#define HOLDER_TOOL "Resource Monitor, Associated Handles, names it"
#else
#define HOLDER_TOOL "'fuser -v {}' names it"
#endif

struct hint_row {
  hint_site site;
  status_t status;  // 0: any status the site has no row for
  const char* text;
};

constexpr hint_row kHints[] = {
    {hint_site::table_open, xbase::DB_ERR_MISSING, "no agenda table here: run 'agendadb init'"},
    {hint_site::table_open, xbase::DB_ERR_NOT_TABLE,
     "{} is not a dBASE III table, or is cut short: put back a copy from a backup"},
    {hint_site::table_open, xbase::DB_ERR_DAMAGED, "{} is damaged: run 'agendadb check'"},
    {hint_site::table_open, xbase::DB_ERR_LAYOUT,
     "{} is a table of other fields (the line above names the first that differs), "
     "not the agenda table: see docs/formats.md"},
    {hint_site::index_open, xbase::DB_ERR_MISSING,
     "no agenda index here: run 'agendadb reindex', which builds it from the table"},
    {hint_site::index_open, xbase::DB_ERR_NOT_INDEX,
     "{} cannot be read as an index: run 'agendadb reindex'"},
    {hint_site::index_open, xbase::DB_ERR_DAMAGED, "{} is damaged: run 'agendadb reindex'"},
    {hint_site::index_open, xbase::DB_ERR_UNSUPPORTED,
     "{} is an index of another kind: move it away, then run 'agendadb reindex'"},
    {hint_site::index_open, xbase::DB_ERR_LAYOUT,
     "{} is not indexed on AGENDA+ID+ORDER: move it away, then run 'agendadb reindex'"},
    {hint_site::journal_open, xbase::DB_ERR_NOT_FILE,
     "commit.jnl is not a plain file: move it away, then run again"},
    // The statuses any of the three files can give.
    {hint_site::table_open, 0, ""},
    {hint_site::index_open, 0, ""},
    {hint_site::journal_open, 0, ""},
    {hint_site::journal_mismatch, 0,
     "'agendadb journal' shows why; docs/recovery.md tells what to do next"},
    {hint_site::not_journal, 0, "move commit.jnl away (it is not ours), then run again"},
    {hint_site::update, xbase::DB_ERR_DAMAGED,
     "the index is damaged: run 'agendadb check', then 'agendadb reindex'"},
    {hint_site::update, xbase::DB_ERR_NOT_TABLE,
     "the table is damaged: run 'agendadb check'; put back a copy from a backup"},
    {hint_site::update, xbase::DB_ERR_NOT_INDEX,
     "the index is damaged: run 'agendadb check', then 'agendadb reindex'"},
    {hint_site::update, xbase::DB_ERR_DUPLICATE,
     "the index is a unique one and holds that key already: move it away, then run "
     "'agendadb reindex'"},
    {hint_site::update, xbase::DB_ERR_TOO_LARGE,
     "the table is at a limit of its format: 'agendadb pack' removes the deleted records"},
    {hint_site::update, 0, ""},
    {hint_site::journal_left, 0,
     "the disk failed during the commit: check it ('dmesg'); the next run settles commit.jnl"},
    {hint_site::list_ambiguous, 0,
     "{} is spelled in several cases here ({spellings}): make them one {}"},
    {hint_site::list_not_file, 0, "{} is not the list itself: put a plain file under its name"},
    {hint_site::list_unreadable, 0,
     "{} exists but cannot be read ({reason}): it is kept; let the user running 2klen read it"},
    {hint_site::list_locked, 0,
     "another program holds {} locked (the BBS still writing it?): run again once it lets go"},
    {hint_site::list_bad_line, 0, "mend or remove that line of {}, then run again"},
    {hint_site::list_changed, 0, "the BBS wrote {} during the run: the next run takes it"},
    {hint_site::list_not_removable, 0,
     "{} cannot be removed: clear its immutable flag (chattr -i) or close what holds it open"},
    {hint_site::taken_in_the_way, 0,
     "commit.lst is not a list 2klen took: move it away, then run again"},
    {hint_site::agenda_full, 0,
     "new items follow agenda {}'s last pending one: 'agendadb done' the finished items or "
     "'agendadb remove' the unwanted ones (see 'agendadb list {} --pending')"},
    {hint_site::first_element, 0,
     "agenda {} does not begin with its header: run 'agendadb check' and 'agendadb list {}'"},
    {hint_site::directory_read_only, 0,
     "let the user running 2klen write this directory (or mount it read-write), then run again"},
    {hint_site::unsafe_file_system, 0,
     "keep the agenda files on a local disk, or mount the share as the line above names "
     "(docs/network.md)"},
    {hint_site::out_of_memory, 0,
     "free some memory or raise the limit ('ulimit -v'), then run again"},
};

// What any of the three files can give, for the open sites' rows with
// status 0.
struct file_row {
  status_t status;
  const char* text;
};

constexpr file_row kFileHints[] = {
    {xbase::DB_ERR_LOCKED,
     "another program holds {}: run again once it lets go (" HOLDER_TOOL ")"},
    {xbase::DB_ERR_IO,
     "input/output error: check the disk ('dmesg'), then run 'agendadb check'"},
    {xbase::DB_ERR_DISK_FULL, "the disk is full: free some space, then run again"},
    {xbase::DB_ERR_ACCESS,
     "the user running 2klen may not read and write {}: mend its owner or mode ('ls -l')"},
    {xbase::DB_ERR_AMBIGUOUS,
     "{} is spelled in several cases here ({spellings}): keep the right one, move the others away"},
    {xbase::DB_ERR_NOT_FILE,
     "{} is a link, a directory or a device: put the file itself here"},
    {xbase::DB_ERR_NAME_TOO_LONG,
     "the path of this directory is too long: move it nearer the root of the disk"},
    {xbase::DB_ERR_FILE_SYSTEM,
     "keep the agenda files on a local disk, or mount the share safely (docs/network.md)"},
};

// Any other status: where the status table is.
constexpr const char* kStatusTable =
    "status {status}: see the status table of 'man 2klen' or docs/running.md";

// Whether a and b are the same name but for the case of ASCII letters.
bool same_but_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The names in the current directory that spell `name` in some case,
// joined as "a, b and c".
std::string spellings(const std::string& name) {
  std::vector<std::string> found;
  std::error_code failed;
  for (std::filesystem::directory_iterator it(".", failed), end; !failed && it != end;
       it.increment(failed)) {
    const std::string entry = it->path().filename().string();
    if (same_but_case(entry, name)) found.push_back(entry);
  }
  std::sort(found.begin(), found.end());
  std::string joined;
  for (std::size_t i = 0; i < found.size(); ++i)
    joined += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ") + found[i];
  return joined.empty() ? name : joined;
}

// Why the list `name` cannot be read: the status of opening it to read.
std::string unreadable_reason(const std::string& name) {
  std::string path;
  xbase::File file;
  status_t st = xbase::resolve_name(name, &path);
  if (st == xbase::DB_OK) st = xbase::File::open(path, xbase::Access::read_only, &file);
  return st == xbase::DB_OK ? "a read failed" : xbase::status_text(st);
}

const char* find_text(hint_site site, status_t status) {
  for (const hint_row& row : kHints)
    if (row.site == site && row.status == status) return row.text;
  for (const hint_row& row : kHints) {
    if (row.site != site || row.status != 0) continue;
    if (*row.text != '\0') return row.text;
    for (const file_row& file : kFileHints)
      if (file.status == status) return file.text;
    return kStatusTable;
  }
  return kStatusTable;
}

}  // namespace

void print_hint(hint_site site, const std::string& subject, status_t status) {
  const std::string_view text = find_text(site, status);
  const std::pair<std::string_view, std::string> fields[] = {
      {"{}", subject},
      {"{spellings}", text.find("{spellings}") != text.npos ? spellings(subject) : ""},
      {"{reason}", text.find("{reason}") != text.npos ? unreadable_reason(subject) : ""},
      {"{status}", std::to_string(status)},
  };
  std::string line = "2klen: ";
  for (std::size_t i = 0; i < text.size();) {
    const auto field = std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) {
      return text.substr(i, f.first.size()) == f.first;
    });
    if (field == std::end(fields)) {
      line += text[i++];
    } else {
      line += field->second;
      i += field->first.size();
    }
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}
