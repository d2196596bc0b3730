// agendadb recall AGENDA [--bbs NAME] ORDER... | --record N: removed items
// brought back.
//
// A removed item (by 2klen's purge or agendadb remove) is a record marked
// deleted whose index entry is gone; it stays in the table until a pack.
// Recall finds the agenda's removed items by reading the table in record
// order (the index no longer knows them), clears the deletion flag and adds
// the record's key again, in one commit through the table access layer. A
// deleted record that kept its entry (other xBase programs keep them) only
// gets its flag cleared.
//
// Refused, changing nothing: an agenda without its header; a code that
// names no removed item, or removed items of several BBSes without --bbs, or
// several removed records of one BBS (then --record N says which); a key a
// live item holds already. A recalled item keeps its DONE: one that was
// finished is purged by the next run unless `agendadb undone` makes it
// pending, and the line says so.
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

struct Removed {
  std::uint32_t recno = 0;
  int code = 0;
  std::string key;  // AGENDA + ID + ORDER, as stored
  std::string bbs, cmdstr;
  char done = ' ';
};

// The record in the table's buffer as a removed item of `agenda`, if it is one.
bool removed_item(const agenda_files& files, const std::string& agenda, std::uint32_t recno,
                  Removed* out) {
  char name[AGENDA_NAME_MAX + 1], done[2], id[BBS_NAME_MAX + 1], order[2], cmdstr[106];
  bool deleted = false;
  table_is_deleted(files.table, &deleted);
  table_get_field(files.table, FIELD_AGENDA, name);
  table_get_field(files.table, FIELD_DONE, done);
  if (!deleted || done[0] == 'A' || std::memcmp(name, agenda.data(), AGENDA_NAME_MAX) != 0)
    return false;
  table_get_field(files.table, FIELD_ID, id);
  table_get_field(files.table, FIELD_ORDER, order);
  table_get_field(files.table, FIELD_CMDSTR, cmdstr);
  *out = Removed{recno, static_cast<unsigned char>(order[0]),
                 std::string(name, AGENDA_NAME_MAX) + std::string(id, BBS_NAME_MAX) + order[0],
                 trimmed(id), trimmed(cmdstr), done[0]};
  return true;
}

// Whether the index holds an entry of `key`: of record `recno` in *own,
// of a live record in *live.
status_t entries_of(const agenda_files& files, const std::string& key, std::uint32_t recno,
                    bool* own, std::uint32_t* live) {
  char buffer[AGENDA_KEY_SIZE + 1] = {};
  std::memcpy(buffer, key.data(), AGENDA_KEY_SIZE);
  std::uint32_t at = 0;
  status_t st = index_seek(files.index, buffer, &at);
  for (; st == xbase::DB_OK && key.compare(0, AGENDA_KEY_SIZE, buffer, AGENDA_KEY_SIZE) == 0;
       st = index_next(files.index, buffer, &at)) {
    if (at == recno) {
      *own = true;
      continue;
    }
    bool deleted = false;
    if (st = table_goto(files.table, at); st != xbase::DB_OK) return st;
    table_is_deleted(files.table, &deleted);
    if (!deleted) *live = at;
  }
  return st < 0 ? st : xbase::DB_OK;
}

int refuse(const char* format, const std::string& agenda, int code, const std::string& more) {
  std::fprintf(stderr, format, agenda.c_str(), code, more.c_str());
  return 1;
}

