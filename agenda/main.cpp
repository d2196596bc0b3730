// 2klen: adds the files of a BBS's file list to an agenda of commands.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "agenda/agenda_run.h"
#include "xbase/io/fileio.h"

// Memory that runs out anywhere ends the run with a line and status 1; a
// commit it interrupts is settled by the next run, as after a crash.
int main(int argc, char** argv) try {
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
  return run_agenda_update(static_cast<int>(args.size()), pointers.data());
} catch (const std::bad_alloc&) {
  std::printf("\nError - out of memory.\n");
  return 1;
}
