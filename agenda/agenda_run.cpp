// The agenda update run.
//
// `2klen AGENDA BBS` takes the BBS's file list BBS.DLR and adds one item per
// listed file to the agenda, in the agenda table through the agenda index:
//
//   1. check the arguments and that the list exists, before any table access
//      (a list missing beside a journal an interrupted run left is looked
//      for again once the open has settled that journal);
//   2. start the table access layer and open the table and the index;
//   3. read and check the whole list (a line too long or holding NUL refuses
//      the run before anything is written);
//   4. find the agenda, or write its header when it is absent;
//   5. scan the agenda's entries: purge the finished ones, remember the order
//      code of the last pending one;
//   6. add an item per listed file with the following codes;
//   7. shut the layer down, which commits everything at once and removes the
//      list in the same commit.
//
// The layer holds every change back until shutdown, and a refusal after it
// started aborts, so a refused or failed run leaves the table, the index and
// the list exactly as they were. The run stops at the first table or index
// operation that fails: what follows would work from buffers the failed call
// never filled. A progress line is printed only once the step it tells of is
// done.
#include "agenda/agenda_run.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "agenda/hints.h"
#include "tableaccess/history.h"
#include "tableaccess/tableaccess.h"
#include "xbase/io/fileio.h"
#include "xbase/io/winrules.h"
#include "xbase/journal/journal.h"

