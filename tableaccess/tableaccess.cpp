#include "tableaccess/tableaccess.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "xbase/journal/journal.h"
#include "xbase/format/ntx.h"

using namespace xbase;

namespace {

// The five standard handles count against the limit, as they did on DOS.
constexpr int kStandardHandles = 5;

struct TableSlot {
  std::unique_ptr<Table> table;
  std::vector<std::uint8_t> record;  // the record buffer
  bool writable = false;
};

struct IndexSlot {
  std::unique_ptr<Index> index;
  bool writable = false;
  IndexEntry entry;  // the last entry seek or next handed out, its key buffer reused
};

using Slot = std::variant<std::monostate, TableSlot, IndexSlot>;

struct Session {
  bool started = false;
  int handle_limit = 0;
  status_t pending = DB_OK;
  std::vector<Slot> slots;  // handle h is slots[h - kStandardHandles]
  std::optional<ListToTake> list;
  // Files locked while a journal was settled, not yet claimed by an open:
  // they stay locked until the run opens them or shuts down.
  std::vector<File> held;
  JournalReport journal;  // what the last settling found
  // The idle journal the first open found, held open and locked from then
  // on: no other commit can write it, the next opens need not look at it
  // again, and the commit at shutdown writes over it.
  File kept_journal;
  // The failure of another file (the journal, commit.lst, a file the
  // journal names) that made the last failed open fail; no path if none.
  FileFailure open_cause;
  db_session_summary summary;  // what this session did so far
  std::string index_refusal;   // the signature flags the last index_open refused
};

Session g_session;
db_session_summary g_last_session;  // the summary of the session shut down last

// Keeps a failure pending; answers and success pass through.
status_t note(status_t status) {
  if (status < 0 && g_session.pending >= 0) g_session.pending = status;
  return status;
}

status_t check_running() {
  if (!g_session.started) return DB_ERR_ARGUMENT;
  return g_session.pending;
}

template <class SlotType>
SlotType* slot_of(std::int16_t handle) {
  int i = handle - kStandardHandles;
  if (i < 0 || i >= static_cast<int>(g_session.slots.size())) return nullptr;
  return std::get_if<SlotType>(&g_session.slots[i]);
}

status_t new_handle(Slot slot, std::int16_t* handle) {
  if (static_cast<int>(g_session.slots.size()) + kStandardHandles >= g_session.handle_limit)
    return DB_ERR_NO_HANDLE;
  g_session.slots.push_back(std::move(slot));
  *handle = static_cast<std::int16_t>(g_session.slots.size() - 1 + kStandardHandles);
  return DB_OK;
}

// Takes the file named `path` out of the files held for a journal, if it is there.
bool claim_held(const std::string& path, File* out) {
  if (g_session.held.empty()) return false;  // the usual case: no name to look at
  File::Identity named;
  const bool exists = path_identity(path, &named) == DB_OK;
  for (auto it = g_session.held.begin(); it != g_session.held.end(); ++it) {
    File::Identity have;
    if (it->path() != path && !(exists && it->identity(&have) == DB_OK && have.same_file(named)))
      continue;
    *out = std::move(*it);
    g_session.held.erase(it);
    return true;
  }
  return false;
}

// Passes on the status of an open of `path`; a failure that the io layer
// last saw on another file, with the same status, is noted as that file's:
// it is what the settling of the journal beside `path` met. Nothing is
// opened again to find out (a held file would be waited for twice).
status_t blame(const std::string& path, status_t st) {
  const FileFailure& last = last_failure();
  if (st < 0 && last.status == st && !last.path.empty() && name_of(last.path) != name_of(path))
    g_session.open_cause = last;
  return st;
}

// Keeps in the session's summary that a settling acted on a journal.
void note_settled() {
  const JournalReport& report = g_session.journal;
  if (!report.found || report.state.empty()) return;
  g_session.summary.settled_journal = true;
  g_session.summary.settled = report.state == "torn"        ? "torn: removed"
                              : report.state == "replacing" ? "replacing: finished"
                              : report.state == "placing"   ? "placing: put in place"
                                                            : report.state + ": " + report.action;
}

// Resolves the name, opens and locks the file, and settles a journal an
// interrupted run left beside it while every file the journal names is
// locked exclusively (the session keeps the others it had to lock). A
// read-only open settles with exclusive locks of its own first, then takes
// its shared lock.
status_t open_settled(const char* name, int mode, File* out) {
  g_session.open_cause = FileFailure{};
  clear_last_failure();
  if (name == nullptr || *name == '\0') return DB_ERR_ARGUMENT;
  std::string path;
  status_t found = resolve_name(name, &path);
  if (found == DB_ERR_MISSING && settles_at_missing_name(directory_of(name))) {
    // A journal may be putting a new file under this name (a new pair
    // stopped while it was put in place): settling it makes the rename.
    const std::string dir = directory_of(name);
    std::vector<File> held;
    std::vector<File>& keep = mode == OPEN_READ_WRITE ? g_session.held : held;
    if (status_t st = settle_journal(dir, &keep, &g_session.journal); st != DB_OK)
      return blame(name, st);
    note_settled();
    found = resolve_name(name, &path);
  }
  if (found != DB_OK) return found;
  const std::string dir = directory_of(path);
  if (mode != OPEN_READ_WRITE) {
    // An earlier open of this session found the files settled and the
    // journal kept by the directory: the others are read as they are too.
    const JournalReport& found = g_session.journal;
    const bool waits = found.files_settled && found.directory == dir;
    if (!waits && has_unsettled_journal(dir)) {
      std::vector<File> held(1);
      status_t st = File::open(path, Access::read_write, &held[0]);
      if (st == DB_ERR_ACCESS && check_directory_writable(dir) != DB_OK) {
        g_session.journal = JournalReport{};
        g_session.journal.found = true;
        g_session.journal.directory = dir;
      } else if (st != DB_OK) {
        return blame(path, st);
      } else {
        st = settle_journal(dir, &held, &g_session.journal);
      }
      // Where only the directory refused the last steps, the files hold
      // their settled state: a reader reads them, the journal waits.
      const JournalReport& report = g_session.journal;
      if (st != DB_OK && !(report.files_settled && !report.directory.empty()))
        return blame(path, st);
      note_settled();
    }
    return blame(path, File::open(path, Access::read_only, out));
  }
  if (!claim_held(path, out)) {
    if (status_t st = File::open(path, Access::read_write, out); st != DB_OK) return st;
  }
  File& kept = g_session.kept_journal;
  if (kept.is_open() && kept.path() == journal_path(dir)) return DB_OK;
  if (!file_exists(journal_path(dir))) return DB_OK;
  g_session.held.push_back(std::move(*out));
  status_t st = settle_journal(dir, &g_session.held, &g_session.journal,
                               kept.is_open() ? nullptr : &kept);
  claim_held(path, out);
  if (st == DB_OK) note_settled();
  return blame(path, st);
}

Date today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

status_t copy_key_out(const IndexEntry& entry, std::span<char> key_buffer, std::uint32_t* recno) {
  if (key_buffer.size() < entry.key.size() + 1) return DB_ERR_ARGUMENT;
  std::memcpy(key_buffer.data(), entry.key.data(), entry.key.size());
  key_buffer[entry.key.size()] = '\0';
  *recno = entry.recno;
  return DB_OK;
}

}  // namespace

status_t db_startup(int handle_limit, int /*flags*/) {
  g_session = Session{};
  g_session.started = true;
  g_session.handle_limit = handle_limit;
  return DB_OK;
}

status_t db_pending() { return g_session.pending; }

const FileFailure& db_open_failure() { return g_session.open_cause; }

status_t db_abort() {
  if (!g_session.started) return DB_ERR_ARGUMENT;
  return note(DB_ERR_ABORTED);
}

status_t db_take_on_commit(const ListToTake& list) {
  if (status_t st = check_running(); st != DB_OK) return st;
  g_session.list = list;
  return DB_OK;
}

status_t db_taken_lists(TakenLists* out) {
  if (status_t st = check_running(); st != DB_OK) return st;
  // A journal the opens settled is idle now: it is held from here on, as
  // one found idle is, so that the record read is the one the commit
  // writes over.
  File& kept = g_session.kept_journal;
  if (!kept.is_open() && file_exists(journal_path("."))) {
    JournalReport report;
    if (status_t st = settle_journal(".", &g_session.held, &report, &kept); st != DB_OK)
      return note(st);
  }
  return taken_lists(".", kept, out);
}

const JournalReport& db_journal_report() { return g_session.journal; }

const db_session_summary& db_last_session() { return g_last_session; }
const std::string& db_index_refusal() { return g_session.index_refusal; }

