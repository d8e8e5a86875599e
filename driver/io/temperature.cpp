// Temperature inputs. Each read walks "/sys/class/hwmon" and reports, for every device whose name
// begins with the bus master's name, "<name>_<millidegrees>", joined by commas. Every read has its
// own working texts, so reads of different masters run side by side; nothing is cached.
#include "driver/io/temperature.h"

#include <cstring>

#include "driver/io/io_attr.h"
#include "kernel/fs.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/types.h"

namespace {

constexpr const char* kHwmonDir = "/sys/class/hwmon";
constexpr const char* kMasterNameTemplate = "w1_bus_master1";
constexpr size_t kMasterNameLength = 14;

// One scan: the directory walk's context, the master's name and the result text. An entry goes
// into the result only whole, and only while the result with its final newline still fits the
// page, so a long list ends at the last entry that fits.
struct hwmon_scan {
    struct dir_context ctx;
    char master_name[kMasterNameLength + 1];
    char* result; // the output page
    size_t fill;
    char path[PAGE_SIZE];
    char text[PAGE_SIZE];
};

// Reads the file `entry`/`file` of the hwmon directory into scan->text (at most a page less one
// byte, terminated). Returns the bytes read, 0 for an empty or unreadable file, or the open's
// error.
ssize_t read_entry_file(struct hwmon_scan* scan, const char* entry, int entry_len, const char* file,
                        char* text) {
    scnprintf(scan->path, sizeof(scan->path), "%s/%.*s/%s", kHwmonDir, entry_len, entry, file);
    struct file* f = filp_open(scan->path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_read(f, text, PAGE_SIZE - 1, &pos);
    filp_close(f, nullptr);
    if (n <= 0) {
        text[0] = '\0';
        return 0;
    }
    text[n] = '\0';
    return n;
}

void strip_newline(char* text, size_t* len) {
    if (*len > 0 && text[*len - 1] == '\n')
        text[--*len] = '\0';
}

// An integer as the hwmon files hold it: digits, or "-" and digits (no digit at all passes too).
bool is_plain_integer(const char* text) {
    if (*text == '-')
        ++text;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

int hwmon_directory_actor(struct dir_context* ctx, const char* name, int namelen, loff_t, u64, unsigned int) {
    struct hwmon_scan* scan = reinterpret_cast<struct hwmon_scan*>(ctx);
    if ((namelen == 1 && name[0] == '.') || (namelen == 2 && name[0] == '.' && name[1] == '.'))
        return 0;

    char name_text[PAGE_SIZE];
    ssize_t name_len = read_entry_file(scan, name, namelen, "name", name_text);
    if (name_len < 0)
        return static_cast<int>(name_len);
    if (name_len == 0 || strncmp(name_text, scan->master_name, kMasterNameLength) != 0)
        return 0;

    ssize_t value_len = read_entry_file(scan, name, namelen, "temp1_input", scan->text);
    if (value_len < 0)
        return static_cast<int>(value_len);
    if (value_len == 0)
        return 0;

    size_t nlen = static_cast<size_t>(name_len);
    size_t vlen = static_cast<size_t>(value_len);
    strip_newline(name_text, &nlen);
    strip_newline(scan->text, &vlen);
    if (!is_plain_integer(scan->text))
        return 0;

    // "<name>_<value>," and, after the last entry, the newline in place of the comma: the whole
    // line stays within PAGE_SIZE - 1 characters.
    size_t entry_len = nlen + 1 + vlen + 1;
    if (scan->fill + entry_len > PAGE_SIZE - 1)
        return 1; // the page is full: the entries after this one are dropped

    scan->fill +=
        scnprintf(scan->result + scan->fill, PAGE_SIZE - scan->fill, "%s_%s,", name_text, scan->text);
    return 0;
}

} // namespace

const char* const Temp_name_list[4] = {"Temp1", "Temp2", "Temp3", "Temp4"};

ssize_t temp_read(unsigned int n, char* buf) {
    struct hwmon_scan scan;
    scan.ctx = {hwmon_directory_actor, 0};
    strlcpy(scan.master_name, kMasterNameTemplate, sizeof(scan.master_name));
    scan.master_name[kMasterNameLength - 1] = static_cast<char>('0' + n);
    scan.result = buf;
    scan.fill = 0;
    buf[0] = '\0';

    struct file* dir = filp_open(kHwmonDir, O_RDONLY, 0);
    if (!IS_ERR(dir)) {
        iterate_dir(dir, &scan.ctx);
        filp_close(dir, nullptr);
    }
    if (scan.fill > 0 && buf[scan.fill - 1] == ',')
        --scan.fill;
    buf[scan.fill++] = '\n';
    buf[scan.fill] = '\0';
    return static_cast<ssize_t>(scan.fill);
}

ssize_t temp1_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return temp_read(1, buf);
}
ssize_t temp2_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return temp_read(2, buf);
}
ssize_t temp3_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return temp_read(3, buf);
}
ssize_t temp4_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return temp_read(4, buf);
}

ssize_t temp_list_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return io_name_list_read(buf, Temp_name_list, ARRAY_SIZE(Temp_name_list));
}
