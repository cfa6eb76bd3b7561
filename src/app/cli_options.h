// The options beyond -fw_path, -no_wait and -port: -verify_only, -verify,
// -read_flash PATH, -backup PATH, -retry N, -partial_erase, -baud N. They
// fill dl_options and the programmer's line rate.
#pragma once

// Clears dl_options and any earlier refusal.
void new_options_reset();
// Tries the new options on argv[*i]; a value is consumed (*i moves past it).
// False when the argument holds none of them.
bool scan_new_option(char** argv, int argc, int* i);
// After the scan: options that cannot go together, and a file to be written
// that is one of the files the run reads.
void check_new_options();
// True when an option was refused; its one line has been printed.
bool new_options_refused();
