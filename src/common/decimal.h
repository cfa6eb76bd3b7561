// Decimal text as the tool reads it from the command line, the port prompt
// and device names.
#pragma once
#include <cstdint>

// Leading white space and one sign accepted, then digits up to the first
// non-digit (none give 0); the low eight bits of that value.
uint8_t qd_decimal_low8(const char* text);
