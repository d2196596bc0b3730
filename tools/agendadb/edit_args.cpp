// The command lines of the hand edits and the upkeep of the files: add,
// set, recall, backup, restore and history.
//
//   add AGENDA BBS NAME... [--order N]
//   set AGENDA [--bbs NAME] ORDER FIELD=VALUE...
//   recall AGENDA [--bbs NAME] ORDER...  |  recall AGENDA --record N
//   backup DIR  |  restore DIR
//   history [AGENDA]
//
// Options may stand anywhere after the command; a word holding "=" is an
// assignment, whatever it begins with. Agenda and BBS names are
// upper-cased (ASCII letters only), as the run upper-cases its own. A
// malformed line says what is wrong on one line of stderr and gives status 2.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

int bad(const std::string& command, const std::string& why) {
  return usage_error(command + ": " + why);
}

struct Parsed {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> bbs, record, order;
};

// Splits the words: options among `takes` ("bbs", "record"), assignments
// when `assignments`, operands. Empty when they parse, else why not.
std::string parse(const std::vector<std::string>& words, const std::vector<std::string>& takes,
                  bool assignments, Parsed* out) {
  auto takes_option = [&](const std::string& word) {
    for (const std::string& t : takes)
      if (word == "--" + t) return true;
    return false;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const std::size_t equals = word.find('=');
    if (assignments && equals != std::string::npos && equals > 0 && word[0] != '-') {
      out->fields.emplace_back(word.substr(0, equals), word.substr(equals + 1));
    } else if (takes_option(word)) {
      if (i + 1 == words.size()) return word + " needs a value";
      (word == "--bbs" ? out->bbs : word == "--order" ? out->order : out->record) = words[++i];
    } else if (word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9')) {
      return "unknown option " + word;
    } else {
      out->operands.push_back(word);
    }
  }
  if (out->bbs && (out->bbs->empty() || out->bbs->size() > BBS_NAME_MAX))
    return "a BBS name has 1 to " + std::to_string(BBS_NAME_MAX) + " characters";
  if (out->bbs) *out->bbs = upper(*out->bbs);
  return {};
}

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

const char* kNotOrderCode = "' is not an order code from 1 to 255";

}  // namespace

std::optional<int> run_edit_command(const std::string& dir, const std::vector<std::string>& args) {
  const std::string& command = args[0];
  const std::vector<std::string> words(args.begin() + 1, args.end());
  Parsed p;
  if (command == "add") {
    if (std::string why = parse(words, {"order"}, false, &p); !why.empty()) return bad(command, why);
    if (p.operands.size() < 3) return bad(command, "an agenda, a BBS and one file name or more");
    if (!valid_agenda(p.operands[0])) return bad(command, kAgendaLength);
    if (!valid_bbs(p.operands[1]))
      return bad(command, "a BBS name has 1 to 8 characters and no blank, path or control character");
    AddRequest request{upper(p.operands[0]), upper(p.operands[1]), {}, std::nullopt};
    if (p.order) {
      std::optional<std::int64_t> code = number(*p.order, 1, HIGHEST_ORDER_CODE);
      if (!code) return bad(command, "'" + *p.order + kNotOrderCode);
      request.order = static_cast<int>(*code);
    }
    for (std::size_t i = 2; i < p.operands.size(); ++i) {
      const std::string& name = p.operands[i];
      if (name.empty() || name.size() > FILE_NAME_MAX)
        return bad(command, "a file name has 1 to " + std::to_string(FILE_NAME_MAX) +
                                " characters, not " + std::to_string(name.size()));
      request.names.push_back(upper(name));
    }
    return run_add(dir, request);
  }
  if (command == "set") {
    if (std::string why = parse(words, {"bbs"}, true, &p); !why.empty()) return bad(command, why);
    if (p.operands.size() != 2 || p.fields.empty())
      return bad(command, "an agenda, one order code and FIELD=VALUE once or more");
    if (!valid_agenda(p.operands[0])) return bad(command, kAgendaLength);
    std::optional<std::int64_t> code = number(p.operands[1], 1, HIGHEST_ORDER_CODE);
    if (!code) return bad(command, "'" + p.operands[1] + kNotOrderCode);
    return run_set(dir, SetRequest{upper(p.operands[0]), p.bbs, static_cast<int>(*code), p.fields});
  }
  if (command == "recall") {
    if (std::string why = parse(words, {"bbs", "record"}, false, &p); !why.empty())
      return bad(command, why);
    if (p.operands.empty()) return bad(command, "an agenda and one order code or more");
    if (!valid_agenda(p.operands[0])) return bad(command, kAgendaLength);
    RecallRequest request{upper(p.operands[0]), p.bbs, {}, std::nullopt};
    if (p.record) {
      std::optional<std::int64_t> recno = number(*p.record, 1, 0xFFFFFFFF);
      if (!recno) return bad(command, "'" + *p.record + "' is not a record number");
      if (p.operands.size() != 1) return bad(command, "order codes or --record, not both");
      request.record = static_cast<std::uint32_t>(*recno);
    } else if (p.operands.size() < 2) {
      return bad(command, "an agenda and one order code or more");
    }
    for (std::size_t i = 1; i < p.operands.size(); ++i) {
      std::optional<std::int64_t> code = number(p.operands[i], 1, HIGHEST_ORDER_CODE);
      if (!code) return bad(command, "'" + p.operands[i] + kNotOrderCode);
      request.codes.insert(static_cast<int>(*code));
    }
    return run_recall(dir, request);
  }
  if (command == "backup" || command == "restore") {
    if (std::string why = parse(words, {}, false, &p); !why.empty()) return bad(command, why);
    if (p.operands.size() != 1 || p.operands[0].empty()) return bad(command, "one directory");
    return command == "backup" ? run_backup(dir, p.operands[0]) : run_restore(dir, p.operands[0]);
  }
  if (command == "history") {
    if (std::string why = parse(words, {}, false, &p); !why.empty()) return bad(command, why);
    if (p.operands.size() > 1) return bad(command, "one agenda at most");
    if (!p.operands.empty() && !valid_agenda(p.operands[0])) return bad(command, kAgendaLength);
    return run_history(dir, p.operands.empty() ? "" : upper(p.operands[0]));
  }
  return std::nullopt;
}

}  // namespace agendadb
