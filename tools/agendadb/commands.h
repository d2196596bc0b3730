// The commands of agendadb, the tool for the people who keep the agenda files.
//
// Each command works on the agenda table and index in one directory, prints
// what it has to tell on stdout (failures on stderr, one line each) and
// returns the process exit status: 0 done, 1 failed or found faults. Usage
// errors (status 2) are the business of main().
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "xbase/format/dbf.h"
#include "xbase/format/ntx.h"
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
// Rebuilds the index from the table in bulk and puts it in place atomically;
// builds it from the table alone when it is missing or unreadable.
int run_reindex(const std::string& dir);
// Removes the records marked deleted and rebuilds the index over the rest,
// replacing both files together.
int run_pack(const std::string& dir);

// Suffix of the scratch file a bulk index build sorts its runs in.
inline constexpr const char* kScratchSuffix = ".sort";

// What a rebuild of the index (reindex, pack) starts from.
struct RebuildBase {
  std::vector<xbase::File> held;  // files a journal named, kept locked to the end
  std::unique_ptr<xbase::Table> table;
  xbase::File index;              // the old index, open and locked, if there is one
  std::string index_path;         // where the index is, or is to be
  std::string index_problem;      // why the old index gives no layout: "is missing", ...
  xbase::IndexSpec layout;        // of the new index: the old one's, else the agenda key
  std::uint16_t counter = 0;      // the old index's update counter, 0 without one
  std::vector<const xbase::FieldInfo*> parts;  // the fields of the key, in order
};
// Opens and locks the table and the index (when there is one) of `dir`,
// settles a journal while holding them, and works out the new index's
// layout: the old index's when it can be read as one, else the agenda key.
// False (after printing why) when the table cannot be opened or read, a
// file is held by another program, the journal cannot be settled, or the
// key names fields the table lacks.
bool open_for_rebuild(const std::string& dir, RebuildBase* out);
// The fields the key expression names, in order; false (with the reason in
// *why) if it names something that is not a field, or gives keys of another size.
bool key_fields(const std::string& expression, const std::vector<xbase::FieldInfo>& fields,
                std::uint16_t key_size, std::vector<const xbase::FieldInfo*>* out,
                std::string* why);
// The key of `record` under base.parts: the raw field bytes side by side.
void key_of(const RebuildBase& base, std::span<const std::uint8_t> record, std::string* key);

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
// What settling a journal of `state` did, in words.
const char* settled_as(const std::string& state);
// Says that the journal in `dir` does not match its files, why, and what the
// operator can do; returns 1, the exit status of a refused command.
int journal_refused(const std::string& dir, const xbase::JournalReport& report);
// Shows, applies or discards a journal left by an interrupted run, on the
// operator's word: `action` is empty, "apply" or "discard".
int run_journal(const std::string& dir, const std::string& action);

}  // namespace agendadb
