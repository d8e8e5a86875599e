// Factory defaults and INI profiles: the factory configuration applied at probe, and the profile
// attributes that save, load, delete and list the configuration files.
#include "driver/config/profiles.h"

#include <fcntl.h>

#include <cstring>
#include <string>
#include <string_view>

#include "driver/config/attr_by_name.h"
#include "driver/config/ini.h"
#include "driver/core/adc_state.h"
#include "driver/system/shell.h"
#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/slab.h"
#include "kernel/string.h"

#define FACTORY_AIN(_n)                                                                                      \
    "[AIN" #_n "]\n"                                                                                         \
    "AccelSensitivity=0.05\n"                                                                                \
    "TriggerLevel=0.00000000\n"                                                                              \
    "FilterType=Sinc\n"                                                                                      \
    "SincOrder=3\n"                                                                                          \
    "Sinc3With50Hz60HzRejection=Disable\n"                                                                   \
    "WidebandBandwidthScale=0.433\n"                                                                         \
    "InputType=Differential\n"                                                                               \
    "InputTypeAvailable=Differential,SingleEnded,IEPE,Current,PE\n"                                          \
    "InputRange=10.000\n"                                                                                    \
    "GainCalibration=1.000000000\n"                                                                          \
    "OffsetCalibration=0.00000000\n"                                                                         \
    "Save=Disable\n"                                                                                         \
    "Rsense=250\n"
#define FACTORY_MIN(_n)                                                                                      \
    "[MIN" #_n "]\n"                                                                                         \
    "TriggerLevel=0\n"                                                                                       \
    "Save=Disable\n"                                                                                         \
    "Source=VirtualCounter\n"

const char* const factory_default_ini =
    "[Device]\n"
    "Model=rt604\n"
    "DeviceMode=Master\n"
    "Dio1Data=0\n"
    "PretriggerSampleSize=0\n"
    "Pwm1CarrierFrequency=1.000\n"
    "Pwm2CarrierFrequency=1.000\n"
    "Pwm3CarrierFrequency=1.000\n"
    "Pwm4CarrierFrequency=1.000\n"
    "Pwm1DutyCycle=0.000000000000\n"
    "Pwm2DutyCycle=0.000000000000\n"
    "Pwm3DutyCycle=0.000000000000\n"
    "Pwm4DutyCycle=0.000000000000\n"
    "Encoder1Max=4294967295\n"
    "Encoder2Max=4294967295\n"
    "Counter1Max=4294967295\n"
    "Counter2Max=4294967295\n"
    "Counter3Max=4294967295\n"
    "Counter4Max=4294967295\n"
    "VirtualCounterMax=4294967295\n"
    "VirtualTimerInterval=0\n"
    "SamplingFrequency=100000.000\n"
    "TriggerSource=DIN1.1\n"
    "TriggerMode=Default\n"
    "SamplingSize=4294967295\n"
    "SaveFormat=bin\n"
    "SaveTime=5\n" FACTORY_AIN(1) FACTORY_AIN(2) FACTORY_AIN(3) FACTORY_AIN(4) FACTORY_AIN(5) FACTORY_AIN(6)
        FACTORY_AIN(7) FACTORY_AIN(8) FACTORY_MIN(1) FACTORY_MIN(2);

namespace {

constexpr std::string_view kIniSuffix = ".ini";
constexpr std::string_view kFactoryName = "factory.ini";

// The written text less one trailing newline.
std::string_view written_name(const char* buf, size_t len) {
    std::string_view text(buf, strnlen(buf, len));
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

bool safe_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// A profile name: only letters, digits, ".", "_" and "-", ending in ".ini". Such a name cannot leave
// the configuration directory, name "." or "..", or break a comma-separated listing.
bool profile_name_ok(std::string_view name) {
    if (!name.ends_with(kIniSuffix))
        return false;
    for (char c : name) {
        if (!safe_name_char(c))
            return false;
    }
    return true;
}

bool names_factory(std::string_view name) {
    return name.find(kFactoryName) != std::string_view::npos;
}

// A name the profile attributes can act on: ending in ".ini" and without "/". A save refuses any
// such name that contains "factory.ini" (-EPERM) before it asks for the narrower set of
// profile_name_ok, so the factory file's protection wins over the character check.
bool plain_ini_name(std::string_view name) {
    return name.ends_with(kIniSuffix) && name.find('/') == std::string_view::npos;
}

std::string profile_path(std::string_view name) {
    std::string path(kIniDirectory);
    path += '/';
    path += name;
    return path;
}

// A dictionary that holds something to apply; an empty one is released.
dictionary* load_nonempty(const char* path) {
    dictionary* d = iniparser_load(path);
    if (d && d->n == 0) {
        iniparser_freedict(d);
        return nullptr;
    }
    return d;
}

// Listing of the profile names in directory order, comma-separated, then "\n", within one page.
struct listing {
    struct dir_context ctx;
    char* buf;
    size_t len;
    bool with_factory;
    bool full;
};

int list_entry(struct dir_context* ctx, const char* name, int namelen, loff_t, u64, unsigned int) {
    listing* l = reinterpret_cast<listing*>(ctx);
    const std::string_view n(name, static_cast<size_t>(namelen));
    if (l->full || !profile_name_ok(n) || (!l->with_factory && names_factory(n)))
        return 0;
    // A name that does not fit whole (with its comma and the final newline) ends the listing: a
    // cut name would name no profile.
    const size_t need = n.size() + (l->len ? 1 : 0);
    if (l->len + need + 1 > PAGE_SIZE) {
        l->full = true;
        return 0;
    }
    if (l->len)
        l->buf[l->len++] = ',';
    std::memcpy(l->buf + l->len, n.data(), n.size());
    l->len += n.size();
    return 0;
}

ssize_t list_profiles(char* buf, bool with_factory) {
    listing l{{list_entry, 0}, buf, 0, with_factory, false};
    ini_guard guard;
    struct file* dir = filp_open(kIniDirectory, O_RDONLY | O_DIRECTORY, 0);
    if (!IS_ERR(dir)) {
        iterate_dir(dir, &l.ctx);
        filp_close(dir, nullptr);
    }
    buf[l.len++] = '\n';
    return static_cast<ssize_t>(l.len);
}

// Calls fn with each comma-separated part of text, empty ones included.
template <class Fn> void for_each_name(std::string_view text, Fn fn) {
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos)
            end = text.size();
        fn(text.substr(start, end - start));
        start = end + 1;
    }
}

