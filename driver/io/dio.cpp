// Digital I/O lines. All line state lives in the FPGA DIO register; every change is a
// read-modify-write of it under the device's lock, so writers of different lines never lose each
// other's bits. Reads report the present levels (bits 0-3), never the output bits.
#include "driver/io/dio.h"

#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "driver/io/io_attr.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

// Mode flag of each mode index (DigitalInput has none), and the order in which a read tests them:
// the first flag set wins.
constexpr unsigned kNoFlag = 32;
// Indexed by mode index, which is also the position in dio_mode: entry 3 belongs to "Pwm". The two
// tables have to keep the same order. kNoFlag is 32, no bit position of a 32-bit register, so an
// entry holding it must be ruled out before it is used as a shift.
constexpr unsigned kModeFlagShift[5] = {kNoFlag, regs::kDioFlagDigitalOutputShift, regs::kDioFlagDs18b20Shift,
                                        regs::kDioFlagPwmShift, regs::kDioFlagTriggerOutputShift};
// Mode 0 is left out because it has no flag to test; it is the result when none of these four
// matches. With the flags of modes 3 and 1 both set, 3 is tested first and the line reads as
// "Pwm".
constexpr unsigned kModeReadOrder[4] = {4, 3, 2, 1};

// Bounds of the DIN mask, used both to clamp a written value and to print the available range, so
// the two cannot drift apart.
constexpr s64 kMaskMin = 0;
constexpr s64 kMaskMax = 15;

// Replaces the bits of `clear` in the DIO register by `set`, under the lock.
int dio_update(struct iio_dev* indio_dev, u32 clear, u32 set) {
    struct adc_state* st = adc_state_of(indio_dev);
    // The register is reached through the axis calls below because io_reg_read and io_reg_write
    // take this same lock, and a kernel mutex cannot be taken twice by one holder.
    mutex_guard guard(st->lock);
    u32 dio;
    int ret = axis_reg_read(st->axis_base, regs::kFpgaDio, &dio);
    // A failed read ends here, before the write, so the register is never rebuilt from an unset
    // `dio`.
    if (ret < 0)
        return ret;
    // With dio 1010, clear 0010 and set 0001 in binary the result is 1001. `set` is not masked by
    // `clear`, so a bit outside `clear` would be switched on as well; callers keep `set` within
    // `clear`.
    return axis_reg_write(st->axis_base, regs::kFpgaDio, (dio & ~clear) | set);
}

// The four levels form the item index directly: bits 0 and 2 high give 5, the entry "5" of
// dio_data. A word written by set_dio_data need not read back the same, since this returns levels
// and not output bits.
int get_dio_data(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    u32 dio;
    int ret = io_reg_read(indio_dev, regs::kFpgaDio, &dio);
    if (ret < 0)
        return ret;
    return static_cast<int>(dio & regs::kDioLevelMask);
}

// Changes the outputs of all four lines in one register write. Only the low four bits of `value`
// count: 5 drives 0101, while 16 would give 0.
int set_dio_data(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int value) {
    return dio_update(indio_dev, regs::kDioOutputMask, (value & 15) << regs::kDioOutputShift);
}

} // namespace

int get_dio_mode_index(struct iio_dev* indio_dev, unsigned int line) {
    u32 dio;
    int ret = io_reg_read(indio_dev, regs::kFpgaDio, &dio);
    if (ret < 0)
        return ret;
    // Tested by priority and not by index, so a register with several flags set for one line still
    // yields a single mode.
    for (unsigned mode : kModeReadOrder)
        if (dio & regs::kDioFlag(kModeFlagShift[mode], line))
            return static_cast<int>(mode);
    return 0;
}

// Clears the line's mode flags before setting at most one; a flag left from the former mode could
// outrank the new one in kModeReadOrder. Mode 0 and any index past the table set no flag, which
// leaves the line as DigitalInput.
int set_dio_mode_index(struct iio_dev* indio_dev, unsigned int line, unsigned int mode) {
    // The range test has to come first: it keeps an index of 5 or more from reaching the table.
    u32 flag = mode < ARRAY_SIZE(kModeFlagShift) && kModeFlagShift[mode] != kNoFlag
                   ? regs::kDioFlag(kModeFlagShift[mode], line)
                   : 0;
    return dio_update(indio_dev, regs::kDioModeFlags(line), flag);
}

int get_dio_data_index(struct iio_dev* indio_dev, unsigned int line) {
    u32 dio;
    int ret = io_reg_read(indio_dev, regs::kFpgaDio, &dio);
    if (ret < 0)
        return ret;
    // Reduced to 0 or 1 because the masked bit keeps its position in the register, while the
    // result serves as an index into the two entries of dio_line_data.
    return (dio & regs::kDioLevelBit(line)) ? 1 : 0;
}

int set_dio_data_index(struct iio_dev* indio_dev, unsigned int line, unsigned int level) {
    // Any nonzero level counts as high. The same single bit is cleared and then set or left at 0,
    // so the other lines' outputs stay as they were.
    return dio_update(indio_dev, regs::kDioOutputBit(line), level ? regs::kDioOutputBit(line) : 0);
}

