// Windows backend of the serial-device seam: the device-setup service for
// the listing, the Win32 serial API for the port.
#include <windows.h>

#include <setupapi.h>

#include <cstdio>
#include <string>

#include "os/os.h"
#include "port/serial_device.h"

struct qd_serial_port {
  HANDLE handle;
  DCB saved;           // settings as read at open, put back at close
  uint32_t baud_rate;  // line rate in force, 0 before the line is set up
};

namespace {

constexpr DWORD FRIENDLY_NAME_SIZE = 300;

DWORD last_error = 0;

bool fail() {
  last_error = GetLastError();
  return false;
}

std::string com_path(uint8_t number) {
  char path[16];
  std::snprintf(path, sizeof(path), "\\\\.\\COM%u", static_cast<unsigned>(number));
  return path;
}

}  // namespace

int qd_serial_last_error() { return static_cast<int>(last_error); }

int qd_serial_list(qd_serial_visit_fn visit, void* ctx) {
  HDEVINFO devices = SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (devices == INVALID_HANDLE_VALUE) {
    fail();
    return 1;
  }

  SP_DEVINFO_DATA info;
  BYTE name[FRIENDLY_NAME_SIZE];
  for (DWORD index = 0;; ++index) {
    ZeroMemory(&info, sizeof(info));
    info.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiEnumDeviceInfo(devices, index, &info)) break;
    DWORD required = 0;
    // A name that does not fit (or none at all) skips the device.
    if (!SetupDiGetDeviceRegistryPropertyA(devices, &info, SPDRP_FRIENDLYNAME, NULL, name, FRIENDLY_NAME_SIZE,
                                           &required))
      continue;
    name[FRIENDLY_NAME_SIZE - 1] = 0;
    qd_serial_device device;
    device.friendly_name = reinterpret_cast<const char*>(name);
    device.has_number = qd_port_name_number(device.friendly_name.c_str(), &device.number);
    if (device.has_number) device.identity = com_path(device.number);
    if (!visit(&device, ctx)) break;
  }
  SetupDiDestroyDeviceInfoList(devices);
  return 0;
}

// Windows opens a COM port by its number, listed or not.
bool qd_serial_find(uint8_t number, qd_serial_device* device) {
  device->identity = com_path(number);
  device->friendly_name.clear();
  device->has_number = true;
  device->number = number;
  return true;
}

// The port an interruption must put back and release: set from the open on
// (its settings go back once they are saved), taken away before it is closed.
static qd_serial_port* volatile interrupt_port = nullptr;

// Whoever takes the port first puts it back and closes it.
static void release_interrupt_port() {
  qd_serial_port* port = static_cast<qd_serial_port*>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&interrupt_port), NULL));
  if (!port) return;
  if (port->saved.DCBlength != 0) SetCommState(port->handle, &port->saved);
  CloseHandle(port->handle);
}

qd_serial_port* qd_serial_open(const qd_serial_device* device) {
  HANDLE handle = CreateFileA(device->identity.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (handle == INVALID_HANDLE_VALUE) {
    fail();
    return nullptr;
  }
  qd_serial_port* port = new qd_serial_port;
  port->handle = handle;
  ZeroMemory(&port->saved, sizeof(port->saved));
  port->baud_rate = 0;
  qd_set_interrupt_release(release_interrupt_port);
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&interrupt_port), port);
  return port;
}

bool qd_serial_save_settings(qd_serial_port* port) {
  DCB dcb;
  ZeroMemory(&dcb, sizeof(dcb));
  dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(port->handle, &dcb)) return fail();
  port->saved = dcb;
  return true;
}

