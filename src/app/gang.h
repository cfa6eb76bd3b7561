// -gang LIST: one child process of this program per board, at the same
// time; a status line per board while they run, a summary at the end.
#pragma once

// A gang that could not be set up (its folder, a child that did not start):
// -12, as a refused file.
constexpr int QD_GANG_FAILED = -12;

// Runs the gang of the run configuration for the arguments just scanned and returns the exit status:
// 0 when every board succeeded, else the first failing board's status in
// LIST order; after an interruption, the interruption's (130, 143, 129).
int gang_run(int argc, char** argv);
