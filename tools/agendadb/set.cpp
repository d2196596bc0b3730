// agendadb set AGENDA [--bbs NAME] ORDER FIELD=VALUE...: fields of one item
// changed by hand.
//
// Every value is checked against its field before the pair is opened, and
// a value that does not fit refuses the whole command with one line:
//
//   C fields     at most their width, no control character; an empty value
//                blanks the field
//   DONE         Y (finished) or N (pending); A marks a header, never an item
//   PERM, TAG    logical: T or F (Y or N taken too), in either case
//   ORDER        an order code from 1 to 255, not one another live item of
//                the same BBS holds; the item's index entry moves with it
//   AGENDA, ID   part of the key that places the item in its agenda: not
//                set here (add the item anew and remove this one)
//
// The item is found as done finds it (a live item of the agenda holding
// the code, of one BBS, --bbs saying which where several hold it), and the
// change is one commit through the table access layer.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "tableaccess/tableaccess.h"
#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

// One field to set: its number, name and the bytes it gets.
struct Assignment {
  int field = 0;
  std::string name;
  std::string value;
};

// Checks `name`=`value` against the agenda layout; empty with *out filled
// when it fits, else why not.
std::string check_value(const std::string& name, const std::string& value, Assignment* out) {
  const std::string wanted = upper(name);
  const auto layout = agenda_layout();
  int field = -1;
  for (std::size_t i = 0; i < layout.size(); ++i)
    if (wanted == layout[i].name) field = static_cast<int>(i);
  if (field < 0) {
    std::string names;
    for (const xbase::FieldSpec& column : layout) {
      if (!names.empty()) names += ' ';
      names += column.name;
    }
    return "there is no field " + printable(name) + " (the fields: " + names + ")";
  }
  const xbase::FieldSpec& column = layout[field];
  *out = Assignment{field, column.name, value};
  if (field == FIELD_AGENDA || field == FIELD_ID)
    return wanted + " places the item in the index: add the item anew ('agendadb add') and "
                    "remove this one";
  if (field == FIELD_DONE) {
    out->value = upper(value);
    if (out->value != "Y" && out->value != "N")
      return "DONE is Y (finished) or N (pending), not '" + printable(value) + "'";
    return {};
  }
  if (column.type == 'L') {
    out->value = upper(value);
    if (out->value != "T" && out->value != "F" && out->value != "Y" && out->value != "N")
      return wanted + " is a logical field: T or F (or Y or N), not '" + printable(value) + "'";
    return {};
  }
  if (field == FIELD_ORDER) {
    const std::optional<int> code = order_code(value);
    if (!code) return "ORDER is an order code from 1 to 255, not '" + printable(value) + "'";
    out->value = std::string(1, static_cast<char>(*code));
    return {};
  }
  if (value.size() > column.length)
    return wanted + " holds " + std::to_string(column.length) + " character" +
           (column.length == 1 ? "" : "s") + " at most, not " + std::to_string(value.size());
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return wanted + " takes no control character";
  return {};
}

// The item found, and what set it to.
struct Item {
  std::uint32_t recno = 0;
  std::string key;  // its index entry's key
  std::string bbs;
};

