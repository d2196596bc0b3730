// The history of runs: one line per run that changed the agenda pair, in
// the file agendas.log beside it.
//
// A line tells when (local time with its offset from UTC), which program
// (2klen, or agendadb and its command), which agenda and BBS ("-" for none),
// how many items were added and purged, what else changed, the exit status,
// and that the run settled a journal an interrupted run left, and how:
//
//   2027-01-02T03:00:01+0100 2klen DAILY HUB: 3 added, 2 purged, exit 0
//   2027-01-03T03:00:02+0100 2klen DAILY HUB: 1 added, 0 purged, exit 0, settled a journal (pending: rolled back)
//   2027-01-03T09:12:44+0100 agendadb done DAILY -: 0 added, 0 purged, 2 set done, exit 0
//
// Names are written with the bytes outside printable ASCII, and the blank,
// as \xHH, so that a line splits at its blanks.
//
// A line is appended once the change is in, with no sync of its own: a
// power cut may lose the last lines, never make one up. A line cut short or
// holding NUL bytes (a tail the system lost) is not a line of the history:
// the reader passes over it, and the next append starts on a line of its
// own. The log stays small: past 128 KiB, its last 64 KiB (whole lines) are
// rewritten into a new file beside it (agendas.log.new, created, never
// written over) that is renamed over it. Appends and rewrites take the
// log's own exclusive lock, and an append that finds its name given to a
// rewritten log meanwhile opens it again. Writing the history never fails
// the run: the caller is told, and may say so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/util/status.h"

inline constexpr const char* HISTORY_NAME = "agendas.log";

// One run's line, before it is written.
struct history_entry {
  std::string program;       // "2klen", "agendadb done", ...
  std::string agenda, bbs;   // empty: none
  long added = 0, purged = 0;
  std::string other;         // other changes in words ("2 set done"), or empty
  int exit_status = 0;
  std::string settled;       // how a journal was settled, or empty when none was
};

// The line of `entry` at time `when`, ending in a line feed.
std::string history_line(const history_entry& entry, std::time_t when);
// Appends the line of `entry`, now, to the history in `dir`, creating it
// with the table's permissions when it is missing; bounds its size.
xbase::status_t history_append(const std::string& dir, const history_entry& entry);
// The lines of the history in `dir`, oldest first, those of agenda `agenda`
// only when it is not empty; DB_ERR_MISSING when there is no history yet.
xbase::status_t history_read(const std::string& dir, const std::string& agenda,
                             std::vector<std::string>* lines);

// After 2klen's commit: says on stderr what the run did
// ("2klen: DAILY HUB: 3 added, 2 purged, exit 0"), and appends its line to
// the history in the current directory when the run changed the pair (its
// commit is in, or its open settled a journal). `listed` is the number of
// items the run added if its commit, whose status is `commit_status`, is in;
// a negative status is that of the run's failure (exit status 1), whether
// at its commit or before it.
void history_close_run(const std::string& agenda, const std::string& bbs, std::size_t listed,
                       xbase::status_t commit_status);
// After 2klen's run ended with `exit_status`, from its arguments: a run
// that settled a journal at its open and was refused before its commit
// (a bad line in the list, a full agenda) changed the pair all the same; it
// gets its summary and its line here, once, as history_close_run() gives
// them. Any other run is left as it is.
void history_close_refused_run(std::string agenda, std::string bbs, int exit_status);
