#include "xbase/util/status.h"

namespace xbase {

const char* status_text(status_t status) {
  switch (status) {
    case DB_OK: return "success";
    case DB_NOT_FOUND: return "no entry begins with the text";
    case DB_END: return "no further entry";
    case DB_ERR_ARGUMENT: return "bad argument";
    case DB_ERR_MISSING: return "file not found";
    case DB_ERR_LOCKED: return "file is locked by another program";
    case DB_ERR_NOT_TABLE: return "not a dBASE III table";
    case DB_ERR_NOT_INDEX: return "not a plain NTX index";
    case DB_ERR_DAMAGED: return "file is damaged";
    case DB_ERR_IO: return "input/output error";
    case DB_ERR_DISK_FULL: return "disk full";
    case DB_ERR_DUPLICATE: return "duplicate key in a unique index";
    case DB_ERR_NO_HANDLE: return "no free handle";
    case DB_ERR_ACCESS: return "permission denied";
    case DB_ERR_AMBIGUOUS: return "several file names differ only in case";
    case DB_ERR_LAYOUT: return "not the expected layout";
    case DB_ERR_ABORTED: return "run abandoned";
    case DB_ERR_UNSUPPORTED: return "index uses an unsupported extension";
    case DB_ERR_TOO_LARGE: return "file would pass a format limit";
    case DB_ERR_EXISTS: return "file already exists";
    case DB_ERR_NOT_FILE: return "not a regular file";
    case DB_ERR_JOURNAL: return "a journal left by an interrupted run does not match the files";
    case DB_ERR_FILE_CHANGED: return "file changed since it was read";
    case DB_ERR_NOT_REMOVABLE: return "file cannot be removed";
    case DB_ERR_NOT_JOURNAL: return "not a journal of these programs";
    case DB_ERR_NAME_TOO_LONG: return "path too long";
    case DB_ERR_FILE_SYSTEM: return "the file system cannot keep locks, syncs or renames safe";
    default: return "unknown status";
  }
}

}  // namespace xbase
