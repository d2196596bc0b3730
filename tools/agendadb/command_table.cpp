// The commands of agendadb and their options, in one table, and the help
// made from it: agendadb --help lists every command's usage and summary,
// COMMAND --help tells one command's usage, what it does and its options,
// and a usage error shows the usage line of the command it concerns.
//
// A new command is one more entry of kCommands, its help beside it; the
// command line (agendadb.cpp) finds it by its name and splits its words by
// its options.
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

// The options of every command.
const Option kDirectory{"directory", 'C', "DIR", "a directory",
                        "the files of DIR, not those of the current directory"};
const Option kWait{"wait", 0, "SECONDS", "a number of seconds",
                   "retry a file another program holds, SECONDS long"};
const Option kHelp{"help", 'h', nullptr, nullptr, "this help; after a command, the command's own"};
const Option kVersion{"version", 0, nullptr, nullptr, "the version and the licence"};
const Option* const kGlobal[] = {&kDirectory, &kWait, &kHelp};

// The options some commands take.
const Option kBbsFilter{"bbs", 0, "NAME", "a BBS name",
                        "only the items of BBS NAME (exit 1 if it has none)"};
const Option kBbsChoice{"bbs", 0, "NAME", "a BBS name",
                        "the items of BBS NAME, where a code is of several"};
const Option kPending{"pending", 0, nullptr, nullptr,
                      "only the pending items (DONE not Y, record not deleted)"};
const Option kFormat{"format", 0, "FORMAT", "a format", "csv (the default) or json"};
const Option kEncoding{"encoding", 0, "CP", "a code page",
                       "the table's code page: 437 (default), 850, 866, 1252"};
const Option kRaw{"raw", 0, nullptr, nullptr, "no conversion: the table's bytes as they are"};
const Option kOrder{"order", 0, "N", "an order code",
                    "number the items from N, not after the last pending one"};
const Option kRecord{"record", 0, "N", "a record number",
                     "the removed record N, where a code names several"};

