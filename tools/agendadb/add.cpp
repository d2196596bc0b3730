// agendadb add AGENDA BBS NAME...: items added by hand, as 2klen adds the
// names of a list.
//
// The pair is opened as the run opens it (locked, a left journal settled),
// the agenda found by a prefix seek and walked in key order: the new items
// are numbered after the last pending entry (DONE not "Y"), the header's
// blank counting as 32, exactly as the run numbers them, but nothing is
// purged. A new agenda gets its header first and its items from 1; --order
// N numbers them from N instead. A code an item of that BBS holds already
// (pending, or finished and not yet purged) refuses the command: two items
// under one key could not be told apart by done, set or remove. Every
// record and key is held back until db_shutdown() commits them together, so
// the items are all in or none is. Order codes never pass 255.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "tableaccess/tableaccess.h"
#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

constexpr int kHandleLimit = 20;

struct Added {
  int code = 0;
  std::uint32_t recno = 0;
  std::string name;
};

// The walk and the writes; the exit status, the commit left to the caller.
int add(const std::string& dir, const AddRequest& request, bool* new_agenda,
        std::vector<Added>* added) {
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  agenda_files files;
  if (int refused = open_agenda_pair(dir, OPEN_READ_WRITE, &files); refused != 0) return refused;

  char key[AGENDA_KEY_SIZE + 1] = {};
  build_agenda_key(key, request.agenda, "", "");
  key[AGENDA_NAME_MAX] = '\0';
  const std::string prefix(key, AGENDA_NAME_MAX);
  char item_key[AGENDA_KEY_SIZE + 1];
  build_agenda_key(item_key, request.agenda, request.bbs, "");
  const std::string bbs_key(item_key + AGENDA_NAME_MAX, BBS_NAME_MAX);
  std::uint32_t recno = 0;
  int order = 1;
  std::set<int> held;  // the codes the BBS's entries in the agenda hold
  status_t st = index_seek(files.index, key, &recno);
  if (st == xbase::DB_NOT_FOUND) {
    *new_agenda = true;
    st = add_agenda_header(files, request.agenda);
  } else {
    bool first = true;
    int last_pending = 0;
    for (; st == xbase::DB_OK; st = index_next(files.index, key, &recno)) {
      if (std::memcmp(key, prefix.data(), prefix.size()) != 0) break;
      if (st = table_goto_entry(files.table, files.index, recno); st != xbase::DB_OK) break;
      char done[2], order_field[2];
      table_get_field(files.table, FIELD_DONE, done);
      table_get_field(files.table, FIELD_ORDER, order_field);
      if (first && done[0] != 'A') {
        std::fprintf(stderr, "agendadb: the first entry of agenda %s is not its header "
                     "(record %u); nothing changed\n", printable(request.agenda).c_str(), recno);
        return 1;
      }
      first = false;
      if (done[0] != 'Y') last_pending = static_cast<unsigned char>(order_field[0]);
      if (std::memcmp(key + AGENDA_NAME_MAX, bbs_key.data(), BBS_NAME_MAX) == 0)
        held.insert(static_cast<unsigned char>(key[AGENDA_KEY_SIZE - 1]));
    }
    order = last_pending + 1;
  }
  if (st < 0) return fail("update", table_name, st);
  if (request.order) order = *request.order;
  const int last = order + static_cast<int>(request.names.size()) - 1;
  if (last > HIGHEST_ORDER_CODE) {
    std::fprintf(stderr, "agendadb: agenda %s is full: its items would take order codes %d to %d, "
                 "past 255; nothing changed\n", printable(request.agenda).c_str(), order, last);
    return 1;
  }
  for (int code = order; code <= last; ++code) {
    if (!held.contains(code)) continue;
    std::fprintf(stderr, "agendadb: order code %d of agenda %s is held by an item of BBS %s "
                 "already: 2klen purges finished ones, --order N picks other codes; "
                 "nothing changed\n", code, printable(request.agenda).c_str(),
                 printable(request.bbs).c_str());
    return 1;
  }
  std::uint32_t count = 0;
  if (st = table_record_count(files.table, &count); st != xbase::DB_OK)
    return fail("update", table_name, st);
  for (const std::string& name : request.names) {
    st = add_agenda_item(files, request.agenda, request.bbs, name, static_cast<std::uint8_t>(order));
    if (st != xbase::DB_OK) return fail("update", table_name, st);
    added->push_back({order++, ++count, name});
  }
  return 0;
}

}  // namespace

int run_add(const std::string& dir, const AddRequest& request) {
  db_startup(kHandleLimit, 0);
  bool new_agenda = false;
  std::vector<Added> added;
  if (int refused = add(dir, request, &new_agenda, &added); refused != 0) {
    db_abort();
    db_shutdown();  // writes nothing
    return refused;
  }
  if (status_t st = db_shutdown(); st != xbase::DB_OK)
    return fail("update", shown_path(dir, AGENDA_TABLE_NAME) + " (nothing changed)", st);
  history_note(request.agenda, request.bbs, static_cast<long>(added.size()), 0,
               new_agenda ? "a new agenda" : "");
  const std::string agenda = shown_text(request.agenda, request.page);
  const std::string bbs = shown_text(request.bbs, request.page);
  if (new_agenda && !added.empty())
    std::printf("added: agenda %s (record %u)\n", agenda.c_str(), added.front().recno - 1);
  for (const Added& item : added)
    std::printf("added: %s %s %d XX%s (record %u)\n", agenda.c_str(), bbs.c_str(), item.code,
                shown_text(item.name, request.page).c_str(), item.recno);
  return 0;
}

}  // namespace agendadb
