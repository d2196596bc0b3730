// What the platform parts of the file layer (fileio_posix.cpp,
// fileio_win32.cpp) share with its portable part (fileio.cpp): the counters,
// fault injection and the trace. Not for use outside xbase/fileio*.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "xbase/io/fileio.h"

namespace xbase::fileio_internal {

// Counts one changing operation and returns the failure injected there, if
// this is the one; stops the process if that is what was asked for.
status_t count_changing_op();

// Records the failure of `operation` on `path` as the last failure
// (fileio.h) when `status` is one, and returns `status`.
status_t noted(const char* operation, const std::string& path, status_t status);

// Platform primitives the portable part builds on.
[[noreturn]] void stop_process();  // ends the process at once, as a power cut would
status_t native_sync_directory(const std::string& dir);

// The counters of io_stats() and of the exit report.
void count_read(const std::string& path, std::uint64_t offset, std::size_t size);
void count_write(const std::string& path, std::uint64_t offset, std::size_t size);

// Whether XBASE_TRACE asks for a trace, and appending one record to it.
bool tracing();
void trace_record(std::string_view kind, std::string_view fields);
// The fields that name a file and a path in a record.
std::string trace_file(const File::Identity& identity);
std::string trace_path(std::string_view path);
std::string trace_hex(std::span<const std::uint8_t> bytes);

}  // namespace xbase::fileio_internal
