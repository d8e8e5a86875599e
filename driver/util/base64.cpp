// Base64 codec over a 32-bit bit accumulator: encoding emits six bits at a time, decoding eight.
#include "driver/util/base64.h"

#include <cstring>

#include "kernel/types.h"

// Converts between bytes and base64 text through one shared table: the encoder indexes it by
// six-bit value, the decoder searches it for a character and takes its position as the value.
const char base64_table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_encode(const unsigned char* src, int srclen, char* dst) {
    u32 ac = 0;
    int bits = 0;
    char* cp = dst;
    for (int i = 0; i < srclen; i++) {
        ac = (ac << 8) | src[i];
        bits += 8;
        do {
            bits -= 6;
            *cp++ = base64_table[(ac >> bits) & 0x3f];
        } while (bits >= 6);
    }
    if (bits) {
        *cp++ = base64_table[(ac << (6 - bits)) & 0x3f];
        // The negative count drives the padding: one leftover byte leaves 2 bits, so -4 gives two
        // "="; two bytes leave 4, so -2 gives one.
        bits -= 6;
    }
    while (bits < 0) {
        *cp++ = '=';
        bits += 2;
    }
    return static_cast<int>(cp - dst);
}

int base64_decode(const char* src, int srclen, unsigned char* dst) {
    u32 ac = 0;
    int bits = 0;
    unsigned char* bp = dst;
    for (int i = 0; i < srclen; i++) {
        const char c = src[i];
        if (c == '=') {
            ac = ac << 6;
            bits += 6;
            // Eight bits completed by "=" are dropped without writing a byte.
            if (bits >= 8)
                bits -= 8;
            continue;
        }
        // strchr also matches the table's terminator, so a NUL needs its own rejection.
        const char* p = c ? strchr(base64_table, c) : nullptr;
        if (!p)
            return -1;
        ac = (ac << 6) | static_cast<u32>(p - base64_table);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *bp++ = static_cast<unsigned char>(ac >> bits);
        }
    }
    if (ac & ((1u << bits) - 1))
        return -1;
    return static_cast<int>(bp - dst);
}
