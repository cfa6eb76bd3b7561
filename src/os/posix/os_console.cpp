// POSIX: whether standard output and error are terminals.
#include <unistd.h>

#include "os/os.h"

bool qd_stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }
bool qd_stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }
