// The node security command: tavrin LEVEL, run in a node's directory, writes
// LEVEL into SecurityLevel of record 1 of the node's NODE.DAT.
#pragma once

#include <cstdint>

// The three banner lines and the empty line after them.
void PrintBanner();

// Copies at most size - 1 characters of src into dst (size bytes), pads a
// shorter text with zero bytes up to index size - 2 and always sets
// dst[size - 1] to zero. size is at least 1. Returns dst.
char* BoundedCopy(char* dst, const char* src, std::int16_t size);

// The level from its argument text, parsed as the standard text-to-32-bit
// conversion does (white space, one sign, digits, wrap-around without an
// overflow check), keeping the low 16 bits as a signed value.
std::int16_t ParseLevel(const char* text);

// The whole run; returns the exit code (fatal data errors exit on their own).
int RunNodeSecurityCommand(int argc, char** argv);
