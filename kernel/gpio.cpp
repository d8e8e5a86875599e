// GPIO descriptors from the board's per-unit lookup table.
#include "kernel/gpio.h"

#include "kernel/device.h"
#include "kernel/errno.h"
#include "kernel/state.h"

// Connects named device lines to the board's line objects through a table in the unit's kernel
// state. gpiod_add_lookup fills the table, so an entry must be in place before
// devm_gpiod_get_optional asks for it; both hold gpio_mutex while they touch it. The value and
// direction calls then go from the descriptor straight to the line, which is borrowed and must
// outlive the descriptor.
struct gpio_desc {
    kernel::GpioLine* line;
};

struct gpio_desc* devm_gpiod_get_optional(struct device* dev, const char* con_id, enum gpiod_flags flags) {
    if (!dev)
        return static_cast<gpio_desc*>(ERR_PTR(-EINVAL));
    kernel::Kernel::State& st = kernel::device_kernel(dev).state();
    kernel::GpioLookup lookup;
    {
        // The entry is copied out so the calls on the line below run without the mutex. Changing
        // the table later does not alter a descriptor already handed out.
        std::lock_guard<std::mutex> lock(st.gpio_mutex);
        auto it = st.gpio_lookups.find({dev_name(dev), con_id ? con_id : ""});
        if (it == st.gpio_lookups.end())
            return nullptr;
        lookup = it->second;
    }
    // A negative error wins even when the entry also has a line.
    if (lookup.error < 0)
        return static_cast<gpio_desc*>(ERR_PTR(lookup.error));
    if (!lookup.line)
        return nullptr;
    auto* desc = new gpio_desc{lookup.line};
    // The device's devres list owns the descriptor, so callers must not delete it; the line itself
    // is not freed.
    dev->devres.push_back({[desc] { delete desc; }, "devm_gpiod_get_optional"});
    switch (flags) {
    case GPIOD_IN:
        desc->line->set_direction_input();
        break;
    case GPIOD_OUT_LOW:
        desc->line->set_direction_output(0);
        break;
    case GPIOD_OUT_HIGH:
        desc->line->set_direction_output(1);
        break;
    case GPIOD_ASIS:
        break;
    }
    return desc;
}

// A null descriptor (absent optional line) makes each call a no-op; an error pointer is refused.
int gpiod_direction_output(struct gpio_desc* desc, int value) {
    if (!desc)
        return 0;
    if (IS_ERR(desc))
        return -EINVAL;
    desc->line->set_direction_output(value ? 1 : 0);
    return 0;
}

int gpiod_direction_input(struct gpio_desc* desc) {
    if (!desc)
        return 0;
    if (IS_ERR(desc))
        return -EINVAL;
    desc->line->set_direction_input();
    return 0;
}

void gpiod_set_value(struct gpio_desc* desc, int value) {
    if (IS_ERR_OR_NULL(desc))
        return;
    // Any non-zero value becomes 1, so 4 drives the line as 1.
    desc->line->set_value(value ? 1 : 0);
}

int gpiod_get_value(const struct gpio_desc* desc) {
    if (!desc)
        return 0;
    if (IS_ERR(desc))
        return -EINVAL;
    return desc->line->get_value() ? 1 : 0;
}

void gpiod_add_lookup(const std::string& dev_name, const std::string& con_id, kernel::GpioLine* line,
                      int error) {
    // The entry goes to the calling thread's current unit, whereas the lookup uses the device's
    // own, so the two must match.
    kernel::Kernel::State& st = kernel::current().state();
    std::lock_guard<std::mutex> lock(st.gpio_mutex);
    if (!line && error == 0)
        st.gpio_lookups.erase({dev_name, con_id}); // unwired: the line is absent again
    else
        st.gpio_lookups[{dev_name, con_id}] = kernel::GpioLookup{line, error};
}
