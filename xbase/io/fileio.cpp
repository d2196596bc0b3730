// The portable part of the file layer: sync rounds, fault injection, the
// counters and their exit report, the trace, and path names. The platform
// parts (fileio_posix.cpp, fileio_win32.cpp) hold the File operations.
//
// Counters. When the environment variable XBASE_STATS names a file, the
// process appends its counters there as key=value lines when it exits, for
// the benchmarks; index page reads and writes are counted as whole
// 1024-byte, page-aligned transfers on files named *.ntx, and with
// XBASE_STATS set the layer also counts index pages read more than once. A
// page-aligned write of several pages counts as that many page writes.
//
// Trace. When XBASE_TRACE names a file, every changing operation that
// succeeded is appended to it as one line, a kind and its fields separated
// by blanks, written before the operation returns:
//
//   open    FILE PATH        PATH was opened read-write; FILE names its inode
//   create  FILE PATH        PATH was created, empty
//   write   FILE OFFSET HEX  the bytes HEX were written at OFFSET
//   size    FILE SIZE        the file was cut or extended to SIZE bytes
//   sync    FILE ROUND       the file's data and size became durable
//   dirsync PATH ROUND       the entries of directory PATH became durable
//   rename  FROM TO          FROM was renamed to TO, replacing it
//   remove  PATH             PATH was removed
//
// FILE is "device:inode". Paths are as the program gave them, with bytes up
// to the blank, '%' and bytes from 0x7F percent-encoded. The syncs of one
// round share ROUND: they ran at the same time, and a power cut during the
// round may find any of them done and the others not.
//
// Test hooks. Fault injection (XBASE_FAULT, set_fault()), the trace
// (XBASE_TRACE) and the pause points (XBASE_PAUSE) exist only in the builds
// the tests use (XBASE_TEST_HOOKS=1, CMake's TWOKLEN_TEST_HOOKS): a shipped
// program must not fail a healthy run, write the bytes it changes elsewhere,
// or wait, because of a variable in its environment. Elsewhere the functions
// are kept and do nothing. The counters stay in every build: the benchmarks
// measure the programs as shipped.
#include "xbase/io/fileio.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "xbase/io/fileio_internal.h"
#include "xbase/io/winrules.h"

#ifndef XBASE_TEST_HOOKS
#define XBASE_TEST_HOOKS 0
#endif

