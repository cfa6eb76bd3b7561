// The end of a run: its run_end event and, with -log FILE, the run record
// written as one JSON line.
#pragma once

// At the start of the run: the time, the host and the arguments; the record
// follows the run's events from here.
void app_run_log_begin(int argc, char** argv);
// Once per run, whatever calls it (the end of the entry point, or the
// unwinding of an interruption on the main thread): the run_end event, then
// the record appended to the -log file unless with_log is false. A log that
// cannot be written costs one line on standard error and leaves the run's
// status as it is.
void app_run_end(int exit_status, bool with_log);
// app_run_end with the log: the interruption's hook.
void app_write_run_log(int exit_status);
