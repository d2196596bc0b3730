// Bulk building of an NTX index from a list of entries.
//
// Adding entries one by one leaves pages half full after splits; a bulk
// build sorts the entries once and lays the tree out level by level with
// full pages, the way other xBase programs write a fresh index. The result
// is a plain, valid B-tree: every page but the root holds between half page
// and M keys, all leaves lie at one depth, and the key between two
// neighbouring pages of a level is a real entry moved up into the parent.
// Pages are written in file order (leaves first, the root last) in a few
// large writes, and the file is synced before the build reports success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xbase/format/ntx.h"
#include "xbase/util/status.h"

namespace xbase {

// Writes a complete new index at `path`, which must not exist yet, holding
// exactly `entries` (in any order; they are sorted by key bytes, unsigned,
// then record number). Every key must be layout.key_size bytes and every record
// number above 0 (DB_ERR_ARGUMENT otherwise); a unique index refuses equal
// keys with DB_ERR_DUPLICATE. The header carries `update_counter`. No entry
// gives the header and one empty root leaf. On failure the partial file is
// removed.
status_t build_index(const std::string& path, const IndexSpec& layout,
                     std::vector<IndexEntry> entries, std::uint16_t update_counter);

}  // namespace xbase
