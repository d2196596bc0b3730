// launch: runs a command as a child process and reports what it cost.
//
//   launch CMD [ARGS...]
//
// Prints wall_us, user_us, sys_us, maxrss_kib and status as key=value lines
// on stderr (the child keeps stdout). The figures come from wait4() on the
// child alone. The launcher stays small because Linux carries the resident
// peak of the process that forked into the child's figure.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: launch CMD [ARGS...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 2;
  const auto wall = std::chrono::steady_clock::now() - start;
  auto micros = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
  std::fprintf(stderr, "wall_us=%lld\nuser_us=%lld\nsys_us=%lld\nmaxrss_kib=%ld\nstatus=%d\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
               micros(usage.ru_utime), micros(usage.ru_stime), usage.ru_maxrss,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
