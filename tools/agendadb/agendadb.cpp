// agendadb: creates, lists, checks, rebuilds, packs and edits the agenda
// table and index.
//
//   agendadb [-C DIR] [--wait SECONDS] COMMAND [ARGUMENT]...
//   agendadb COMMAND --help | --help | --version
//
// The files are agen40.DBF and agendas.NTX in the current directory, or in
// DIR after -C; existing files are found whatever the case of their names.
// The commands, their options and their help are the table of
// command_table.cpp; the words are split as GNU tools split theirs
// (options.h). This file holds the command line, the small commands (init,
// check, journal) and the helpers the commands share; list.cpp,
// reindex.cpp, pack.cpp and the item commands (item_args.cpp: mark.cpp,
// export.cpp, import.cpp, preview.cpp) hold the others, wait.cpp the
// retries of --wait.
//
// As GNU tools do, a failed write to stdout (a full disk, a pipe closed
// while SIGPIPE is ignored) is an error found when stdout is closed at exit:
// one line on stderr and status 1. With SIGPIPE at its default, a closed
// pipe ends the process by the signal, as it ends `cat`.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agenda/agenda_records.h"
#include "tools/agendadb/commands.h"
#include "xbase/check/check.h"
#include "xbase/format/dbf.h"
#include "xbase/io/fileio.h"
#include "xbase/io/winrules.h"
#include "xbase/journal/journal.h"
#include "xbase/format/ntx.h"

