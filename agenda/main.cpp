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
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "agenda/agenda_run.h"
#include "tableaccess/history.h"
#include "xbase/io/fileio.h"

// Memory that runs out anywhere ends the run with a line and status 1; a
// commit it interrupts is settled by the next run, as after a crash.
int main(int argc, char** argv) try {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // Each line reaches a log file as it is printed, so that the log of a run
  // that was killed holds every line it printed. The Windows C runtime takes
  // line buffering for full buffering: there each line goes out unbuffered.
#ifdef _WIN32
  std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif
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
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno;
    std::fprintf(stderr, "2klen: write error on standard output%s%s (exit status %d stands)\n",
                 error ? ": " : "", error ? std::strerror(error) : "", status);
  }
  return status;
} catch (const std::bad_alloc&) {
  std::printf("\nError - out of memory.\n");
  return 1;
}
