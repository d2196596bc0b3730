// The agenda update run: `2klen AGENDA BBS`.
#pragma once

// Runs the whole update for the command line and returns the exit status:
// 0 when the run reached its end, 1 for every error exit.
// With `dry_run` (agendadb preview) it prints what it would do, the purges
// too, and ends by abandoning every change.
int run_agenda_update(int argc, char** argv, bool dry_run = false);