namespace agendadb {

std::string shown_path(const std::string& dir, const std::string& name) {
  return dir == "." ? name : xbase::join_path(dir, name);
}

int fail(const char* what, const std::string& name, xbase::status_t status) {
  if (status == xbase::DB_ERR_LOCKED && retry_later()) return 1;  // --wait: said at the last try
  std::fprintf(stderr, "agendadb: cannot %s %s: %s (%d)%s\n", what, name.c_str(),
               xbase::status_text(status), status, hint_for(name, status).c_str());
  return 1;
}

std::string with_dir(const std::string& dir, const std::string& command) {
  const std::string tool = "agendadb ";
  if (dir == "." || !command.starts_with(tool)) return command;
  return tool + "-C " + dir + " " + command.substr(tool.size());
}

std::string shown_directory(const std::string& dir) {
  // Through the file layer: the bytes of the path as every command reads
  // them, a trailing separator found as a character (its last byte may be
  // the second byte of a double-byte one).
  std::string shown;
  if (xbase::absolute_path(dir, &shown) != xbase::DB_OK) return dir;
  if (shown.size() > 1 && xbase::winrules::last_separator(shown, xbase::is_lead_byte) ==
                              shown.size() - 1)
    shown.pop_back();
  return shown;
}

int directory_refused(const std::string& dir, xbase::status_t status) {
  std::fprintf(stderr,
               "agendadb: cannot settle the journal %s: directory %s does not allow changes "
               "(%s, %d); make it writable, then run the command again\n",
               shown_path(dir, xbase::kJournalName).c_str(), shown_directory(dir).c_str(),
               xbase::status_text(status), status);
  return 1;
}

int open_failed(const std::string& dir, const std::string& name, xbase::status_t status) {
  if (status == xbase::DB_ERR_ACCESS && xbase::has_unsettled_journal(dir) &&
      xbase::check_directory_writable(dir) != xbase::DB_OK)
    return directory_refused(dir, status);
  return fail("open", name, status);
}

int journal_refused(const std::string& dir, const xbase::JournalReport& report) {
  const std::string journal = shown_path(dir, xbase::kJournalName);
  const std::string remedy = report.remedy.empty() ? "agendadb journal" : report.remedy;
  std::fprintf(stderr,
               "agendadb: journal %s does not match the files it names: %s; nothing changed; "
               "run '%s'\n",
               journal.c_str(), report.problem.c_str(), with_dir(dir, remedy).c_str());
  return 1;
}

namespace {

// What settling the journal `report` tells of did, in words.
std::string settled_as(const xbase::JournalReport& report) {
  if (report.state == "torn") return "it was never complete: removed";
  if (report.state == "replacing") return "its replacement of the files was finished";
  if (report.state == "placing") return "the new files it names were put in place";
  return report.action;
}

}  // namespace

bool settle_missing_pair(const std::string& dir) {
  if (!xbase::settles_at_missing_name(dir)) return true;
  for (const char* name : {AGENDA_TABLE_NAME, AGENDA_INDEX_NAME}) {
    std::string path;
    if (xbase::resolve_name(xbase::join_path(dir, name), &path) != xbase::DB_ERR_MISSING) continue;
    std::vector<xbase::File> held;  // the files it puts in place, until it is done
    return settle_held(dir, &held);
  }
  return true;
}

bool hold_pair(const std::string& dir, std::vector<xbase::File>* held, bool read_only_will_do) {
  if (!settle_missing_pair(dir)) return false;
  // Files this user may only read can still be checked, shared-locked, when
  // no journal asks for settling.
  const bool no_journal = !xbase::has_unsettled_journal(dir);
  for (const char* name : {AGENDA_TABLE_NAME, AGENDA_INDEX_NAME}) {
    std::string path;
    xbase::File file;
    xbase::status_t st = xbase::resolve_name(xbase::join_path(dir, name), &path);
    if (st == xbase::DB_OK) st = xbase::File::open(path, xbase::Access::read_write, &file);
    if (st == xbase::DB_ERR_ACCESS && read_only_will_do && no_journal)
      st = xbase::File::open(path, xbase::Access::read_only, &file);
    if (st != xbase::DB_OK) {
      open_failed(dir, shown_path(dir, name), st);
      return false;
    }
    held->push_back(std::move(file));
  }
  return settle_held(dir, held);
}

bool settle_held(const std::string& dir, std::vector<xbase::File>* held) {
  xbase::JournalReport report;
  xbase::clear_last_failure();
  const xbase::status_t st = xbase::settle_journal(dir, held, &report);
  if (st == xbase::DB_ERR_JOURNAL) {
    journal_refused(dir, report);
    return false;
  }
  // A directory that refuses changes, else the file the settling failed
  // at when the io layer saw it fail so, else the journal.
  const xbase::FileFailure& cause = xbase::last_failure();
  if (st != xbase::DB_OK) {
    if (!report.directory.empty()) directory_refused(dir, st);
    else if (cause.status == st && !cause.path.empty())
      fail(cause.operation, shown_path(dir, xbase::name_of(cause.path)), st);
    else fail("settle the journal", shown_path(dir, xbase::kJournalName), st);
    return false;
  }
  if (report.found) {
    std::printf("agendadb: journal left by an interrupted run: %s\n", settled_as(report).c_str());
    history_note_settled(report.state + ": " + settled_as(report));
  }
  xbase::pause_point("held");
  return true;
}

int run_journal(const std::string& dir, const std::string& action) {
  const std::string journal = shown_path(dir, xbase::kJournalName);
  std::vector<xbase::File> held;  // the files the journal names, locked by the settling
  xbase::JournalReport report;
  xbase::status_t st = action == "apply"     ? xbase::apply_journal(dir, &held, &report)
                       : action == "discard" ? xbase::discard_journal(dir, &held, &report)
                                             : xbase::inspect_journal(dir, &held, &report);
  if (st == xbase::DB_OK && !report.found) {
    std::printf("agendadb: no journal in %s\n", dir.c_str());
    return 0;
  }
  // A pending run another program wrote over: rolled back record by record.
  if (st == xbase::DB_ERR_JOURNAL && action == "discard" && report.state == "pending")
    return discard_around_foreign_writes(dir, &held);
  if (st == xbase::DB_ERR_JOURNAL && !action.empty()) {
    const bool other_way = !report.remedy.empty() && report.remedy != "agendadb journal " + action;
    std::fprintf(stderr, "agendadb: cannot %s %s: %s; nothing changed%s%s%s\n", action.c_str(),
                 journal.c_str(), report.problem.c_str(), other_way ? "; run '" : "",
                 other_way ? with_dir(dir, report.remedy).c_str() : "", other_way ? "'" : "");
    return 1;
  }
  if (st != xbase::DB_OK && !report.directory.empty()) return directory_refused(dir, st);
  if (st != xbase::DB_OK) return fail(action.empty() ? "read" : action.c_str(), journal, st);
  std::string names;
  for (const std::string& name : report.files) names += (names.empty() ? "" : ", ") + name;
  if (action == "apply") {
    std::printf("agendadb: journal %s applied: %s\n", journal.c_str(), settled_as(report).c_str());
  } else if (action == "discard") {
    std::printf("agendadb: journal %s discarded: %s\n", journal.c_str(), settled_as(report).c_str());
  } else {
    std::printf("journal %s: %s, left by an interrupted run\n", journal.c_str(),
                report.state.c_str());
    if (!names.empty()) std::printf("names: %s\n", names.c_str());
    if (report.problem.empty()) {
      std::printf("matches its files: the next open settles it (%s)\n", settled_as(report).c_str());
    } else {
      std::printf("does not match its files: %s\n", report.problem.c_str());
      if (!report.remedy.empty())
        std::printf("settle it with: %s\n", with_dir(dir, report.remedy).c_str());
      return 1;
    }
  }
  return 0;
}

int run_init(const std::string& dir) {
  const std::string table = shown_path(dir, AGENDA_TABLE_NAME);
  const std::string index = shown_path(dir, AGENDA_INDEX_NAME);
  // A pair made beside a journal would be taken for the files it names;
  // one that puts a new pair in place is finished first.
  if (!settle_missing_pair(dir)) return 1;
  if (xbase::has_unsettled_journal(dir)) {
    std::fprintf(stderr,
                 "agendadb: %s, left by an interrupted run, is in %s: nothing created; "
                 "'agendadb journal' tells what it holds, 'agendadb journal discard' drops it\n",
                 xbase::kJournalName, dir.c_str());
    return 1;
  }
  // The run finds its files whatever the case of their names, so a file
  // differing only in case counts as already there.
  for (const std::string& name : {table, index}) {
    std::string found;
    xbase::status_t st = xbase::resolve_name(xbase::join_path(dir, xbase::name_of(name)), &found);
    if (st == xbase::DB_OK || st == xbase::DB_ERR_AMBIGUOUS) {
      std::fprintf(stderr, "agendadb: %s already exists: nothing created\n",
                   st == xbase::DB_OK ? shown_path(dir, xbase::name_of(found)).c_str() : name.c_str());
      return 1;
    }
  }
  if (xbase::status_t st = create_agenda_files(dir); st != xbase::DB_OK)
    return fail("create", table + " and " + index, st);
  std::printf("agendadb: created empty %s and %s\n", table.c_str(), index.c_str());
  return 0;
}

int run_check(const std::string& dir) {
  // Both files stay locked from before the journal is looked at to the end
  // of the check.
  std::vector<xbase::File> held;
  if (!hold_pair(dir, &held, true)) return 1;
  xbase::CheckReport report;
  if (xbase::status_t st = xbase::check_pair(held[0], held[1], &report); st != xbase::DB_OK) {
    const xbase::File& refused = st == xbase::DB_ERR_NOT_TABLE ? held[0] : held[1];
    const std::string name = shown_path(dir, xbase::name_of(refused.path()));
    if (st == xbase::DB_ERR_UNSUPPORTED && !report.index_refusal.empty())
      return refused_index(name, report.index_refusal);
    return fail("open", name, st);
  }
  // A sound pair of another table layout is not one the run can use.
  std::unique_ptr<xbase::Table> table;
  if (xbase::Table::adopt(std::move(held[0]), &table) == xbase::DB_OK) {
    if (std::string differs = xbase::layout_difference(table->fields(), agenda_layout());
        !differs.empty()) {
      report.faults.push_back(xbase::name_of(table->file().path()) +
                              " is not the agenda layout: the table " + differs);
      ++report.table_faults;
    }
  }
  for (const std::string& note : report.notes) std::printf("note: %s\n", note.c_str());
  if (report.entries_of_deleted > 0)
    std::printf("note: %s\n", deleted_entries_note(report.entries_of_deleted).c_str());
  for (const std::string& fault : report.faults) std::printf("%s\n", fault.c_str());
  if (!report.faults.empty()) {
    std::printf("agendadb: %zu fault%s found%s\n", report.faults.size(),
                report.faults.size() == 1 ? "" : "s", faults_hint(report).c_str());
    return 1;
  }
  std::printf(
      "agendadb: clean: %llu entries (%llu of deleted records), %llu records (%llu deleted), "
      "depth %u, pages %llu, free pages %llu\n",
      static_cast<unsigned long long>(report.entries),
      static_cast<unsigned long long>(report.entries_of_deleted),
      static_cast<unsigned long long>(report.records),
      static_cast<unsigned long long>(report.deleted_records), report.depth,
      static_cast<unsigned long long>(report.tree_pages),
      static_cast<unsigned long long>(report.free_pages));
  return 0;
}

// The small commands' operands.

int init_command(const Invocation& call) {
  const std::vector<std::string>& operands = call.words.operands;
  if (operands.size() > 1) return command_usage_error(call, "one directory at most");
  return run_init(operands.empty() ? call.dir : operands[0]);
}

namespace {

// A command of no operands: 2 and the usage when given some.
int without_operands(const Invocation& call, int (*run)(const std::string& dir)) {
  std::string operands;
  for (const std::string& operand : call.words.operands) operands += " '" + operand + "'";
  if (!operands.empty()) return command_usage_error(call, "takes no operand, not" + operands);
  return run(call.dir);
}

}  // namespace

int check_command(const Invocation& call) { return without_operands(call, run_check); }
int reindex_command(const Invocation& call) { return without_operands(call, run_reindex); }
int pack_command(const Invocation& call) { return without_operands(call, run_pack); }

int journal_command(const Invocation& call) {
  const std::vector<std::string>& operands = call.words.operands;
  if (operands.size() > 1 || (operands.size() == 1 && operands[0] != "apply" &&
                              operands[0] != "discard")) {
    std::string words;
    for (const std::string& operand : operands) words += " '" + operand + "'";
    return command_usage_error(call, "apply or discard, not" + words);
  }
  return run_journal(call.dir, operands.empty() ? "" : operands[0]);
}

}  // namespace agendadb

