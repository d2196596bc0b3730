// Status values of every table and index operation.
//
// 0 is success. Positive values are answers, not failures: a seek that finds
// no match, a walk past the last entry. Negative values are failures; the
// procedural layer keeps the first one pending until shutdown. Each failure
// has a value of its own so that a printed number tells the operator what
// went wrong.
#pragma once

#include <cstdint>

namespace xbase {

using status_t = std::int16_t;

inline constexpr status_t DB_OK = 0;
inline constexpr status_t DB_NOT_FOUND = 1;   // seek: no entry begins with the text
inline constexpr status_t DB_END = 2;         // next: there is no further entry

inline constexpr status_t DB_ERR_ARGUMENT = -1;      // bad handle, field number or text
inline constexpr status_t DB_ERR_MISSING = -2;       // the file does not exist
inline constexpr status_t DB_ERR_LOCKED = -3;        // another program holds the file
inline constexpr status_t DB_ERR_NOT_TABLE = -4;     // not a dBASE III table
inline constexpr status_t DB_ERR_NOT_INDEX = -5;     // not a plain NTX index
inline constexpr status_t DB_ERR_DAMAGED = -6;       // structure found broken while working
inline constexpr status_t DB_ERR_IO = -7;            // read, write or sync failed
inline constexpr status_t DB_ERR_DISK_FULL = -8;     // no space left for a write
inline constexpr status_t DB_ERR_DUPLICATE = -9;     // equal key in a unique index
inline constexpr status_t DB_ERR_NO_HANDLE = -10;    // handle limit reached
inline constexpr status_t DB_ERR_ACCESS = -11;       // permission denied
inline constexpr status_t DB_ERR_AMBIGUOUS = -12;    // several names differ only in case
inline constexpr status_t DB_ERR_LAYOUT = -13;       // valid file, but not the layout asked for
inline constexpr status_t DB_ERR_ABORTED = -14;      // the caller abandoned the run
inline constexpr status_t DB_ERR_UNSUPPORTED = -15;  // index with a condition or other extension
inline constexpr status_t DB_ERR_TOO_LARGE = -16;    // the change would pass a format limit
inline constexpr status_t DB_ERR_EXISTS = -17;       // create: the file is already there
inline constexpr status_t DB_ERR_NOT_FILE = -18;     // a directory, device or symbolic link
inline constexpr status_t DB_ERR_JOURNAL = -19;      // a journal left by an interrupted run
                                                     // does not match the files it names
inline constexpr status_t DB_ERR_FILE_CHANGED = -20; // the file changed since it was read
inline constexpr status_t DB_ERR_NOT_REMOVABLE = -21;  // the file cannot be taken away
inline constexpr status_t DB_ERR_NOT_JOURNAL = -22;  // a file at the journal's name is no
                                                    // journal of ours
inline constexpr status_t DB_ERR_NAME_TOO_LONG = -23;  // the path is longer than the system takes
inline constexpr status_t DB_ERR_FILE_SYSTEM = -24;  // the file system cannot keep the
                                                    // guarantees (locks, syncs, renames)

// A short English text for a status, for tools that explain failures.
const char* status_text(status_t status);

}  // namespace xbase
