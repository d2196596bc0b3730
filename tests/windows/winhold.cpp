// winhold: holds a file open the way another Windows program would, for the
// Windows-only tests.
//
//   winhold PATH READY RELEASE
//
// Opens PATH for reading and writing with share mode 0 (nobody else may
// open it), creates the file READY to say so, and keeps the handle until a
// file RELEASE appears. It talks through files, not pipes: under Wine a pipe
// can be held open by Wine's own helper processes. Exit status 0 when it
// held the file, 2 when the open failed, 1 on a usage error.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: winhold PATH READY RELEASE\n");
    return 1;
  }
  HANDLE held = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "winhold: cannot open %s: error %lu\n", argv[1], GetLastError());
    return 2;
  }
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  while (GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES) Sleep(10);
  CloseHandle(held);
  return 0;
}
