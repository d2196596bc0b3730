// The commands of agendadb, the tool for the people who keep the agenda files.
//
// Each command works on the agenda table and index in one directory, prints
// what it has to tell on stdout (failures on stderr, one line each) and
// returns the process exit status: 0 done, 1 failed or found faults. Usage
// errors (status 2) are the business of main().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agenda/agenda_records.h"
#include "xbase/check/check.h"
#include "xbase/format/dbf.h"
#include "xbase/format/ntx.h"
#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"
#include "xbase/util/codepage.h"
#include "xbase/util/status.h"
#include "tools/agendadb/options.h"

namespace agendadb {

struct Command;

// What a command is given: the directory of the files, the command and its
// words, split into operands and options.
struct Invocation {
  std::string dir = ".";
  const Command* command = nullptr;
  ParsedWords words;
};

// A command of agendadb: its name, its help and what runs it. The commands
// are listed in one table (command_table.cpp); a new command is a new entry.
struct Command {
  const char* name;
  const char* synopsis;  // what follows the name on its usage line
  const char* summary;   // its lines in agendadb --help, '\n' between them
  const char* help;      // what COMMAND --help says of it, lines ended by '\n'
  std::vector<const Option*> options;  // the options it takes, beside the global ones
  int (*run)(const Invocation& call);  // the exit status
};

// Every command, in the order agendadb --help lists them.
std::span<const Command> all_commands();
// The command of that name, or null.
const Command* find_command(const std::string& name);
// The options every command takes, before or after its name: -C, --wait, --help.
std::span<const Option* const> global_options();
// The option that only stands alone: --version.
const Option& version_option();
// Prints agendadb --help, or COMMAND --help, on stdout.
void print_help();
void print_command_help(const Command& command);
// A usage error of a command: "agendadb: NAME: <what>" and its usage line
// on stderr; returns 2.
int command_usage_error(const Invocation& call, const std::string& what);

// The code page the text of a table is taken to be in without --encoding:
// that of DOS and of most BBS files.
inline constexpr const char* kDefaultCodePage = "437";

// The commands as the table runs them: each checks its operands and
// options and calls the run_ function below.
// The bytes a name given on the command line stands for, upper-cased: UTF-8
// text taken in `page`, other bytes (and all with no page) as they are.
std::string name_bytes(const std::string& word, const xbase::CodePage* page);
// The code page of --encoding (437 without one), or null for --raw; false
// (with why) for an unknown one, or both options.
bool text_encoding(const Invocation& call, const xbase::CodePage** page, std::string* why);

int init_command(const Invocation& call);
int add_command(const Invocation& call);
int set_command(const Invocation& call);
int recall_command(const Invocation& call);
int history_command(const Invocation& call);
int backup_command(const Invocation& call);
int restore_command(const Invocation& call);
int check_command(const Invocation& call);
int reindex_command(const Invocation& call);
int pack_command(const Invocation& call);
int journal_command(const Invocation& call);
int list_command(const Invocation& call);
int mark_command(const Invocation& call);  // done, undone and remove
int export_command(const Invocation& call);
int import_command(const Invocation& call);
int preview_command(const Invocation& call);

// Creates an empty agenda table and index in `dir`; never overwrites.
int run_init(const std::string& dir);
// Settles a left journal, then checks the table and index structurally.
int run_check(const std::string& dir);
// Rebuilds the index over the records not marked deleted, in bulk, and puts
// it in place atomically; builds it from the table alone when it is missing
// or unreadable.
int run_reindex(const std::string& dir);
// Removes the records marked deleted and rebuilds the index over the rest,
// replacing both files together.
int run_pack(const std::string& dir);

// Suffix of the scratch file a bulk index build sorts its runs in.
inline constexpr const char* kScratchSuffix = ".sort";

// What a rebuild of the index (reindex, pack) starts from.
struct RebuildBase {
  std::vector<xbase::File> held;  // files a journal named, kept locked to the end
  std::unique_ptr<xbase::Table> table;
  xbase::File index;              // the old index, open and locked, if there is one
  std::string index_path;         // where the index is, or is to be
  std::string index_problem;      // why the old index gives no layout: "is missing", ...
  xbase::IndexSpec layout;        // of the new index: the old one's, else the agenda key
  std::uint16_t counter = 0;      // the old index's update counter, 0 without one
  std::vector<const xbase::FieldInfo*> parts;  // the fields of the key, in order
};
// Opens and locks the table and the index (when there is one) of `dir`,
// settles a journal while holding them, and works out the new index's
// layout: the old index's (signature flags included) when it can be read as
// one, else the agenda key. False (after printing why) when the table cannot
// be opened or read, a file is held by another program, the journal cannot
// be settled, the index carries a signature flag that changes its layout or
// keys, or the key names fields the table lacks.
bool open_for_rebuild(const std::string& dir, RebuildBase* out);
// The fields the key expression names, in order; false (with the reason in
// *why) if it names something that is not a field, or gives keys of another size.
bool key_fields(const std::string& expression, const std::vector<xbase::FieldInfo>& fields,
                std::uint16_t key_size, std::vector<const xbase::FieldInfo*>* out,
                std::string* why);
// The key of `record` under base.parts: the raw field bytes side by side.
void key_of(const RebuildBase& base, std::span<const std::uint8_t> record, std::string* key);

// What `list` shows: every entry, or those of one agenda; with `bbs` or
// `pending`, only the items of that BBS, or the pending ones (DONE not "Y",
// record not deleted), and no headers.
struct ListFilter {
  std::optional<std::string> agenda;
  std::optional<std::string> bbs;  // upper-cased
  bool pending = false;
  const xbase::CodePage* page = nullptr;  // the text's code page; null: the bytes as they are
};
// Prints the entries the filter lets through, in index order; exit 1 for an
// agenda that does not exist, or a BBS with no item there.
int run_list(const std::string& dir, const ListFilter& filter);

enum class MarkAction { done, undone, remove };
// Which items `done`, `undone` or `remove` change: those of the agenda
// holding the order codes, of one BBS when `bbs` is given.
struct MarkRequest {
  MarkAction action = MarkAction::done;
  std::string agenda;              // upper-cased
  std::optional<std::string> bbs;  // upper-cased
  std::set<int> codes;             // 1 to 255
  const xbase::CodePage* page = nullptr;  // of the items' text it prints; null: the bytes
};
// Sets DONE of the live items named to "Y" or "N", or purges them (index
// entry out, record marked deleted), in one commit. Exit 1, nothing
// changed, when a code names no live item, or items of several BBSes and
// no BBS was given.
int run_mark(const std::string& dir, const MarkRequest& request);

enum class ExportFormat { csv, json };
// Prints every record (live and deleted) with its number and deletion flag,
// in record order, reading the table alone; or the entries of one agenda in
// key order. Text is converted from `page` to UTF-8; with no page, CSV
// carries the bytes as they are and JSON each byte as the code point of its
// number.
int run_export(const std::string& dir, const std::optional<std::string>& agenda,
               ExportFormat format, const xbase::CodePage* page);
// The column export names a field by: its name, but BBS for ID.
std::string export_column(int field);
// Makes a new table and index in `dir` from the CSV export in `file` ("-":
// standard input), its text in `page` (null: the bytes as they are). Like
// init, never overwrites; nothing is made when a line is refused.
int run_import(const std::string& dir, const std::string& file, const xbase::CodePage* page);

// What `2klen AGENDA BBS` would print and do now in `dir`, changing nothing;
// its lines converted from `page` to UTF-8 (null: as the run prints them).
int run_preview(const std::string& dir, const std::string& agenda, const std::string& bbs,
                const xbase::CodePage* page);

// Adds items to an agenda by hand, as 2klen adds those of a list: after the
// agenda's last pending item, or from the code asked for (the header written
// first for a new agenda), in one commit. Refused, changing nothing, when a
// code it would give is held by an item of that BBS already.
struct AddRequest {
  std::string agenda, bbs;          // upper-cased
  std::vector<std::string> names;   // file names, upper-cased; CMDSTR is "XX" + name
  std::optional<int> order;         // the first item's code, instead of the run's numbering
  const xbase::CodePage* page = nullptr;  // of the text it prints; null: the bytes
};
int run_add(const std::string& dir, const AddRequest& request);

// Sets fields of one live item, named by its order code (and BBS), in one
// commit; refuses a value that does not fit its field, changing nothing.
struct SetRequest {
  std::string agenda;
  std::optional<std::string> bbs;
  int code = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // FIELD=VALUE, the value's bytes
  const xbase::CodePage* page = nullptr;  // of the text it prints; null: the bytes
};
int run_set(const std::string& dir, const SetRequest& request);

// Brings back removed items (records marked deleted without an index entry)
// of an agenda, named by order code or by record number: the deletion flag
// cleared and the key added again, in one commit.
struct RecallRequest {
  std::string agenda;
  std::optional<std::string> bbs;
  std::set<int> codes;
  std::optional<std::uint32_t> record;
  const xbase::CodePage* page = nullptr;  // of the text it prints; null: the bytes
};
int run_recall(const std::string& dir, const RecallRequest& request);

// A consistent copy of the pair, taken under its locks, into directory `to`
// (made when missing; it must not hold a pair yet), synced there.
int run_backup(const std::string& dir, const std::string& to);
// Puts the pair a backup in `from` holds in place of the pair of `dir`,
// atomically through the journal, once it passes the structural check.
int run_restore(const std::string& dir, const std::string& from);

// Copies every byte of `from` into `to` from its start (backup, restore).
xbase::status_t copy_whole(const xbase::File& from, xbase::File* to);

// Prints the history of runs in `dir`, of one agenda when it is not empty.
int run_history(const std::string& dir, const std::string& agenda);
// Notes, for the history, what the running command changed once its
// commit is in; `other` tells changes that are not items added or purged.
void history_note(const std::string& agenda, const std::string& bbs, long added, long purged,
                  const std::string& other);
// Notes that the running command settled a journal, and how.
void history_note_settled(const std::string& how);
// After a command ran with exit status `status`: appends its line to the
// history when it changed the pair; returns `status`.
int history_close(const Invocation& call, int status);


// Retries commands refused because another program holds a file, until
// `seconds` have passed (agendadb --wait). While there is time left, fail()
// prints nothing for a held file and asks for another try.
void wait_for_locks(double seconds);
// Whether the last command was refused for a held file with time left to
// retry; clears the request.
bool retry_requested();
// Sleeps a little before the next try.
void pause_before_retry();
// For fail(), meeting a held file: true (another try is asked for, nothing
// is to be printed) while --wait has time left.
bool retry_later();

// Opens the agenda table and index of `dir` through the table access layer
// (started by the caller) with `mode`, checks their layout, and returns 0,
// or the exit status 1 after printing why not (a held file, a journal that
// does not match, a table not of the agenda layout with what differs).
int open_agenda_pair(const std::string& dir, int mode, agenda_files* files);
// The same for the table alone (files->index stays -1): for the commands
// that read every record in record order and need no index.
int open_agenda_table(const std::string& dir, int mode, agenda_files* files);
// Says that the table is not of the agenda layout, `difference` naming the
// first field that differs; returns 1.
int not_agenda_table(const std::string& table_name, const std::string& difference);
// Says that the index cannot be opened for a signature flag that changes its
// layout or keys, `refusal` naming it (DB_ERR_UNSUPPORTED); returns 1.
int refused_index(const std::string& index_name, const std::string& refusal);
// Says that `dir`'s table holds no agenda of that name; returns 1.
int no_agenda(const std::string& dir, const std::string& agenda);
// Says that order code `code` of agenda `agenda` names items of `bbses`,
// more than one BBS, and that --bbs says which; nothing changed. Returns 1.
int several_bbses(int code, const std::string& agenda, const std::set<std::string>& bbses);
// The names in order, ", " between them.
std::string joined(const std::set<std::string>& names);

// How many tables and indexes a command opens through the table access layer, at most.
inline constexpr int kHandleLimit = 20;
// Runs `change`, the walk and the writes of a command that edits items, as
// one commit through the table access layer: starts the layer, and when
// `change` returns 0 commits all it held back; else aborts, writing nothing,
// and returns its exit status. A commit that fails is said
// ("... (nothing changed)") and gives 1.
int in_one_commit(const std::string& dir, const std::function<int()>& change);
// The bytes without their trailing blanks, as fields hold text.
std::string trimmed(std::string_view bytes);
// The text with its ASCII letters upper-cased, as the run takes names.
std::string upper(std::string text);
// An order code as given on the command line: a decimal number from 1 to
// 255; nothing for any other word.
std::optional<int> order_code(const std::string& word);
// Whether two names are the same but for ASCII case, as the pair's names
// are found.
bool same_name(std::string_view a, std::string_view b);

// A walk over the entries of one agenda in key order, from a prefix seek
// on its name padded to its width as the run builds it (no agenda: every
// entry). seek() hands out the first entry (DB_NOT_FOUND: there is none),
// next() the one after; in_agenda() says whether the entry handed out is
// still one of the agenda.
class AgendaWalk {
 public:
  AgendaWalk(std::int16_t index, std::optional<std::string_view> agenda);
  xbase::status_t seek();
  xbase::status_t next();
  bool in_agenda() const;
  // The entry handed out: its key (AGENDA_KEY_SIZE bytes), record and
  // order code (the key's last byte).
  const char* key() const { return key_; }
  std::uint32_t recno() const { return recno_; }
  int code() const { return static_cast<unsigned char>(key_[AGENDA_KEY_SIZE - 1]); }
  // The agenda's name padded to its width, as its keys begin.
  const std::string& prefix() const { return prefix_; }

