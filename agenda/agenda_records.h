// Agenda records and keys.
//
// The agenda table has eleven fields in a fixed order; the updater addresses
// them by number. An agenda is one header record (DONE "A") followed, in key
// order, by its items: pending ones (DONE "N" when written) and finished
// ones (DONE "Y"). The index key is AGENDA (10) + ID (8) + ORDER (1), blank
// padded, ORDER being one raw byte: the item's order code. A header's key
// has a blank ID and ORDER, so it sorts first in its agenda.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "xbase/format/dbf.h"
#include "xbase/util/status.h"

using xbase::status_t;

inline constexpr std::size_t AGENDA_NAME_MAX = 10;
inline constexpr std::size_t BBS_NAME_MAX = 8;
inline constexpr std::size_t FILE_NAME_MAX = 37;  // "XX" + name fills the 39 used of CMDSTR
inline constexpr std::size_t AGENDA_KEY_SIZE = 19;
inline constexpr const char* AGENDA_KEY_EXPRESSION = "AGENDA+ID+ORDER";
inline constexpr const char* AGENDA_TABLE_NAME = "agen40.DBF";
inline constexpr const char* AGENDA_INDEX_NAME = "agendas.NTX";

enum agenda_field : int {
  FIELD_AGENDA = 0,
  FIELD_DONE = 1,
  FIELD_ID = 2,
  FIELD_CMD = 3,
  FIELD_CMDSTR = 4,
  FIELD_PERM = 5,
  FIELD_TAG = 6,
  FIELD_ORDER = 7,
  FIELD_CONFERENCE = 8,
  FIELD_PARAMS = 9,
  FIELD_RUNDAYS = 10,
};

// The fields of the agenda table, in order: 157-byte records.
std::span<const xbase::FieldSpec> agenda_layout();

// The open agenda table and index, as handles of the table access layer.
struct agenda_files {
  std::int16_t table = -1;
  std::int16_t index = -1;
};

// Builds a key: the agenda name blank-padded to 10, the BBS name padded to
// 8 more, then the first byte of `order` if it has one, then NUL. Returns the
// key's length: 19, or 18 for an empty order text (the index pads it with a
// blank). Names longer than their room are cut there.
std::size_t build_agenda_key(std::span<char, AGENDA_KEY_SIZE + 1> out, std::string_view agenda,
                             std::string_view bbs, std::string_view order);

// Writes the header record of a new agenda and its index entry. DB_OK once
// both are added, else the failed operation's status.
status_t add_agenda_header(const agenda_files& files, std::string_view agenda);

// Writes one item record (DONE "N", CMDSTR "XX" + file name, the order code)
// and its index entry. DB_OK once both are added, else the failed
// operation's status.
status_t add_agenda_item(const agenda_files& files, std::string_view agenda, std::string_view bbs,
                         std::string_view file_name, std::uint8_t order);

// Creates an empty agenda table and index in `dir`; refuses to overwrite.
status_t create_agenda_files(const std::string& dir);
