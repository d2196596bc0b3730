// agendadb preview AGENDA BBS: what `2klen AGENDA BBS` would do now, as a
// dry run of the run itself.
//
// The run's own code does the work (run_agenda_update() with dry_run), in
// the directory of the files, so the preview prints exactly the lines 2klen
// would print, plus a line for each item it would purge and for the list it
// would delete, and ends by abandoning every change: nothing is written.
// Its exit status is the one 2klen would give.
//
// A journal an interrupted run left would be settled by the run's open,
// which writes. So the preview looks for one first: when there is one, it
// says what 2klen would do about it (settle it, or refuse it as not the
// files' own) and stops there, with status 1, having changed nothing.
// Under --wait, a table or index another program holds is waited for
// before the run starts.
//
// The run prints the bytes it reads (names from the list, the table's
// text), in the code page they were written in. To give them as UTF-8, the
// preview holds what the run prints to stdout in a scratch file of the C
// library (tmpfile(): no name in any directory, gone at exit; not a file of
// the pair, so not one for the file layer), and prints it converted once
// the run is over. With --raw, the run prints straight to stdout.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>  // dup, dup2, close
#else
#include <unistd.h>
#endif

#include "agenda/agenda_records.h"
#include "agenda/agenda_run.h"
#include "tools/agendadb/commands.h"
#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"

namespace agendadb {
namespace {

// What 2klen would do with the journal; returns 1.
int journal_present() {
  std::vector<xbase::File> held;  // locked while the journal is looked at
  xbase::JournalReport report;
  const xbase::status_t st = xbase::inspect_journal(".", &held, &report);
  if (st != xbase::DB_OK && st != xbase::DB_ERR_JOURNAL)
    return fail("read", xbase::kJournalName, st);
  if (report.problem.empty()) {
    const char* settling = report.state == "torn"      ? "remove it (it was never complete)"
                           : report.state == "pending" ? "roll its run back"
                           : report.state == "replacing" ? "finish its replacement of the files"
                           : report.state == "placing" ? "put the new pair it names in place"
                                                       : "finish its commit";
    std::printf("agendadb: %s, left by an interrupted run, is here (%s): 2klen would first %s, "
                "then run; nothing changed, preview again once it is settled "
                "('agendadb check' settles it)\n",
                xbase::kJournalName, report.state.c_str(), settling);
  } else {
    std::printf("agendadb: %s, left by an interrupted run, does not match the files it names "
                "(%s): 2klen would refuse to run and change nothing; see 'agendadb journal'\n",
                xbase::kJournalName, report.problem.c_str());
  }
  return 1;
}

// Whether another program holds the table or the index now.
bool pair_held() {
  for (const char* name : {AGENDA_TABLE_NAME, AGENDA_INDEX_NAME}) {
    std::string path;
    xbase::File file;
    if (xbase::resolve_name(name, &path) == xbase::DB_OK &&
        xbase::File::open(path, xbase::Access::read_write, &file) == xbase::DB_ERR_LOCKED)
      return true;
  }
  return false;
}

// Works in another directory while it lives; back in the first one after
// (a --wait retry starts from there again). Both go through the file layer,
// which reads the bytes of a path as every command does (the OEM code page
// on Windows).
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    status_ = xbase::current_directory(&before_);
    if (status_ == xbase::DB_OK) status_ = xbase::change_directory(dir);
    if (status_ != xbase::DB_OK) before_.clear();
  }
  ~InDirectory() {
    if (!before_.empty()) (void)xbase::change_directory(before_);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  xbase::status_t status() const { return status_; }

 private:
  xbase::status_t status_ = xbase::DB_OK;
  std::string before_;
};

// What the process writes to stdout while it lives goes to a scratch file
// instead, and release() gives it back.
class HeldOutput {
 public:
  HeldOutput() {
    std::fflush(stdout);
    scratch_ = std::tmpfile();
    if (!scratch_) {
      error_ = errno;
      return;
    }
    saved_ = dup(fileno(stdout));
    if (saved_ < 0 || dup2(fileno(scratch_), fileno(stdout)) < 0) {
      error_ = errno;
      if (saved_ >= 0) close(saved_);
      saved_ = -1;
    }
  }
  ~HeldOutput() {
    std::string ignored;
    release(&ignored);
  }
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // Whether stdout goes to the scratch file; else errno of the failure.
  bool holding(int* error) const {
    *error = error_;
    return saved_ >= 0;
  }
  // Puts stdout back and reads what was written meanwhile into *out; false
  // when it could not all be kept.
  bool release(std::string* out) {
    if (saved_ < 0) {
      if (scratch_) std::fclose(scratch_);
      scratch_ = nullptr;
      return false;
    }
    std::fflush(stdout);
    bool kept = std::ferror(stdout) == 0;
    std::clearerr(stdout);
    dup2(saved_, fileno(stdout));
    close(saved_);
    saved_ = -1;
    std::rewind(scratch_);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, scratch_)) > 0;)
      out->append(buffer, got);
    kept = kept && std::ferror(scratch_) == 0;
    std::fclose(scratch_);
    scratch_ = nullptr;
    return kept;
  }

 private:
  std::FILE* scratch_ = nullptr;
  int saved_ = -1;  // the descriptor stdout had
  int error_ = 0;
};

// Runs the update as a dry run; its exit status.
int dry_run(const std::string& agenda, const std::string& bbs) {
  std::string program = "2klen", first = agenda, second = bbs;
  char* argv[] = {program.data(), first.data(), second.data(), nullptr};
  return run_agenda_update(3, argv, true);
}

}  // namespace

int run_preview(const std::string& dir, const std::string& agenda, const std::string& bbs,
                const xbase::CodePage* page) {
  InDirectory in(dir);
  if (in.status() != xbase::DB_OK) return fail("work in", dir, in.status());
  if (xbase::has_unsettled_journal(".")) return journal_present();
  // Under --wait, a held file is waited for here; else the run says so its way.
  if (pair_held() && retry_later()) return 1;
  int status = 0;
  if (!page) {
    status = dry_run(agenda, bbs);
  } else {
    HeldOutput held;
    if (int error = 0; !held.holding(&error)) {
      std::fprintf(stderr, "agendadb: cannot hold the lines of the preview: %s\n",
                   std::strerror(error));
      return 1;
    }
    status = dry_run(agenda, bbs);
    std::string lines, text;
    const bool kept = held.release(&lines);
    page->decode(lines, &text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!kept) {
      std::fprintf(stderr, "agendadb: cannot hold the lines of the preview: some are lost\n");
      return 1;
    }
  }
  std::printf("agendadb: preview only, nothing changed; 2klen would exit %d\n", status);
  return status;
}

}  // namespace agendadb