 private:
  std::int16_t index_;
  char key_[AGENDA_KEY_SIZE + 1] = {};
  std::string prefix_;
  std::uint32_t recno_ = 0;
};
// The bytes as text: those outside printable ASCII as \xHH.
std::string printable(std::string_view bytes);
// The bytes as text in UTF-8, from code page `page`: control codes (C0,
// DEL and C1) as \xHH of their byte. With no page, the bytes as they are,
// but for the control codes, as \xHH.
std::string shown_text(std::string_view bytes, const xbase::CodePage* page);

// How a file of `dir` is named in messages: the bare name for the current
// directory, else the path.
std::string shown_path(const std::string& dir, const std::string& name);
// The directory `dir` as messages name it: its absolute path.
std::string shown_directory(const std::string& dir);
// Says that the journal in `dir` cannot be settled because the directory
// takes no changes (read-only, immutable), and what to do; returns 1.
int directory_refused(const std::string& dir, xbase::status_t status);
// Says that the file `name` of `dir` cannot be opened, with `status`;
// where a journal waits to be settled and the directory takes no changes,
// blames the directory instead (directory_refused). Returns 1.
int open_failed(const std::string& dir, const std::string& name, xbase::status_t status);
// Prints "agendadb: cannot <what> <name>: <status text> (<status>)" on
// stderr, followed on the same line by what to do (hint_for), and returns
// 1, the exit status of a failed command.
int fail(const char* what, const std::string& name, xbase::status_t status);

// The hints (hints.cpp). What to do when `status` met the file `name` (a
// path, perhaps followed by words): ": run 'agendadb reindex'", or "" when
// there is nothing to run or mend.
std::string hint_for(const std::string& name, xbase::status_t status);
// The refusals of a command that are not a status, and what to do after
// each (refusal_hint): a name the table does not hold, an order code
// another item holds, an agenda without its header or with no codes left.
enum class refusal { no_agenda, no_item, no_removed_item, no_bbs, code_held, no_header, full };
// The hint of a refusal about `agenda` (its name as stored, or given):
// "run 'agendadb list DAILY' to see its items". No leading separator.
std::string refusal_hint(refusal kind, std::string_view agenda);
// What mends the faults a check found: ": run 'agendadb reindex' ...".
std::string faults_hint(const xbase::CheckReport& report);
// The note on `entries` (above 0) entries that name records marked deleted,
// and what it means.
std::string deleted_entries_note(std::uint64_t entries);
// Prints "agendadb: <what>" on stderr, then the short usage, and returns 2,
// the exit status of a command line no command takes.
int usage_error(const std::string& what);
// Opens the agenda table and index of `dir` read-write, so locked
// exclusively, into `held` (table first, then index), and settles a journal
// an interrupted run left there while holding them, saying what it did.
// With `read_only_will_do`, files the user may not write are opened
// read-only (shared locks) when there is no journal. False (after printing
// why) when a file cannot be opened or the journal cannot be settled.
bool hold_pair(const std::string& dir, std::vector<xbase::File>* held, bool read_only_will_do);
// Settles the journal in `dir` while `held` holds the files open and locked,
// as hold_pair() does once it holds them, saying what it did. False (after
// printing why) when the journal cannot be settled.
bool settle_held(const std::string& dir, std::vector<xbase::File>* held);
// Where a file of the pair is missing beside a journal that puts new files
// in place (a stopped import's) or a torn one, settles it first, as the
// opens of the table access layer do. True when there was nothing to settle
// or it was settled; false after printing why not.
bool settle_missing_pair(const std::string& dir);
// `command`, an agendadb command line, as it is run on `dir`: with "-C DIR"
// unless `dir` is the current directory.
std::string with_dir(const std::string& dir, const std::string& command);
// Says that the journal in `dir` does not match its files, why, and what the
// operator can do; returns 1, the exit status of a refused command.
int journal_refused(const std::string& dir, const xbase::JournalReport& report);
// Discards the pending journal in `dir` that a plain rollback cannot undo,
// another program having written into the files since: rolls the run back
// record by record, keeping that program's records and bytes, rebuilds the
// index and brings the list back, saying what it dropped and kept
// (recover.cpp). `held` holds the files the journal names. The exit status.
int discard_around_foreign_writes(const std::string& dir, std::vector<xbase::File>* held);
// Shows, applies or discards a journal left by an interrupted run, on the
// operator's word: `action` is empty, "apply" or "discard".
int run_journal(const std::string& dir, const std::string& action);

}  // namespace agendadb
