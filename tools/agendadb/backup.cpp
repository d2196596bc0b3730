// agendadb backup DIR: a consistent copy of the pair.
//
// The table and the index are opened and locked as every command opens
// them (a journal an interrupted run left is settled first), so no run
// changes either while they are copied; files this user may only read are
// copied under shared locks. Each is copied into DIR under a name of its
// own (agen40.DBF.part, agendas.NTX.part), both are synced with DIR, and
// only then renamed to agen40.DBF and agendas.NTX there, never over a file,
// and DIR synced again. A backup stopped halfway leaves .part files (the
// next backup into DIR removes them) or one file of the two, which restore
// refuses. DIR is made when it is missing; one that holds a pair already is
// refused: a backup is never written over. A pair that fails the check is
// copied all the same (a copy of damaged files, before a repair, is worth
// having) and said to fail it.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "agenda/agenda_records.h"
#include "tools/agendadb/commands.h"
#include "xbase/check/check.h"
#include "xbase/io/fileio.h"

namespace agendadb {
namespace {

constexpr const char* kPartSuffix = ".part";

}  // namespace

xbase::status_t copy_whole(const xbase::File& from, xbase::File* to) {
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::uint64_t at = 0; at < from.size();) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), from.size() - at));
    const std::span piece(chunk.data(), n);
    if (xbase::status_t st = from.read_at(at, piece); st != xbase::DB_OK) return st;
    if (xbase::status_t st = to->write_at(at, piece); st != xbase::DB_OK) return st;
    at += n;
  }
  return xbase::DB_OK;
}

int run_backup(const std::string& dir, const std::string& to) {
  std::vector<xbase::File> held;
  if (!hold_pair(dir, &held, true)) return 1;
  std::error_code failed;
  if (!std::filesystem::is_directory(to, failed)) {
    if (std::filesystem::exists(to, failed)) {
      std::fprintf(stderr, "agendadb: cannot back up into %s: it is not a directory\n", to.c_str());
      return 1;
    }
    if (!std::filesystem::create_directories(to, failed) && failed) {
      std::fprintf(stderr, "agendadb: cannot make the directory %s: %s\n", to.c_str(),
                   failed.message().c_str());
      return 1;
    }
  }
  const char* names[] = {AGENDA_TABLE_NAME, AGENDA_INDEX_NAME};
  for (const char* name : names) {
    std::string found;
    const xbase::status_t st = xbase::resolve_name(xbase::join_path(to, name), &found);
    if (st == xbase::DB_OK || st == xbase::DB_ERR_AMBIGUOUS) {
      std::fprintf(stderr, "agendadb: cannot back up into %s: it holds %s already; "
                   "name a new directory\n", to.c_str(), name);
      return 1;
    }
  }
  xbase::File copies[2];
  for (int i = 0; i < 2; ++i) {
    const std::string part = xbase::join_path(to, names[i]) + kPartSuffix;
    if (xbase::file_exists(part))
      if (xbase::status_t st = xbase::remove_file(part); st != xbase::DB_OK)
        return fail("remove", part, st);
    xbase::status_t st = xbase::File::create(part, &copies[i], &held[i]);
    if (st == xbase::DB_OK) st = copy_whole(held[i], &copies[i]);
    if (st != xbase::DB_OK) {
      for (int j = 0; j <= i; ++j) {
        copies[j].close();
        (void)xbase::remove_file(xbase::join_path(to, names[j]) + kPartSuffix);
      }
      return fail("write", part, st);
    }
  }
  xbase::pause_point("copied");
  xbase::File* both[] = {&copies[0], &copies[1]};
  xbase::status_t st = xbase::sync_round(both, &to);
  // Closed before the renames: Windows renames no open file.
  const std::string parts[] = {copies[0].path(), copies[1].path()};
  copies[0].close();
  copies[1].close();
  for (int i = 0; i < 2 && st == xbase::DB_OK; ++i)
    st = xbase::rename_no_replace(parts[i], xbase::join_path(to, names[i]));
  if (st == xbase::DB_OK) st = xbase::sync_directory(to);
  if (st != xbase::DB_OK) return fail("finish the backup in", to, st);

  xbase::CheckReport report;
  const bool checked = xbase::check_pair(held[0], held[1], &report) == xbase::DB_OK;
  std::printf("agendadb: backed up %s and %s into %s (%llu and %llu bytes)\n",
              shown_path(dir, AGENDA_TABLE_NAME).c_str(), shown_path(dir, AGENDA_INDEX_NAME).c_str(),
              to.c_str(), static_cast<unsigned long long>(held[0].size()),
              static_cast<unsigned long long>(held[1].size()));
  if (!checked || !report.faults.empty())
    std::fprintf(stderr, "agendadb: note: the pair copied fails the check ('agendadb check' "
                 "tells how): restore refuses this backup\n");
  return 0;
}

}  // namespace agendadb
