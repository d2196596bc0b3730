// The commands of agendadb, the tool for the people who keep the agenda files.
//
// Each command works on the agenda table and index in one directory, prints
// what it has to tell on stdout (failures on stderr, one line each) and
// returns the process exit status: 0 done, 1 failed or found faults. Usage
// errors (status 2) are the business of main().
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"
#include "xbase/util/status.h"

namespace agendadb {

// Creates an empty agenda table and index in `dir`; never overwrites.
int run_init(const std::string& dir);
// Prints the entries in index order, all of them or those of one agenda.
int run_list(const std::string& dir, const std::optional<std::string>& agenda);
// Settles a left journal, then checks the table and index structurally.
int run_check(const std::string& dir);
// Rebuilds the index from the table in bulk and puts it in place atomically.
int run_reindex(const std::string& dir);

// How a file of `dir` is named in messages: the bare name for the current
// directory, else the path.
std::string shown_path(const std::string& dir, const std::string& name);
// Prints "agendadb: cannot <what> <name>: <status text> (<status>)" on
// stderr and returns 1, the exit status of a failed command.
int fail(const char* what, const std::string& name, xbase::status_t status);
// Opens the agenda table and index of `dir` read-write, so locked
// exclusively, into `held` (table first, then index), and settles a journal
// an interrupted run left there while holding them, saying what it did.
// With `read_only_will_do`, files the user may not write are opened
// read-only (shared locks) when there is no journal. False (after printing
// why) when a file cannot be opened or the journal cannot be settled.
bool hold_pair(const std::string& dir, std::vector<xbase::File>* held, bool read_only_will_do);
// Says that the journal in `dir` does not match its files, why, and what the
// operator can do; returns 1, the exit status of a refused command.
int journal_refused(const std::string& dir, const xbase::JournalReport& report);
// Shows, applies or discards a journal left by an interrupted run, on the
// operator's word: `action` is empty, "apply" or "discard".
int run_journal(const std::string& dir, const std::string& action);

}  // namespace agendadb
