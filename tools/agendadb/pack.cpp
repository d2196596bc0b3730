// agendadb pack: removes the records marked deleted and rebuilds the index
// over the records kept, replacing both files together.
//
// The table and the index stay locked from before a journal is looked at to
// the end. The packed table is streamed into a new file beside the table,
// record by record, and each kept record's key goes to a bulk index build
// that sorts in bounded memory; the new index is written beside the index.
// Nothing of the old pair is touched until both new files are complete and
// synced. Then replace_files() (journal.h) names both replacements in the
// journal, syncs it, and renames each new file over its old one: a crash
// before the journal is durable leaves the old pair (and stale new files,
// which the next pack removes), one after it leaves a journal that the next
// program opening the pair finishes. Either way the pair is before or after,
// never one file of each.
//
// Packing renumbers the records: the index is built for the new numbers,
// over the kept records only, with the old index's key and signature flags
// (open_for_rebuild(): an index with a flag that changes its layout or keys
// is refused, the pair left as it was). A
// table without deleted records is left as it is, unless its index cannot
// be read, which the pack then replaces.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "tools/agendadb/commands.h"
#include "xbase/format/dbf.h"
#include "xbase/format/ntx_build.h"
#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"

namespace agendadb {
namespace {

// Suffix of the files the packed table and its index are written in.
constexpr const char* kPackSuffix = ".pack";

xbase::Date today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return xbase::Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace

int run_pack(const std::string& dir) {
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  const std::string index_name = shown_path(dir, AGENDA_INDEX_NAME);
  RebuildBase base;
  if (!open_for_rebuild(dir, &base)) return 1;
  if (!base.index.is_open()) {
    std::fprintf(stderr, "agendadb: cannot pack: %s is missing; 'agendadb reindex' builds it\n",
                 index_name.c_str());
    return 1;
  }
  if (!base.index_problem.empty())
    std::printf("agendadb: %s %s: building it from %s\n", index_name.c_str(),
                base.index_problem.c_str(), table_name.c_str());
  xbase::Table& table = *base.table;
  xbase::File& old_table = table.file();
  const std::string table_path = old_table.path();
  const std::string new_table_path = table_path + kPackSuffix;
  const std::string new_index_path = base.index_path + kPackSuffix;
  const std::string scratch_path = base.index_path + kScratchSuffix;

  // Files a stopped pack left are stale: the locks show no pack runs now.
  for (const std::string& stale : {new_table_path, new_index_path, scratch_path}) {
    if (!xbase::file_exists(stale)) continue;
    if (xbase::status_t st = xbase::remove_file(stale); st != xbase::DB_OK)
      return fail("remove", shown_path(dir, xbase::name_of(stale)), st);
  }

  const std::uint64_t old_table_size = old_table.size();
  const std::uint64_t old_index_size = base.index.size();
  const std::uint32_t records = table.record_count();

  // Both new files get the permissions of the files they replace.
  xbase::File new_table, new_index;
  auto drop_new_files = [&] {
    new_table.close();
    new_index.close();
    for (const std::string& made : {new_table_path, new_index_path})
      if (xbase::file_exists(made)) (void)xbase::remove_file(made);
  };
  auto give_up = [&](const char* what, const std::string& path, xbase::status_t st) {
    drop_new_files();
    return fail(what, shown_path(dir, xbase::name_of(path)), st);
  };
  xbase::status_t st = xbase::File::create(new_table_path, &new_table, &old_table);
  if (st != xbase::DB_OK) return give_up("create", new_table_path, st);
  if (st = xbase::File::create(new_index_path, &new_index, &base.index); st != xbase::DB_OK)
    return give_up("create", new_index_path, st);

  std::uint32_t kept = 0;
  std::uint64_t entries = 0;
  {
    xbase::BulkIndexBuilder builder(base.layout, scratch_path);
    std::string key;
    xbase::status_t key_status = xbase::DB_OK;
    st = table.write_packed(
        &new_table, today(),
        [&](std::span<const std::uint8_t> record, std::uint32_t recno) {
          key_of(base, record, &key);
          key_status = builder.add(
              std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), recno);
          return key_status;
        },
        &kept);
    if (key_status != xbase::DB_OK) return give_up("write", scratch_path, key_status);
    if (st != xbase::DB_OK) return give_up("write", new_table_path, st);
    if (kept == records && base.index_problem.empty()) {
      drop_new_files();
      std::printf("agendadb: nothing to pack: no record of %s is marked deleted\n",
                  table_name.c_str());
      return 0;
    }
    st = builder.write(&new_index, static_cast<std::uint16_t>(base.counter + 1), &entries);
    if (st != xbase::DB_OK) return give_up("write", new_index_path, st);
  }
  const std::uint64_t new_table_size = new_table.size();
  const std::uint64_t new_index_size = new_index.size();
  xbase::pause_point("packed");

  const xbase::Replacement replacements[] = {{&old_table, &new_table}, {&base.index, &new_index}};
  if (st = xbase::replace_files(replacements); st != xbase::DB_OK) {
    if (xbase::has_unsettled_journal(dir)) {
      std::fprintf(stderr,
                   "agendadb: cannot finish replacing %s and %s: %s (%d); the next program "
                   "that opens them finishes the pack\n",
                   table_name.c_str(), index_name.c_str(), xbase::status_text(st), st);
      return 1;
    }
    return give_up("replace", table_path, st);
  }
  const std::uint32_t removed = records - kept;
  history_note("", "", 0, 0, "packed: " + std::to_string(removed) + " deleted records removed");
  std::printf(
      "agendadb: packed %s: removed %u deleted record%s of %u, reclaimed %llu bytes "
      "(%s %llu -> %llu bytes, %s %llu -> %llu bytes, %llu entries)\n",
      table_name.c_str(), removed, removed == 1 ? "" : "s", records,
      static_cast<unsigned long long>(old_table_size - new_table_size), table_name.c_str(),
      static_cast<unsigned long long>(old_table_size),
      static_cast<unsigned long long>(new_table_size), index_name.c_str(),
      static_cast<unsigned long long>(old_index_size),
      static_cast<unsigned long long>(new_index_size), static_cast<unsigned long long>(entries));
  return 0;
}

}  // namespace agendadb
