#include "xbase/format/ntx_signature.h"

#include <cstdio>

namespace xbase {
namespace {

constexpr std::uint16_t kNtxTypeBits = 0x06;

// What a refused flag means, in a few words.
const char* flag_meaning(std::uint16_t flag) {
  switch (flag) {
    case 0x01: return "a FOR condition";
    case 0x08: return "a partial index";
    default: return "reserved, meaning unknown";
  }
}

std::string hex(unsigned value, int digits) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

}  // namespace

NtxSignature parse_ntx_signature(std::uint16_t word) {
  NtxSignature result;
  if (word == kNtxOldSignature) return result;
  if ((word & kNtxTypeBits) != kNtxTypeBits) {
    result.status = DB_ERR_NOT_INDEX;
    return result;
  }
  const std::uint16_t flags = word & static_cast<std::uint16_t>(~kNtxTypeBits);
  result.kept_flags = flags & kNtxKeptFlags;
  result.refused_flags = flags & static_cast<std::uint16_t>(~kNtxKeptFlags);
  if (result.refused_flags != 0) result.status = DB_ERR_UNSUPPORTED;
  return result;
}

std::uint16_t ntx_signature_with(std::uint16_t kept_flags) {
  return kNtxPlainSignature | (kept_flags & kNtxKeptFlags);
}

std::string ntx_signature_note(std::uint16_t word) {
  const NtxSignature signature = parse_ntx_signature(word);
  if (signature.status != DB_OK || signature.kept_flags == 0) return "";
  return "signature " + hex(word, 4) + ": flag 0x10 (the extended lock) is kept on every write";
}

std::string ntx_signature_refusal(std::uint16_t word) {
  const NtxSignature signature = parse_ntx_signature(word);
  if (signature.status != DB_ERR_UNSUPPORTED) return "";
  std::string flags;
  int count = 0;
  for (unsigned bit = 1; bit <= 0x8000; bit <<= 1) {
    if ((signature.refused_flags & bit) == 0) continue;
    if (count++ > 0) flags += ", ";
    flags += hex(bit, bit > 0xFF ? 4 : 2) + " (" + flag_meaning(static_cast<std::uint16_t>(bit)) +
             ")";
  }
  return "signature " + hex(word, 4) + ": flag" + (count > 1 ? "s " : " ") + flags +
         (count > 1 ? " are" : " is") + " not supported";
}

}  // namespace xbase
