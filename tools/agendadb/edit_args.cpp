// The operands and options of the hand edits and the upkeep of the files:
// add, set, recall, backup, restore and history, checked and turned into
// the requests the commands take.
//
//   add AGENDA BBS NAME... [--order N] [--encoding CP | --raw]
//   set AGENDA [--bbs NAME] ORDER FIELD=VALUE... [--encoding CP | --raw]
//   recall AGENDA [--bbs NAME] ORDER... | recall AGENDA --record N
//   backup DIR  |  restore DIR
//   history [AGENDA]
//
// Names are taken as the item commands take them (name_bytes(): upper-cased,
// UTF-8 text in the code page of --encoding, 437 without it); so are the file
// names of add and the values of set, which are not upper-cased. A
// malformed line says what is wrong and gives status 2.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

const std::string kAgendaLength =
    "an agenda name has 1 to " + std::to_string(AGENDA_NAME_MAX) + " characters";

bool valid_agenda(const std::string& name) {
  return !name.empty() && name.size() <= AGENDA_NAME_MAX;
}

// A BBS name as the run takes it: 1 to 8 printable characters, no blank.
bool valid_bbs(const std::string& name) {
  if (name.empty() || name.size() > BBS_NAME_MAX) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

// A decimal number from `low` to `high`, digits only.
std::optional<std::int64_t> number(const std::string& word, std::int64_t low, std::int64_t high) {
  if (word.empty() || word.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::string not_order_code(const std::string& word) {
  return "'" + word + "' is not an order code from 1 to 255";
}

// The BBS of --bbs, as name_bytes() takes it; false (with why) for a bad one.
bool bbs_choice(const Invocation& call, const xbase::CodePage* page,
                std::optional<std::string>* bbs, std::string* why) {
  if (std::optional<std::string> given = call.words.value("bbs")) {
    *bbs = name_bytes(*given, page);
    if (!valid_bbs(**bbs)) {
      *why = "a BBS name has 1 to 8 characters and no blank, path or control character";
      return false;
    }
  }
  return true;
}

// Text given on the command line as the bytes the table keeps.
std::string text_bytes(const std::string& word, const xbase::CodePage* page) {
  std::string bytes;
  std::size_t bad_at = 0;
  if (!page || !page->encode(word, &bytes, &bad_at)) bytes = word;
  return bytes;
}

}  // namespace

int add_command(const Invocation& call) {
  const std::vector<std::string>& operands = call.words.operands;
  AddRequest request;
  std::string why;
  if (!text_encoding(call, &request.page, &why)) return command_usage_error(call, why);
  if (operands.size() < 3)
    return command_usage_error(call, "an agenda, a BBS and one file name or more");
  request.agenda = name_bytes(operands[0], request.page);
  request.bbs = name_bytes(operands[1], request.page);
  if (!valid_agenda(request.agenda)) return command_usage_error(call, kAgendaLength);
  if (!valid_bbs(request.bbs))
    return command_usage_error(
        call, "a BBS name has 1 to 8 characters and no blank, path or control character");
  if (std::optional<std::string> first = call.words.value("order")) {
    std::optional<std::int64_t> code = number(*first, 1, HIGHEST_ORDER_CODE);
    if (!code) return command_usage_error(call, not_order_code(*first));
    request.order = static_cast<int>(*code);
  }
  for (std::size_t i = 2; i < operands.size(); ++i) {
    std::string name = name_bytes(operands[i], request.page);
    if (name.empty() || name.size() > FILE_NAME_MAX)
      return command_usage_error(call, "a file name has 1 to " + std::to_string(FILE_NAME_MAX) +
                                           " characters, not " + std::to_string(name.size()));
    request.names.push_back(std::move(name));
  }
  return run_add(call.dir, request);
}

int set_command(const Invocation& call) {
  SetRequest request;
  std::string why;
  if (!text_encoding(call, &request.page, &why)) return command_usage_error(call, why);
  std::vector<std::string> plain;
  for (const std::string& word : call.words.operands) {
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
      plain.push_back(word);
    } else {
      request.fields.emplace_back(word.substr(0, equals),
                                  text_bytes(word.substr(equals + 1), request.page));
    }
  }
  if (plain.size() != 2 || request.fields.empty())
    return command_usage_error(call, "an agenda, one order code and FIELD=VALUE once or more");
  request.agenda = name_bytes(plain[0], request.page);
  if (!valid_agenda(request.agenda)) return command_usage_error(call, kAgendaLength);
  std::optional<std::int64_t> code = number(plain[1], 1, HIGHEST_ORDER_CODE);
  if (!code) return command_usage_error(call, not_order_code(plain[1]));
  request.code = static_cast<int>(*code);
  if (!bbs_choice(call, request.page, &request.bbs, &why)) return command_usage_error(call, why);
  return run_set(call.dir, request);
}

int recall_command(const Invocation& call) {
  const std::vector<std::string>& operands = call.words.operands;
  RecallRequest request;
  std::string why;
  if (!text_encoding(call, &request.page, &why)) return command_usage_error(call, why);
  if (operands.empty()) return command_usage_error(call, "an agenda and one order code or more");
  request.agenda = name_bytes(operands[0], request.page);
  if (!valid_agenda(request.agenda)) return command_usage_error(call, kAgendaLength);
  if (!bbs_choice(call, request.page, &request.bbs, &why)) return command_usage_error(call, why);
  if (std::optional<std::string> record = call.words.value("record")) {
    std::optional<std::int64_t> recno = number(*record, 1, 0xFFFFFFFF);
    if (!recno) return command_usage_error(call, "'" + *record + "' is not a record number");
    if (operands.size() != 1) return command_usage_error(call, "order codes or --record, not both");
    request.record = static_cast<std::uint32_t>(*recno);
  } else if (operands.size() < 2) {
    return command_usage_error(call, "an agenda and one order code or more");
  }
  for (std::size_t i = 1; i < operands.size(); ++i) {
    std::optional<std::int64_t> code = number(operands[i], 1, HIGHEST_ORDER_CODE);
    if (!code) return command_usage_error(call, not_order_code(operands[i]));
    request.codes.insert(static_cast<int>(*code));
  }
  return run_recall(call.dir, request);
}

int backup_command(const Invocation& call) {
  const std::vector<std::string>& operands = call.words.operands;
  if (operands.size() != 1 || operands[0].empty()) return command_usage_error(call, "one directory");
  return run_backup(call.dir, operands[0]);
}

int restore_command(const Invocation& call) {
  const std::vector<std::string>& operands = call.words.operands;
  if (operands.size() != 1 || operands[0].empty()) return command_usage_error(call, "one directory");
  return run_restore(call.dir, operands[0]);
}

int history_command(const Invocation& call) {
  const std::vector<std::string>& operands = call.words.operands;
  if (operands.size() > 1) return command_usage_error(call, "one agenda at most");
  const xbase::CodePage* page = nullptr;
  std::string why;
  if (!text_encoding(call, &page, &why)) return command_usage_error(call, why);
  if (operands.empty()) return run_history(call.dir, "");
  const std::string agenda = name_bytes(operands[0], page);
  if (!valid_agenda(agenda)) return command_usage_error(call, kAgendaLength);
  return run_history(call.dir, agenda);
}

}  // namespace agendadb