static bool apply_line_settings(qd_serial_port* port, const qd_serial_line* line) {
  // Start from the settings read at open: the fields not set here (parity
  // check, XON/XOFF limits and characters, error/EOF/event characters) keep them.
  DCB dcb = port->saved;
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = line->baud_rate;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = line->dtr_on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = FALSE;
  // XON/XOFF would swallow the bytes 0x11 and 0x13 of the binary protocol,
  // so it stays off on every port, the debugger's included.
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(port->handle, &dcb)) return fail();
  port->baud_rate = line->baud_rate;
  // A freshly opened port starts empty, as it does on a Windows serial
  // driver; where the line outlives the handle (Wine on a tty), a late answer
  // to an earlier open would otherwise be read as this one's.
  PurgeComm(port->handle, PURGE_RXCLEAR);
  return true;
}

bool qd_serial_configure(qd_serial_port* port, const qd_serial_line* line) {
  if (!apply_line_settings(port, line)) return false;
  // The driver's time-outs must be readable before they are replaced.
  COMMTIMEOUTS timeouts;
  ZeroMemory(&timeouts, sizeof(timeouts));
  if (!GetCommTimeouts(port->handle, &timeouts)) return fail();
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = line->read_timeout_ms;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = line->write_timeout_ms;
  if (!SetCommTimeouts(port->handle, &timeouts)) return fail();
  return true;
}

int qd_serial_read_byte(qd_serial_port* port, uint8_t* byte) {
  DWORD got = 0;
  BOOL ok = ReadFile(port->handle, byte, 1, &got, NULL);
  if (!ok) fail();
  if (!ok) return -1;
  return got == 1 ? 1 : 0;
}

static int64_t counter_now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// A write returns once its bytes have had their time on the wire at the rate
// in force. A driver that hands them to an adapter's buffer returns sooner,
// and a rate change or a close right after the write, with no answer awaited
// (built-in UART), would catch the last bytes still queued.
static void wait_for_wire(const qd_serial_port* port, int64_t start, size_t size) {
  if (port->baud_rate == 0 || size == 0) return;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const int64_t ticks = static_cast<int64_t>(static_cast<double>(size) * SERIAL_BITS_PER_BYTE *
                                             static_cast<double>(frequency.QuadPart) / port->baud_rate);
  const int64_t until = start + ticks;
  for (;;) {
    int64_t left = until - counter_now();
    if (left <= 0) return;
    int64_t left_ms = left * 1000 / frequency.QuadPart;
    // Sleep the whole milliseconds but the last, then yield for the rest.
    if (left_ms >= 2) Sleep(static_cast<DWORD>(left_ms - 1));
    else SwitchToThread();
  }
}

bool qd_serial_write_all(qd_serial_port* port, const uint8_t* data, size_t size) {
  if (size > MAXDWORD) {
    last_error = ERROR_INVALID_PARAMETER;
    return false;
  }
  const int64_t start = counter_now();
  DWORD written = 0;
  if (!WriteFile(port->handle, data, static_cast<DWORD>(size), &written, NULL)) return fail();
  // A write cut short by the time-out still reports success: count the bytes.
  if (written != static_cast<DWORD>(size)) {
    last_error = ERROR_TIMEOUT;
    return false;
  }
  wait_for_wire(port, start, size);
  return true;
}

bool qd_serial_set_rate(qd_serial_port* port, uint32_t baud_rate) {
  DCB dcb;
  ZeroMemory(&dcb, sizeof(dcb));
  dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(port->handle, &dcb)) return fail();
  dcb.BaudRate = baud_rate;
  if (!SetCommState(port->handle, &dcb)) return fail();
  port->baud_rate = baud_rate;
  return true;
}

void qd_serial_restore_settings(qd_serial_port* port) {
  // Nothing to put back when the settings were never read.
  if (port->saved.DCBlength == 0) return;
  SetCommState(port->handle, &port->saved);
}

bool qd_serial_close(qd_serial_port* port) {
  InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&interrupt_port), NULL, port);
  if (CloseHandle(port->handle) != FALSE) {
    delete port;
    return true;
  }
  fail();
  delete port;
  return false;
}

// An unplugged adapter is not told apart from a failed line here: its
// failures stay line failures.
bool qd_serial_gone(const qd_serial_port* port) {
  (void)port;
  return false;
}