const Command kCommands[] = {
    {"init", "[DIR]", "create an empty agen40.DBF and agendas.NTX (in DIR)",
     "Create an empty agenda table and index in DIR (else in the directory of -C,\n"
     "else in the current one). Never overwrites: a table or an index there, under\n"
     "any case of its name, or a journal left by an interrupted run, makes it fail.\n",
     {}, init_command},
    {"check", "", "check the table and index for faults",
     "The structural check of the pair: each fault on a line and exit 1, or one\n"
     "line 'agendadb: clean: ...' and exit 0. A journal left by an interrupted run\n"
     "is settled first.\n",
     {}, check_command},
    {"reindex", "", "rebuild agendas.NTX from agen40.DBF (builds it when missing)",
     "Rebuild the index over the records of the table not marked deleted (items\n"
     "purged stay out) and put it in place atomically. A missing or unreadable\n"
     "index is built anew with the agenda key AGENDA+ID+ORDER.\n",
     {}, reindex_command},
    {"pack", "",
     "remove the records marked deleted, rebuild the index;\n"
     "record numbers change (e.g. agendadb -C /srv/bbs pack)",
     "Remove the records marked deleted and rebuild the index over the rest,\n"
     "replacing both files together. Record numbers change: the records kept are\n"
     "numbered from 1 in their order.\n",
     {}, pack_command},
    {"journal", "[apply|discard]",
     "show the journal an interrupted run left, settle it\n"
     "anyway, or drop it",
     "Without a word, show the journal commit.jnl an interrupted run left and\n"
     "whether it matches its files (exit 1 when not). 'apply' settles it as the\n"
     "files' own (a directory copied or restored whole); 'discard' drops it.\n",
     {}, journal_command},
    {"list", "[AGENDA] [--bbs NAME] [--pending] [--encoding CP | --raw]",
     "list the index entries, or those of one agenda;\n"
     "only the items of one BBS, or the pending ones",
     "Print the index entries in key order, or those of AGENDA, one aligned row\n"
     "each: KIND, RECNO, AGENDA, DONE, BBS, CMD, ORDER, CMDSTR, RUNDAYS, DELETED.\n"
     "With --bbs or --pending, only such items, without the headers. An agenda\n"
     "or a BBS that has no entry there is refused (exit 1).\n"
     "The table's text is taken to be in code page 437 (that of DOS and of most\n"
     "BBS files) or the one --encoding names, and comes out as UTF-8.\n"
     "Control codes show as \\xHH of their byte; with --raw every other byte is\n"
     "printed as it is.\n",
     {&kBbsFilter, &kPending, &kEncoding, &kRaw}, list_command},
    {"done", "AGENDA [--bbs NAME] ORDER... [--encoding CP | --raw]",
     "mark items finished (DONE Y): agendadb done daily 1 2",
     "Set DONE of the live items of AGENDA with those order codes (1 to 255, as\n"
     "list shows them) to Y: the next run of 2klen for the agenda purges them.\n"
     "All change together, in one journaled commit, or none does. Each item\n"
     "changed is printed, its text in UTF-8 as list shows it.\n",
     {&kBbsChoice, &kEncoding, &kRaw}, mark_command},
    {"undone", "AGENDA [--bbs NAME] ORDER... [--encoding CP | --raw]",
     "mark items pending again (DONE N)",
     "Set DONE of the live items of AGENDA with those order codes back to N.\n"
     "All change together, in one journaled commit, or none does. Each item\n"
     "changed is printed, its text in UTF-8 as list shows it.\n",
     {&kBbsChoice, &kEncoding, &kRaw}, mark_command},
    {"remove", "AGENDA [--bbs NAME] ORDER... [--encoding CP | --raw]",
     "purge items now, as 2klen purges finished ones",
     "Take the index entries of those items out and mark their records deleted,\n"
     "as a run of 2klen purges finished items. All go together, or none does.\n"
     "Each item removed is printed, its text in UTF-8 as list shows it.\n",
     {&kBbsChoice, &kEncoding, &kRaw}, mark_command},
    {"export", "[AGENDA] [--format csv|json] [--encoding CP | --raw]",
     "every record, deleted ones too, in record order (no index\n"
     "needed): agendadb export > all.csv; an agenda's entries in\n"
     "key order (without the items removed)",
     "Print every record of the table in record order, deleted ones included,\n"
     "with its number and deletion flag: RECNO, DELETED, then AGENDA, DONE, BBS,\n"
     "CMD, CMDSTR, PERM, TAG, ORDER, CONFERENCE, PARAMS, RUNDAYS. It reads the\n"
     "table alone: it works without the index. With AGENDA, the agenda's index\n"
     "entries in key order: items removed (their entries taken out) are not among\n"
     "them. CSV is RFC 4180 with CR LF line ends; JSON one object a line.\n"
     "The table's text is taken to be in code page 437 (that of DOS and of most\n"
     "BBS files) or the one --encoding names, and comes out as UTF-8.\n"
     "With --raw, CSV carries the table's bytes as they are, and JSON each byte\n"
     "as the code point of its number (\\u00XX).\n",
     {&kFormat, &kEncoding, &kRaw}, export_command},
    {"import", "[FILE] [--encoding CP | --raw]",
     "make a new pair from the CSV of export:\n"
     "agendadb -C /srv/new import all.csv",
     "Make a new agen40.DBF and agendas.NTX from the CSV that export printed (FILE,\n"
     "or standard input), with its records in its order and an index of those\n"
     "not marked deleted; its export is the CSV again, byte for byte. Like init,\n"
     "it never overwrites; a line it refuses makes nothing. The CSV is read as\n"
     "UTF-8 and its text stored in code page 437 or the one --encoding names;\n"
     "with --raw, its bytes are stored as they are.\n",
     {&kEncoding, &kRaw}, import_command},
    {"preview", "AGENDA BBS [--encoding CP | --raw]",
     "what 2klen AGENDA BBS would do now; changes nothing",
     "Run the update of 2klen AGENDA BBS without its commit: print the lines 2klen\n"
     "would print, one for each item it would purge and for the list it would\n"
     "delete, and exit with the status 2klen would give. Nothing is written.\n"
     "The lines are taken to be in code page 437 or the one --encoding names and\n"
     "come out as UTF-8; with --raw, as 2klen prints them.\n",
     {&kEncoding, &kRaw}, preview_command},
    {"add", "AGENDA BBS NAME... [--order N] [--encoding CP | --raw]",
     "add items by hand, numbered as 2klen numbers them",
     "Add one item per NAME to AGENDA for BBS, as 2klen adds the names of a list\n"
     "(CMDSTR XX and the name upper-cased, DONE N), numbered after the agenda's\n"
     "last pending item, or from N with --order; a new agenda gets its header\n"
     "first. Nothing is purged: a code an item of the BBS holds already is\n"
     "refused. All go in together, in one journaled commit, or none does.\n",
     {&kOrder, &kEncoding, &kRaw}, add_command},
    {"set", "AGENDA [--bbs NAME] ORDER FIELD=VALUE... [--encoding CP | --raw]",
     "set fields of an item: agendadb set daily 3 RUNDAYS=-MTWTF-",
     "Set fields of the live item of AGENDA with that order code, in one\n"
     "journaled commit. A value that does not fit refuses the whole command: a\n"
     "C field takes at most its width; DONE is Y or N; PERM and TAG are T, F, Y\n"
     "or N; ORDER is a code from 1 to 255 no other item of the BBS holds (the\n"
     "index entry moves with it). AGENDA and ID are not set: add the item anew.\n",
     {&kBbsChoice, &kEncoding, &kRaw}, set_command},
    {"recall", "AGENDA [--bbs NAME] ORDER... | AGENDA --record N",
     "bring back removed items (until a pack)",
     "Bring back items removed by a run's purge or by remove, whose records stay\n"
     "marked deleted until a pack: the flag is cleared and the key goes back\n"
     "into the index, in one journaled commit. A recalled item keeps its DONE:\n"
     "a finished one is purged again by the next run unless undone.\n",
     {&kBbsChoice, &kRecord, &kEncoding, &kRaw}, recall_command},
    {"history", "[AGENDA]", "the runs that changed the pair (agendas.log)",
     "Print the history agendas.log, oldest first, or the lines of AGENDA: one\n"
     "line per run that changed the pair (2klen and the commands of agendadb),\n"
     "with its time, the items added and purged, its exit status, and how it\n"
     "settled a journal an interrupted run left.\n",
     {}, history_command},
    {"backup", "DIR", "copy the pair, consistent, into a new directory DIR",
     "Copy the table and the index, byte for byte, into DIR (made when missing;\n"
     "one that holds a pair already is refused) under the pair's locks, after\n"
     "settling a journal; the copies are synced before they get their names.\n",
     {}, backup_command},
    {"restore", "DIR", "put the pair of backup DIR back, atomically",
     "Put the pair of the backup in DIR in place of the pair, once it passes the\n"
     "structural check, through the journal as pack replaces the pair: a restore\n"
     "stopped anywhere is finished or undone by the next program.\n",
     {}, restore_command},
};

