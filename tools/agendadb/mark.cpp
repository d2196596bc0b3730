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

  AgendaWalk walk(files.index, request.agenda);
  const std::string agenda_name = trimmed(walk.prefix());
  status_t st = walk.seek();
  if (st == xbase::DB_NOT_FOUND) return no_agenda(dir, agenda_name);

  // Which items hold each code asked for, and of which BBSes.
  std::map<int, std::vector<Found>> items;
  for (; st == xbase::DB_OK && walk.in_agenda(); st = walk.next()) {
    const int code = walk.code();
    const std::uint32_t recno = walk.recno();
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
      std::fprintf(stderr,
                   "agendadb: agenda %s has no item with order code %d%s; nothing changed; %s\n",
                   printable(agenda_name).c_str(), code, whose.c_str(),
                   refusal_hint(refusal::no_item, agenda_name).c_str());
      return 1;
    }
    std::set<std::string> bbses;
    for (const Found& item : it->second) bbses.insert(item.bbs);
    if (bbses.size() > 1) return several_bbses(code, agenda_name, bbses);
  }
  for (auto& [code, found] : items)
    for (Found& item : found) changed->push_back(std::move(item));
  return 0;
}

}  // namespace

int run_mark(const std::string& dir, const MarkRequest& request) {
  const std::string agenda = trimmed(request.agenda);
  std::vector<Found> changed;
  if (int refused = in_one_commit(dir, [&] { return mark(dir, request, &changed); });
      refused != 0)
    return refused;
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
