// Structural check of a table and its NTX index.
//
// Reads both files on its own, page by page through the file layer, without
// the B-tree code it is meant to check, and reports every violation it finds
// as one line of text:
//
//  * index pages: inside the file and on a page boundary, the offset table a
//    permutation of the slots, counts within [half page, M] for every page
//    but the root, every leaf at one depth, no page mixing zero and non-zero
//    children, (key, record number) strictly ascending over the whole walk,
//    and no key equal to the one before it when the index is unique;
//  * the free chain: no cycle, no page both free and in the tree, every page
//    of the file either in the tree, on the chain, or the header;
//  * against the table: every entry names an existing record, and its key is
//    what the key expression (field names joined by '+') gives for that
//    record; every live record is indexed exactly once. Entries naming
//    deleted records are counted, not faults: other programs keep them.
//
// Memory stays bounded by one bit per page and per record plus one path of
// pages, so a check of a huge pair does not load it. The check's passes are
// described in check_parts.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xbase/io/fileio.h"
#include "xbase/util/status.h"

namespace xbase {

struct CheckReport {
  std::vector<std::string> faults;  // one line each, no trailing newline
  std::uint64_t table_faults = 0;   // of those, faults of the table itself, which no
                                    // rebuild of the index mends
  std::vector<std::string> notes;   // facts worth telling that are not faults
  std::uint64_t entries = 0;
  std::uint64_t entries_of_deleted = 0;  // entries naming records marked deleted
  std::uint64_t records = 0;
  std::uint64_t deleted_records = 0;
  std::uint64_t tree_pages = 0;
  std::uint64_t free_pages = 0;
  std::uint32_t depth = 0;
  // When the index is refused for a signature flag (DB_ERR_UNSUPPORTED):
  // the flag, in words.
  std::string index_refusal;
};

// Checks the pair. DB_OK when the check ran (its findings are in `report`),
// or the status of a file that could not be opened as a table or an index.
status_t check_pair(const std::string& table_path, const std::string& index_path,
                    CheckReport* report);
// Checks a pair the caller holds open (in any mode, with any lock): the
// check only reads them, at the sizes the File objects know. DB_OK when the
// check ran, DB_ERR_NOT_TABLE or DB_ERR_NOT_INDEX when a header cannot
// describe its file, DB_ERR_UNSUPPORTED for an index with a signature flag
// that changes its layout or keys (report->index_refusal names it), or the
// status of a failed read.
status_t check_pair(const File& table, const File& index, CheckReport* report);

}  // namespace xbase
