// The command line of agendadb, split the way GNU tools split theirs.
//
//   --name VALUE, --name=VALUE    a long option and its value
//   -x VALUE, -xVALUE             a short one
//   --flag, -f                    an option without a value (--flag=x is refused)
//   --                            ends the options: every word after it is an operand
//   -                             an operand (as is a word of '-' and a digit)
//
// Options and operands may come in any order. A value is never empty. A
// repeated option keeps its last value. Long options are not abbreviated:
// a script written today keeps its meaning when an option is added.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace agendadb {

// One option, as a command takes it and as its help shows it.
struct Option {
  const char* name;         // the long name, without "--"
  char letter;              // the short name, or 0
  const char* value;        // what the value is called ("NAME"), or null for a flag
  const char* needs;        // for the message when it is missing: "a BBS name"
  const char* help;         // one line of COMMAND --help
};

// The words of a command line once split.
struct ParsedWords {
  std::vector<std::string> operands;
  std::map<std::string, std::string> options;  // by long name; "" for a flag

  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::optional<std::string> value(const std::string& name) const;
};

// Splits `words` by the options of `takes` into *out (added to what it
// holds). With `stop_at_operand`, it stops at the first operand (or after
// "--") and *next receives where it stopped; else it takes every word.
// Empty when they split, else what is wrong ("unknown option '--frob'",
// "--bbs needs a BBS name", "--pending takes no value").
std::string split_words(std::span<const std::string> words, std::span<const Option* const> takes,
                        bool stop_at_operand, ParsedWords* out, std::size_t* next = nullptr);

// Whether the words ask for help (-h or --help before any "--").
bool asks_for_help(std::span<const std::string> words);

// "--name", or "-x, --name", then "=VALUE": how the help shows an option.
std::string option_heading(const Option& option);

}  // namespace agendadb
