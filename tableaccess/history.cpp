#include "tableaccess/history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agenda/agenda_records.h"
#include "agenda/file_list.h"
#include "tableaccess/tableaccess.h"
#include "xbase/io/fileio.h"
#include "xbase/util/codepage.h"

using namespace xbase;

namespace {

constexpr std::uint64_t kKept = 64 * 1024;        // what a rewrite keeps
constexpr std::uint64_t kLimit = 2 * kKept;       // the size that asks for a rewrite
constexpr int kLockTries = 200;                   // 5 ms apart: a second in all
constexpr auto kLockPause = std::chrono::milliseconds(5);
constexpr const char* kRewriteSuffix = ".new";

// A name as a word of the line: "-" for none, the blank, a backslash and
// bytes outside printable ASCII as \xHH.
std::string word(std::string_view name) {
  if (name.empty()) return "-";
  std::string out;
  for (unsigned char c : name) {
    if (c > 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      xbase::append_hex_escape(c, &out);
    }
  }
  return out;
}

// What follows the names: "3 added, 2 purged, exit 0", and the rest.
std::string details(const history_entry& entry) {
  std::string out = std::to_string(entry.added) + " added, " + std::to_string(entry.purged) +
                    " purged";
  if (!entry.other.empty()) out += ", " + entry.other;
  out += ", exit " + std::to_string(entry.exit_status);
  if (!entry.settled.empty()) out += ", settled a journal (" + entry.settled + ")";
  return out;
}

// Whether `line` (without its line feed) is a line of the history: it
// begins with a time and holds no NUL (bytes a power cut lost read as 0).
bool well_formed(std::string_view line) {
  if (line.size() < 25 || line.find('\0') != std::string_view::npos) return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (line[i] < '0' || line[i] > '9') return false;
  return line[4] == '-' && line[7] == '-' && line[10] == 'T' && line.find(": ") != line.npos;
}

// The agenda a well-formed line names: the word after the program.
std::string agenda_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size() && words.size() < 4;) {
    std::size_t end = line.find(' ', at);
    if (end == line.npos) end = line.size();
    words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  const std::size_t at = words.size() > 1 && words[1] == "agendadb" ? 3 : 2;
  return at < words.size() ? std::string(words[at]) : std::string();
}

// The bytes of `file` from `offset` to its end.
status_t read_tail(const File& file, std::uint64_t offset, std::string* out) {
  out->assign(file.size() - offset, '\0');
  if (out->empty()) return DB_OK;
  return file.read_at(offset, std::span(reinterpret_cast<std::uint8_t*>(out->data()), out->size()));
}

// Opens the history at `path` read-write, creating it when missing (with
// the permissions of `like`'s file when it can be read), and locks it,
// waiting a little for a reader or another writer. The file opened is the
// one the name holds now, not one a rewrite has since put aside.
status_t open_log(const std::string& path, const std::string& like, File* out) {
  for (int tries = 0;; ++tries) {
    File log;
    status_t st = File::open(path, Access::read_write, &log);
    if (st == DB_ERR_MISSING) {
      File model;
      (void)File::open(like, Access::read_only, &model);
      st = File::create(path, &log, model.is_open() ? &model : nullptr);
      if (st == DB_ERR_EXISTS) continue;  // another program made it first
    }
    if (st == DB_ERR_LOCKED && tries < kLockTries) {
      std::this_thread::sleep_for(kLockPause);
      continue;
    }
    if (st != DB_OK) return st;
    File::Identity have, named;
    if (log.identity(&have) == DB_OK && path_identity(path, &named) == DB_OK &&
        !have.same_file(named) && tries < kLockTries)
      continue;  // renamed over while this one waited for the lock
    *out = std::move(log);
    return DB_OK;
  }
}

// Rewrites the log, held in `log` at `path`, as its last kKept bytes of
// whole lines followed by `line`, in a new file renamed over it.
status_t rewrite(File* log, const std::string& path, std::string_view line) {
  std::string kept;
  if (status_t st = read_tail(*log, log->size() - kKept, &kept); st != DB_OK) return st;
  const std::size_t first = kept.find('\n');
  kept.erase(0, first == std::string::npos ? kept.size() : first + 1);
  kept += line;
  const std::string fresh = path + kRewriteSuffix;
  // One left by a rewrite that was stopped: the log's lock shows none runs now.
  if (file_exists(fresh))
    if (status_t st = remove_file(fresh); st != DB_OK) return st;
  File made;
  if (status_t st = File::create(fresh, &made, log); st != DB_OK) return st;
  status_t st = made.write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(kept.data()),
                                           kept.size()));
  // Renamed over the log as an open file is (Windows renames no open file
  // over another); an append waiting for the old log's lock opens the new one.
  if (st == DB_OK) st = made.replace(log);
  if (st != DB_OK) {
    made.close();
    (void)remove_file(fresh);
  }
  return st;
}

