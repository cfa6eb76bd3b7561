// The usage text and the version line: printed for -h, -help, --help, /?,
// -version and --version before anything else happens.
#pragma once

// Every option, one line each; the files the tool reads; the exit statuses.
// Kept in one place: the manual page is written from it.
extern const char* const USAGE_TEXT;

// When one argument is exactly a help or version request, prints the text
// on standard output, stores 0 in *exit_status and returns true: no
// banner, no port, no file.
bool usage_requested(int argc, char** argv, int* exit_status);