status_t db_shutdown() {
  if (!g_session.started) return DB_ERR_ARGUMENT;
  status_t result = g_session.pending;
  if (result >= 0) {
    std::vector<FileChange> changes;
    Date date = today();
    for (Slot& slot : g_session.slots) {
      if (auto* t = std::get_if<TableSlot>(&slot); t && t->writable && t->table->changed()) {
        FileChange change;
        result = t->table->prepare_commit(date, &change);
        if (result != DB_OK) break;
        changes.push_back(std::move(change));
      } else if (auto* x = std::get_if<IndexSlot>(&slot); x && x->writable && x->index->changed()) {
        FileChange change;
        result = x->index->prepare_commit(&change);
        if (result != DB_OK) break;
        changes.push_back(std::move(change));
      }
    }
    if (result == DB_OK)
      result = commit(changes, g_session.list ? &*g_session.list : nullptr, &g_session.kept_journal);
  }
  g_last_session = g_session.summary;
  g_last_session.committed = result == DB_OK;
  g_session = Session{};  // closes every file, releasing its lock
  return result;
}

status_t table_open(std::int16_t* handle, const char* name, int mode) {
  if (status_t st = check_running(); st != DB_OK) return st;
  File file;
  if (status_t st = open_settled(name, mode, &file); st != DB_OK) return note(st);
  TableSlot slot;
  if (status_t st = Table::adopt(std::move(file), &slot.table); st != DB_OK) return note(st);
  slot.record.assign(slot.table->record_length(), ' ');
  slot.writable = mode == OPEN_READ_WRITE;
  return note(new_handle(std::move(slot), handle));
}

status_t index_open(std::int16_t* handle, const char* name, int mode) {
  if (status_t st = check_running(); st != DB_OK) return st;
  File file;
  if (status_t st = open_settled(name, mode, &file); st != DB_OK) return note(st);
  IndexSlot slot;
  g_session.index_refusal.clear();
  if (status_t st = Index::adopt(std::move(file), &slot.index, &g_session.index_refusal);
      st != DB_OK)
    return note(st);
  slot.writable = mode == OPEN_READ_WRITE;
  return note(new_handle(std::move(slot), handle));
}

status_t table_check_layout(std::int16_t table, std::span<const FieldSpec> fields) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr) return note(DB_ERR_ARGUMENT);
  return layout_difference(t->table->fields(), fields).empty() ? DB_OK : note(DB_ERR_LAYOUT);
}

status_t index_check_key_size(std::int16_t index, std::uint16_t key_size) {
  if (status_t st = check_running(); st != DB_OK) return st;
  IndexSlot* x = slot_of<IndexSlot>(index);
  if (x == nullptr) return note(DB_ERR_ARGUMENT);
  return x->index->key_size() == key_size ? DB_OK : note(DB_ERR_LAYOUT);
}

status_t index_seek(std::int16_t index, std::span<char> key_buffer, std::uint32_t* recno) {
  if (status_t st = check_running(); st != DB_OK) return st;
  IndexSlot* x = slot_of<IndexSlot>(index);
  if (x == nullptr || recno == nullptr) return note(DB_ERR_ARGUMENT);
  std::string_view prefix(key_buffer.data(), strnlen(key_buffer.data(), key_buffer.size()));
  status_t st = x->index->seek(prefix, &x->entry);
  if (st != DB_OK) return note(st);
  return note(copy_key_out(x->entry, key_buffer, recno));
}

status_t index_next(std::int16_t index, std::span<char> key_buffer, std::uint32_t* recno) {
  if (status_t st = check_running(); st != DB_OK) return st;
  IndexSlot* x = slot_of<IndexSlot>(index);
  if (x == nullptr || recno == nullptr) return note(DB_ERR_ARGUMENT);
  status_t st = x->index->next(&x->entry);
  if (st != DB_OK) return note(st);
  return note(copy_key_out(x->entry, key_buffer, recno));
}

status_t index_add_key(std::int16_t index, std::string_view key, std::uint32_t recno) {
  if (status_t st = check_running(); st != DB_OK) return st;
  IndexSlot* x = slot_of<IndexSlot>(index);
  if (x == nullptr || !x->writable || key.size() > x->index->key_size())
    return note(DB_ERR_ARGUMENT);
  return note(x->index->add(key, recno));
}

status_t index_remove_key(std::int16_t index, std::string_view key, std::uint32_t recno) {
  if (status_t st = check_running(); st != DB_OK) return st;
  IndexSlot* x = slot_of<IndexSlot>(index);
  if (x == nullptr || !x->writable || key.size() > x->index->key_size())
    return note(DB_ERR_ARGUMENT);
  return note(x->index->remove(key, recno));
}

