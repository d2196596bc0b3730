// The signature word at the start of an NTX header, and which of its flags
// this engine honours.
//
// The low byte is a bit field. Bits 1 and 2 both set name the NTX type, so
// 6 is a plain index; the whole word 3 is the signature of very old files.
// The other bits are flags:
//
//   0x01  a FOR condition is stored in the header: only the records that
//         meet it have keys
//   0x08  a partial (temporary) index, built over a scope: the keys of some
//         records only, not kept up to date
//   0x10  the extended lock: programs sharing the file take their lock byte
//         at offset 0xFFFFFFFF instead of 1,000,000,000; not a byte of the
//         layout changes
//   0x20, 0x40, 0x80 and the high byte: reserved, of no known meaning
//
// An index whose only flag is the extended lock is read and written like a
// plain one, and a rebuild writes the flag again: the other programs choose
// their lock byte by it, and this engine locks the whole file anyway. Every
// other flag changes which records have keys or what a key means, so such an
// index is refused with DB_ERR_UNSUPPORTED rather than misread or spoilt.
#pragma once

#include <cstdint>
#include <string>

#include "xbase/util/status.h"

namespace xbase {

inline constexpr std::uint16_t kNtxPlainSignature = 6;
inline constexpr std::uint16_t kNtxOldSignature = 3;
inline constexpr std::uint16_t kNtxExtendedLockFlag = 0x10;
// The flags that leave the layout and the keys as a plain index has them.
inline constexpr std::uint16_t kNtxKeptFlags = kNtxExtendedLockFlag;

struct NtxSignature {
  // DB_OK, DB_ERR_NOT_INDEX (not an NTX signature at all) or
  // DB_ERR_UNSUPPORTED (an NTX signature with a flag this engine refuses).
  status_t status = DB_OK;
  std::uint16_t kept_flags = 0;     // the flags a rebuild writes again
  std::uint16_t refused_flags = 0;  // set with DB_ERR_UNSUPPORTED
};

// Reads a signature word.
NtxSignature parse_ntx_signature(std::uint16_t word);

// The signature word a new index gets when it replaces one that carried
// `kept_flags`: the plain signature with those of them that are kept.
std::uint16_t ntx_signature_with(std::uint16_t kept_flags);

// What the kept flags of an accepted signature word are, for a report:
// "signature 0x0016: flag 0x10 (the extended lock) is kept on every write".
// Empty for a word without them.
std::string ntx_signature_note(std::uint16_t word);

// Why an index with this signature word is refused, naming each refused
// flag: "signature 0x0007: flag 0x01 (a FOR condition) is not supported".
// Empty for a word that is accepted or is no NTX signature at all.
std::string ntx_signature_refusal(std::uint16_t word);

}  // namespace xbase
