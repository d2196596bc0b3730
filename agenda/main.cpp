// 2klen: adds the files of a BBS's file list to an agenda of commands.
#include "agenda/agenda_run.h"

int main(int argc, char** argv) { return run_agenda_update(argc, argv); }
