// agendadb restore DIR: the pair a backup holds put back in place of the
// pair, atomically.
//
// The backup's table and index (found in DIR whatever the case of their
// names) are opened under shared locks and must pass the structural check
// and be of the agenda layout; else nothing is touched. Then the pair is
// opened and locked as every command opens it (a left journal settled
// first), and each backup file is copied beside the file it replaces
// (agen40.DBF.restore, agendas.NTX.restore, with the permissions of the
// files they replace). replace_files() (journal.h) then names both
// replacements in the journal, syncs it, and renames each copy over its
// file, as a pack replaces the pair: a restore stopped before the journal is
// durable leaves the pair as it was (and stale copies, which the next
// restore removes); one stopped after leaves a journal that the next
// program to open the pair finishes. The pair is never one file of each.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "tools/agendadb/commands.h"
#include "xbase/check/check.h"
#include "xbase/format/dbf.h"
#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"

namespace agendadb {
namespace {

constexpr const char* kRestoreSuffix = ".restore";

// Opens the backup in `from` and checks it; false (after saying why) when
// it cannot be restored.
bool open_backup(const std::string& from, xbase::File backup[2]) {
  const char* names[] = {AGENDA_TABLE_NAME, AGENDA_INDEX_NAME};
  for (int i = 0; i < 2; ++i) {
    std::string path;
    xbase::status_t st = xbase::resolve_name(xbase::join_path(from, names[i]), &path);
    if (st == xbase::DB_OK) st = xbase::File::open(path, xbase::Access::read_only, &backup[i]);
    if (st != xbase::DB_OK) {
      fail("restore from", xbase::join_path(from, names[i]), st);
      return false;
    }
  }
  xbase::CheckReport report;
  xbase::status_t st = xbase::check_pair(backup[0], backup[1], &report);
  if (st == xbase::DB_OK) {
    xbase::File table_file;
    std::unique_ptr<xbase::Table> table;
    if (xbase::File::open(backup[0].path(), xbase::Access::read_only, &table_file) == xbase::DB_OK &&
        xbase::Table::adopt(std::move(table_file), &table) == xbase::DB_OK) {
      if (std::string differs = xbase::layout_difference(table->fields(), agenda_layout());
          !differs.empty())
        report.faults.insert(report.faults.begin(), "the table " + differs + ", not the agenda layout");
    }
  }
  if (st != xbase::DB_OK || !report.faults.empty()) {
    std::fprintf(stderr, "agendadb: cannot restore from %s: the backup fails the check: %s%s; "
                 "nothing changed\n", from.c_str(),
                 st != xbase::DB_OK ? xbase::status_text(st) : report.faults.front().c_str(),
                 report.faults.size() > 1
                     ? (" (and " + std::to_string(report.faults.size() - 1) + " more)").c_str()
                     : "");
    return false;
  }
  return true;
}

}  // namespace

int run_restore(const std::string& dir, const std::string& from) {
  xbase::File backup[2];
  if (!open_backup(from, backup)) return 1;
  // The backup's files are locked shared here: the pair itself could not
  // be locked for the restore, and is no backup of itself.
  const char* names[] = {AGENDA_TABLE_NAME, AGENDA_INDEX_NAME};
  for (int i = 0; i < 2; ++i) {
    std::string path;
    xbase::File::Identity have, theirs;
    if (xbase::resolve_name(xbase::join_path(dir, names[i]), &path) == xbase::DB_OK &&
        xbase::path_identity(path, &have) == xbase::DB_OK &&
        backup[i].identity(&theirs) == xbase::DB_OK && have.same_file(theirs)) {
      std::fprintf(stderr, "agendadb: cannot restore from %s: it is the pair itself\n", from.c_str());
      return 1;
    }
  }
  // A restore replaces a pair: without one there is nothing to put the
  // journal's replacement over.
  for (const char* name : names) {
    std::string path;
    if (xbase::resolve_name(xbase::join_path(dir, name), &path) == xbase::DB_ERR_MISSING &&
        !xbase::has_unsettled_journal(dir)) {
      std::fprintf(stderr, "agendadb: cannot restore: %s is missing; 'agendadb init' makes an "
                   "empty pair to restore over (remove the other file first)\n",
                   shown_path(dir, name).c_str());
      return 1;
    }
  }
  std::vector<xbase::File> held;
  if (!hold_pair(dir, &held, false)) return 1;
  xbase::File copies[2];
  std::string paths[2];
  auto drop_copies = [&] {
    for (int i = 0; i < 2; ++i) {
      copies[i].close();
      if (!paths[i].empty() && xbase::file_exists(paths[i])) (void)xbase::remove_file(paths[i]);
    }
  };
  for (int i = 0; i < 2; ++i) {
    paths[i] = held[i].path() + kRestoreSuffix;
    // One left by a restore that stopped: the locks show none runs now.
    if (xbase::file_exists(paths[i]))
      if (xbase::status_t st = xbase::remove_file(paths[i]); st != xbase::DB_OK)
        return fail("remove", shown_path(dir, xbase::name_of(paths[i])), st);
    xbase::status_t st = xbase::File::create(paths[i], &copies[i], &held[i]);
    if (st == xbase::DB_OK) st = copy_whole(backup[i], &copies[i]);
    if (st != xbase::DB_OK) {
      drop_copies();
      return fail("write", shown_path(dir, xbase::name_of(paths[i])), st);
    }
  }
  xbase::pause_point("copied");
  const std::uint64_t table_size = copies[0].size(), index_size = copies[1].size();
  const xbase::Replacement replacements[] = {{&held[0], &copies[0]}, {&held[1], &copies[1]}};
  if (xbase::status_t st = xbase::replace_files(replacements); st != xbase::DB_OK) {
    if (xbase::has_unsettled_journal(dir)) {
      std::fprintf(stderr,
                   "agendadb: cannot finish restoring %s and %s: %s (%d); the next program "
                   "that opens them finishes the restore\n",
                   shown_path(dir, AGENDA_TABLE_NAME).c_str(),
                   shown_path(dir, AGENDA_INDEX_NAME).c_str(), xbase::status_text(st), st);
      return 1;
    }
    drop_copies();
    return fail("replace", shown_path(dir, AGENDA_TABLE_NAME), st);
  }
  history_note("", "", 0, 0, "restored from " + from);
  std::printf("agendadb: restored %s and %s from %s (%llu and %llu bytes)\n",
              shown_path(dir, AGENDA_TABLE_NAME).c_str(), shown_path(dir, AGENDA_INDEX_NAME).c_str(),
              from.c_str(), static_cast<unsigned long long>(table_size),
              static_cast<unsigned long long>(index_size));
  return 0;
}

}  // namespace agendadb
