// -list_ports: the serial ports as detection would see them, with their COM
// numbers, names and device paths; none is opened.
#pragma once

void list_serial_ports();
