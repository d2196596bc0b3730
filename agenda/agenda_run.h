// The agenda update run: `2klen AGENDA BBS`.
#pragma once

// Runs the whole update for the command line and returns the exit status:
// 0 when the run reached its end, 1 for every error exit.
int run_agenda_update(int argc, char** argv);
