// winhold: holds a file open the way another Windows program would, for the
// Windows-only tests.
//
//   winhold PATH READY RELEASE [ACCESS SHARE]
//   winhold --code-pages
//
// Opens PATH with ACCESS ("r" reading, "rw" reading and writing; "rw"
// unless given) and the share mode SHARE: "0" (nobody else may open it, the
// default) or the letters of what others may do with it, r (read), w
// (write), d (delete or rename). Then it creates the file READY to say so,
// and keeps the handle until a file RELEASE appears. It talks through
// files, not pipes: under Wine a pipe can be held open by Wine's own helper
// processes. Exit status 0 when it held the file, 2 when the open failed,
// 1 on a usage error. With --code-pages it prints the ANSI and the OEM code
// page the process runs in (GetACP, GetOEMCP), as "ACP OEMCP".
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

bool share_mode(const char* text, DWORD* share) {
  *share = 0;
  if (std::strcmp(text, "0") == 0) return true;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == 'r') *share |= FILE_SHARE_READ;
    else if (*c == 'w') *share |= FILE_SHARE_WRITE;
    else if (*c == 'd') *share |= FILE_SHARE_DELETE;
    else return false;
  }
  return *share != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--code-pages") == 0) {
    std::printf("%u %u\n", GetACP(), GetOEMCP());
    return 0;
  }
  DWORD access = GENERIC_READ | GENERIC_WRITE, share = 0;
  if (argc == 6) {
    if (std::strcmp(argv[4], "r") == 0) access = GENERIC_READ;
    else if (std::strcmp(argv[4], "rw") != 0) argc = 0;
    if (!share_mode(argv[5], &share)) argc = 0;
  }
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: winhold PATH READY RELEASE [r|rw 0|SHARE]\n"
                         "       winhold --code-pages\n");
    return 1;
  }
  HANDLE held = CreateFileA(argv[1], access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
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
