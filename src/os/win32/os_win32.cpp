// Windows backend of the OS seam: GetTickCount, Sleep with a raised timer
// resolution, the "pause" command and the console's interruptions.
#include "os/win32/win32_api.h"

#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>

#include "os/os.h"

namespace {

// Sleep(1) lasts a whole scheduler tick (about 15.6 ms) unless the timer
// resolution is raised; the 1 ms polls of the programmer rely on it.
struct timer_resolution {
  bool raised;
  timer_resolution() : raised(timeBeginPeriod(1) == TIMERR_NOERROR) {}
  ~timer_resolution() {
    if (raised) timeEndPeriod(1);
  }
  timer_resolution(const timer_resolution&) = delete;
  timer_resolution& operator=(const timer_resolution&) = delete;
};

timer_resolution g_timer_resolution;

}  // namespace

// Interruptions (Ctrl-C, Ctrl-Break, a closed console). The console handler
// runs on a thread of its own while the main thread carries on, so it only
// posts the event; the main thread acts on it at its next read, write, rate
// change or sleep (within one read time-out): it puts the port back, prints
// the line through stdout like every other line and ends the process. Only a
// main thread that does not come by in time (waiting for a key at the port
// prompt) is stopped, and the handler then does the same itself.

static volatile LONG interrupt_event = -1;  // the console event, -1 while none came
static HANDLE main_thread = NULL;
static qd_interrupt_release_fn volatile interrupt_release = nullptr;
constexpr DWORD INTERRUPT_GRACE_MS = 1000;

static qd_interrupt_hook_fn interrupt_hook = nullptr;

void qd_set_interrupt_release(qd_interrupt_release_fn release) { interrupt_release = release; }

void qd_set_interrupt_hook(qd_interrupt_hook_fn hook) { interrupt_hook = hook; }

static void release_port() {
  qd_interrupt_release_fn release = interrupt_release;
  if (release) release();
}

static UINT interrupt_exit_code(LONG event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? PLAT_EXIT_INTERRUPTED : PLAT_EXIT_TERMINATED;
}

// On the main thread: ends the run when an interruption is pending.
void qd_check_interrupt() {
  LONG event = interrupt_event;
  if (event < 0) return;
  release_port();
  std::fputs(PLAT_INTERRUPTED_MESSAGE, stdout);
  std::fflush(stdout);
  qd_interrupt_hook_fn hook = interrupt_hook;
  interrupt_hook = nullptr;  // once, even if the hook itself comes back here
  if (hook) hook(static_cast<int>(interrupt_exit_code(event)));
  ExitProcess(interrupt_exit_code(event));
}

void qd_sleep(uint32_t ms) {
  Sleep(ms);
  qd_check_interrupt();
}

uint32_t qd_tick_ms() { return static_cast<uint32_t>(GetTickCount()); }

void qd_pause() {
  std::fflush(stdout);
  std::system("pause");
}

static BOOL WINAPI on_console_event(DWORD event) {
  InterlockedCompareExchange(&interrupt_event, static_cast<LONG>(event), -1);
  Sleep(INTERRUPT_GRACE_MS);
  // Still running: the main thread waits elsewhere. Stop it, so the port is
  // no longer in use, and finish here, past the C library, whose locks the
  // stopped thread may hold; each "\n" becomes "\r\n" as in text mode.
  if (main_thread) SuspendThread(main_thread);
  release_port();
  static const char message[] = PLAT_INTERRUPTED_MESSAGE;
  char text[2 * sizeof message];
  DWORD length = 0;
  for (const char* c = message; *c; ++c) {
    if (*c == '\n') text[length++] = '\r';
    text[length++] = *c;
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, NULL);
  TerminateProcess(GetCurrentProcess(), interrupt_exit_code(interrupt_event));
  return TRUE;
}

void qd_set_interrupt_handler(bool on) {
  if (on) {
    if (!main_thread)
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    return;
  }
  SetConsoleCtrlHandler(on_console_event, FALSE);
  // One that came in as the task ended still ends the run.
  qd_check_interrupt();
}
