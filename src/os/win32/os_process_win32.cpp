// Child processes and caught console events on Windows.
#include <windows.h>

#include "os/os_process.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// Older headers lack this console mode flag.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// One started child. The process handle is owned here and closed by qd_process_free; ended and
// exit_status are set by note_end.
struct qd_process {
  HANDLE process = nullptr;
  DWORD pid = 0;
  bool ended = false;
  int exit_status = 0;
};

// One argument as the C runtime's command-line parser reads it back.
static std::string quoted(const std::string& arg) {
  // An argument with no space, tab, newline, vertical tab or quote passes unchanged. An empty one
  // becomes "" so that it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes matter only before a quote: each is doubled and one more escapes the quote, so
    // a\"b becomes a\\\"b inside the quotes.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// Must run right after the failing call, while the last error still holds. When no system text
// exists, only the code in brackets remains.
static std::string error_text() {
  DWORD error = GetLastError();
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
  return std::string(text) + " (error " + std::to_string(error) + ")";
}

qd_process* qd_process_start(const std::vector<std::string>& argv, const std::string& out_path, std::string* reason) {
  if (argv.empty()) return nullptr;
  std::string command;
  // CreateProcessA may write into the command line, hence data() of a non-const string.
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + quoted(a);

  // Inheritable, so the child receives out and in through STARTF_USESTDHANDLES.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // Shared for reading: the parent follows the output while the child writes.
  HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    if (reason) *reason = out_path + ": " + error_text();
    return nullptr;
  }
  // When NUL fails to open, hStdInput is INVALID_HANDLE_VALUE and the start still goes ahead.
  HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi = {};
  // The child inherits the environment, with this process named in it
  // (os_process.h).
  SetEnvironmentVariableA(QD_GANG_PARENT_ENV, std::to_string(GetCurrentProcessId()).c_str());
  // A process group of its own: CTRL_BREAK_EVENT can be sent to it alone,
  // and the console's Ctrl-C reaches the parent only.
  BOOL ok = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                           &si, &pi);
  // The text is taken before CloseHandle can change the last error.
  std::string why = ok ? "" : error_text();
  // The child holds its own inherited copies, so the parent closes its handles whether or not the
  // start succeeded.
  CloseHandle(out);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!ok) {
    if (reason) *reason = why;
    return nullptr;
  }
  // Only the process handle is kept, for waiting and for the exit code.
  CloseHandle(pi.hThread);
  qd_process* p = new qd_process;
  p->process = pi.hProcess;
  p->pid = pi.dwProcessId;
  return p;
}

// Called only after the handle is signalled, so the code is the final one and not STILL_ACTIVE.
static void note_end(qd_process* p) {
  DWORD code = 0;
  GetExitCodeProcess(p->process, &code);
  p->ended = true;
  // A task status comes back as a 32-bit code; 130 and the like as they are.
  p->exit_status = static_cast<int>(code);
}

// Only running children are waited for, and index maps a position in handles back to list. With
// none left, it sleeps the whole timeout and returns -1.
int qd_process_wait_any(qd_process* const* list, size_t count, uint32_t timeout_ms) {
  std::vector<HANDLE> handles;
  std::vector<size_t> index;
  for (size_t i = 0; i < count; i++) {
    if (!list[i] || list[i]->ended) continue;
    handles.push_back(list[i]->process);
    index.push_back(i);
  }
  if (handles.empty()) {
    Sleep(timeout_ms);
    return -1;
  }
  DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout_ms);
  // When several are signalled, the lowest position is returned; a timeout or a failure falls
  // outside this range and gives -1.
  if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) {
    size_t i = index[r - WAIT_OBJECT_0];
    note_end(list[i]);
    return static_cast<int>(i);
  }
  return -1;
}

bool qd_process_ended(const qd_process* process) { return process->ended; }

int qd_process_exit_status(const qd_process* process) { return process->exit_status; }

void qd_process_interrupt(qd_process* process) {
  // Ctrl-Break rather than Ctrl-C, which a new process group does not take; the group's id is the
  // child's pid because of CREATE_NEW_PROCESS_GROUP.
  if (!process->ended) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process->pid);
}

void qd_process_free(qd_process* process) {
  if (process->process) CloseHandle(process->process);
  delete process;
}

std::string qd_self_path(const char* argv0) {
  char path[MAX_PATH * 2] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // n equal to the buffer size means the path was cut short, so argv0 is used instead.
  if (n > 0 && n < sizeof path) return std::string(path, n);
  return argv0 ? argv0 : "";
}

// Written by count_event on the console's handler thread and read on the main thread.
static volatile LONG caught = 0;
static volatile LONG first_event = -1;

static BOOL WINAPI count_event(DWORD event) {
  // Only the first event is kept, by replacing -1 once.
  InterlockedCompareExchange(&first_event, static_cast<LONG>(event), -1);
  InterlockedIncrement(&caught);
  // Closing the console ends the process once this returns: the main thread
  // gets a moment to pass the interruption on.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(5000);
  return TRUE;
}

void qd_catch_interrupts(bool on) { SetConsoleCtrlHandler(count_event, on ? TRUE : FALSE); }

int qd_interrupts_caught(int* exit_status) {
  LONG n = caught;
  if (exit_status && n > 0) {
    LONG event = first_event;
    *exit_status = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 143;
  }
  return static_cast<int>(n);
}

bool qd_console_redraws() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // Redirected output has no console mode, so nothing is redrawn.
  if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