// Enumeration callbacks of each line: the line index is fixed, the channel is not used.
namespace {

// Line indexes count from 0 and the names from 1, so dio1 passes 0 and dio4 passes 3.
int get_dio1_mode(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    return get_dio_mode_index(indio_dev, 0);
}
int set_dio1_mode(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    return set_dio_mode_index(indio_dev, 0, item);
}
int get_dio1_data(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    return get_dio_data_index(indio_dev, 0);
}
int set_dio1_data(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    return set_dio_data_index(indio_dev, 0, item);
}
int get_dio2_mode(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    return get_dio_mode_index(indio_dev, 1);
}
int set_dio2_mode(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    return set_dio_mode_index(indio_dev, 1, item);
}
int get_dio2_data(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    return get_dio_data_index(indio_dev, 1);
}
int set_dio2_data(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    return set_dio_data_index(indio_dev, 1, item);
}
int get_dio3_mode(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    return get_dio_mode_index(indio_dev, 2);
}
int set_dio3_mode(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    return set_dio_mode_index(indio_dev, 2, item);
}
int get_dio3_data(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    return get_dio_data_index(indio_dev, 2);
}
int set_dio3_data(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    return set_dio_data_index(indio_dev, 2, item);
}
int get_dio4_mode(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    return get_dio_mode_index(indio_dev, 3);
}
int set_dio4_mode(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    return set_dio_mode_index(indio_dev, 3, item);
}
int get_dio4_data(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    return get_dio_data_index(indio_dev, 3);
}
int set_dio4_data(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    return set_dio_data_index(indio_dev, 3, item);
}

} // namespace

// The position of each text is the mode index passed to set_dio_mode_index and returned by
// get_dio_mode_index, so a new mode also needs its entries in kModeFlagShift and kModeReadOrder.
const char* const dio_mode[5] = {"DigitalInput", "DigitalOutput", "Ds18b20", "Pwm", "TriggerOutput"};
const struct iio_enum dio1_mode_enum = {dio_mode, 5, set_dio1_mode, get_dio1_mode};
const struct iio_enum dio2_mode_enum = {dio_mode, 5, set_dio2_mode, get_dio2_mode};
const struct iio_enum dio3_mode_enum = {dio_mode, 5, set_dio3_mode, get_dio3_mode};
const struct iio_enum dio4_mode_enum = {dio_mode, 5, set_dio4_mode, get_dio4_mode};
const char* const dio_line_data[2] = {"0", "1"};
const struct iio_enum dio1_data_enum = {dio_line_data, 2, set_dio1_data, get_dio1_data};
const struct iio_enum dio2_data_enum = {dio_line_data, 2, set_dio2_data, get_dio2_data};
const struct iio_enum dio3_data_enum = {dio_line_data, 2, set_dio3_data, get_dio3_data};
const struct iio_enum dio4_data_enum = {dio_line_data, 2, set_dio4_data, get_dio4_data};
const char* const dio_data[16] = {"0", "1", "2",  "3",  "4",  "5",  "6",  "7",
                                  "8", "9", "10", "11", "12", "13", "14", "15"};
// Each text stands at the index equal to its number, so the callbacks can use the item as the data
// word without conversion.
const struct iio_enum dio_data_enum = {dio_data, 16, set_dio_data, get_dio_data};

const char* const dio_name_list[4] = {"Dio1.1", "Dio1.2", "Dio1.3", "Dio1.4"};
const char* const dio_name_list_DIO[4] = {"DIO1.1", "DIO1.2", "DIO1.3", "DIO1.4"};

// Takes the first and last entries of dio_data and prints "0~15".
ssize_t dio_data_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%s~%s\n", dio_data[0], dio_data[15]);
}

ssize_t dio_list_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return io_name_list_read(buf, dio_name_list, ARRAY_SIZE(dio_name_list));
}

ssize_t dio_list_DIO_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return io_name_list_read(buf, dio_name_list_DIO, ARRAY_SIZE(dio_name_list_DIO));
}

// The mask is a stored setting written whole without the lock; only 0..15 is ever stored.
ssize_t dio_mask_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // Relaxed order is enough here: the mask is a single atomic value, and this read relies on no
    // other data being published with it.
    s64 mask = adc_state_of(indio_dev)->din_mask.load(std::memory_order_relaxed);
    return scnprintf(buf, PAGE_SIZE, "%u\n", static_cast<u32>(mask));
}

ssize_t dio_mask_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                       size_t len) {
    long long value;
    // Base 10 only, so "0x5" is refused. Text that is no number, or one too large for a long long,
    // returns the error and leaves the stored mask unchanged.
    int ret = kstrtoll(buf, 10, &value);
    if (ret < 0)
        return ret;
    // Out-of-range numbers are clamped and still count as success: -3 stores 0 and 20 stores 15.
    if (value < kMaskMin)
        value = kMaskMin;
    if (value > kMaskMax)
        value = kMaskMax;
    adc_state_of(indio_dev)->din_mask.store(value, std::memory_order_relaxed);
    // Reports the whole input as consumed, even after clamping; a shorter count would tell the
    // writer that some text is still to be sent.
    return static_cast<ssize_t>(len);
}

ssize_t dio_mask_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%lld~%lld\n", static_cast<long long>(kMaskMin),
                     static_cast<long long>(kMaskMax));
}
