// agendadb: creates, lists, checks and rebuilds the agenda table and index.
//
//   agendadb [-C DIR] init [DIR]
//   agendadb [-C DIR] list [AGENDA]
//   agendadb [-C DIR] check
//   agendadb [-C DIR] reindex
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
#include "xbase/check.h"
#include "xbase/dbf.h"
#include "xbase/fileio.h"
#include "xbase/journal.h"
#include "xbase/ntx.h"

namespace agendadb {

std::string shown_path(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "/" + name;
}

int fail(const char* what, const std::string& name, xbase::status_t status) {
  std::fprintf(stderr, "agendadb: cannot %s %s: %s (%d)\n", what, name.c_str(),
               xbase::status_text(status), status);
  return 1;
}

bool settle_journal(const std::string& dir) {
  if (!xbase::file_exists(xbase::journal_path(dir))) return true;
  std::printf("agendadb: journal left by an interrupted run: recovering\n");
  bool found = false;
  if (xbase::status_t st = xbase::recover(dir, &found); st != xbase::DB_OK) {
    fail("recover from", shown_path(dir, xbase::kJournalName), st);
    return false;
  }
  return true;
}

int run_init(const std::string& dir) {
  const std::string table = shown_path(dir, AGENDA_TABLE_NAME);
  const std::string index = shown_path(dir, AGENDA_INDEX_NAME);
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
  if (!settle_journal(dir)) return 1;
  std::string table, index;
  if (xbase::status_t st = xbase::resolve_name(dir + "/" + AGENDA_TABLE_NAME, &table); st != xbase::DB_OK)
    return fail("open", shown_path(dir, AGENDA_TABLE_NAME), st);
  if (xbase::status_t st = xbase::resolve_name(dir + "/" + AGENDA_INDEX_NAME, &index); st != xbase::DB_OK)
    return fail("open", shown_path(dir, AGENDA_INDEX_NAME), st);
  xbase::CheckReport report;
  if (xbase::status_t st = xbase::check_pair(table, index, &report); st != xbase::DB_OK) {
    // The check names no file when it cannot open one: if the table opens,
    // the index was the one refused.
    std::unique_ptr<xbase::Table> t;
    if (xbase::status_t table_st = xbase::Table::open(table, xbase::Access::read_only, &t);
        table_st != xbase::DB_OK)
      return fail("open", shown_path(dir, xbase::name_of(table)), table_st);
    return fail("open", shown_path(dir, xbase::name_of(index)), st);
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

int usage() {
  std::fprintf(stderr,
               "usage: agendadb [-C DIR] COMMAND\n"
               "  init [DIR]      create an empty agen40.DBF and agendas.NTX (in DIR)\n"
               "  list [AGENDA]   list the index entries, or those of one agenda\n"
               "  check           check the table and index for faults\n"
               "  reindex         rebuild agendas.NTX from agen40.DBF\n"
               "The files are those of the current directory, or of DIR after -C.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments in the bytes path names are made of (xbase/fileio.h).
  std::vector<std::string> args = xbase::program_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  std::string dir = ".";
  if (!args.empty() && args[0] == "-C") {
    if (args.size() < 2 || args[1].empty()) return usage();
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string command = args[0];
  const std::size_t operands = args.size() - 1;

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
  return usage();
}
