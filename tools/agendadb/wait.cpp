// agendadb --wait SECONDS: the retry of a command refused for a held file.
//
// A command that meets a file another program holds fails at the open,
// before it has changed or printed anything, with DB_ERR_LOCKED. While the
// wait lasts, fail() stays silent for that status and asks main() for
// another try; the try that meets the deadline reports the held file as
// every command does. Tries come every 100 ms, so a run's lock, held for a
// few milliseconds, costs little more than its own length.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "tools/agendadb/commands.h"

namespace agendadb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPause = std::chrono::milliseconds(100);

std::optional<Clock::time_point> g_deadline;
bool g_retry = false;

}  // namespace

void wait_for_locks(double seconds) {
  g_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds));
}

bool retry_later() {
  if (!g_deadline || Clock::now() >= *g_deadline) return false;
  g_retry = true;
  return true;
}

bool retry_requested() {
  const bool asked = g_retry;
  g_retry = false;
  return asked;
}

void pause_before_retry() {
  const auto left = *g_deadline - Clock::now();
  std::this_thread::sleep_for(std::max(Clock::duration::zero(), std::min<Clock::duration>(kPause, left)));
}

}  // namespace agendadb
