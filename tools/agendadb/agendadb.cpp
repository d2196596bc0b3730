// agendadb: creates, lists, checks and rebuilds the agenda table and index.
//
//   agendadb [-C DIR] init [DIR]
//   agendadb [-C DIR] list [AGENDA]
//   agendadb [-C DIR] check
//   agendadb [-C DIR] reindex
//   agendadb [-C DIR] journal [apply|discard]
//   agendadb --help | --version
//
// The files are agen40.DBF and agendas.NTX in the current directory, or in
// DIR after -C; existing files are found whatever the case of their names.
// This file holds the command line, the small commands (init, check) and
// the helpers the commands share; list.cpp and reindex.cpp hold the others.
#include <cstdio>
#include <cstring>
#include <string>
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
  return dir == "." ? name : dir + "/" + name;
}

int fail(const char* what, const std::string& name, xbase::status_t status) {
  std::fprintf(stderr, "agendadb: cannot %s %s: %s (%d)\n", what, name.c_str(),
               xbase::status_text(status), status);
  return 1;
}

int journal_refused(const std::string& dir, const xbase::JournalReport& report) {
  const std::string journal = shown_path(dir, xbase::kJournalName);
  std::fprintf(stderr,
               "agendadb: journal %s does not match the files it names: %s; nothing changed.\n"
               "agendadb: 'agendadb journal apply' settles it anyway, "
               "'agendadb journal discard' drops it\n",
               journal.c_str(), report.problem.c_str());
  return 1;
}

namespace {

// What settling did, in words.
const char* settled_as(const std::string& state) {
  if (state == "torn") return "it was never complete: removed";
  if (state == "pending") return "rolled back";
  return "its commit was finished";
}

}  // namespace

bool hold_pair(const std::string& dir, std::vector<xbase::File>* held, bool read_only_will_do) {
  // Files this user may only read can still be checked, shared-locked, when
  // no journal asks for settling.
  const bool no_journal = !xbase::has_unsettled_journal(dir);
  for (const char* name : {AGENDA_TABLE_NAME, AGENDA_INDEX_NAME}) {
    std::string path;
    xbase::File file;
    xbase::status_t st = xbase::resolve_name(dir + "/" + name, &path);
    if (st == xbase::DB_OK) st = xbase::File::open(path, xbase::Access::read_write, &file);
    if (st == xbase::DB_ERR_ACCESS && read_only_will_do && no_journal)
      st = xbase::File::open(path, xbase::Access::read_only, &file);
    if (st != xbase::DB_OK) {
      fail("open", shown_path(dir, name), st);
      return false;
    }
    held->push_back(std::move(file));
  }
  xbase::JournalReport report;
  const xbase::status_t st = xbase::settle_journal(dir, held, &report);
  if (st == xbase::DB_ERR_JOURNAL) {
    journal_refused(dir, report);
    return false;
  }
  if (st != xbase::DB_OK) {
    fail("settle the journal", shown_path(dir, xbase::kJournalName), st);
    return false;
  }
  if (report.found)
    std::printf("agendadb: journal left by an interrupted run: %s\n", settled_as(report.state));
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
  if (st == xbase::DB_ERR_JOURNAL && action == "apply") {
    std::fprintf(stderr, "agendadb: cannot apply %s: %s; nothing changed\n", journal.c_str(),
                 report.problem.c_str());
    return 1;
  }
  if (st != xbase::DB_OK) return fail(action.empty() ? "read" : action.c_str(), journal, st);
  std::string names;
  for (const std::string& name : report.files) names += (names.empty() ? "" : ", ") + name;
  if (action == "apply") {
    std::printf("agendadb: journal %s applied: %s\n", journal.c_str(), settled_as(report.state));
  } else if (action == "discard") {
    std::printf("agendadb: journal %s discarded; the files stay as they are\n", journal.c_str());
  } else {
    std::printf("journal %s: %s, left by an interrupted run\n", journal.c_str(),
                report.state.c_str());
    if (!names.empty()) std::printf("names: %s\n", names.c_str());
    if (report.problem.empty()) {
      std::printf("matches its files: the next open settles it (%s)\n", settled_as(report.state));
    } else {
      std::printf("does not match its files: %s\n", report.problem.c_str());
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
    xbase::status_t st = xbase::resolve_name(dir + "/" + xbase::name_of(name), &found);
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
    return fail("open", shown_path(dir, xbase::name_of(refused.path())), st);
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
    "usage: agendadb [-C DIR] COMMAND\n"
    "       agendadb --help | --version\n"
    "  init [DIR]      create an empty agen40.DBF and agendas.NTX (in DIR)\n"
    "  list [AGENDA]   list the index entries, or those of one agenda\n"
    "  check           check the table and index for faults\n"
    "  reindex         rebuild agendas.NTX from agen40.DBF\n"
    "  journal [apply|discard]\n"
    "                  show the journal an interrupted run left, settle it\n"
    "                  anyway, or drop it\n"
    "The files are those of the current directory, or of DIR after -C.\n";

// A usage error: the usage on stderr, status 2.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments in the bytes path names are made of (xbase/io/fileio.h).
  std::vector<std::string> args = xbase::program_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  // Asked for, the usage and the version go to stdout with status 0.
  if (args.size() == 1 && args[0] == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("agendadb %s\n", AGENDADB_VERSION);
    return 0;
  }
  std::string dir = ".";
  if (!args.empty() && args[0] == "-C") {
    if (args.size() < 2 || args[1].empty()) return usage();
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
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
  if (command == "list" && operands <= 1) {
    std::optional<std::string> agenda;
    if (operands == 1) {
      if (args[1].empty() || args[1].size() > AGENDA_NAME_MAX) {
        std::fprintf(stderr, "agendadb: an agenda name has 1 to %zu characters\n", AGENDA_NAME_MAX);
        return 2;
      }
      agenda = args[1];
    }
    return agendadb::run_list(dir, agenda);
  }
  if (command == "check" && operands == 0) return agendadb::run_check(dir);
  if (command == "reindex" && operands == 0) return agendadb::run_reindex(dir);
  if (command == "journal" && (operands == 0 || (operands == 1 && (args[1] == "apply" ||
                                                                   args[1] == "discard"))))
    return agendadb::run_journal(dir, operands == 1 ? args[1] : "");
  return usage();
}
