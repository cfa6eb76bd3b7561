// The entry point: the argument scan (-fw_path sets image_path), the banner and the run.
#pragma once
#include <cstdint>

#include "image/download.h"

constexpr uint32_t OPT_NO_WAIT = 1;

// Returns the option flags (OPT_NO_WAIT); always sets *port (0 = detect).
uint32_t parse_arguments(char** argv, int argc, uint8_t* port);
void print_banner();

typedef int8_t (*task_fn)(uint8_t port);
// Banner, argument scan, task, pause unless -no_wait; returns the task
// status sign-extended (the process exit status).
int app_main(int argc, char** argv, task_fn task);
