// The splitting of a command line into options and operands (options.h).
#include "tools/agendadb/options.h"

#include <string_view>

namespace agendadb {

std::optional<std::string> ParsedWords::value(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

namespace {

// Whether the word is an option: '-' and more, but not '-' and a digit.
bool is_option(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

const Option* by_name(std::span<const Option* const> takes, std::string_view name) {
  for (const Option* option : takes)
    if (name == option->name) return option;
  return nullptr;
}

const Option* by_letter(std::span<const Option* const> takes, char letter) {
  for (const Option* option : takes)
    if (option->letter != 0 && option->letter == letter) return option;
  return nullptr;
}

}  // namespace

std::string split_words(std::span<const std::string> words, std::span<const Option* const> takes,
                        bool stop_at_operand, ParsedWords* out, std::size_t* next) {
  bool options_ended = false;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (options_ended || !is_option(word)) {
      if (stop_at_operand) break;
      out->operands.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      if (stop_at_operand) {
        ++i;
        break;
      }
      continue;
    }
    // The option, how the user spelt it, and a value joined to it.
    const Option* option = nullptr;
    std::string spelt;
    std::optional<std::string> joined;
    if (word[1] == '-') {
      const std::size_t equals = word.find('=');
      spelt = word.substr(0, equals);
      option = by_name(takes, std::string_view(spelt).substr(2));
      if (equals != std::string::npos) joined = word.substr(equals + 1);
    } else {
      spelt = word.substr(0, 2);
      option = by_letter(takes, word[1]);
      if (word.size() > 2) joined = word.substr(2);
      // A flag's letter stands alone: "-hx" is no option of ours.
      if (option && !option->value && joined) option = nullptr, spelt = word;
    }
    if (!option) return "unknown option '" + spelt + "'";
    if (!option->value) {
      if (joined) return spelt + " takes no value";
      out->options[option->name] = "";
      continue;
    }
    std::string value;
    if (joined) {
      value = *joined;
    } else if (i + 1 < words.size()) {
      value = words[++i];
    }
    if (value.empty()) return spelt + " needs " + option->needs;
    out->options[option->name] = value;
  }
  if (next) *next = i;
  return {};
}

bool asks_for_help(std::span<const std::string> words) {
  for (const std::string& word : words) {
    if (word == "--") return false;
    if (word == "--help" || word == "-h") return true;
  }
  return false;
}

std::string option_heading(const Option& option) {
  std::string heading;
  if (option.letter) heading = std::string("-") + option.letter + ", ";
  heading += std::string("--") + option.name;
  if (option.value) heading += std::string("=") + option.value;
  return heading;
}

}  // namespace agendadb
