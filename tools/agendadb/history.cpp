// agendadb history [AGENDA]: the history of runs; and the line each command
// that changed the pair adds to it.
//
// A command notes what it changed once its commit is in (history_note), and
// settle_held() notes a journal it settled; the table access layer tells of
// one its opens settled. After the command, history_close() appends one
// line when anything was noted (tableaccess/history.h gives the line). A
// command that changed nothing adds no line, and the exit status stands
// whatever becomes of the line: a history that cannot be written is said on
// stderr.
#include <cstdio>
#include <string>
#include <vector>

#include "tableaccess/history.h"
#include "tableaccess/tableaccess.h"
#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

// What the running command changed so far.
struct Noted {
  bool changed = false;
  history_entry entry;
};
Noted g_noted;

}  // namespace

void history_note(const std::string& agenda, const std::string& bbs, long added, long purged,
                  const std::string& other) {
  g_noted.changed = true;
  g_noted.entry.agenda = agenda;
  g_noted.entry.bbs = bbs;
  g_noted.entry.added += added;
  g_noted.entry.purged += purged;
  g_noted.entry.other = other;
}

void history_note_settled(const std::string& how) { g_noted.entry.settled = how; }

int history_close(const Invocation& call, int status) {
  const std::string& dir = call.dir;
  const std::vector<std::string>& operands = call.words.operands;
  history_entry& entry = g_noted.entry;
  if (entry.settled.empty() && db_last_session().settled_journal)
    entry.settled = db_last_session().settled;
  // The operator's settling of a journal is a change of its own.
  const std::string command = call.command->name;
  if (status == 0 && command == "journal" && operands.size() == 1)
    entry.settled = operands[0] == "apply" ? "applied by hand" : "discarded by hand";
  if (!g_noted.changed && entry.settled.empty()) return status;
  entry.program = "agendadb " + command;
  entry.exit_status = status;
  if (xbase::status_t st = history_append(dir, entry); st != xbase::DB_OK)
    std::fprintf(stderr, "agendadb: the history %s was not written: %s (%d)\n",
                 shown_path(dir, HISTORY_NAME).c_str(), xbase::status_text(st), st);
  g_noted = Noted{};
  return status;
}

int run_history(const std::string& dir, const std::string& agenda) {
  std::vector<std::string> lines;
  const xbase::status_t st = history_read(dir, agenda, &lines);
  if (st == xbase::DB_ERR_MISSING) {
    std::fprintf(stderr, "agendadb: no history yet: %s is written by the first run that changes "
                 "the pair\n", shown_path(dir, HISTORY_NAME).c_str());
    return 0;
  }
  if (st != xbase::DB_OK) return fail("read", shown_path(dir, HISTORY_NAME), st);
  for (const std::string& line : lines) std::printf("%s\n", printable(line).c_str());
  return 0;
}

}  // namespace agendadb
