// The opening of the agenda pair the item commands share (list, done,
// undone, remove, add, set, recall, export), their common refusals, and the
// one commit the editing ones make; and the small text helpers of every
// command (names shown, trimmed, upper-cased, compared).
//
// The pair is opened through the table access layer as the run opens it, so
// a left journal is settled at the open, under the same locks. A table that
// is a valid dBASE III table but not the agenda layout is refused with the
// first difference named, so that the sysop sees which field is wrong; an
// index with a signature flag that changes its layout or keys, with the
// flag named.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "tableaccess/tableaccess.h"
#include "tools/agendadb/commands.h"
#include "xbase/io/fileio.h"

namespace agendadb {

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      xbase::append_hex_escape(c, &out);
    }
  }
  return out;
}

namespace {

// Fails the open of the file shown as `name` in `dir` with `st`, naming
// the file that made it fail: that file itself, or another file the
// settling of the journal met.
int open_failure(const std::string& dir, const std::string& name, status_t st) {
  // A directory that refuses changes is named as such (open_failed()).
  const xbase::FileFailure& cause = db_open_failure();
  if (cause.path.empty() ||
      (st == xbase::DB_ERR_ACCESS && xbase::check_directory_writable(dir) != xbase::DB_OK))
    return open_failed(dir, name, st);
  return fail(cause.operation, shown_path(dir, xbase::name_of(cause.path)), cause.status);
}

}  // namespace

std::string shown_text(std::string_view bytes, const xbase::CodePage* page) {
  std::string out;
  for (unsigned char c : bytes) {
    const char32_t code_point = page ? page->to_unicode(c) : c;
    const bool control = code_point < 0x20 || code_point == 0x7F ||
                         (page && code_point >= 0x80 && code_point < 0xA0);
    if (control) {
      xbase::append_hex_escape(c, &out);
    } else if (page) {
      xbase::append_utf8(code_point, &out);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int open_agenda_table(const std::string& dir, int mode, agenda_files* files) {
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  const std::string table_path = xbase::join_path(dir, AGENDA_TABLE_NAME);
  status_t st = table_open(&files->table, table_path.c_str(), mode);
  if (st == xbase::DB_OK) st = table_check_layout(files->table, agenda_layout());
  if (st == xbase::DB_ERR_LAYOUT)
    return not_agenda_table(table_name, table_layout_difference(files->table, agenda_layout()));
  if (st == xbase::DB_ERR_JOURNAL) return journal_refused(dir, db_journal_report());
  if (st == xbase::DB_ERR_NOT_JOURNAL)
    return fail("settle the journal", shown_path(dir, xbase::kJournalName), st);
  if (st != xbase::DB_OK && !db_journal_report().directory.empty())
    return directory_refused(dir, st);
  if (st != xbase::DB_OK) return open_failure(dir, table_name, st);
  // Read as they are: settled, but for the journal the directory keeps.
  if (const xbase::JournalReport& report = db_journal_report();
      report.files_settled && !report.directory.empty())
    std::fprintf(stderr,
                 "agendadb: note: directory %s does not allow changes: %s stays until it does; "
                 "make it writable, then run 'agendadb%s%s check'\n",
                 shown_directory(dir).c_str(), shown_path(dir, xbase::kJournalName).c_str(),
                 dir == "." ? "" : " -C ", dir == "." ? "" : dir.c_str());
  return 0;
}

int open_agenda_pair(const std::string& dir, int mode, agenda_files* files) {
  const std::string index_name = shown_path(dir, AGENDA_INDEX_NAME);
  const std::string index_path = xbase::join_path(dir, AGENDA_INDEX_NAME);
  if (int refused = open_agenda_table(dir, mode, files); refused != 0) return refused;
  status_t st = index_open(&files->index, index_path.c_str(), mode);
  if (st == xbase::DB_OK) st = index_check_key_size(files->index, AGENDA_KEY_SIZE);
  if (st == xbase::DB_ERR_JOURNAL) return journal_refused(dir, db_journal_report());
  if (st == xbase::DB_ERR_NOT_JOURNAL)
    return fail("settle the journal", shown_path(dir, xbase::kJournalName), st);
  if (st != xbase::DB_OK && st != xbase::DB_ERR_LAYOUT && !db_journal_report().directory.empty())
    return directory_refused(dir, st);
  if (st == xbase::DB_ERR_LAYOUT) {
    std::fprintf(stderr, "agendadb: cannot open %s: its keys are not of %zu bytes, the agenda key "
                 "%s (%d)%s\n", index_name.c_str(), AGENDA_KEY_SIZE, AGENDA_KEY_EXPRESSION, st,
                 hint_for(index_name, st).c_str());
    return 1;
  }
  if (st == xbase::DB_ERR_UNSUPPORTED && !db_index_refusal().empty())
    return refused_index(index_name, db_index_refusal());
  if (st != xbase::DB_OK) return open_failure(dir, index_name, st);
  return 0;
}

int in_one_commit(const std::string& dir, const std::function<int()>& change) {
  db_startup(kHandleLimit, 0);
  if (int refused = change(); refused != 0) {
    db_abort();
    db_shutdown();  // writes nothing
    return refused;
  }
  if (status_t st = db_shutdown(); st != xbase::DB_OK)
    return fail("update", shown_path(dir, AGENDA_TABLE_NAME) + " (nothing changed)", st);
  return 0;
}

std::string trimmed(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
  return std::string(bytes);
}

AgendaWalk::AgendaWalk(std::int16_t index, std::optional<std::string_view> agenda)
    : index_(index) {
  if (!agenda) return;
  build_agenda_key(key_, *agenda, "", "");
  key_[AGENDA_NAME_MAX] = '\0';
  prefix_.assign(key_, AGENDA_NAME_MAX);
}

status_t AgendaWalk::seek() { return index_seek(index_, key_, &recno_); }

status_t AgendaWalk::next() { return index_next(index_, key_, &recno_); }

bool AgendaWalk::in_agenda() const {
  return std::memcmp(key_, prefix_.data(), prefix_.size()) == 0;
}

std::string upper(std::string text) {
  upper_case(text);
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return up(x) == up(y); });
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

int several_bbses(int code, const std::string& agenda, const std::set<std::string>& bbses) {
  std::fprintf(stderr,
               "agendadb: order code %d of agenda %s names items of %zu BBSes (%s): "
               "say which with --bbs NAME; nothing changed\n",
               code, printable(trimmed(agenda)).c_str(), bbses.size(), joined(bbses).c_str());
  return 1;
}

int refused_index(const std::string& index_name, const std::string& refusal) {
  std::fprintf(stderr, "agendadb: cannot open %s: %s (%d)%s\n", index_name.c_str(),
               refusal.c_str(), xbase::DB_ERR_UNSUPPORTED,
               hint_for(index_name, xbase::DB_ERR_UNSUPPORTED).c_str());
  return 1;
}

int not_agenda_table(const std::string& table_name, const std::string& difference) {
  std::fprintf(stderr, "agendadb: cannot open %s: not the agenda layout: the table %s (%d)%s\n",
               table_name.c_str(), difference.c_str(), xbase::DB_ERR_LAYOUT,
               hint_for(table_name, xbase::DB_ERR_LAYOUT).c_str());
  return 1;
}

int no_agenda(const std::string& dir, const std::string& agenda) {
  std::fprintf(stderr, "agendadb: there is no agenda %s in %s: %s\n", printable(agenda).c_str(),
               shown_path(dir, AGENDA_TABLE_NAME).c_str(),
               refusal_hint(refusal::no_agenda, agenda).c_str());
  return 1;
}

}  // namespace agendadb
