// The usage text and the version line: printed for -h, -help, --help, /?,
// -version and --version before anything else happens.
#pragma once
#include <string>

// Every option, one line each (from the option table); the files the tool
// reads; the exit statuses.
std::string usage_text();
extern const std::string USAGE_TEXT;

// The run's last console line when an interruption ends it (the exit
// statuses 130, 143, 129 of the usage).
#define PLAT_INTERRUPTED_MESSAGE "\n>>(ERR):Download interrupted\n\r"

// When one argument is exactly a help or version request, prints the text
// on standard output, stores 0 in *exit_status and returns true: no
// banner, no port, no file.
bool usage_requested(int argc, char** argv, int* exit_status);