status_t index_remove_current(std::int16_t index) {
  if (status_t st = check_running(); st != DB_OK) return st;
  IndexSlot* x = slot_of<IndexSlot>(index);
  if (x == nullptr || !x->writable) return note(DB_ERR_ARGUMENT);
  return note(x->index->remove_current());
}

status_t table_goto(std::int16_t table, std::uint32_t recno) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr) return note(DB_ERR_ARGUMENT);
  return note(t->table->read_record(recno, t->record));
}

status_t table_goto_entry(std::int16_t table, std::int16_t index, std::uint32_t recno) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  const IndexSlot* x = slot_of<IndexSlot>(index);
  if (t == nullptr || x == nullptr) return note(DB_ERR_ARGUMENT);
  // Asked only when the table has to read: most records of a walk come
  // from the window the last read left. A leaf of the agenda index holds up
  // to 34 entries; the parent and the next leaf tell up to 35 more.
  std::array<std::uint32_t, 64> upcoming;
  std::size_t known = 0;
  if (x->entry.recno == recno && !t->table->holds(recno)) known = x->index->following_recnos(upcoming);
  return note(t->table->read_record(recno, t->record, std::span(upcoming).first(known)));
}

status_t table_get_field(std::int16_t table, int field, std::span<char> dest) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr || field < 0 || field >= static_cast<int>(t->table->fields().size()))
    return note(DB_ERR_ARGUMENT);
  const FieldInfo& info = t->table->fields()[field];
  if (dest.size() < info.length + 1u) return note(DB_ERR_ARGUMENT);
  std::memcpy(dest.data(), t->record.data() + info.offset, info.length);
  dest[info.length] = '\0';
  return DB_OK;
}

status_t table_put_field(std::int16_t table, int field, std::string_view text) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr || field < 0 || field >= static_cast<int>(t->table->fields().size()))
    return note(DB_ERR_ARGUMENT);
  const FieldInfo& info = t->table->fields()[field];
  std::uint8_t* at = t->record.data() + info.offset;
  std::memset(at, ' ', info.length);
  std::memcpy(at, text.data(), std::min<std::size_t>(text.size(), info.length));
  return DB_OK;
}

status_t table_blank_record(std::int16_t table) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr) return note(DB_ERR_ARGUMENT);
  std::fill(t->record.begin(), t->record.end(), ' ');
  return DB_OK;
}

status_t table_append(std::int16_t table, std::uint32_t* recno, int /*append_code*/) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr || !t->writable || recno == nullptr) return note(DB_ERR_ARGUMENT);
  t->record[0] = ' ';
  if (status_t st = t->table->append_record(t->record, recno); st != DB_OK) return note(st);
  ++g_session.summary.appended;
  return DB_OK;
}

status_t table_delete(std::int16_t table, std::uint32_t recno) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr || !t->writable) return note(DB_ERR_ARGUMENT);
  if (status_t st = t->table->read_record(recno, t->record); st != DB_OK) return note(st);
  t->record[0] = '*';
  if (status_t st = t->table->set_deleted(recno, true); st != DB_OK) return note(st);
  ++g_session.summary.deleted;
  return DB_OK;
}

status_t table_recall(std::int16_t table, std::uint32_t recno) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr || !t->writable) return note(DB_ERR_ARGUMENT);
  if (status_t st = t->table->read_record(recno, t->record); st != DB_OK) return note(st);
  t->record[0] = ' ';
  if (status_t st = t->table->set_deleted(recno, false); st != DB_OK) return note(st);
  ++g_session.summary.recalled;
  return DB_OK;
}

status_t table_update(std::int16_t table, std::uint32_t recno) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr || !t->writable) return note(DB_ERR_ARGUMENT);
  if (status_t st = t->table->set_field_bytes(recno, 1, std::span(t->record).subspan(1));
      st != DB_OK)
    return note(st);
  ++g_session.summary.updated;
  return DB_OK;
}

status_t table_record_count(std::int16_t table, std::uint32_t* count) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr || count == nullptr) return note(DB_ERR_ARGUMENT);
  *count = t->table->record_count();
  return DB_OK;
}

status_t table_is_deleted(std::int16_t table, bool* deleted) {
  if (status_t st = check_running(); st != DB_OK) return st;
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr || deleted == nullptr) return note(DB_ERR_ARGUMENT);
  *deleted = t->record[0] == '*';
  return DB_OK;
}

std::string table_layout_difference(std::int16_t table, std::span<const FieldSpec> fields) {
  TableSlot* t = slot_of<TableSlot>(table);
  if (t == nullptr) return {};
  return layout_difference(t->table->fields(), fields);
}
