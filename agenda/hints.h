// What the user can do about an error of the run: one line on stderr.
//
// The run's own lines on stdout stay exactly as batch jobs and logs know
// them; after an error line the run prints a hint beneath it on stderr,
// `2klen: no agenda table here: run 'agendadb init'`, so that a log kept
// with 2>&1 or a cron mail says what to run next. Every hint is a row of the
// one table in hints.cpp.
#pragma once

#include <string>

#include "xbase/util/status.h"

// Where the run met its error: with the status, it picks the hint.
enum class hint_site {
  table_open,          // Error opening AGEN40.DBF
  index_open,          // Error opening AGENDAS.NTX
  journal_open,        // Error opening COMMIT.JNL
  journal_mismatch,    // journal does not match the files it names
  not_journal,         // commit.jnl is not a journal of 2klen
  update,              // agenda table not updated
  journal_left,        // the commit failed and left its journal
  list_ambiguous,      // the list spelled in several cases, none exact
  list_not_file,       // the list's name holds a link, FIFO, directory, device
  list_unreadable,     // the list exists but cannot be read: kept, exit 0
  list_locked,         // another program holds the list locked
  list_bad_line,       // a line too long or holding NUL
  list_changed,        // the BBS wrote the list during the run
  list_not_removable,  // the list cannot be taken away
  taken_in_the_way,    // a file of someone else's at commit.lst
  agenda_full,         // order codes would pass 255
  first_element,       // the agenda's first entry is not its header
  directory_read_only, // the directory refuses renames and removals
  unsafe_file_system,  // a file server mounted so that it cannot keep the pair safe
  out_of_memory,
};

// Prints the hint for an error at `site` with status `status` (0 where the
// site has none) on stderr, `subject` standing for the file or agenda the
// error line names. Names the spellings of `subject` in the current
// directory where several differ only in case, and the reason a list that
// exists cannot be read.
void print_hint(hint_site site, const std::string& subject, xbase::status_t status = 0);
