// -log FILE: the run record written as one JSON line at the end of a run.
#pragma once

// At the start of the run: the time, the host and the arguments.
void app_run_log_begin(int argc, char** argv);
// Appends the record to the -log file (nothing without -log), once per run
// whatever calls it: the end of the entry point, or the unwinding of an
// interruption on the main thread. A log that cannot be written costs one
// line on standard error and leaves the run's status as it is.
void app_write_run_log(int exit_status);