// The walk and the change; the exit status, the commit left to the caller.
int set(const std::string& dir, const SetRequest& request, const std::vector<Assignment>& fields,
        Item* item, std::vector<std::string>* before) {
  agenda_files files;
  if (int refused = open_agenda_pair(dir, OPEN_READ_WRITE, &files); refused != 0) return refused;
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  AgendaWalk walk(files.index, request.agenda);
  const std::string shown_agenda = printable(trimmed(walk.prefix()));
  status_t st = walk.seek();
  if (st == xbase::DB_NOT_FOUND) return no_agenda(dir, trimmed(walk.prefix()));

  std::vector<Item> found;
  std::map<std::string, std::set<int>> live_codes;  // of each BBS: the codes live items hold
  for (; st == xbase::DB_OK && walk.in_agenda(); st = walk.next()) {
    const std::uint32_t recno = walk.recno();
    if (st = table_goto_entry(files.table, files.index, recno); st != xbase::DB_OK) break;
    char done[2], id[BBS_NAME_MAX + 1];
    bool deleted = false;
    table_get_field(files.table, FIELD_DONE, done);
    table_get_field(files.table, FIELD_ID, id);
    table_is_deleted(files.table, &deleted);
    if (done[0] == 'A' || deleted) continue;
    const int code = walk.code();
    live_codes[trimmed(id)].insert(code);
    if (code != request.code || (request.bbs && trimmed(id) != *request.bbs)) continue;
    found.push_back({recno, std::string(walk.key(), AGENDA_KEY_SIZE), trimmed(id)});
  }
  if (st < 0) return fail("update", table_name, st);
  const std::string whose = request.bbs ? " for BBS " + *request.bbs : "";
  std::set<std::string> bbses;
  for (const Item& f : found) bbses.insert(f.bbs);
  if (found.empty()) {
    std::fprintf(stderr,
                 "agendadb: agenda %s has no item with order code %d%s; nothing changed; %s\n",
                 shown_agenda.c_str(), request.code, whose.c_str(),
                 refusal_hint(refusal::no_item, request.agenda).c_str());
    return 1;
  }
  if (bbses.size() > 1) return several_bbses(request.code, request.agenda, bbses);
  if (found.size() > 1) {
    std::fprintf(stderr, "agendadb: order code %d of agenda %s names %zu items of BBS %s: "
                 "'agendadb list' shows them; nothing changed\n",
                 request.code, shown_agenda.c_str(), found.size(), joined(bbses).c_str());
    return 1;
  }
  *item = found.front();
  if (st = table_goto(files.table, item->recno); st != xbase::DB_OK)
    return fail("update", table_name, st);
  std::string new_key = item->key;
  for (const Assignment& a : fields) {
    char old[106] = {};
    table_get_field(files.table, a.field, old);
    before->push_back(old);
    if (a.field == FIELD_ORDER) {
      const int code = static_cast<unsigned char>(a.value[0]);
      if (code != request.code && live_codes[item->bbs].contains(code)) {
        std::fprintf(stderr, "agendadb: order code %d of agenda %s is held by another item of "
                     "BBS %s; nothing changed; %s\n", code, shown_agenda.c_str(),
                     item->bbs.c_str(), refusal_hint(refusal::code_held, request.agenda).c_str());
        return 1;
      }
      new_key.back() = a.value[0];
    }
    table_put_field(files.table, a.field, a.value);
  }
  st = table_update(files.table, item->recno);
  if (st == xbase::DB_OK && new_key != item->key) {
    st = index_remove_key(files.index, item->key, item->recno);
    if (st == xbase::DB_OK) st = index_add_key(files.index, new_key, item->recno);
  }
  if (st != xbase::DB_OK) return fail("update", table_name, st);
  return 0;
}

// A field's bytes as the line shows them: trailing blanks cut, ORDER as
// its number.
std::string shown_value(int field, const std::string& bytes, const xbase::CodePage* page) {
  if (field == FIELD_ORDER) return std::to_string(static_cast<unsigned char>(bytes[0]));
  std::string shown(1, '\'');
  shown += shown_text(trimmed(bytes), page);
  shown += '\'';
  return shown;
}

}  // namespace

int run_set(const std::string& dir, const SetRequest& request) {
  std::vector<Assignment> fields;
  for (const auto& [name, value] : request.fields) {
    Assignment a;
    if (std::string why = check_value(name, value, &a); !why.empty()) {
      std::fprintf(stderr, "agendadb: set: %s; nothing changed\n", why.c_str());
      return 1;
    }
    fields.push_back(a);
  }
  Item item;
  std::vector<std::string> before;
  if (int refused = in_one_commit(dir, [&] { return set(dir, request, fields, &item, &before); });
      refused != 0)
    return refused;
  std::size_t changes = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string now = fields[i].value;
    now.resize(before[i].size(), ' ');
    changes += now != before[i];
  }
  if (changes > 0)
    history_note(request.agenda, item.bbs, 0, 0, std::to_string(changes) + " field" +
                                                     (changes == 1 ? "" : "s") + " set");
  for (std::size_t i = 0; i < fields.size(); ++i)
    std::printf("set: %s %s %d (record %u): %s %s -> %s\n",
                shown_text(request.agenda, request.page).c_str(),
                shown_text(item.bbs, request.page).c_str(), request.code, item.recno, fields[i].name.c_str(),
                shown_value(fields[i].field, before[i], request.page).c_str(),
                shown_value(fields[i].field, fields[i].value, request.page).c_str());
  return 0;
}

}  // namespace agendadb