// The path of the history in `dir`: the existing name in any case, else
// agendas.log.
std::string log_path(const std::string& dir) {
  std::string path = join_path(dir, HISTORY_NAME);
  std::string found;
  return resolve_name(path, &found) == DB_OK ? found : path;
}

}  // namespace

std::string history_line(const history_entry& entry, std::time_t when) {
  std::tm local{}, utc{};
  localtime_r(&when, &local);
  gmtime_r(&when, &utc);
  // The offset from UTC, worked out here: strftime's %z names the zone on
  // Windows. The two dates are at most a day apart, across a year's end too.
  int days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  const int offset = days * 24 * 60 + (local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min;
  char time_text[40];
  std::strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%S", &local);
  const int minutes = offset < 0 ? -offset : offset;
  std::snprintf(time_text + std::strlen(time_text), 8, "%c%02d%02d", offset < 0 ? '-' : '+',
                minutes / 60 % 100, minutes % 60);
  return std::string(time_text) + " " + entry.program + " " + word(entry.agenda) + " " +
         word(entry.bbs) + ": " + details(entry) + "\n";
}

status_t history_append(const std::string& dir, const history_entry& entry) {
  const std::string path = log_path(dir);
  std::string line = history_line(entry, std::time(nullptr));
  File log;
  if (status_t st = open_log(path, join_path(dir, AGENDA_TABLE_NAME), &log); st != DB_OK)
    return st;
  // A last line cut short (a power cut) stays a fragment of its own.
  if (log.size() > 0) {
    std::uint8_t last = '\n';
    if (status_t st = log.read_at(log.size() - 1, std::span(&last, 1)); st != DB_OK) return st;
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  if (log.size() + line.size() > kLimit) return rewrite(&log, path, line);
  return log.write_at(log.size(), std::span(reinterpret_cast<const std::uint8_t*>(line.data()),
                                            line.size()));
}

status_t history_read(const std::string& dir, const std::string& agenda,
                      std::vector<std::string>* lines) {
  const std::string path = log_path(dir);
  File log;
  status_t st = DB_OK;
  for (int tries = 0;; ++tries) {
    st = File::open(path, Access::read_only, &log);
    if (st != DB_ERR_LOCKED || tries >= kLockTries) break;
    std::this_thread::sleep_for(kLockPause);
  }
  if (st != DB_OK) return st;
  // A log grown past its bound by another hand is read from its last
  // kLimit bytes, its first line there cut short and passed over.
  std::string text;
  const std::uint64_t from = log.size() > kLimit ? log.size() - kLimit : 0;
  if (st = read_tail(log, from, &text); st != DB_OK) return st;
  if (from > 0) {
    const std::size_t first = text.find('\n');
    text.erase(0, first == std::string::npos ? text.size() : first + 1);
  }
  const std::string wanted = agenda.empty() ? "" : word(agenda);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // cut short: not a line
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!well_formed(line)) continue;
    if (!wanted.empty() && agenda_of(line) != wanted) continue;
    lines->emplace_back(line);
  }
  return DB_OK;
}

namespace {
bool g_run_closed = false;  // history_close_run() told of this run
}  // namespace

void history_close_refused_run(std::string agenda, std::string bbs, int exit_status) {
  if (g_run_closed || !db_last_session().settled_journal) return;
  upper_case(agenda);
  upper_case(bbs);
  history_close_run(agenda, bbs, 0, exit_status == 0 ? DB_OK : DB_ERR_ABORTED);
}

void history_close_run(const std::string& agenda, const std::string& bbs, std::size_t listed,
                       status_t commit_status) {
  g_run_closed = true;
  const db_session_summary& session = db_last_session();
  history_entry entry;
  entry.program = "2klen";
  entry.agenda = agenda;
  entry.bbs = bbs;
  entry.exit_status = commit_status < 0 ? 1 : 0;
  const bool changed = session.committed && commit_status >= 0;
  if (changed) {
    entry.added = static_cast<long>(listed);
    entry.purged = session.deleted;
  }
  if (session.settled_journal) entry.settled = session.settled;
  std::fprintf(stderr, "2klen: %s %s: %s\n", word(agenda).c_str(), word(bbs).c_str(),
               details(entry).c_str());
  if (!changed && !session.settled_journal) return;
  if (status_t st = history_append(".", entry); st != DB_OK)
    std::fprintf(stderr, "2klen: the history %s was not written: %s (%d)\n", HISTORY_NAME,
                 status_text(st), st);
}
