// -station LIST: board after board in each slot, unattended. A slot waits
// for a module to answer, flashes it with a child run of this program,
// shows the result, and waits for the board to come out before it takes
// the next one. Totals and a summary at the end.
#pragma once

// Runs the station of the run configuration for the arguments just scanned
// and returns the exit status: 0 when every board passed, else the first
// failing board's status; after a second interruption, the interruption's.
int station_run(int argc, char** argv);
