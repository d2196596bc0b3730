// The table and index operations the agenda run calls.
//
// A procedural layer over the format engine (xbase/): plain functions, small
// integer handles, caller-owned fixed-size buffers, and a signed 16-bit
// status from every call (xbase/util/status.h).
//
// Pending failure. The first negative status any operation returns stays
// pending until db_shutdown(): every later operation returns it at once and
// changes nothing. Answers are not failures: a seek without a match returns
// DB_NOT_FOUND and a next past the last entry DB_END, and neither is kept.
//
// Held-back changes. Nothing reaches a file before db_shutdown(). Shutdown
// commits the changes of every open table and index together, atomically
// (journal.h), syncs them and closes the files, releasing their locks. With a
// negative status pending, or after db_abort(), it writes nothing and
// returns that status. So a run that fails half-way never leaves a table
// changed and its index not.
//
// Each open table has one record buffer: table_open() fills it with blanks,
// table_goto() and table_delete() load a record into it, table_put_field()
// changes one field, table_append() writes it out and leaves it as it is,
// and table_blank_record() blanks it again.
//
// File names are looked up in their directory: the exact name if it exists,
// otherwise the one name that differs from it only in ASCII case.
//
// Recovery. A journal an interrupted run left beside the files is settled at
// the open (journal.h), while every file it names is locked exclusively;
// those the run has not opened yet stay locked for it until it opens them or
// shuts down. A journal that does not match its files fails the open with
// DB_ERR_JOURNAL and changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "xbase/format/dbf.h"
#include "xbase/journal/journal.h"
#include "xbase/util/status.h"

using xbase::status_t;

enum open_mode : int {
  OPEN_READ_ONLY = 0,   // shared lock; no change allowed
  OPEN_READ_WRITE = 1,  // exclusive lock
};

status_t db_startup(int handle_limit, int flags);
status_t db_shutdown();
// Abandons the run's changes: db_shutdown() will write nothing and return
// DB_ERR_ABORTED, unless another failure is already pending.
status_t db_abort();
// The status pending now (DB_OK if none).
status_t db_pending();
// Names the list (not opened by the layer) to take in the same commit as
// the run's changes, and the taken lists the run read again (journal.h):
// the list is taken if and only if the changes are in, and only while its
// path still names the file of that inode, holding the bytes read first.
// Shutdown then fails with DB_ERR_FILE_CHANGED, DB_ERR_NOT_REMOVABLE or
// DB_ERR_EXISTS (a reserved name holds a file not ours), having changed
// nothing, when it cannot be taken.
status_t db_take_on_commit(const xbase::ListToTake& list);
// The taken lists the journal beside the files opened records, with the
// name in the way of taking another or the slot free for it.
status_t db_taken_lists(xbase::TakenLists* out);
// What settling a journal left by an interrupted run found at the last open;
// its `problem` says why an open failed with DB_ERR_JOURNAL, its `directory`
// names the directory whose refusal of changes failed it. A read-only open
// succeeds where the files are settled and only the directory keeps the
// journal from going (`files_settled` with `directory`).
const xbase::JournalReport& db_journal_report();
// What the last session (db_startup() to db_shutdown()) did, for the history
// of runs: whether its shutdown committed, how many records it appended,
// marked deleted, recalled and updated, and whether an open settled a
// journal an interrupted run left (and how).
struct db_session_summary {
  bool committed = false;
  std::uint32_t appended = 0, deleted = 0, recalled = 0, updated = 0;
  bool settled_journal = false;
  std::string settled;  // what settling did, in words: "rolled back", ...
};
const db_session_summary& db_last_session();
// What made the last open that failed fail when it was not the file opened
// but another one its journal needed (the journal itself, commit.lst, the
// other file of the pair): that file's path, the operation that failed on it
// and its status. No path when the failure was the file's own.
const xbase::FileFailure& db_open_failure();
// Why the last index_open() refused its index with DB_ERR_UNSUPPORTED: the
// signature flags that change its layout or keys, in words
// (xbase/format/ntx_signature.h); empty after any other result.
const std::string& db_index_refusal();

status_t table_open(std::int16_t* handle, const char* name, int mode);
status_t index_open(std::int16_t* handle, const char* name, int mode);

// Refuses (DB_ERR_LAYOUT) a table whose fields are not exactly `fields`.
status_t table_check_layout(std::int16_t table, std::span<const xbase::FieldSpec> fields);
// Refuses (DB_ERR_LAYOUT) an index whose key size is not `key_size`.
status_t index_check_key_size(std::int16_t index, std::uint16_t key_size);

// Prefix seek: finds the first entry whose key begins with the NUL-terminated
// text in key_buffer; puts its key (key size bytes, then NUL) into the buffer.
status_t index_seek(std::int16_t index, std::span<char> key_buffer, std::uint32_t* recno);
// The entry after the last one handed out, into key_buffer and *recno.
status_t index_next(std::int16_t index, std::span<char> key_buffer, std::uint32_t* recno);
// Keys are exact bytes; a key shorter than the key size is padded with blanks.
status_t index_add_key(std::int16_t index, std::string_view key, std::uint32_t recno);
status_t index_remove_key(std::int16_t index, std::string_view key, std::uint32_t recno);
// Removes the entry the last seek or next handed out; the next call of
// index_next() hands out the entry that followed it. DB_NOT_FOUND if there
// is no such entry (none handed out, a seek without a match, or it was
// removed already).
status_t index_remove_current(std::int16_t index);

status_t table_goto(std::int16_t table, std::uint32_t recno);
// table_goto() for the record of the entry `index` handed out last, in a walk
// of the index over the table: the entries after it tell the table which
// records come next, so that its read takes no bytes the walk will skip.
// Any other record is loaded as table_goto() loads it.
status_t table_goto_entry(std::int16_t table, std::int16_t index, std::uint32_t recno);
// The field's bytes as stored, then NUL; dest must hold its width + 1.
status_t table_get_field(std::int16_t table, int field, std::span<char> dest);
// Blanks the field and copies the text in, left-aligned, cut at the width.
status_t table_put_field(std::int16_t table, int field, std::string_view text);
status_t table_blank_record(std::int16_t table);
status_t table_append(std::int16_t table, std::uint32_t* recno, int append_code);
status_t table_delete(std::int16_t table, std::uint32_t recno);
// Loads record `recno` and clears its deletion flag, held back like every change.
status_t table_recall(std::int16_t table, std::uint32_t recno);
// Writes the record buffer's fields over record `recno` (its deletion flag
// stays as it is), held back like every change.
status_t table_update(std::int16_t table, std::uint32_t recno);
// The number of records of the table, appended ones included.
status_t table_record_count(std::int16_t table, std::uint32_t* count);
// Whether the record in the buffer is marked deleted.
status_t table_is_deleted(std::int16_t table, bool* deleted);
// How the open table's fields differ from `fields`, in words ("has field
// DONE of type C width 2, not C width 1"), or empty when they match.
std::string table_layout_difference(std::int16_t table, std::span<const xbase::FieldSpec> fields);
