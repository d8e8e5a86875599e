// Fuzzes the recorded-signal parser: any bytes (as CSV, .npy or WAV, by their start) either give a
// file of 1 to 2^25 finite samples at a positive spacing, or a refusal with an errno and a reason
// that names the file; the column text is taken from the input's first line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/signal_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = in.find('\n');
    std::string_view column =
        nl == std::string_view::npos ? std::string_view{} : in.substr(0, std::min<std::size_t>(nl, 16));
    std::string_view bytes = nl == std::string_view::npos ? in : in.substr(nl + 1);
    const sim::SignalFileResult r = sim::parse_signal_file("f", bytes, column, "AIN1");
    if (!r.file) {
        if (r.error >= 0 || r.message.rfind("f: ", 0) != 0)
            std::abort();
        return 0;
    }
    if (r.error != 0 || r.file->size() == 0 || r.file->size() > sim::kMaxSignalSamples ||
        !(r.file->period_ns() > 0))
        std::abort();
    for (u64 i = 0; i < r.file->size(); ++i)
        if (!std::isfinite(r.file->data()[i]))
            std::abort();
    (void)r.file->at(12345, true);
    (void)r.file->at(~0ull >> 8, false);
    return 0;
}