// True when nothing of that name is left in the directory (a link counts as there).
bool profile_gone(const char* path) {
    struct file* f = filp_open(path, O_PATH | O_NOFOLLOW, 0);
    if (IS_ERR(f))
        return PTR_ERR(f) == -ENOENT;
    filp_close(f, nullptr);
    return false;
}

ssize_t empty_line(char* buf) {
    return scnprintf(buf, PAGE_SIZE, "\n");
}

} // namespace

int factory_init(struct iio_dev* indio_dev) {
    ini_guard guard;
    // A save cut short by a power loss leaves its temporary file behind.
    iniparser_store_cleanup(kIniDirectory);
    dictionary* d = load_nonempty(kFactoryIniPath);
    if (d) {
        printk(KERN_INFO "Load %s\n", kFactoryIniPath);
    } else {
        printk(KERN_INFO "iniparser_load %s failed\n", kFactoryIniPath);
        d = iniparser_load_string(factory_default_ini);
        if (!d)
            return -EINVAL;
    }
    load_ini(indio_dev, d);
    iniparser_freedict(d);
    return 0;
}

ssize_t ini_load_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return empty_line(buf);
}

ssize_t ini_load_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                       size_t len) {
    const std::string_view name = written_name(buf, len);
    if (!profile_name_ok(name))
        return -EINVAL;
    // Applying a profile changes the front end: never under a running stream.
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    const std::string path = profile_path(name);
    printk(KERN_INFO "Load %s\n", path.c_str());
    ini_guard guard;
    dictionary* d = iniparser_load(path.c_str());
    if (!d)
        return -ENOENT;
    load_ini(indio_dev, d);
    iniparser_freedict(d);
    return static_cast<ssize_t>(len);
}

ssize_t ini_delete_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return list_profiles(buf, false);
}

ssize_t ini_load_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return list_profiles(buf, true);
}

ssize_t ini_save_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return empty_line(buf);
}

ssize_t ini_save_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                       size_t len) {
    const std::string_view name = written_name(buf, len);
    if (!plain_ini_name(name))
        return -EINVAL;
    if (names_factory(name))
        return -EPERM;
    if (!profile_name_ok(name))
        return -EINVAL;
    const std::string path = profile_path(name);
    printk(KERN_INFO "Save %s\n", path.c_str());
    ini_guard guard;
    dictionary* d = iniparser_load_new();
    if (!d)
        return -ENOENT;
    store_ini(indio_dev, d);
    const int ret = iniparser_store(d, path.c_str());
    iniparser_freedict(d);
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

ssize_t ini_save_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return empty_line(buf);
}

ssize_t ini_delete_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return empty_line(buf);
}

ssize_t ini_delete_write(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, const char* buf,
                         size_t len) {
    // Only a text with nothing in it is refused as empty: a lone newline names no profile and so
    // removes nothing.
    if (strnlen(buf, len) == 0)
        return -EINVAL;
    const std::string_view text = written_name(buf, len);
    if (names_factory(text))
        return -EPERM;
    // Every name is checked before anything is removed; empty names remove nothing.
    bool all_ok = true;
    for_each_name(text,
                  [&](std::string_view name) { all_ok = all_ok && (name.empty() || profile_name_ok(name)); });
    if (!all_ok)
        return -EINVAL;
    ini_guard guard;
    bool all_gone = true;
    for_each_name(text, [&](std::string_view name) {
        if (name.empty())
            return;
        char command[PAGE_SIZE];
        const int n = scnprintf(command, sizeof(command), "rm %s/%.*s\n", kIniDirectory,
                                static_cast<int>(name.size()), name.data());
        execute_shell_command(command, UMH_WAIT_PROC);
        printk(KERN_INFO "%.*s\n", n - 1, command);
        // A name that was never there is gone too; one that stays (a read-only root) fails the write.
        all_gone = all_gone && profile_gone(profile_path(name).c_str());
    });
    return all_gone ? static_cast<ssize_t>(len) : -EIO;
}
