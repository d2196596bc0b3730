// Bulk building of an NTX index.
//
// Adding entries one by one leaves pages half full after splits; a bulk
// build sorts the entries once and lays the tree out level by level with
// full pages, the way other xBase programs write a fresh index. The result
// is a plain, valid B-tree: every page but the root holds between half page
// and M keys, all leaves lie at one depth, and the key between two
// neighbouring pages of a level is a real entry moved up into the parent.
//
// The tree is planned from the number of entries alone and written as the
// sorted entries stream past, one page per level in memory, so the build
// itself holds no entries. BulkIndexBuilder sorts entries that come in any
// order in bounded memory: chunks are sorted and spilled to a scratch file,
// then merged.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "xbase/format/ntx.h"
#include "xbase/util/status.h"

namespace xbase {

// Writes a complete new index at `path`, which must not exist yet, holding
// exactly `entries` (in any order; they are sorted by key bytes, unsigned,
// then record number). Every key must be layout.key_size bytes and every record
// number above 0 (DB_ERR_ARGUMENT otherwise); a unique index refuses equal
// keys with DB_ERR_DUPLICATE. The header carries `update_counter` and the
// signature with layout.signature_flags. No entry
// gives the header and one empty root leaf. The new file gets the
// permissions of `like` when given. On failure the partial file is removed.
status_t build_index(const std::string& path, const IndexSpec& layout,
                     std::vector<IndexEntry> entries, std::uint16_t update_counter,
                     const File* like = nullptr);

// Collects entries in any order and writes them as a new index, in memory
// that does not grow with their number: about `chunk_entries` entries are
// held at a time; more are sorted in runs kept in a scratch file at
// `scratch_path` (removed again by write() and by the destructor). A unique
// index keeps the first record of each key, as other xBase programs do.
class BulkIndexBuilder {
 public:
  static constexpr std::size_t kDefaultChunkEntries = 256 * 1024;

  BulkIndexBuilder(const IndexSpec& layout, std::string scratch_path,
                   std::size_t chunk_entries = kDefaultChunkEntries);
  ~BulkIndexBuilder();
  BulkIndexBuilder(const BulkIndexBuilder&) = delete;
  BulkIndexBuilder& operator=(const BulkIndexBuilder&) = delete;

  // Adds one entry: a key of layout.key_size bytes and a record number above 0.
  status_t add(std::span<const std::uint8_t> key, std::uint32_t recno);
  // Writes the index into `file`, open read-write and empty, with
  // `update_counter` in its header; does not sync. *entries receives the
  // number of entries the index holds.
  status_t write(File* file, std::uint16_t update_counter, std::uint64_t* entries);

 private:
  status_t spill();
  void drop_scratch();

  IndexSpec layout_;
  std::string scratch_path_;
  std::size_t chunk_entries_;
  std::size_t width_;                  // the key, the record number big-endian, zeros to 8n
  std::vector<std::uint8_t> chunk_;    // entries not yet sorted, width_ bytes each
  std::vector<std::uint64_t> runs_;    // entries in each sorted run of the scratch file
  File scratch_;
  std::uint64_t scratch_size_ = 0;
  status_t status_ = DB_OK;
};

}  // namespace xbase
