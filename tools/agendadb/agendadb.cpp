// agendadb: creates, lists, checks, rebuilds, packs and edits the agenda
// table and index.
//
//   agendadb [-C DIR] init [DIR]
//   agendadb [-C DIR] check
//   agendadb [-C DIR] reindex
//   agendadb [-C DIR] pack
//   agendadb [-C DIR] journal [apply|discard]
//   agendadb [-C DIR] list|done|undone|remove|export|preview ...  (item_args.cpp)
//   agendadb [--wait SECONDS] [-C DIR] COMMAND ...
//   agendadb --help | --version
//
// The files are agen40.DBF and agendas.NTX in the current directory, or in
// DIR after -C; existing files are found whatever the case of their names.
// This file holds the command line, the small commands (init, check) and
// the helpers the commands share; list.cpp, reindex.cpp and the item
// commands (item_args.cpp: mark.cpp, export.cpp, preview.cpp) hold the
// others, wait.cpp the retries of --wait.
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
#include <filesystem>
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
#include "xbase/journal/journal.h"
#include "xbase/format/ntx.h"

namespace agendadb {

std::string shown_path(const std::string& dir, const std::string& name) {
  return dir == "." ? name : xbase::join_path(dir, name);
}

int fail(const char* what, const std::string& name, xbase::status_t status) {
  if (status == xbase::DB_ERR_LOCKED && retry_later()) return 1;  // --wait: said at the last try
  std::fprintf(stderr, "agendadb: cannot %s %s: %s (%d)\n", what, name.c_str(),
               xbase::status_text(status), status);
  return 1;
}

std::string with_dir(const std::string& dir, const std::string& command) {
  const std::string tool = "agendadb ";
  if (dir == "." || !command.starts_with(tool)) return command;
  return tool + "-C " + dir + " " + command.substr(tool.size());
}

std::string shown_directory(const std::string& dir) {
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, failed);
  if (failed) return dir;
  std::string shown = absolute.lexically_normal().string();
  if (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\')) shown.pop_back();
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
  return report.action;
}

}  // namespace

bool hold_pair(const std::string& dir, std::vector<xbase::File>* held, bool read_only_will_do) {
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
  if (report.found)
    std::printf("agendadb: journal left by an interrupted run: %s\n", settled_as(report).c_str());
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
  // A pair made beside a journal would be taken for the files it names.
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
        !differs.empty())
      report.faults.push_back(xbase::name_of(table->file().path()) +
                              " is not the agenda layout: the table " + differs);
  }
  for (const std::string& note : report.notes) std::printf("note: %s\n", note.c_str());
  for (const std::string& fault : report.faults) std::printf("%s\n", fault.c_str());
  if (!report.faults.empty()) {
    std::printf("agendadb: %zu fault%s found\n", report.faults.size(),
                report.faults.size() == 1 ? "" : "s");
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

}  // namespace agendadb

namespace {

// One line per command: a new command adds its line here.
constexpr const char* kUsage =
    "usage: agendadb [-C DIR] [--wait SECONDS] COMMAND\n"
    "       agendadb --help | --version\n"
    "  init [DIR]      create an empty agen40.DBF and agendas.NTX (in DIR)\n"
    "  check           check the table and index for faults\n"
    "  reindex         rebuild agendas.NTX from agen40.DBF (builds it when missing)\n"
    "  pack            remove the records marked deleted, rebuild the index;\n"
    "                  record numbers change (e.g. agendadb -C /srv/bbs pack)\n"
    "  journal [apply|discard]\n"
    "                  show the journal an interrupted run left, settle it\n"
    "                  anyway, or drop it\n"
    "  list [AGENDA] [--bbs NAME] [--pending]\n"
    "                  list the index entries, or those of one agenda;\n"
    "                  only the items of one BBS, or the pending ones\n"
    "  done AGENDA [--bbs NAME] ORDER...\n"
    "  undone AGENDA [--bbs NAME] ORDER...\n"
    "                  mark items finished (DONE Y) or pending again (N):\n"
    "                  agendadb done daily 1 2\n"
    "  remove AGENDA [--bbs NAME] ORDER...\n"
    "                  purge items, as 2klen purges finished ones\n"
    "  export [AGENDA] [--format csv|json]\n"
    "                  every record, deleted ones too: agendadb export > all.csv\n"
    "  preview AGENDA BBS\n"
    "                  what 2klen AGENDA BBS would do now; changes nothing\n"
    "--wait SECONDS retries a file another program holds until the time is up.\n"
    "The files are those of the current directory, or of DIR after -C.\n";

constexpr const char* kVersion =
    "agendadb (2klen) " AGENDADB_VERSION "\n"
    "Copyright (c) 2026 2klen developers\n"
    "Licensed under the MIT License (the file LICENSE); there is NO WARRANTY.\n";

// Where the command lines of kUsage start: the first line indented by two
// blanks and no more.
std::size_t usage_commands_at() {
  const std::string_view usage(kUsage);
  std::size_t at = usage.find("\n  ");
  while (at != std::string_view::npos && usage[at + 3] == ' ') at = usage.find("\n  ", at + 1);
  return at == std::string_view::npos ? usage.size() : at + 1;
}

// A usage error: the usage's synopsis (its lines before the commands) on
// stderr and where the commands are told, status 2.
int usage() {
  std::fwrite(kUsage, 1, usage_commands_at(), stderr);
  std::fputs("'agendadb --help' lists the commands.\n", stderr);
  return 2;
}

}  // namespace

