// The command lines of the item commands: list, done, undone, remove,
// export and preview.
//
//   list [AGENDA] [--bbs NAME] [--pending]
//   done|undone|remove AGENDA [--bbs NAME] ORDER...
//   export [AGENDA] [--format csv|json]
//   preview AGENDA BBS
//
// Options may stand anywhere after the command. Names are upper-cased
// (ASCII letters only), as the run upper-cases its own. A malformed line
// says what is wrong on one line of stderr and gives status 2.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

// As the run upper-cases its arguments: ASCII letters, never the second
// byte of a double-byte character.
std::string upper(std::string text) {
  upper_case(text);
  return text;
}

int bad(const std::string& command, const std::string& why) {
  return usage_error(command + ": " + why);
}

// The operands and options after the command.
struct Parsed {
  std::vector<std::string> operands;
  std::optional<std::string> bbs, format;
  bool pending = false;
};

// Splits the words; the options a command takes are `takes` ("bbs",
// "pending", "format"). An empty string when they parse, else why not.
std::string parse(const std::vector<std::string>& words, const std::vector<std::string>& takes,
                  Parsed* out) {
  auto takes_option = [&](const std::string& name) {
    for (const std::string& t : takes)
      if (t == name) return true;
    return false;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--pending" && takes_option("pending")) {
      out->pending = true;
    } else if ((word == "--bbs" && takes_option("bbs")) ||
               (word == "--format" && takes_option("format"))) {
      if (i + 1 == words.size()) return word + " needs a value";
      (word == "--bbs" ? out->bbs : out->format) = words[++i];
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

bool valid_agenda(const std::string& name) { return !name.empty() && name.size() <= AGENDA_NAME_MAX; }

const std::string kAgendaLength = "an agenda name has 1 to " + std::to_string(AGENDA_NAME_MAX) +
                                  " characters";

// An order code as given on the command line: a decimal number from 1 to 255.
std::optional<int> order_code(const std::string& word) {
  if (word.empty() || word.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > HIGHEST_ORDER_CODE) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> run_item_command(const std::string& dir, const std::vector<std::string>& args) {
  const std::string& command = args[0];
  const std::vector<std::string> words(args.begin() + 1, args.end());
  Parsed p;
  if (command == "list") {
    if (std::string why = parse(words, {"bbs", "pending"}, &p); !why.empty()) return bad(command, why);
    if (p.operands.size() > 1) return bad(command, "one agenda at most");
    ListFilter filter{std::nullopt, p.bbs, p.pending};
    if (!p.operands.empty()) {
      if (!valid_agenda(p.operands[0])) return bad(command, kAgendaLength);
      filter.agenda = upper(p.operands[0]);
    }
    return run_list(dir, filter);
  }
  if (command == "done" || command == "undone" || command == "remove") {
    if (std::string why = parse(words, {"bbs"}, &p); !why.empty()) return bad(command, why);
    if (p.operands.size() < 2) return bad(command, "an agenda and one order code or more");
    if (!valid_agenda(p.operands[0])) return bad(command, kAgendaLength);
    MarkRequest request;
    request.action = command == "done"     ? MarkAction::done
                     : command == "undone" ? MarkAction::undone
                                           : MarkAction::remove;
    request.agenda = upper(p.operands[0]);
    request.bbs = p.bbs;
    for (std::size_t i = 1; i < p.operands.size(); ++i) {
      std::optional<int> code = order_code(p.operands[i]);
      if (!code) return bad(command, "'" + p.operands[i] + "' is not an order code from 1 to 255");
      request.codes.insert(*code);
    }
    return run_mark(dir, request);
  }
  if (command == "export") {
    if (std::string why = parse(words, {"format"}, &p); !why.empty()) return bad(command, why);
    if (p.operands.size() > 1) return bad(command, "one agenda at most");
    if (p.format && *p.format != "csv" && *p.format != "json")
      return bad(command, "the format is csv or json");
    std::optional<std::string> agenda;
    if (!p.operands.empty()) {
      if (!valid_agenda(p.operands[0])) return bad(command, kAgendaLength);
      agenda = upper(p.operands[0]);
    }
    return run_export(dir, agenda, p.format == "json" ? ExportFormat::json : ExportFormat::csv);
  }
  if (command == "preview") {
    if (std::string why = parse(words, {}, &p); !why.empty()) return bad(command, why);
    if (p.operands.size() != 2) return bad(command, "an agenda and a BBS name");
    return run_preview(dir, p.operands[0], p.operands[1]);
  }
  return std::nullopt;
}

}  // namespace agendadb
