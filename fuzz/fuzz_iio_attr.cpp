// Fuzzes what clients send to the IIO core: file names looked up and written, and text written to
// an enumerated attribute. Checks the match against a plain model of the item rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "iio/attr.h"
#include "iio/iio.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"
#include "tests/support/bare_unit.h"

namespace {

const char* const kItems[] = {"Default", "Posedge", "Negedge", "", "Hidden"};
unsigned g_last_set = ~0u;

int mode_set(iio_dev*, const iio_chan_spec*, unsigned index) {
    g_last_set = index;
    return 0;
}
int mode_get(iio_dev*, const iio_chan_spec*) {
    return 1;
}
const iio_enum kMode = {kItems, 5, mode_set, mode_get};

const iio_chan_spec_ext_info kList[] = {
    IIO_ENUM("Mode", IIO_SEPARATE, &kMode),
    IIO_ENUM("TriggerMode", IIO_SHARED_BY_ALL, &kMode),
    {"TriggerModeAvailable", IIO_SHARED_BY_ALL, iio_enum_available_read, nullptr, (uintptr_t)&kMode},
    {},
};

// The item the text names, or -1: one trailing newline ignored, exact match, stop at "".
int model_match(std::string_view text) {
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    for (int i = 0; i < 5 && kItems[i][0]; ++i)
        if (text == kItems[i])
            return i;
    return -1;
}

struct Unit {
    Unit() {
        for (int c = 0; c < 4; ++c) {
            iio_chan_spec& chan = chans[c];
            chan.type = c < 3 ? IIO_VOLTAGE : IIO_COUNT;
            chan.channel = c;
            chan.scan_index = c;
            chan.indexed = 1;
            chan.extend_name = names[c];
            chan.ext_info = kList;
        }
        kernel::Scope scope(bare.kernel());
        dev = devm_iio_device_alloc(&bare.parent, 16);
        dev->channels = chans;
        dev->num_channels = 4;
        if (__devm_iio_device_register(&bare.parent, dev, nullptr) != 0)
            std::abort();
    }
    tmtest::BareUnit bare;
    const char* names[4] = {"AIN1", "AIN2", "AIN3", "MIN1"};
    iio_chan_spec chans[4] = {};
    iio_dev* dev = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Unit unit;
    // Input: a file name, a NUL, then the text written to it (all of it a name when no NUL).
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string_view name = input.substr(0, split);
    std::string_view text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    char page[iio::kPageSize];
    const iio::PublishedAttr* attr = iio::find_attr(unit.dev, name);
    ssize_t read = iio::attr_read(unit.dev, name, page);
    if (!attr && read != -ENOENT)
        std::abort();
    if (attr && (read < 0 || static_cast<size_t>(read) > iio::kPageSize || attr->file_name != name))
        std::abort();

    g_last_set = ~0u;
    ssize_t wrote = iio::attr_write(unit.dev, name, text.data(), text.size());
    if (!attr) {
        if (wrote != -ENOENT)
            std::abort();
        return 0;
    }
    if (!attr->writable()) {
        if (wrote != -EACCES)
            std::abort();
        return 0;
    }
    if (text.size() >= iio::kPageSize) {
        if (wrote != -EINVAL)
            std::abort();
        return 0;
    }
    int expected = model_match(text);
    if (expected < 0
            ? wrote != -EINVAL
            : (wrote != static_cast<ssize_t>(text.size()) || g_last_set != static_cast<unsigned>(expected)))
        std::abort();
    return 0;
}