int agendadb::usage_error(const std::string& what) {
  std::fprintf(stderr, "agendadb: %s\n", what.c_str());
  return usage();
}

namespace {

// Whether `name` is one of the commands kUsage lists, each at the start of
// a line indented by two blanks: a new command is known by its line.
bool listed_command(const std::string& name) {
  if (name.empty() || name[0] == ' ') return false;
  const std::string_view usage(kUsage);
  for (std::size_t at = usage.find("\n  " + name); at != std::string_view::npos;
       at = usage.find("\n  " + name, at + 1)) {
    const char after = usage[at + 3 + name.size()];  // kUsage ends in a line feed
    if (after == ' ' || after == '\n') return true;
  }
  return false;
}

// A command line no command takes: says what is wrong with it.
int bad_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return agendadb::usage_error("no command given");
  if (args[0] == "--help" || args[0] == "--version") return agendadb::usage_error(args[0] + " takes no operand");
  if (!listed_command(args[0]))
    return agendadb::usage_error("unknown " + std::string(args[0].starts_with("-") ? "option" : "command") +
                       " '" + args[0] + "'");
  std::string operands;
  for (std::size_t i = 1; i < args.size(); ++i) operands += " '" + args[i] + "'";
  return agendadb::usage_error(operands.empty() ? "missing operand for " + args[0]
                                      : "wrong operands for " + args[0] + ":" + operands);
}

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

// Runs the command of the command line (after -C and --wait); the status.
int run_command(const std::string& dir, const std::vector<std::string>& args);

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
  // Asked for, the usage and the version go to stdout with status 0.
  if (args.size() == 1 && args[0] == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::fputs(kVersion, stdout);
    return 0;
  }
  std::string dir = ".";
  std::optional<double> wait;
  while (!args.empty() && (args[0] == "-C" || args[0] == "--wait")) {
    if (args.size() < 2 || args[1].empty()) return agendadb::usage_error(args[0] + " needs " +
        (args[0] == "-C" ? "a directory" : "a number of seconds"));
    if (args[0] == "-C") {
      dir = args[1];
    } else {
      char* end = nullptr;
      const double seconds = std::strtod(args[1].c_str(), &end);
      if (*end != '\0' || !(seconds >= 0 && seconds <= 86400))
        return agendadb::usage_error("--wait takes seconds from 0 to 86400, not '" + args[1] + "'");
      wait = seconds;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return bad_command_line(args);
  if (wait) agendadb::wait_for_locks(*wait);
  for (;;) {
    const int result = run_command(dir, args);
    if (!agendadb::retry_requested()) return result;
    agendadb::pause_before_retry();
  }
} catch (const std::bad_alloc&) {
  std::fputs("agendadb: out of memory\n", stderr);
  return 1;
}

namespace {

int run_command(const std::string& dir, const std::vector<std::string>& args) {
  const std::string command = args[0];
  const std::size_t operands = args.size() - 1;
  // Each line reaches a log file as it is printed (a killed run's log holds
  // it), but for list, whose rows are a report of one line per entry. The
  // Windows C runtime takes line buffering for full buffering.
  if (command != "list") {
#ifdef _WIN32
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif
  }

  if (command == "init" && operands <= 1)
    return agendadb::run_init(operands == 1 ? args[1] : dir);
  if (std::optional<int> result = agendadb::run_item_command(dir, args)) return *result;
  if (command == "check" && operands == 0) return agendadb::run_check(dir);
  if (command == "reindex" && operands == 0) return agendadb::run_reindex(dir);
  if (command == "pack" && operands == 0) return agendadb::run_pack(dir);
  if (command == "journal" && (operands == 0 || (operands == 1 && (args[1] == "apply" ||
                                                                   args[1] == "discard"))))
    return agendadb::run_journal(dir, operands == 1 ? args[1] : "");
  return bad_command_line(args);
}

}  // namespace
