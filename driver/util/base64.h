// Base64 with the standard alphabet and "=" padding, no line breaks; exported to other modules.
#pragma once

extern const char base64_table[65];

// Encodes srclen bytes into 4 * ceil(srclen / 3) characters (not NUL-terminated); returns that count.
int base64_encode(const unsigned char* src, int srclen, char* dst);
// Decodes srclen characters into at most 3 * srclen / 4 bytes; returns the byte count, or -1 for a
// character outside the alphabet or non-zero bits left over at the end. "=" counts as six zero bits.
int base64_decode(const char* src, int srclen, unsigned char* dst);