constexpr const char* kSynopsis =
    "usage: agendadb [-C DIR] [--wait SECONDS] COMMAND [ARGUMENT]...\n"
    "       agendadb COMMAND --help | --help | --version\n";

// "  HEADING" padded to `width`, then the text; the text's further lines
// indented as far.
void print_entry(const std::string& heading, std::string_view text, std::size_t width) {
  std::string line = "  " + heading;
  if (line.size() + 2 > width) {
    std::printf("%s\n", line.c_str());
    line.clear();
  }
  for (;;) {
    const std::size_t end = text.find('\n');
    line.resize(width, ' ');
    line += text.substr(0, end);
    std::printf("%s\n", line.c_str());
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    line.clear();
  }
}

// An option's heading, long names lined up whether or not a letter comes first.
std::string aligned_heading(const Option& option) {
  return (option.letter ? "" : "    ") + option_heading(option);
}

std::string usage_line(const Command& command) {
  std::string line = std::string("usage: agendadb [-C DIR] [--wait SECONDS] ") + command.name;
  if (*command.synopsis) line += std::string(" ") + command.synopsis;
  return line;
}

}  // namespace

std::span<const Command> all_commands() { return kCommands; }

const Command* find_command(const std::string& name) {
  for (const Command& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

std::span<const Option* const> global_options() { return kGlobal; }

const Option& version_option() { return kVersion; }

void print_help() {
  std::fputs(kSynopsis, stdout);
  std::puts("Creates, lists, checks, rebuilds, packs and edits the agenda table\n"
            "agen40.DBF and its index agendas.NTX, the files of 2klen.\n"
            "\nCommands:");
  for (const Command& command : kCommands) {
    std::string heading = command.name;
    if (*command.synopsis) heading += std::string(" ") + command.synopsis;
    print_entry(heading, command.summary, 18);
  }
  std::puts("\nOptions, before or after the command:");
  for (const Option* option : kGlobal) print_entry(aligned_heading(*option), option->help, 25);
  print_entry(aligned_heading(kVersion), kVersion.help, 25);
  std::fputs(
      "\nA value follows its option (--bbs hub) or joins it after '=' (--bbs=hub);\n"
      "'--' ends the options. The files are those of the current directory, or\n"
      "of DIR after -C. Text of the table comes out as UTF-8, from code page 437\n"
      "unless --encoding names another. 'agendadb COMMAND --help' tells more of\n"
      "a command; agendadb(1) tells all.\n",
      stdout);
}

void print_command_help(const Command& command) {
  std::printf("%s\n", usage_line(command).c_str());
  std::fputs(command.help, stdout);
  std::puts("\nOptions:");
  for (const Option* option : command.options) print_entry(option_heading(*option), option->help, 20);
  std::puts("  -C DIR, --wait SECONDS, -h: as for every command (agendadb --help).");
}

int command_usage_error(const Invocation& call, const std::string& what) {
  std::fprintf(stderr, "agendadb: %s: %s\n%s\n'agendadb %s --help' tells more.\n",
               call.command->name, what.c_str(), usage_line(*call.command).c_str(),
               call.command->name);
  return 2;
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "agendadb: %s\n%s'agendadb --help' lists the commands.\n", what.c_str(),
               kSynopsis);
  return 2;
}

}  // namespace agendadb
