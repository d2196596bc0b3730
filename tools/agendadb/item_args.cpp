// The operands and options of the item commands: list, done, undone,
// remove, export, import and preview, checked and turned into the requests
// the commands take.
//
//   list [AGENDA] [--bbs NAME] [--pending] [--encoding CP | --raw]
//   done|undone|remove AGENDA [--bbs NAME] ORDER... [--encoding CP | --raw]
//   export [AGENDA] [--format csv|json] [--encoding CP | --raw]
//   import [FILE] [--encoding CP | --raw]
//   preview AGENDA BBS [--encoding CP | --raw]
//
// Names are upper-cased (ASCII letters only), as the run upper-cases its
// own. A name given as UTF-8 text is taken in the code page of --encoding
// (437 without it), so that the names list shows can be typed as shown;
// other bytes, and every name with --raw, are taken as they are (the bytes
// a console in the table's code page gives). A malformed line says what is
// wrong and gives status 2.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

bool valid_agenda(const std::string& name) { return !name.empty() && name.size() <= AGENDA_NAME_MAX; }

const std::string kAgendaLength = "an agenda name has 1 to " + std::to_string(AGENDA_NAME_MAX) +
                                  " characters";

// The BBS of --bbs, as name_bytes() takes it; nothing, and why, when the
// name is too long.
std::optional<std::string> bbs_option(const Invocation& call, const xbase::CodePage* page,
                                      std::string* why) {
  std::optional<std::string> bbs = call.words.value("bbs");
  if (bbs) *bbs = name_bytes(*bbs, page);
  if (bbs && bbs->size() > BBS_NAME_MAX) {
    *why = "a BBS name has 1 to " + std::to_string(BBS_NAME_MAX) + " characters";
    return std::nullopt;
  }
  return bbs;
}

// The agenda operand, if any, as name_bytes() takes it; false (with why)
// for a bad one.
bool optional_agenda(const Invocation& call, const xbase::CodePage* page,
                     std::optional<std::string>* agenda, std::string* why) {
  const std::vector<std::string>& operands = call.words.operands;
  if (operands.size() > 1) {
    *why = "one agenda at most";
    return false;
  }
  if (operands.empty()) return true;
  *agenda = name_bytes(operands[0], page);
  if (!valid_agenda(**agenda)) {
    *why = kAgendaLength;
    return false;
  }
  return true;
}

}  // namespace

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

std::string name_bytes(const std::string& word, const xbase::CodePage* page) {
  std::string bytes;
  std::size_t bad_at = 0;
  if (!page || !page->encode(word, &bytes, &bad_at)) bytes = word;
  return upper(bytes);
}

bool text_encoding(const Invocation& call, const xbase::CodePage** page, std::string* why) {
  const std::optional<std::string> name = call.words.value("encoding");
  if (name && call.words.has("raw")) {
    *why = "--encoding and --raw exclude each other";
    return false;
  }
  if (call.words.has("raw")) {
    *page = nullptr;
    return true;
  }
  *page = xbase::CodePage::find(name ? *name : kDefaultCodePage);
  if (!*page) {
    *why = "unknown code page '" + *name + "': " + xbase::CodePage::known_names() + " are known";
    return false;
  }
  return true;
}

int list_command(const Invocation& call) {
  ListFilter filter;
  std::string why;
  if (!text_encoding(call, &filter.page, &why)) return command_usage_error(call, why);
  if (!optional_agenda(call, filter.page, &filter.agenda, &why))
    return command_usage_error(call, why);
  filter.bbs = bbs_option(call, filter.page, &why);
  if (!why.empty()) return command_usage_error(call, why);
  filter.pending = call.words.has("pending");
  return run_list(call.dir, filter);
}

int mark_command(const Invocation& call) {
  const std::vector<std::string>& operands = call.words.operands;
  const std::string command = call.command->name;
  if (operands.size() < 2) return command_usage_error(call, "an agenda and one order code or more");
  MarkRequest request;
  std::string why;
  if (!text_encoding(call, &request.page, &why)) return command_usage_error(call, why);
  request.action = command == "done"     ? MarkAction::done
                   : command == "undone" ? MarkAction::undone
                                         : MarkAction::remove;
  request.agenda = name_bytes(operands[0], request.page);
  if (!valid_agenda(request.agenda)) return command_usage_error(call, kAgendaLength);
  request.bbs = bbs_option(call, request.page, &why);
  if (!why.empty()) return command_usage_error(call, why);
  for (std::size_t i = 1; i < operands.size(); ++i) {
    std::optional<int> code = order_code(operands[i]);
    if (!code)
      return command_usage_error(call, "'" + operands[i] + "' is not an order code from 1 to 255");
    request.codes.insert(*code);
  }
  return run_mark(call.dir, request);
}

int export_command(const Invocation& call) {
  std::optional<std::string> agenda;
  const xbase::CodePage* page = nullptr;
  std::string why;
  if (!text_encoding(call, &page, &why)) return command_usage_error(call, why);
  if (!optional_agenda(call, page, &agenda, &why)) return command_usage_error(call, why);
  const std::optional<std::string> format = call.words.value("format");
  if (format && *format != "csv" && *format != "json")
    return command_usage_error(call, "the format is csv or json");
  return run_export(call.dir, agenda, format == "json" ? ExportFormat::json : ExportFormat::csv,
                    page);
}

int import_command(const Invocation& call) {
  const std::vector<std::string>& operands = call.words.operands;
  if (operands.size() > 1) return command_usage_error(call, "one file at most");
  const xbase::CodePage* page = nullptr;
  std::string why;
  if (!text_encoding(call, &page, &why)) return command_usage_error(call, why);
  return run_import(call.dir, operands.empty() ? "-" : operands[0], page);
}

int preview_command(const Invocation& call) {
  const std::vector<std::string>& operands = call.words.operands;
  if (operands.size() != 2) return command_usage_error(call, "an agenda and a BBS name");
  const xbase::CodePage* page = nullptr;
  std::string why;
  if (!text_encoding(call, &page, &why)) return command_usage_error(call, why);
  return run_preview(call.dir, operands[0], operands[1], page);
}

}  // namespace agendadb
