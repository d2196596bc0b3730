// 2klen: adds the files of a BBS's file list to an agenda of commands.
//
// Its output is the run's log; the exit status alone says what happened to
// the files (1: nothing changed). A write to stdout that failed (a full
// disk, a closed pipe) loses the log, not the run: after a commit, status 1
// would tell a batch job that the list is still there to be taken again
// when it is gone. So the status stays, and one line on stderr says that
// the log is incomplete. For the same reason a closed pipe must not end the
// run by SIGPIPE (at the exit after its commit, or anywhere): the signal is
// ignored, and the write fails as any other.
//
// The line names the reason of the first write that failed. A line-buffered
// stream that failed at one line's write succeeds at the final flush (there
// is nothing left to write), and errno has long been overwritten by then:
// so with the GNU C library the run writes its lines through a stream of
// its own that keeps that reason. Elsewhere the reason is named when the
// final flush is the write that fails.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "agenda/agenda_run.h"
#include "agenda/hints.h"
#include "tableaccess/history.h"
#include "xbase/io/fileio.h"

#if defined(__GLIBC__)
#include <unistd.h>
#endif

namespace {

// The errno of the first write to standard output that failed; 0 if none
// failed or the reason is unknown.
int g_write_error = 0;

#if defined(__GLIBC__)
// Writes all of `data` to descriptor 1, as the C library's own stream would,
// keeping the reason of the first failure.
ssize_t write_stdout(void*, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (g_write_error == 0) g_write_error = n < 0 ? errno : EIO;
      return static_cast<ssize_t>(done);  // 0: the stream records the error
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}
#endif

// Sends the run's lines out one at a time, so that a log file holds every
// line of a run that was killed. The Windows C runtime takes line buffering
// for full buffering: there each line goes out unbuffered.
void set_up_stdout() {
#ifdef _WIN32
  std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
#if defined(__GLIBC__)
  if (FILE* own = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, write_stdout, nullptr,
                                                                  nullptr}))
    stdout = own;  // the GNU C library lets a program point stdout elsewhere
#endif
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif
}

// Says on stderr that the log is incomplete, and why, if a write failed.
void report_write_error(int status) {
  errno = 0;
  const bool flush_failed = std::fflush(stdout) != 0;
  if (!flush_failed && !std::ferror(stdout) && g_write_error == 0) return;
  int error = g_write_error;
  if (error == 0 && flush_failed) error = errno;
  std::fprintf(stderr, "2klen: write error on standard output%s%s (exit status %d stands)\n",
               error ? ": " : "", error ? std::strerror(error) : "", status);
}

}  // namespace

// Memory that runs out anywhere ends the run with a line and status 1; a
// commit it interrupts is settled by the next run, as after a crash.
int main(int argc, char** argv) try {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  set_up_stdout();
  // The arguments in the bytes path names are made of (xbase/io/fileio.h).
  std::vector<std::string> args;
  if (!xbase::program_arguments(argc, argv, &args)) {
    std::printf("\nError - argument %zu has a character the code page of file names cannot "
                "spell exactly.\n", args.size());
    return 1;
  }
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const int status = run_agenda_update(static_cast<int>(args.size()), pointers.data());
  if (args.size() == 3) history_close_refused_run(args[1], args[2], status);
  report_write_error(status);
  return status;
} catch (const std::bad_alloc&) {
  std::printf("\nError - out of memory.\n");
  print_hint(hint_site::out_of_memory, "");
  return 1;
}
