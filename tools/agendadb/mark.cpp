// agendadb done / undone / remove: the upkeep of single items by hand.
//
// Each works as the run does, through the table access layer: both files
// opened read-write (so locked exclusively, a left journal settled), the
// agenda's entries walked in key order from a prefix seek, and every change
// held back until db_shutdown() commits them together. So the items change
// all at once or not at all, and a kill at any point leaves the pair before
// or after.
//
// An item is named by its order code (1 to 255). An agenda may hold the same
// code for several BBSes; then --bbs NAME must say whose, and a code that
// names items of more than one BBS without it is refused. The header, whose
// DONE is "A", is never an item. Every code asked for must name a live
// item, else nothing is changed. `remove` purges exactly as the run does:
// the index entry goes and the record is marked deleted.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "tableaccess/tableaccess.h"
#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

constexpr int kHandleLimit = 20;

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// An item found for a code asked for.
struct Found {
  std::uint32_t recno = 0;
  int code = 0;
  std::string bbs;
  std::string cmdstr;
  bool changes = true;  // whether its record changes (DONE set to what it holds does not)
};

const char* verb(MarkAction action) {
  return action == MarkAction::done ? "done" : action == MarkAction::undone ? "undone" : "removed";
}

// The walk and its changes; returns the exit status, leaving the commit
// (or, after a refusal, the abort) to the caller.
int mark(const std::string& dir, const MarkRequest& request, std::vector<Found>* changed) {
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  agenda_files files;
  if (int refused = open_agenda_pair(dir, OPEN_READ_WRITE, &files); refused != 0) return refused;

  char key[AGENDA_KEY_SIZE + 1] = {};
  build_agenda_key(key, request.agenda, "", "");
  key[AGENDA_NAME_MAX] = '\0';
  const std::string prefix(key, AGENDA_NAME_MAX);
  const std::string shown_agenda = trimmed(prefix);
  std::uint32_t recno = 0;
  status_t st = index_seek(files.index, key, &recno);
  if (st == xbase::DB_NOT_FOUND) return no_agenda(dir, shown_agenda);

  // Which items hold each code asked for, and of which BBSes.
  std::map<int, std::vector<Found>> items;
  for (; st == xbase::DB_OK; st = index_next(files.index, key, &recno)) {
    if (std::memcmp(key, prefix.data(), prefix.size()) != 0) break;
    const int code = static_cast<unsigned char>(key[AGENDA_KEY_SIZE - 1]);
    if (!request.codes.contains(code)) continue;
    if (st = table_goto_entry(files.table, files.index, recno); st != xbase::DB_OK) break;
    char done[2], id[BBS_NAME_MAX + 1], cmdstr[106];
    bool deleted = false;
    table_get_field(files.table, FIELD_DONE, done);
    table_get_field(files.table, FIELD_ID, id);
    table_get_field(files.table, FIELD_CMDSTR, cmdstr);
    table_is_deleted(files.table, &deleted);
    if (done[0] == 'A' || deleted) continue;  // the header, and records already purged
    const char wanted = request.action == MarkAction::done ? 'Y' : 'N';
    Found item{recno, code, trimmed(id), trimmed(cmdstr),
               request.action == MarkAction::remove || done[0] != wanted};
    if (request.bbs && item.bbs != *request.bbs) continue;
    if (request.action == MarkAction::remove) {
      // Exactly as the run purges: the entry just handed out, then the record.
      st = index_remove_current(files.index);
      if (st == xbase::DB_OK) st = table_delete(files.table, recno);
    } else {
      st = table_put_field(files.table, FIELD_DONE, request.action == MarkAction::done ? "Y" : "N");
      if (st == xbase::DB_OK) st = table_update(files.table, recno);
    }
    if (st != xbase::DB_OK) break;
    items[code].push_back(std::move(item));
  }
  if (st < 0) return fail("update", table_name, st);

  const std::string whose = request.bbs ? " for BBS " + *request.bbs : "";
  for (int code : request.codes) {
    auto it = items.find(code);
    if (it == items.end()) {
      std::fprintf(stderr, "agendadb: agenda %s has no item with order code %d%s; nothing changed\n",
                   shown_agenda.c_str(), code, whose.c_str());
      return 1;
    }
    std::set<std::string> bbses;
    for (const Found& item : it->second) bbses.insert(item.bbs);
    if (bbses.size() > 1) {
      std::string names;
      for (const std::string& name : bbses) names += (names.empty() ? "" : ", ") + name;
      std::fprintf(stderr,
                   "agendadb: order code %d of agenda %s names items of %zu BBSes (%s): "
                   "say which with --bbs NAME; nothing changed\n",
                   code, shown_agenda.c_str(), bbses.size(), names.c_str());
      return 1;
    }
  }
  for (auto& [code, found] : items)
    for (Found& item : found) changed->push_back(std::move(item));
  return 0;
}

}  // namespace

int run_mark(const std::string& dir, const MarkRequest& request) {
  const std::string agenda = trimmed(request.agenda);
  db_startup(kHandleLimit, 0);
  std::vector<Found> changed;
  if (int refused = mark(dir, request, &changed); refused != 0) {
    db_abort();
    db_shutdown();  // writes nothing
    return refused;
  }
  if (status_t st = db_shutdown(); st != xbase::DB_OK)
    return fail("update", shown_path(dir, AGENDA_TABLE_NAME) + " (nothing changed)", st);
  // Said once the commit is in.
  long changes = 0;
  for (const Found& item : changed) changes += item.changes;
  if (changes > 0)
    history_note(agenda, request.bbs.value_or(""), 0,
                 request.action == MarkAction::remove ? changes : 0,
                 request.action == MarkAction::remove
                     ? ""
                     : std::to_string(changes) + " set " +
                           (request.action == MarkAction::done ? "done" : "pending"));
  for (const Found& item : changed)
    std::printf("%s: %s %s %d %s (record %u)\n", verb(request.action),
                shown_text(agenda, request.page).c_str(), shown_text(item.bbs, request.page).c_str(),
                item.code, shown_text(item.cmdstr, request.page).c_str(), item.recno);
  return 0;
}

}  // namespace agendadb
