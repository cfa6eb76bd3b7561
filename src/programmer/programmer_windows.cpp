/*
 * Walks a flash range window by window, calling the caller's window function once for each piece.
 * An unaligned start is handled first, up to the next window boundary, and whole windows follow
 * from there. Around the walk it begins the step, prints the opening line and reports progress
 * events. Every exit goes through walk_end, so the step's end is always reported with its elapsed
 * time.
 */
#include "programmer/programmer_windows.h"

#include "common/console.h"
#include "common/status.h"
#include "os/os.h"
#include "programmer/programmer.h"

// Used on every return after event_step_begin, so each begun step gets exactly one end event with
// its status.
static int8_t walk_end(const programmer_walk* walk, uint32_t start_tick, int8_t status) {
  event_step_end(walk->step, qd_tick_ms() - start_tick, status);
  return status;
}

int8_t programmer_walk_windows(const programmer_walk* walk, uint32_t address, uint32_t size,
                               programmer_window_fn window, void* context) {
  // The window count is rounded up, so a size of two and a half windows gives 3.
  uint32_t total = size / PROG_WINDOW_SIZE + (size % PROG_WINDOW_SIZE != 0 ? 1 : 0);
  uint32_t start_tick = qd_tick_ms();
  event_step_begin(walk->step);
  con_print("%s", walk->start_line);
  // A size of 0 still prints the opening line and ends the begun step with a failure.
  if (size == 0) {
    con_fail(QD_ERR_FAIL, "Data size = %d", static_cast<int>(size));
    return walk_end(walk, start_tick, QD_ERR_FAIL);
  }

  uint32_t done = 0;
  // For an unaligned start, the first call covers the rest of that window, or all of size if that
  // is smaller, at offset 0.
  uint32_t offset_in_window = address % PROG_WINDOW_SIZE;
  if (offset_in_window != 0) {
    uint32_t first = PROG_WINDOW_SIZE - offset_in_window;
    uint32_t n = size < first ? size : first;
    int8_t status = window(address, n, 0, context);
    if (status != QD_OK) return walk_end(walk, start_tick, status);
    done = n;
    event_progress(walk->step, done, size);
  }

  // Only windows from this loop are counted toward the percentage, so the unaligned head never
  // prints one.
  uint32_t count = 0;
  while (done < size) {
    uint32_t n = size - done < PROG_WINDOW_SIZE ? size - done : PROG_WINDOW_SIZE;
    int8_t status = window(address + done, n, done, context);
    if (status != QD_OK) return walk_end(walk, start_tick, status);
    done += n;
    count++;
    event_progress(walk->step, done, size);
    con_percentage(static_cast<int>(count * 100 / total), done, size, qd_tick_ms() - start_tick);
  }

  // finish runs only after every window has succeeded, and its failure skips "Done" and the time
  // line.
  if (walk->finish) {
    int8_t status = walk->finish(context);
    if (status != QD_OK) return walk_end(walk, start_tick, status);
  }
  con_print("\rDone\t\t\t\t\t\t");
  con_print("\n#%s time =%f sec\n\r", walk->time_name, static_cast<double>(qd_tick_ms() - start_tick) / 1000.0);
  return walk_end(walk, start_tick, QD_OK);
}
