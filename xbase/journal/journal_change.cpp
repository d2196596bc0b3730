// The changes a commit makes, from what the callers hand over to what goes
// into the journal and then into the files (the protocol around them is in
// journal.cpp).
//
// A FileChange holds regions and one-byte changes. normalize() puts them in
// ascending order and apart from each other, so that every byte has one new
// value and one original; the two kinds are then walked merged, in offset
// order (ChangeOrder), by the journal entry and by the writes alike. In the
// journal a one-byte change is a region of one byte, so recovery reads one
// kind of entry only.
#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "xbase/util/bytes.h"
#include "xbase/journal/journal_internal.h"

namespace xbase::journal_internal {
namespace {

// The part of a region that lies inside the file's original size, in bytes.
std::uint64_t inside_length(const Region& region, std::uint64_t original_size) {
  if (region.offset >= original_size || region.data.empty()) return 0;
  return std::min<std::uint64_t>(region.data.size(), original_size - region.offset);
}

// Puts regions in ascending order and apart from each other, so that every
// byte of a file has one new value and one original. Overlapping regions are
// merged into buffers of `storage`, the later region winning, as if they
// had been written in their order. Regions that are in order already (as
// the table and the index hand them over) stay where they are.
void normalize_regions(std::vector<Region>* regions,
                       std::vector<std::vector<std::uint8_t>>* storage) {
  bool apart = true;
  for (std::size_t i = 1; apart && i < regions->size(); ++i)
    apart = (*regions)[i - 1].offset + (*regions)[i - 1].data.size() <= (*regions)[i].offset;
  if (apart) {
    std::erase_if(*regions, [](const Region& r) { return r.data.empty(); });
    return;
  }
  const std::vector<Region> given = std::move(*regions);
  std::vector<std::size_t> order(given.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return given[a].offset < given[b].offset; });
  std::vector<Region> out;
  for (std::size_t k = 0; k < order.size();) {
    const Region& first = given[order[k]];
    if (first.data.empty()) {
      ++k;
      continue;
    }
    std::uint64_t end = first.offset + first.data.size();
    std::size_t last = k + 1;
    while (last < order.size() && given[order[last]].offset < end) {
      end = std::max<std::uint64_t>(end, given[order[last]].offset + given[order[last]].data.size());
      ++last;
    }
    if (last == k + 1) {
      out.push_back(first);
    } else {
      // Apply the overlapping ones in their given order over the extent.
      std::vector<std::size_t> group(order.begin() + static_cast<std::ptrdiff_t>(k),
                                     order.begin() + static_cast<std::ptrdiff_t>(last));
      std::sort(group.begin(), group.end());
      std::vector<std::uint8_t> merged(end - first.offset);
      std::vector<bool> covered(merged.size(), false);
      for (std::size_t i : group) {
        const Region& r = given[i];
        std::copy(r.data.begin(), r.data.end(),
                  merged.begin() + static_cast<std::ptrdiff_t>(r.offset - first.offset));
        std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(r.offset - first.offset),
                    r.data.size(), true);
      }
      // A gap inside the extent keeps the file's bytes: read them, as
      // originals, when the journal is made. Split the extent there.
      std::size_t at = 0;
      storage->push_back(std::move(merged));
      const std::vector<std::uint8_t>& bytes = storage->back();
      while (at < bytes.size()) {
        std::size_t stop = at;
        while (stop < bytes.size() && covered[stop]) ++stop;
        if (stop > at) out.push_back(Region{first.offset + at, std::span(bytes).subspan(at, stop - at), {}});
        while (stop < bytes.size() && !covered[stop]) ++stop;
        at = stop;
      }
    }
    k = last;
  }
  *regions = std::move(out);
}

// Whether a change's one-byte changes can be taken as they are: ascending,
// inside the original size, and on no byte a region (normalized) changes.
bool bytes_apart(const FileChange& change) {
  const std::vector<Region>& regions = change.regions;
  std::size_t r = 0;
  for (std::size_t i = 0; i < change.bytes.size(); ++i) {
    const std::uint64_t offset = change.bytes[i].offset;
    if (offset >= change.original_size || (i > 0 && offset <= change.bytes[i - 1].offset))
      return false;
    while (r < regions.size() && regions[r].offset + regions[r].data.size() <= offset) ++r;
    if (r < regions.size() && regions[r].offset <= offset) return false;
  }
  return true;
}