namespace {

constexpr int kHandleLimit = 20;

// A BBS name names BBS.DLR in the current directory: no path, no blank, no
// control character, and not a name Windows takes for a device. The second
// byte of a double-byte character is part of it, never a character of its own.
bool valid_bbs_name(std::string_view bbs) {
  static constexpr char kRefused[] =
      "/\\: \x7F\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
      "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F";
  if (bbs.empty() || bbs.size() > BBS_NAME_MAX || bbs == "." || bbs == "..") return false;
  if (bbs.find('\0') != std::string_view::npos) return false;
  if (xbase::winrules::find_character(bbs, kRefused, xbase::is_lead_byte) != std::string_view::npos)
    return false;
  return !xbase::is_device_name(std::string(bbs));
}

// Finds the list: the name in any case. DB_OK for a regular file,
// DB_ERR_NOT_FILE for anything else under the name.
status_t find_list(const std::string& name, std::string* path) {
  xbase::File::Identity identity;
  status_t st = xbase::resolve_name(name, path);
  if (st == xbase::DB_OK) st = xbase::path_identity(*path, &identity);
  return st;
}

// Ends a run without a list to take: `found` says why. A night without a
// list is no error to act on: it gets no hint.
int no_list(const std::string& name, status_t found) {
  if (found == xbase::DB_ERR_NOT_FILE) {
    std::printf("\nError - %s is not a regular file (a link, a FIFO, a directory or a device).\n",
                name.c_str());
    print_hint(hint_site::list_not_file, name);
  } else {
    std::printf("\nError - %s not found.\n", name.c_str());
    if (found == xbase::DB_ERR_AMBIGUOUS) print_hint(hint_site::list_ambiguous, name);
  }
  return 1;
}

// The current directory's path, for messages; "." if it cannot be told.
std::string current_directory() {
  std::string here;
  return xbase::current_directory(&here) == xbase::DB_OK ? here : std::string(".");
}

// Ends a run whose table or index did not open, naming the file the failure
// is about: the table, the index, or another file the journal beside them
// needed (the journal itself, commit.lst), with that file's status. A journal an
// interrupted run left that does not match the files is the operator's to
// settle. A table of another layout gets a line naming the first field that
// differs, an index refused for a signature flag one naming the flag.
int open_failed(const char* file, status_t st, std::int16_t table = -1) {
  std::string named = file;
  if (const xbase::FileFailure& cause = db_open_failure(); !cause.path.empty()) {
    named = xbase::name_of(cause.path);
    upper_case(named);
    st = cause.status;
  }
  std::string detail =
      st == xbase::DB_ERR_LAYOUT ? table_layout_difference(table, agenda_layout()) : "";
  if (st == xbase::DB_ERR_UNSUPPORTED && !db_index_refusal().empty())
    detail = "has " + db_index_refusal();
  const std::string remedy = db_journal_report().remedy;
  const std::string directory = db_journal_report().directory;
  db_shutdown();
  if (!directory.empty())
    std::printf("\nError - directory %s does not allow changes: journal %s cannot be settled; "
                "make it writable, then run 2klen again.\n", current_directory().c_str(),
                xbase::kJournalName);
  else if (st == xbase::DB_ERR_JOURNAL)
    std::printf("\nError - journal %s does not match the files it names: nothing changed; "
                "run %s.\n", xbase::kJournalName,
                remedy.empty() ? "agendadb journal" : remedy.c_str());
  else if (st == xbase::DB_ERR_NOT_JOURNAL)
    std::printf("\nError - %s is not a journal of 2klen: nothing changed; move it away.\n",
                xbase::kJournalName);
  else
    std::printf("\nError opening %s -> %d\n", named.c_str(), st);
  if (!detail.empty()) std::printf("%s %s.\n", file, detail.c_str());
  const std::string_view name = named;
  print_hint(!directory.empty()                ? hint_site::directory_read_only
             : st == xbase::DB_ERR_JOURNAL     ? hint_site::journal_mismatch
             : st == xbase::DB_ERR_NOT_JOURNAL ? hint_site::not_journal
             : name == "COMMIT.JNL"            ? hint_site::journal_open
             : name == "AGENDAS.NTX"           ? hint_site::index_open
                                               : hint_site::table_open,
             named, st);
  return 1;
}

// Whether the run only shows what it would do (agendadb preview).
bool g_dry_run = false;

// Ends a run refused after start-up: the layer writes nothing.
int refuse() {
  db_abort();
  db_shutdown();
  return 1;
}

// Ends a run whose table or index operation failed with `failed`; nothing
// is written.
int not_updated(status_t failed) {
  std::printf("\nError - agenda table not updated -> %d\n", failed);
  print_hint(hint_site::update, "the agenda files", failed);
  return refuse();
}

// What the walk of an existing agenda found.
struct agenda_scan {
  bool starts_with_header = false;
  std::uint8_t last_pending = 0;  // order code of the last pending entry in key order
};

// Loads the record the entry just handed out names and copies its DONE
// field into `done`.
status_t read_done(const agenda_files& files, std::uint32_t recno, std::span<char, 2> done) {
  status_t st = table_goto_entry(files.table, files.index, recno);
  if (st == xbase::DB_OK) st = table_get_field(files.table, FIELD_DONE, done);
  return st;
}

// Says which item a dry run would purge: the record in the buffer.
void report_purge(const agenda_files& files, std::uint32_t recno) {
  char id[BBS_NAME_MAX + 1], order[2], cmdstr[106];
  table_get_field(files.table, FIELD_ID, id);
  table_get_field(files.table, FIELD_ORDER, order);
  table_get_field(files.table, FIELD_CMDSTR, cmdstr);
  std::string text(cmdstr);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string bbs(id);
  while (!bbs.empty() && bbs.back() == ' ') bbs.pop_back();
  std::printf("(would purge record %u: %s %d %s)\n", recno, bbs.c_str(),
              static_cast<unsigned char>(order[0]), text.c_str());
}

// Walks an agenda's entries in key order from its first one (its key in
// `key`, naming record `recno`) to the first entry of another agenda or the
// end of the index. Finished items (DONE "Y") are purged: their entry is
// removed and their record marked deleted. Every other entry, the header
// included, sets the last pending code. A first entry that is not a header
// (DONE "A") ends the walk at once with starts_with_header false. Returns
// DB_OK, or the status of the operation that failed.
status_t scan_agenda(const agenda_files& files, std::span<char, AGENDA_KEY_SIZE + 1> key,
                     std::uint32_t recno, agenda_scan* scan) {
  const std::string agenda(key.data(), AGENDA_NAME_MAX);
  char done[2] = {};
  if (status_t st = read_done(files, recno, done); st != xbase::DB_OK) return st;
  if (done[0] != 'A') return xbase::DB_OK;
  scan->starts_with_header = true;
  for (;;) {
    status_t st = xbase::DB_OK;
    if (done[0] == 'Y') {
      if (g_dry_run) report_purge(files, recno);
      st = index_remove_current(files.index);  // the entry just handed out
      if (st == xbase::DB_OK) st = table_delete(files.table, recno);
    } else {
      char order_field[2] = {};
      st = table_get_field(files.table, FIELD_ORDER, order_field);
      if (st == xbase::DB_OK) scan->last_pending = static_cast<std::uint8_t>(order_field[0]);
    }
    if (st != xbase::DB_OK) return st;
    st = index_next(files.index, key, &recno);
    if (st < 0) return st;
    if (st != xbase::DB_OK) return xbase::DB_OK;  // past the last entry
    if (std::memcmp(key.data(), agenda.data(), AGENDA_NAME_MAX) != 0) return xbase::DB_OK;
    if (st = read_done(files, recno, done); st != xbase::DB_OK) return st;
  }
}

}  // namespace

