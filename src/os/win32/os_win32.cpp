// Windows backend of the OS seam: GetTickCount, Sleep with a raised timer
// resolution, the "pause" command and the console's interruptions.
#include <windows.h>

#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>

#include "os/os.h"
#include "os/os_process.h"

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
// notes the event; the main thread ends the run at its next exchange
// boundary: the shutdown the module needs, the port put back, the line
// through stdout like every other line. The handler waits for that. Only a
// main thread that does not come by in time (waiting for a key at the port
// prompt), or a second event, makes the handler stop it and release the port
// itself.

static volatile LONG interrupt_event = -1;  // the first console event, -1 while none came
static volatile LONG unwinding = 0;
static volatile LONG said = 0;  // the line is printed once
static const char* volatile interrupt_message = nullptr;
constexpr size_t INTERRUPT_MESSAGE_MAX = 128;
void qd_set_interrupt_message(const char* message) { interrupt_message = message; }
static HANDLE main_thread = NULL;
static qd_interrupt_release_fn volatile interrupt_release = nullptr;
static qd_interrupt_unwind_fn interrupt_unwind = nullptr;  // main thread only
// For the main thread to reach its next exchange boundary.
constexpr DWORD INTERRUPT_GRACE_MS = 1000;
// For the unwinding once begun: the exchange's time-outs, the shutdown and
// the close's settle, with room to spare; a closed console allows 5 s in all.
constexpr DWORD UNWIND_LIMIT_MS = 3500;
constexpr DWORD INTERRUPT_POLL_MS = 10;

static qd_interrupt_hook_fn interrupt_hook = nullptr;

void qd_set_interrupt_release(qd_interrupt_release_fn release) { interrupt_release = release; }
void qd_set_interrupt_unwind(qd_interrupt_unwind_fn unwind) { interrupt_unwind = unwind; }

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
  if (event < 0 || InterlockedExchange(&unwinding, 1) != 0) return;
  qd_interrupt_unwind_fn unwind = interrupt_unwind;
  if (unwind) unwind();
  release_port();
  const char* said_text = interrupt_message;
  if (InterlockedExchange(&said, 1) == 0 && said_text) std::fputs(said_text, stdout);
  std::fflush(stdout);
  qd_interrupt_hook_fn hook = interrupt_hook;
  interrupt_hook = nullptr;  // once, even if the hook itself comes back here
  if (hook) hook(static_cast<int>(interrupt_exit_code(event)));
  ExitProcess(interrupt_exit_code(event));
}

// Stops the main thread, so the port is no longer in use, and finishes here,
// past the C library, whose locks the stopped thread may hold; each "\n"
// becomes "\r\n" as in text mode.
static void end_from_handler() {
  if (main_thread) SuspendThread(main_thread);
  release_port();
  const char* message = interrupt_message;
  if (InterlockedExchange(&said, 1) == 0 && message) {
    char text[2 * INTERRUPT_MESSAGE_MAX];
    DWORD length = 0;
    for (const char* c = message; *c && length + 2 < sizeof text; ++c) {
      if (*c == '\n') text[length++] = '\r';
      text[length++] = *c;
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, NULL);
  }
  TerminateProcess(GetCurrentProcess(), interrupt_exit_code(interrupt_event));
}

void qd_sleep(uint32_t ms) { Sleep(ms); }

uint32_t qd_tick_ms() { return static_cast<uint32_t>(GetTickCount()); }

void qd_pause() {
  std::fflush(stdout);
  std::system("pause");
}

static BOOL WINAPI on_console_event(DWORD event) {
  // A second event does not wait.
  if (InterlockedCompareExchange(&interrupt_event, static_cast<LONG>(event), -1) != -1) end_from_handler();
  DWORD waited = 0;
  while (unwinding == 0 && waited < INTERRUPT_GRACE_MS) {
    Sleep(INTERRUPT_POLL_MS);
    waited += INTERRUPT_POLL_MS;
  }
  // The main thread ends the process when its unwinding is done.
  if (unwinding != 0) Sleep(UNWIND_LIMIT_MS);
  end_from_handler();
  return TRUE;
}

void qd_set_interrupt_handler(bool on) {
  if (on) {
    interrupt_event = -1;
    unwinding = 0;
    said = 0;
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

// A board of a gang ends with the gang: a thread waits for the parent's
// end and then takes the path of a closed console (the module put back, the
// port restored, the line printed, 143).
static DWORD WINAPI watch_gang_parent(LPVOID parent) {
  WaitForSingleObject(static_cast<HANDLE>(parent), INFINITE);
  on_console_event(CTRL_CLOSE_EVENT);
  return 0;
}

static void follow_gang_parent() {
  char value[32] = {};
  DWORD n = GetEnvironmentVariableA(QD_GANG_PARENT_ENV, value, sizeof value);
  if (n == 0 || n >= sizeof value) return;
  DWORD parent_pid = static_cast<DWORD>(std::strtoul(value, nullptr, 10));
  HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, parent_pid);
  // Gone already: nothing has begun that needs putting back.
  if (parent == NULL) ExitProcess(PLAT_EXIT_TERMINATED);
  HANDLE watcher = CreateThread(nullptr, 0, watch_gang_parent, parent, 0, nullptr);
  if (watcher != NULL) CloseHandle(watcher);
}

// Console handles are not descriptors a port could take, and a failed write
// to a closed console does not end the process.
void qd_prepare_process() { follow_gang_parent(); }