// A normalized change's regions and one-byte changes merged in ascending
// order, each seen as a region. A copy replays the same order from where it
// was taken.
class ChangeOrder {
 public:
  explicit ChangeOrder(const FileChange& change) : change_(&change) {}
  bool done() const {
    return region_ == change_->regions.size() && byte_ == change_->bytes.size();
  }
  // The first change not yet taken; only while !done().
  Region front() const {
    if (!byte_first()) return change_->regions[region_];
    const ByteChange& byte = change_->bytes[byte_];
    return Region{byte.offset, std::span(&byte.value, 1), std::span(&byte.original, 1)};
  }
  void pop() { byte_first() ? ++byte_ : ++region_; }

 private:
  bool byte_first() const {
    return byte_ < change_->bytes.size() &&
           (region_ == change_->regions.size() ||
            change_->bytes[byte_].offset < change_->regions[region_].offset);
  }
  const FileChange* change_;
  std::size_t region_ = 0, byte_ = 0;
};

// Where a change leaves its file's end when it names no new size.
std::uint64_t end_of_change(const FileChange& change) {
  std::uint64_t end = change.original_size;
  if (!change.regions.empty())
    end = std::max(end, change.regions.back().offset + change.regions.back().data.size());
  if (!change.bytes.empty()) end = std::max(end, change.bytes.back().offset + 1);
  return end;
}

}  // namespace

// Normalizes a change: its regions, and its one-byte changes apart from them.
// One-byte changes that are not apart become regions of their own, ahead of
// the given ones so that those win, and are normalized with them.
void normalize(FileChange* change, std::vector<std::vector<std::uint8_t>>* storage) {
  normalize_regions(&change->regions, storage);
  if (bytes_apart(*change)) return;
  std::vector<std::uint8_t>& held = storage->emplace_back(2 * change->bytes.size());
  std::vector<Region> regions;
  regions.reserve(change->bytes.size() + change->regions.size());
  for (std::size_t i = 0; i < change->bytes.size(); ++i) {
    const ByteChange& byte = change->bytes[i];
    held[2 * i] = byte.value;
    held[2 * i + 1] = byte.original;
    regions.push_back(Region{byte.offset, std::span(&held[2 * i], 1),
                             byte.offset < change->original_size ? std::span(&held[2 * i + 1], 1)
                                                                 : std::span<const std::uint8_t>()});
  }
  regions.insert(regions.end(), change->regions.begin(), change->regions.end());
  change->bytes.clear();
  change->regions = std::move(regions);
  normalize_regions(&change->regions, storage);
}

// Writes the journal entry of one normalized change: its file's identity and
// sizes, then per region the original bytes (given, or read from the file;
// regions close to each other share one read) and the CRCs of the new
// bytes. A one-byte change is a region of one byte there.
status_t write_file_entry(JournalWriter& out, const FileChange& change) {
  File::Identity identity;
  if (status_t st = change.file->identity(&identity); st != DB_OK) return st;
  const std::vector<Region>& regions = change.regions;
  const std::uint64_t original_size = change.original_size;
  const std::uint64_t new_size = change.new_size.value_or(end_of_change(change));
  std::vector<std::uint64_t> tail_pieces;
  if (new_size < original_size)
    for (std::uint64_t at = new_size; at < original_size; at += kTailPiece) tail_pieces.push_back(at);

  out.text(name_of(change.file->path()));
  out.u64(identity.device);
  out.u64(identity.inode);
  out.u64(original_size);
  out.u64(new_size);
  out.u32(static_cast<std::uint32_t>(regions.size() + change.bytes.size() + tail_pieces.size()));

  // A one-byte change goes in with the regions, in offset order. Nearly all
  // of them hold one of two values: the last value's CRC is kept.
  std::size_t next_byte = 0;
  std::uint8_t crc_value = 0;
  std::uint32_t value_crc = crc32(std::span(&crc_value, 1));
  auto write_bytes_before = [&](std::uint64_t limit) {
    for (; next_byte < change.bytes.size() && change.bytes[next_byte].offset < limit; ++next_byte) {
      const ByteChange& byte = change.bytes[next_byte];
      if (byte.value != crc_value) {
        crc_value = byte.value;
        value_crc = crc32(std::span(&crc_value, 1));
      }
      // Made whole, then copied: the writer's buffer takes it in one piece.
      std::array<std::uint8_t, 21> entry;  // offset, new and saved length 1, original, CRC
      put_u64(entry.data(), byte.offset);
      put_u32(entry.data() + 8, 1);
      put_u32(entry.data() + 12, 1);
      entry[16] = byte.original;
      put_u32(entry.data() + 17, value_crc);
      out.bytes(entry);
    }
  };

  constexpr std::uint64_t kMaxGap = 4096;        // bytes between regions read along
  constexpr std::uint64_t kMaxSpan = 64 * 1024;  // bytes of one shared read
  std::vector<std::uint8_t> span;  // file bytes from span_offset, read for several regions
  std::uint64_t span_offset = 0;
  std::vector<std::uint8_t> scratch;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Region& region = regions[i];
    if (region.data.size() > kMaxRegionLength) return DB_ERR_TOO_LARGE;
    write_bytes_before(region.offset);
    const std::uint64_t inside = inside_length(region, original_size);
    std::span<const std::uint8_t> saved;
    if (inside > 0 && region.original.size() >= inside) {
      saved = region.original.first(inside);
    } else if (inside > 0) {
      const bool covered = !span.empty() && region.offset >= span_offset &&
                           region.offset + inside <= span_offset + span.size();
      if (!covered && inside <= kMaxSpan) {
        // Stretch the read over the following regions that need reading and
        // lie close after this one.
        std::uint64_t end = region.offset + inside;
        for (std::size_t j = i + 1; j < regions.size(); ++j) {
          const Region& next = regions[j];
          const std::uint64_t next_inside = inside_length(next, original_size);
          if (next_inside == 0 || next.original.size() >= next_inside) continue;
          if (next.offset - end > kMaxGap || next.offset + next_inside - region.offset > kMaxSpan)
            break;
          end = next.offset + next_inside;
        }
        span_offset = region.offset;
        span.resize(end - region.offset);
        if (status_t st = change.file->read_at(span_offset, span); st != DB_OK) return st;
      }
      if (covered || inside <= kMaxSpan) {
        saved = std::span(span).subspan(region.offset - span_offset, inside);
      } else {
        scratch.resize(inside);
        if (status_t st = change.file->read_at(region.offset, scratch); st != DB_OK) return st;
        saved = scratch;
      }
    }
    out.u64(region.offset);
    out.u32(static_cast<std::uint32_t>(region.data.size()));
    out.u32(static_cast<std::uint32_t>(saved.size()));
    out.bytes(saved);
    for_each_piece(region.offset, region.data.size(), original_size, new_size,
                   [&](std::uint64_t a, std::uint64_t b) {
                     out.u32(crc32(region.data.subspan(a - region.offset, b - a)));
                   });
  }
  write_bytes_before(std::numeric_limits<std::uint64_t>::max());
  for (std::uint64_t at : tail_pieces) {
    scratch.resize(std::min(kTailPiece, original_size - at));
    if (status_t st = change.file->read_at(at, scratch); st != DB_OK) return st;
    out.u64(at);
    out.u32(0);
    out.u32(static_cast<std::uint32_t>(scratch.size()));
    out.bytes(scratch);
  }
  return out.status();
}