int run_agenda_update(int argc, char** argv, bool dry_run) {
  g_dry_run = dry_run;
  if (argc != 3) {
    std::printf("\nSyntax:  2KLEN agenda bbsname\n");
    return 1;
  }
  std::string agenda = argv[1];
  std::string bbs = argv[2];
  if (agenda.empty() || agenda.size() > AGENDA_NAME_MAX) {
    std::printf("\nError - agenda name must have 1 to 10 characters.\n");
    return 1;
  }
  if (!valid_bbs_name(bbs)) {
    std::printf("\nError - BBS name must have 1 to 8 characters and no path or blank characters.\n");
    return 1;
  }

  upper_case(bbs);
  upper_case(agenda);
  std::string list_name = bbs + ".DLR";
  std::string list_path;
  // A list missing beside an unsettled journal may be the list an
  // interrupted run took: opening the pair settles the journal, which puts
  // it back, so the run looks again once the pair is open. A list taken
  // earlier that another program may still write into is read again then.
  const status_t found = find_list(list_name, &list_path);
  const bool settle_first = found == xbase::DB_ERR_MISSING &&
                            (xbase::has_unsettled_journal(".") || xbase::has_taken_list(".", list_name));
  if (found != xbase::DB_OK && !settle_first) return no_list(list_name, found);
  // The commit renames and removes names here: a directory that does not
  // allow it fails the run before anything is written.
  if (xbase::check_directory_writable(".") == xbase::DB_ERR_ACCESS) {
    std::printf("\nError - directory %s is not writable: nothing changed.\n",
                current_directory().c_str());
    print_hint(hint_site::directory_read_only, current_directory());
    return 1;
  }

  // A file server mounted so that it cannot keep the pair safe when other
  // machines share it (no locks it enforces, no sync to its disk) is
  // refused, naming what is missing, before anything is written.
  if (std::string missing; xbase::check_file_system(".", &missing) == xbase::DB_ERR_FILE_SYSTEM) {
    std::printf("\nError - directory %s cannot keep the agenda safe: %s; nothing changed.\n",
                current_directory().c_str(), missing.c_str());
    print_hint(hint_site::unsafe_file_system, current_directory());
    return 1;
  }

  if (!settle_first) std::printf("Adding to Agenda %s for %s\n", agenda.c_str(), bbs.c_str());
  db_startup(kHandleLimit, 0);

  agenda_files files;
  status_t st = table_open(&files.table, AGENDA_TABLE_NAME, OPEN_READ_WRITE);
  if (st == xbase::DB_OK) st = table_check_layout(files.table, agenda_layout());
  if (st != xbase::DB_OK) return open_failed("AGEN40.DBF", st, files.table);
  st = index_open(&files.index, AGENDA_INDEX_NAME, OPEN_READ_WRITE);
  if (st == xbase::DB_OK) st = index_check_key_size(files.index, AGENDA_KEY_SIZE);
  if (st != xbase::DB_OK) return open_failed("AGENDAS.NTX", st);
  xbase::pause_point("held");
  xbase::TakenLists taken;
  if (st = db_taken_lists(&taken); st != xbase::DB_OK) return not_updated(st);
  bool have_list = true;
  if (settle_first) {
    const status_t again = find_list(list_name, &list_path);
    have_list = again == xbase::DB_OK;
    if (again != xbase::DB_OK && again != xbase::DB_ERR_MISSING) {
      db_shutdown();
      history_close_run(agenda, bbs, 0, again);
      return no_list(list_name, again);
    }
  }

  // The names of the lists taken earlier that were written after a run read
  // them, first; then those of the list under its name.
  std::vector<std::string> names;
  xbase::ListToTake take;
  for (const xbase::TakenList& earlier : taken.lists) {
    std::string own = earlier.list;
    upper_case(own);
    if (own != list_name || earlier.removed || earlier.slot == xbase::kInPlace) continue;
    const std::string path = xbase::taken_name(earlier.slot);
    file_list again;
    read_taken_list(path, earlier.consumed, earlier.crc, &again);
    if (!again.readable) continue;  // held locked just now: read by a later run
    if (again.bad_line != 0) {
      std::printf("\nError - line %ld past the part read of %s (%s taken earlier) %s.\n",
                  again.bad_line, path.c_str(), list_name.c_str(),
                  again.bad_line_has_nul ? "holds a NUL byte" : "is longer than 37 characters");
      return refuse();
    }
    names.insert(names.end(), again.names.begin(), again.names.end());
    take.reread.push_back(xbase::TakenRead{earlier.slot, again.identity.size, again.crc});
  }
  const bool tails = !names.empty();
  if (!have_list && !tails) {
    // Nothing to add: the lists taken earlier that nobody holds any more go.
    db_take_on_commit(take);
    db_shutdown();
    return no_list(list_name, xbase::DB_ERR_MISSING);
  }
  if (settle_first) std::printf("Adding to Agenda %s for %s\n", agenda.c_str(), bbs.c_str());
  std::printf("Adding to Agenda %s for %s\n", agenda.c_str(), bbs.c_str());

  file_list list;
  if (have_list) {
    if (!taken.in_the_way.empty()) {
      std::printf("\nError - %s is in the way: it is not a list 2klen took; nothing was added.\n",
                  taken.in_the_way.c_str());
      print_hint(hint_site::taken_in_the_way, taken.in_the_way);
      return refuse();
    }
  }
  // With every reserved name holding a list another program may still
  // write into, the list stays under its name, recorded; a list kept so by
  // an earlier run is read from where that run stopped.
  const xbase::TakenList* in_place = nullptr;
  if (have_list) {
    xbase::File::Identity now;
    if (xbase::path_identity(list_path, &now) == xbase::DB_OK)
      for (const xbase::TakenList& earlier : taken.lists)
        if (earlier.slot == xbase::kInPlace && earlier.inode == now.inode && !earlier.removed)
          in_place = &earlier;
    if (taken.free_slot < 0 || !taken.room) {
      if (!taken.room && in_place == nullptr) {
        std::printf("Note - %s waits: every name a taken list may lie at holds one that another "
                    "program may still write into.\n", list_name.c_str());
        have_list = false;
      } else {
        std::printf("Note - %s stays under its name: every name a taken list may lie at holds "
                    "one that another program may still write into.\n", list_name.c_str());
      }
    }
  }
  if (have_list) {
    if (in_place != nullptr)
      read_file_list(list_path, &list, in_place->consumed, in_place->crc);
    else
      read_file_list(list_path, &list);
    xbase::pause_point("read");
    if (list.locked) {
      std::printf("\nError - %s is locked by another program: nothing changed.\n", list_name.c_str());
      print_hint(hint_site::list_locked, list_name);
      return refuse();
    }
    if (list.utf16 != nullptr) {
      std::printf("\nError - %s is %s text: save it as ANSI text.\n", list_name.c_str(),
                  list.utf16);
      return refuse();
    }
    if (list.bad_line != 0) {
      if (list.bad_line_has_nul)
        std::printf("\nError - line %ld of %s holds a NUL byte.\n", list.bad_line, list_name.c_str());
      else
        std::printf("\nError - line %ld of %s is longer than 37 characters.\n", list.bad_line,
                    list_name.c_str());
      print_hint(hint_site::list_bad_line, list_name);
      return refuse();
    }
    names.insert(names.end(), list.names.begin(), list.names.end());
    if (list.readable) {
      take.path = list_path;
      take.identity = list.identity;
      take.crc = list.crc;
      take.file = &list.file;
    }
  }

  // Find the agenda: the first entry whose key begins with its padded name.
  char key[AGENDA_KEY_SIZE + 1];
  build_agenda_key(key, agenda, "", "");
  key[AGENDA_NAME_MAX] = '\0';
  std::uint32_t recno = 0;
  int order = 1;
  st = index_seek(files.index, key, &recno);
  if (st < 0) return not_updated(st);
  if (st != xbase::DB_OK) {  // no entry begins with the name
    if (st = add_agenda_header(files, agenda); st != xbase::DB_OK) return not_updated(st);
    std::printf("Adding agenda item %s\n", agenda.c_str());
  } else {
    agenda_scan scan;
    if (st = scan_agenda(files, key, recno, &scan); st != xbase::DB_OK) return not_updated(st);
    if (!scan.starts_with_header) {
      std::printf("First agenda element error\n");
      print_hint(hint_site::first_element, agenda);
      return refuse();
    }
    order = scan.last_pending + 1;
    std::printf("Next agenda item %d\n", order % 256);
  }

  if (have_list && !list.readable && !tails) {
    std::printf("%s not found\n", list_name.c_str());
    print_hint(hint_site::list_unreadable, list_name);
  } else {
    // Order codes never wrap: 0 would read as a blank and later codes would
    // sort before the agenda's earlier items.
    if (!names.empty() &&
        (order > HIGHEST_ORDER_CODE ||
         order + static_cast<int>(names.size()) - 1 > HIGHEST_ORDER_CODE)) {
      std::printf("\nError - agenda %s is full: order codes would pass 255.\n", agenda.c_str());
      print_hint(hint_site::agenda_full, agenda);
      return refuse();
    }
    for (const std::string& name : names) {
      st = add_agenda_item(files, agenda, bbs, name, static_cast<std::uint8_t>(order));
      if (st != xbase::DB_OK) return not_updated(st);
      std::printf("Added file %s\n", name.c_str());
      ++order;
    }
  }
  if (st = db_take_on_commit(take); st != xbase::DB_OK) return not_updated(st);
  if (dry_run) {
    if (list.readable) std::printf("(would delete %s with the items)\n", list_name.c_str());
    refuse();
    return 0;
  }

  // The commit takes the list away with the changes, or changes nothing.
  st = db_shutdown();
  history_close_run(agenda, bbs, list.readable ? list.names.size() : 0, st);
  // A commit that failed and could not put everything back leaves its
  // journal: then something did change, and the next open undoes it.
  if (st < 0 && xbase::has_unsettled_journal(".")) {
    std::printf("\nError - agenda table not updated -> %d: %s is left; the next run settles it.\n",
                st, xbase::kJournalName);
    print_hint(hint_site::journal_left, xbase::kJournalName, st);
    return 1;
  }
  if (st == xbase::DB_ERR_FILE_CHANGED) {
    std::printf("\nError - %s changed while it was read: nothing was added.\n", list_name.c_str());
    print_hint(hint_site::list_changed, list_name);
    return 1;
  }
  if (st == xbase::DB_ERR_EXISTS) {
    std::printf("\nError - %s is in the way: it is not a list 2klen took; nothing was added.\n",
                taken.in_the_way.empty() ? xbase::kTakenListName : taken.in_the_way.c_str());
    print_hint(hint_site::taken_in_the_way,
               taken.in_the_way.empty() ? std::string(xbase::kTakenListName) : taken.in_the_way);
    return 1;
  }
  if (st == xbase::DB_ERR_NOT_REMOVABLE) {
    std::printf("\nError - %s cannot be deleted: nothing was added.\n", list_name.c_str());
    print_hint(hint_site::list_not_removable, list_name);
    return 1;
  }
  if (st < 0) {
    std::printf("\nError - agenda table not updated -> %d\n", st);
    print_hint(hint_site::update, "the agenda files", st);
    return 1;
  }
  // The commit is in; a directory that stopped taking changes kept its
  // journal and the taken list from going: the next run settles them.
  if (xbase::has_unsettled_journal(".") && xbase::check_directory_writable(".") != xbase::DB_OK)
    std::printf("Note - directory %s does not allow changes: %s stays until it does; "
                "the next run settles it.\n", current_directory().c_str(), xbase::kJournalName);
  return 0;
}
