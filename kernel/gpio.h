// GPIO descriptors. An absent optional line is a null descriptor on which every call does nothing.
#pragma once

#include <string>

#include "kernel/types.h"

struct device;

namespace kernel {

// A line as the board wires it (the simulation implements it).
class GpioLine {
public:
    virtual ~GpioLine() = default;
    virtual void set_direction_output(int value) = 0;
    virtual void set_direction_input() = 0;
    virtual void set_value(int value) = 0;
    virtual int get_value() const = 0; // the level seen on the line, 0 or 1
};

} // namespace kernel

enum gpiod_flags {
    GPIOD_ASIS = 0,
    GPIOD_IN = 1,
    GPIOD_OUT_LOW = 2,
    GPIOD_OUT_HIGH = 3,
};

struct gpio_desc; // opaque

// Looks up the line named con_id of dev (the board's lookup table for that device). Returns null when
// the device has no such line, ERR_PTR(-errno) when the lookup fails, else the descriptor with the
// direction of flags applied. Released at detach.
struct gpio_desc* devm_gpiod_get_optional(struct device* dev, const char* con_id, enum gpiod_flags flags);
int gpiod_direction_output(struct gpio_desc* desc, int value);
int gpiod_direction_input(struct gpio_desc* desc);
void gpiod_set_value(struct gpio_desc* desc, int value);
int gpiod_get_value(const struct gpio_desc* desc); // 0 for a null descriptor

// Board side: wires a line (or a lookup error, when line is null and error is negative) for con_id
// of the device named dev_name in the current unit. A null line without an error removes the entry.
void gpiod_add_lookup(const std::string& dev_name, const std::string& con_id, kernel::GpioLine* line,
                      int error = 0);