// Writes a change's new bytes and size. Regions close to each other inside
// the file (the deletion flags of a purge lie a record apart) go out in one
// write of the span that covers them, the bytes between as the file holds
// them (a span of regions that meet, as index pages do, reads nothing). A
// span never reaches over a 4 KiB page no region touches, so the pages the
// system writes back are the same, the system calls a few.
status_t write_change(FileChange& change) {
  constexpr std::uint64_t kMaxSpan = 64 * 1024;  // bytes of one shared write
  const std::uint64_t size = change.file->size();
  // A large change has the disk take what it wrote while it writes the
  // rest, so that the sync of the round waits for less.
  WriteBackPacer write_back(change.file, 256 * 1024);
  std::vector<std::uint8_t> span;
  for (ChangeOrder order(change); !order.done();) {
    const ChangeOrder span_start = order;
    const Region first = order.front();
    order.pop();
    const std::uint64_t start = first.offset;
    std::uint64_t end = start + first.data.size();
    std::size_t count = 1;
    bool gaps = false;  // bytes between the regions, which the span takes from the file
    for (; !order.done(); order.pop(), ++count) {
      const Region next = order.front();
      const std::uint64_t next_end = next.offset + next.data.size();
      if (next.offset / kSystemPage > (end - 1) / kSystemPage + 1 || next_end - start > kMaxSpan ||
          next_end > size)
        break;
      gaps = gaps || next.offset != end;
      end = next_end;
    }
    status_t st = DB_OK;
    if (count == 1) {
      st = change.file->write_at(start, first.data);
    } else {
      span.resize(end - start);
      if (gaps) st = change.file->read_at(start, span);
      ChangeOrder in_span = span_start;
      for (std::size_t k = 0; st == DB_OK && k < count; ++k, in_span.pop()) {
        const Region region = in_span.front();
        std::copy(region.data.begin(), region.data.end(),
                  span.begin() + static_cast<std::ptrdiff_t>(region.offset - start));
      }
      if (st == DB_OK) st = change.file->write_at(start, span);
    }
    if (st != DB_OK) return st;
    write_back.wrote(start, end - start);
  }
  if (change.new_size && *change.new_size != change.file->size())
    return change.file->truncate(*change.new_size);
  return DB_OK;
}

}  // namespace xbase::journal_internal