// Finds the items to recall and brings them back; the exit status, the
// commit left to the caller.
int recall(const std::string& dir, const RecallRequest& request, std::vector<Removed>* done) {
  agenda_files files;
  if (int refused = open_agenda_pair(dir, OPEN_READ_WRITE, &files); refused != 0) return refused;
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  char key[AGENDA_KEY_SIZE + 1] = {};
  build_agenda_key(key, request.agenda, "", "");
  const std::string header_key(key, AGENDA_KEY_SIZE - 1);
  const std::string agenda(key, AGENDA_NAME_MAX);
  const std::string shown = printable(trimmed(agenda));
  // The agenda must have its header, live, as its first entry.
  key[AGENDA_NAME_MAX] = '\0';
  std::uint32_t recno = 0;
  status_t st = index_seek(files.index, key, &recno);
  bool header = false;
  if (st == xbase::DB_OK && std::memcmp(key, header_key.data(), header_key.size()) == 0 &&
      (st = table_goto(files.table, recno)) == xbase::DB_OK) {
    char flag[2];
    bool deleted = false;
    table_get_field(files.table, FIELD_DONE, flag);
    table_is_deleted(files.table, &deleted);
    header = flag[0] == 'A' && !deleted;
  }
  if (st < 0) return fail("update", table_name, st);
  if (!header) return no_agenda(dir, trimmed(agenda));

  std::vector<Removed> chosen;
  std::uint32_t count = 0;
  if (st = table_record_count(files.table, &count); st != xbase::DB_OK)
    return fail("update", table_name, st);
  if (request.record) {
    Removed item;
    if (*request.record > count ||
        (st = table_goto(files.table, *request.record)) != xbase::DB_OK ||
        !removed_item(files, agenda, *request.record, &item)) {
      if (st < 0) return fail("update", table_name, st);
      std::fprintf(stderr, "agendadb: record %u is no removed item of agenda %s; nothing changed\n",
                   *request.record, shown.c_str());
      return 1;
    }
    chosen.push_back(item);
  } else {
    std::map<int, std::vector<Removed>> by_code;
    for (std::uint32_t n = 1; n <= count; ++n) {
      if (st = table_goto(files.table, n); st != xbase::DB_OK) return fail("update", table_name, st);
      Removed item;
      if (!removed_item(files, agenda, n, &item) || !request.codes.contains(item.code)) continue;
      if (request.bbs && item.bbs != *request.bbs) continue;
      by_code[item.code].push_back(item);
    }
    const std::string whose = request.bbs ? " for BBS " + *request.bbs : "";
    for (int code : request.codes) {
      const std::vector<Removed>& items = by_code[code];
      std::set<std::string> bbses;
      std::string records;
      for (const Removed& item : items) {
        bbses.insert(item.bbs);
        records += (records.empty() ? "" : ", ") + std::to_string(item.recno);
      }
      if (items.empty())
        return refuse("agendadb: agenda %s has no removed item with order code %d%s; "
                      "nothing changed\n", shown, code, whose);
      if (bbses.size() > 1) {
        std::string names;
        for (const std::string& name : bbses) names += (names.empty() ? "" : ", ") + name;
        return refuse("agendadb: agenda %s has removed items with order code %d of several "
                      "BBSes (%s): say which with --bbs NAME; nothing changed\n", shown, code, names);
      }
      if (items.size() > 1)
        return refuse("agendadb: agenda %s has removed items with order code %d in records %s: "
                      "say which with --record N; nothing changed\n", shown, code, records);
      chosen.push_back(items.front());
    }
  }
  for (const Removed& item : chosen) {
    bool own = false;
    std::uint32_t live = 0;
    if (st = entries_of(files, item.key, item.recno, &own, &live); st != xbase::DB_OK)
      return fail("update", table_name, st);
    if (live != 0) {
      std::fprintf(stderr, "agendadb: agenda %s: order code %d of BBS %s is held by live record "
                   "%u; nothing changed\n", shown.c_str(), item.code, item.bbs.c_str(), live);
      return 1;
    }
    st = table_recall(files.table, item.recno);
    if (st == xbase::DB_OK && !own) st = index_add_key(files.index, item.key, item.recno);
    if (st != xbase::DB_OK) return fail("update", table_name, st);
    done->push_back(item);
  }
  return 0;
}

}  // namespace

int run_recall(const std::string& dir, const RecallRequest& request) {
  db_startup(kHandleLimit, 0);
  std::vector<Removed> recalled;
  if (int refused = recall(dir, request, &recalled); refused != 0) {
    db_abort();
    db_shutdown();  // writes nothing
    return refused;
  }
  if (status_t st = db_shutdown(); st != xbase::DB_OK)
    return fail("update", shown_path(dir, AGENDA_TABLE_NAME) + " (nothing changed)", st);
  history_note(request.agenda, request.bbs.value_or(""), 0, 0,
               std::to_string(recalled.size()) + " recalled");
  const std::string agenda = shown_text(request.agenda, request.page);
  for (const Removed& item : recalled)
    std::printf("recalled: %s %s %d %s (record %u)%s\n", agenda.c_str(), item.bbs.c_str(),
                item.code, shown_text(item.cmdstr, request.page).c_str(), item.recno,
                item.done == 'Y' ? (", finished: the next run purges it unless 'agendadb undone " +
                                    agenda + " " + std::to_string(item.code) + "'").c_str()
                                 : "");
  return 0;
}

}  // namespace agendadb
