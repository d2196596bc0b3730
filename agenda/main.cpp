// 2klen: adds the files of a BBS's file list to an agenda of commands.
#include <cstdio>
#include <string>
#include <vector>

#include "agenda/agenda_run.h"
#include "xbase/io/fileio.h"

int main(int argc, char** argv) {
  // Each line reaches a log file as it is printed, so that the log of a run
  // that was killed holds every line it printed. The Windows C runtime takes
  // line buffering for full buffering: there each line goes out unbuffered.
#ifdef _WIN32
  std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif
  // The arguments in the bytes path names are made of (xbase/io/fileio.h).
  std::vector<std::string> args = xbase::program_arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return run_agenda_update(static_cast<int>(args.size()), pointers.data());
}