namespace {

constexpr const char* kVersion =
    "agendadb (2klen) " AGENDADB_VERSION "\n"
    "Copyright (c) 2026 2klen developers\n"
    "Licensed under the MIT License (the file LICENSE); there is NO WARRANTY.\n";

// Run at exit: a write to stdout that failed, or fails now as the buffer is
// flushed, turns the exit status into 1 with one line on stderr.
void close_stdout() {
  const bool failed_before = std::ferror(stdout) != 0;
  errno = 0;
  const bool close_failed = std::fclose(stdout) != 0;
  if (!failed_before && !close_failed) return;
  const int error = errno;
  std::fprintf(stderr, "agendadb: write error on standard output%s%s\n", error ? ": " : "",
               error ? std::strerror(error) : "");
  std::_Exit(1);
}

// The directory and the wait the global options give, once checked; the
// status of a usage error, or 0.
int take_global_options(const agendadb::ParsedWords& words, std::string* dir,
                        std::optional<double>* wait) {
  if (std::optional<std::string> given = words.value("directory")) *dir = *given;
  if (std::optional<std::string> given = words.value("wait")) {
    char* end = nullptr;
    const double seconds = std::strtod(given->c_str(), &end);
    if (*end != '\0' || !(seconds >= 0 && seconds <= 86400))
      return agendadb::usage_error("--wait takes seconds from 0 to 86400, not '" + *given + "'");
    *wait = seconds;
  }
  return 0;
}

// Runs the command line; the exit status.
int run_command_line(std::vector<std::string>& args) {
  using agendadb::Option;
  // The options before the command: those of every command, and --version.
  std::vector<const Option*> before(agendadb::global_options().begin(),
                                    agendadb::global_options().end());
  before.push_back(&agendadb::version_option());
  agendadb::ParsedWords global;
  std::size_t at = 0;
  if (std::string why = agendadb::split_words(args, before, true, &global, &at); !why.empty())
    return agendadb::usage_error(why);
  const std::span<const std::string> rest = std::span(args).subspan(at);
  // Asked for, the help and the version go to stdout with status 0.
  if (global.has("version")) {
    if (!rest.empty() || global.options.size() > 1)
      return agendadb::usage_error("--version stands alone");
    std::fputs(kVersion, stdout);
    return 0;
  }
  if (rest.empty()) {
    if (global.has("help")) {
      agendadb::print_help();
      return 0;
    }
    return agendadb::usage_error("no command given");
  }
  const agendadb::Command* command = agendadb::find_command(rest[0]);
  if (!command) return agendadb::usage_error("unknown command '" + rest[0] + "'");
  const std::span<const std::string> words = rest.subspan(1);
  if (global.has("help") || agendadb::asks_for_help(words)) {
    agendadb::print_command_help(*command);
    return 0;
  }

  agendadb::Invocation call;
  call.command = command;
  std::vector<const Option*> takes = command->options;
  takes.insert(takes.end(), agendadb::global_options().begin(), agendadb::global_options().end());
  if (std::string why = agendadb::split_words(words, takes, false, &call.words); !why.empty())
    return agendadb::command_usage_error(call, why);
  // The global options count wherever they stand; given twice, the last.
  std::optional<double> wait;
  if (int refused = take_global_options(global, &call.dir, &wait)) return refused;
  if (int refused = take_global_options(call.words, &call.dir, &wait)) return refused;

  // Each line reaches a log file as it is printed (a killed run's log holds
  // it), but for list, whose rows are a report of one line per entry. The
  // Windows C runtime takes line buffering for full buffering.
  if (std::string_view(command->name) != "list") {
#ifdef _WIN32
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif
  }
  // Every command but the bare journal report may change the files (a
  // journal left there is settled at the open): a file system that cannot
  // keep them safe is refused first.
  const std::string_view name = command->name;
  const std::vector<std::string>& operands = call.words.operands;
  const std::string work_dir = name == "init" && operands.size() == 1 ? operands[0] : call.dir;
  std::string missing;
  if (!(name == "journal" && operands.empty()) &&
      xbase::check_file_system(work_dir, &missing) == xbase::DB_ERR_FILE_SYSTEM) {
    std::fprintf(stderr, "agendadb: %s cannot keep the agenda files safe: %s; nothing changed\n",
                 work_dir.c_str(), missing.c_str());
    return 1;
  }
  if (wait) agendadb::wait_for_locks(*wait);
  for (;;) {
    const int result = command->run(call);
    if (!agendadb::retry_requested()) return agendadb::history_close(call, result);
    agendadb::pause_before_retry();
  }
}

}  // namespace

// Memory that runs out anywhere ends the command with a line and status 1.
int main(int argc, char** argv) try {
  std::atexit(close_stdout);
  // The arguments in the bytes path names are made of (xbase/io/fileio.h).
  std::vector<std::string> args;
  if (!xbase::program_arguments(argc, argv, &args)) {
    std::fprintf(stderr, "agendadb: argument %zu has a character the code page of file names "
                 "cannot spell exactly\n", args.size());
    return 2;
  }
  if (!args.empty()) args.erase(args.begin());
  return run_command_line(args);
} catch (const std::bad_alloc&) {
  std::fputs("agendadb: out of memory\n", stderr);
  return 1;
}
