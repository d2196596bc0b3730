// CRC-32 as zip and PNG compute it (reflected, polynomial 0xEDB88320), for
// the journal's checksums and for recognising a file by what it holds.
#pragma once

#include <cstdint>
#include <span>

namespace xbase {

// The CRC of `bytes` continued from `crc` (0 to start).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace xbase
