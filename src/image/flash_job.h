// What the image download slot does beyond writing the image: set by the
// entry point at the start of the run, read by the image layer.
#pragma once
#include <cstdint>
#include <string>

struct flash_job {
  bool verify = false;          // read the written image back and compare
  bool verify_only = false;     // compare the flash with the image; no erase, no write
  std::string read_flash;       // non-empty: read the whole flash into this file instead
  std::string backup;           // non-empty: the old flash goes into this file before the erase
  uint8_t retry = 0;            // repairs of failed or differing windows per run
  bool partial_erase = false;   // erase only the sectors the image covers; blank windows not written
  bool skip_unchanged = false;  // compare first; erase and write only the sectors that differ
};

// The job of this run (a plain write until the entry point sets another).
extern flash_job image_job;