namespace xbase {
namespace {

IoStats g_stats;

// Index page transfers, counted apart from IoStats for the exit report.
struct PageStats {
  std::uint64_t reads = 0, writes = 0, rereads = 0;
  std::set<std::pair<std::string, std::uint64_t>> seen;  // only while stats are reported
};
PageStats g_page_stats;

constexpr std::uint64_t kIndexPageSize = 1024;

bool ends_with_ntx(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".ntx";
}

bool is_index_page(const std::string& path, std::uint64_t offset, std::size_t size) {
  return size == kIndexPageSize && offset % kIndexPageSize == 0 && ends_with_ntx(path);
}

bool stats_reported() {
  static const bool reported = std::getenv("XBASE_STATS") != nullptr;
  return reported;
}

// Appends the counters to the file XBASE_STATS names when the process ends
// normally. Written with stdio, outside the counted and fault-injected layer.
struct ExitReport {
  ~ExitReport() {
    const char* target = std::getenv("XBASE_STATS");
    if (target == nullptr || *target == '\0') return;
    std::FILE* out = std::fopen(target, "a");
    if (out == nullptr) return;
    std::fprintf(out,
                 "reads=%llu\nbytes_read=%llu\nwrites=%llu\nbytes_written=%llu\nsyncs=%llu\n"
                 "sync_rounds=%llu\nchanging_ops=%llu\npage_reads=%llu\npage_writes=%llu\n"
                 "page_rereads=%llu\n",
                 static_cast<unsigned long long>(g_stats.reads),
                 static_cast<unsigned long long>(g_stats.bytes_read),
                 static_cast<unsigned long long>(g_stats.writes),
                 static_cast<unsigned long long>(g_stats.bytes_written),
                 static_cast<unsigned long long>(g_stats.syncs),
                 static_cast<unsigned long long>(g_stats.sync_rounds),
                 static_cast<unsigned long long>(g_stats.changing_ops),
                 static_cast<unsigned long long>(g_page_stats.reads),
                 static_cast<unsigned long long>(g_page_stats.writes),
                 static_cast<unsigned long long>(g_page_stats.rereads));
    std::fclose(out);
  }
};
ExitReport g_exit_report;

struct Fault {
  FaultMode mode = FaultMode::fail;
  std::uint64_t at = 0;
  std::uint64_t count = 0;
  bool env_read = false;
};
Fault g_fault;

void read_fault_from_environment() {
  if (g_fault.env_read) return;
  g_fault.env_read = true;
#if XBASE_TEST_HOOKS
  const char* setting = std::getenv("XBASE_FAULT");
  if (setting == nullptr) return;
  std::string_view text(setting);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view mode = text.substr(0, colon);
  std::uint64_t at = std::strtoull(setting + colon + 1, nullptr, 10);
  if (mode == "fail") g_fault.mode = FaultMode::fail;
  else if (mode == "full") g_fault.mode = FaultMode::disk_full;
  else if (mode == "stop") g_fault.mode = FaultMode::stop;
  else if (mode == "failon") g_fault.mode = FaultMode::fail_on;
  else return;
  g_fault.at = at;
#endif
}

// The trace file, opened on first use; records are written whole, each
// flushed at once, so a process that is stopped leaves every record of what
// it did. Sync rounds write from several threads, hence the lock.
struct Trace {
  std::mutex lock;
  std::uint64_t rounds = 0;
};
Trace g_trace;

std::FILE* trace_out() {
  // A function's static, not std::call_once: that wakes waiters with a
  // system call even when there are none, in every process.
  static std::FILE* const out = []() -> std::FILE* {
#if XBASE_TEST_HOOKS
    const char* target = std::getenv("XBASE_TRACE");
    return target != nullptr && *target != '\0' ? std::fopen(target, "ab") : nullptr;
#else
    return nullptr;
#endif
  }();
  return out;
}

}  // namespace

namespace fileio_internal {

status_t count_changing_op() {
  read_fault_from_environment();
  ++g_stats.changing_ops;
  ++g_fault.count;
  if (g_fault.at == 0 || g_fault.count < g_fault.at) return DB_OK;
  if (g_fault.count > g_fault.at && g_fault.mode != FaultMode::fail_on) return DB_OK;
  switch (g_fault.mode) {
    case FaultMode::stop:
      stop_process();
    case FaultMode::disk_full:
      return DB_ERR_DISK_FULL;
    case FaultMode::fail:
    case FaultMode::fail_on:
      break;
  }
  return DB_ERR_IO;
}

void count_read(const std::string& path, std::uint64_t offset, std::size_t size) {
  ++g_stats.reads;
  g_stats.bytes_read += size;
  if (!is_index_page(path, offset, size)) return;
  ++g_page_stats.reads;
  if (stats_reported() && !g_page_stats.seen.emplace(path, offset).second) ++g_page_stats.rereads;
}

void count_write(const std::string& path, std::uint64_t offset, std::size_t size) {
  ++g_stats.writes;
  g_stats.bytes_written += size;
  // A commit writes neighbouring index pages in one write: each counts.
  if (size % kIndexPageSize == 0 && offset % kIndexPageSize == 0 && ends_with_ntx(path))
    g_page_stats.writes += size / kIndexPageSize;
}

bool tracing() { return trace_out() != nullptr; }

void trace_record(std::string_view kind, std::string_view fields) {
  std::FILE* out = trace_out();
  if (out == nullptr) return;
  std::lock_guard<std::mutex> hold(g_trace.lock);
  std::string line;
  line.reserve(kind.size() + fields.size() + 2);
  line.append(kind).append(" ").append(fields).append("\n");
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::string trace_file(const File::Identity& identity) {
  return std::to_string(identity.device) + ":" + std::to_string(identity.inode);
}

std::string trace_path(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c <= ' ' || c == '%' || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string trace_hex(std::span<const std::uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace fileio_internal

using namespace fileio_internal;

File::~File() { close(); }

File::File(File&& other) noexcept
    : native_(std::exchange(other.native_, kClosed)),
      path_(std::move(other.path_)),
      size_(other.size_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, kClosed);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

status_t File::sync() {
  File* self = this;
  return sync_round(std::span<File* const>(&self, 1), nullptr);
}

void File::trace_opened() const {
  if (!tracing()) return;
  Identity id;
  if (identity(&id) == DB_OK) trace_record("open", trace_file(id) + " " + trace_path(path_));
}

void File::trace_created() const {
  if (!tracing()) return;
  Identity id;
  if (identity(&id) == DB_OK) trace_record("create", trace_file(id) + " " + trace_path(path_));
}

status_t sync_round(std::span<File* const> files, const std::string* directory) {
  for (File* file : files)
    if (file == nullptr || !file->is_open()) return DB_ERR_ARGUMENT;
  const std::size_t count = files.size() + (directory != nullptr ? 1 : 0);
  if (count == 0) return DB_OK;
  for (std::size_t i = 0; i < count; ++i)
    if (status_t st = count_changing_op(); st != DB_OK) return st;
  g_stats.syncs += count;
  ++g_stats.sync_rounds;

  // The waits overlap: where the system can start the write-back of every
  // file but the first at once, the syncs that follow the first find their
  // data on its way and wait for it together; elsewhere each sync waits in a
  // thread of its own. The first sync starts its own write-back.
  std::vector<status_t> results(count, DB_OK);
  auto run = [&](std::size_t i) {
    results[i] = i < files.size() ? files[i]->native_sync() : native_sync_directory(*directory);
  };
  bool started = true;
  for (std::size_t i = 1; i < files.size(); ++i)
    started = files[i]->start_writeback() && started;
  if (started || count == 1) {
    for (std::size_t i = 0; i < count; ++i) run(i);
  } else {
    std::vector<std::thread> helpers;
    helpers.reserve(count - 1);
    for (std::size_t i = 1; i < count; ++i) helpers.emplace_back(run, i);
    run(0);
    for (std::thread& helper : helpers) helper.join();
  }

  const std::uint64_t round = ++g_trace.rounds;
  for (std::size_t i = 0; i < count; ++i) {
    if (results[i] != DB_OK) return results[i];
  }
  if (tracing()) {
    for (File* file : files) {
      File::Identity id;
      if (file->identity(&id) == DB_OK)
        trace_record("sync", trace_file(id) + " " + std::to_string(round));
    }
    if (directory != nullptr)
      trace_record("dirsync", trace_path(*directory) + " " + std::to_string(round));
  }
  return DB_OK;
}

status_t sync_directory(const std::string& dir) { return sync_round({}, &dir); }

WriteBackPacer::Started WriteBackPacer::wrote(std::uint64_t offset, std::uint64_t length) {
  if (pending_ == 0) from_ = offset;
  pending_ += length;
  const std::uint64_t upto = (offset + length) / kSystemPage * kSystemPage;
  if (pending_ < every_ || upto <= from_) return {};
  const Started started{from_, upto - from_};
  (void)file_->start_writeback(started.offset, started.length);
  pending_ = offset + length - upto;
  from_ = upto;
  return started;
}

namespace {

std::size_t last_separator(const std::string& path) {
#ifdef _WIN32
  return winrules::last_separator(path, is_lead_byte);
#else
  return path.rfind('/');
#endif
}

// Whether `dir` is a Windows path where '/' is a character of names, not a
// separator: one that begins with \\?\ (a long or UNC path as is).
bool only_backslash_separates(const std::string& dir) {
#ifdef _WIN32
  return dir.starts_with("\\\\?\\");
#else
  (void)dir;
  return false;
#endif
}

}  // namespace

std::string directory_of(const std::string& path) {
  const std::size_t slash = last_separator(path);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = last_separator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && last_separator(dir) == dir.size() - 1) return dir + name;
  return dir + (only_backslash_separates(dir) ? "\\" : "/") + name;
}

namespace {
FileFailure g_last_failure;
}  // namespace

namespace fileio_internal {

status_t noted(const char* operation, const std::string& path, status_t status) {
  if (status != DB_OK) g_last_failure = FileFailure{operation, path, status};
  return status;
}

}  // namespace fileio_internal

const FileFailure& last_failure() { return g_last_failure; }
void clear_last_failure() { g_last_failure = FileFailure{}; }

#ifdef _WIN32
// A Windows client's files are held by share modes the server enforces
// across all its clients: nothing to refuse (fileio_posix.cpp and
// mounts.h for the POSIX clients).
status_t check_file_system(const std::string&, std::string*) { return DB_OK; }
#endif

bool test_hooks_compiled() { return XBASE_TEST_HOOKS != 0; }

void set_fault(FaultMode mode, std::uint64_t at) {
  g_fault.env_read = true;  // a test that sets a fault overrides the environment
  g_fault.mode = mode;
  g_fault.at = test_hooks_compiled() ? at : 0;
  g_fault.count = 0;
}

void pause_point([[maybe_unused]] const char* name) {
#if XBASE_TEST_HOOKS
  const char* setting = std::getenv("XBASE_PAUSE");
  if (setting == nullptr) return;
  const std::string_view text(setting);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(0, colon) != name) return;
  const std::string release(text.substr(colon + 1));
  if (std::FILE* reached = std::fopen((release + ".reached").c_str(), "w")) std::fclose(reached);
  for (int waited = 0; waited < 6000; ++waited) {
    if (std::FILE* go = std::fopen(release.c_str(), "r")) {
      std::fclose(go);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#endif
}

const IoStats& io_stats() { return g_stats; }

}  // namespace xbase
