// Fuzzes the base64 codec: encoding against a group-of-three reference and back, and decoding of
// arbitrary text against a model that keeps the pending bits as an explicit bit queue. The
// destinations are exactly as large as the codec promises, so an overrun is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/util/base64.h"

namespace {

// Each input is used twice: first as raw bytes, which are encoded, compared with reference_encode
// and decoded back, then as base64 text, whose decoding must agree with model_decode in result and
// bytes. A mismatch traps, which the fuzzer reports as a crash. The models look characters up in
// this separate alphabet, so a wrong entry in the codec's own table shows up as a mismatch.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string reference_encode(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t b0 = p[i], b1 = i + 1 < n ? p[i + 1] : 0, b2 = i + 2 < n ? p[i + 2] : 0;
        // Absent bytes count as zero in the 24-bit group: "M" gives 0x4D0000, whose first two
        // six-bit values are 19 and 16, hence "TQ==".
        const uint32_t w = (b0 << 16) | (b1 << 8) | b2;
        out += kAlphabet[(w >> 18) & 63];
        out += kAlphabet[(w >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(w >> 6) & 63] : '=';
        out += i + 2 < n ? kAlphabet[w & 63] : '=';
    }
    return out;
}

int model_decode(const char* s, size_t n, std::vector<uint8_t>* out) {
    std::string bits;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        int v;
        if (c == '=') {
            v = -1;
        } else {
            const char* at = c ? static_cast<const char*>(memchr(kAlphabet, c, 64)) : nullptr;
            if (!at)
                return -1;
            v = static_cast<int>(at - kAlphabet);
        }
        for (int b = 5; b >= 0; --b)
            bits += (v >= 0 && ((v >> b) & 1)) ? '1' : '0';
        // At most six bits wait from earlier characters, so the queue never exceeds twelve and one
        // removal per character is enough.
        if (bits.size() >= 8) {
            if (v >= 0) {
                uint8_t byte = 0;
                for (int b = 0; b < 8; ++b)
                    byte = static_cast<uint8_t>((byte << 1) | (bits[b] == '1'));
                out->push_back(byte);
            }
            bits.erase(0, 8);
        }
    }
    // "TQ" yields one byte because its four leftover bits are zero; "TR" leaves 0001 and fails.
    return bits.find('1') == std::string::npos ? static_cast<int>(out->size()) : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 3000)
        return 0;
    const int n = static_cast<int>(size);

    std::vector<char> encoded(4 * ((size + 2) / 3));
    const int chars = base64_encode(data, n, encoded.data());
    const std::string text(encoded.data(), static_cast<size_t>(chars));
    if (text != reference_encode(data, size))
        __builtin_trap();
    std::vector<uint8_t> decoded(3 * encoded.size() / 4);
    if (base64_decode(text.data(), chars, decoded.data()) != n ||
        (size && memcmp(decoded.data(), data, size) != 0))
        __builtin_trap();

    const char* src = reinterpret_cast<const char*>(data);
    std::vector<uint8_t> out(3 * size / 4);
    std::vector<uint8_t> want;
    const int got = base64_decode(src, n, out.data());
    const int expected = model_decode(src, size, &want);
    if (got != expected)
        __builtin_trap();
    // A failed decode may already have written bytes, so contents are compared only for a positive
    // count.
    if (got > 0 && memcmp(out.data(), want.data(), static_cast<size_t>(got)) != 0)
        __builtin_trap();
    return 0;
}
