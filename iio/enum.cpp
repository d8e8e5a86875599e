// Enumerated attributes: the item text of get's index, matching written text against the items,
// and the blank-separated list of items.
#include <cstring>
#include <string_view>

#include "iio/attr.h"
#include "iio/iio.h"
#include "kernel/errno.h"
#include "kernel/string.h"

namespace {

bool item_empty(const char* item) {
    return item == nullptr || item[0] == '\0';
}

} // namespace

ssize_t iio_enum_read(struct iio_dev* indio_dev, uintptr_t priv, const struct iio_chan_spec* chan,
                      char* buf) {
    const auto* e = reinterpret_cast<const iio_enum*>(priv);
    if (!e || !e->get)
        return -EINVAL;
    int index = e->get(indio_dev, chan);
    if (index < 0)
        return index;
    if (static_cast<unsigned>(index) >= e->num_items || !e->items[index])
        return -EINVAL;
    return scnprintf(buf, iio::kPageSize, "%s\n", e->items[index]);
}

ssize_t iio_enum_write(struct iio_dev* indio_dev, uintptr_t priv, const struct iio_chan_spec* chan,
                       const char* buf, size_t len) {
    const auto* e = reinterpret_cast<const iio_enum*>(priv);
    if (!e || !e->set)
        return -EINVAL;
    std::string_view text(buf, len);
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    for (unsigned i = 0; i < e->num_items; ++i) {
        if (item_empty(e->items[i]))
            break;
        if (text == e->items[i]) {
            int ret = e->set(indio_dev, chan, i);
            return ret ? ret : static_cast<ssize_t>(len);
        }
    }
    return -EINVAL;
}

ssize_t iio_enum_available_read(struct iio_dev* /*indio_dev*/, uintptr_t priv,
                                const struct iio_chan_spec* /*chan*/, char* buf) {
    const auto* e = reinterpret_cast<const iio_enum*>(priv);
    if (!e)
        return -EINVAL;
    size_t len = 0;
    for (unsigned i = 0; i < e->num_items; ++i) {
        // An empty item would show as a double blank that no reader can split.
        if (item_empty(e->items[i]))
            continue;
        len += scnprintf(buf + len, iio::kPageSize - len, "%s ", e->items[i]);
    }
    // The last blank becomes the line end; no items, no text.
    if (len == 0)
        return 0;
    buf[len - 1] = '\n';
    return static_cast<ssize_t>(len);
}
