// Service settings: the Modbus server's port, the unit's display name and preferred connection,
// which after start-up are also written into the factory configuration so that they survive a
// restart, a client's status text, and the encryption of a short message with the platform key.
// Each persisted write runs under the INI lock, from the file update to the stored value and the
// service restart, so two clients writing settings at once keep both the file and the value whole.
#include "driver/system/services.h"

#include <fcntl.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "driver/config/ini.h"
#include "driver/config/profiles.h"
#include "driver/core/adc_state.h"
#include "driver/system/shell.h"
#include "driver/util/base64.h"
#include "kernel/crypto.h"
#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

constexpr const char* kConnectionFile = "/etc/daq/adc/connection.txt";
constexpr const char* kModbusRestart = "systemctl restart Vuvuvu_riz_64.service";
constexpr size_t kDisplayNameMax = 255;
constexpr size_t kClientTextMax = 255;
// The decoded message area and the stored length of an encryption result.
constexpr size_t kMessageMax = 512;
constexpr u32 kEncryptionLength = 246;

constexpr auto relaxed = std::memory_order_relaxed;

int connection_get(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    const u32 mode = adc_state_of(indio_dev)->connection.load(relaxed);
    printk(KERN_ERR "!!! connection_get  mode=%d", static_cast<int>(mode));
    return static_cast<int>(mode);
}

void write_connection_file(const char* item) {
    struct file* f = filp_open(kConnectionFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (IS_ERR(f)) {
        printk(KERN_ERR "Failed to open/create file %s, error code: %ld\n", kConnectionFile, PTR_ERR(f));
        return;
    }
    loff_t pos = 0;
    const ssize_t n = kernel_write(f, item, strlen(item), &pos);
    if (n < 0)
        printk(KERN_ERR "Failed to write data to file %s, error code: %zd\n", kConnectionFile, n);
    filp_close(f, nullptr);
}

int connection_set(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    struct adc_state* st = adc_state_of(indio_dev);
    printk(KERN_ERR "!!! connection_set  mode=%d", static_cast<int>(item));
    if (!st->probe_done) {
        st->connection.store(item, relaxed);
        return 0;
    }
    ini_guard guard;
    int ret = ini_update_device_key(kFactoryIniPath, "Connection", connection_items[item]);
    if (ret < 0)
        return ret;
    write_connection_file(connection_items[item]);
    st->connection.store(item, relaxed);
    return 0;
}

} // namespace

const char* const connection_items[3] = {"All", "Usb", "Ethernet"};
const struct iio_enum connection_enum = {connection_items, 3, connection_set, connection_get};

ssize_t modbus_port_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%u\n", adc_state_of(indio_dev)->modbus_port.load(relaxed));
}

ssize_t modbus_port_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                          size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    u16 port = 0;
    int ret = kstrtou16(buf, 10, &port);
    printk(KERN_ERR "!!! modbus_port_write  port=%u", static_cast<unsigned>(port));
    if (ret < 0) {
        printk(KERN_INFO "Invalid port format");
        return ret;
    }
    if (port == 0) {
        printk(KERN_INFO "Port out of range (1-65535)");
        return -EINVAL;
    }
    if (!st->probe_done) {
        st->modbus_port.store(port, relaxed);
        return static_cast<ssize_t>(len);
    }
    char value[8];
    scnprintf(value, sizeof(value), "%u", static_cast<unsigned>(port));
    ini_guard guard;
    ret = ini_update_device_key(kFactoryIniPath, "ModbusPort", value);
    if (ret < 0)
        return ret;
    const u32 old_port = st->modbus_port.exchange(port, relaxed);
    if (execute_shell_command(kModbusRestart, UMH_WAIT_PROC) != 0) {
        // The server did not come up on the new port: the old setting stays in force, and the
        // server is started on it again (its result is not examined: the write fails either way).
        scnprintf(value, sizeof(value), "%u", old_port);
        ini_update_device_key(kFactoryIniPath, "ModbusPort", value);
        st->modbus_port.store(old_port, relaxed);
        execute_shell_command(kModbusRestart, UMH_WAIT_PROC);
        return -EIO;
    }
    printk(KERN_INFO "ModbusPort successfully set to %u in factory.ini\n", static_cast<unsigned>(port));
    return static_cast<ssize_t>(len);
}

ssize_t modbus_port_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "1~65535\n");
}

ssize_t display_name_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    return scnprintf(buf, PAGE_SIZE, "%s\n", st->display_name);
}

ssize_t display_name_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                           size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    size_t n = without_newline(buf, len);
    if (has_control(buf, n))
        return -EINVAL;
    if (!st->probe_done) {
        mutex_guard guard(st->lock);
        strlcpy(st->display_name, buf, sizeof(st->display_name));
        return static_cast<ssize_t>(len);
    }
    if (n > kDisplayNameMax)
        n = kDisplayNameMax;
    char value[kDisplayNameMax + 1];
    memcpy(value, buf, n);
    value[n] = '\0';
    printk(KERN_ERR " final_copy_len=%zu", n);
    printk(KERN_ERR " processed_value=%s", value);
    printk(KERN_ERR "!!! display_name_write  input_len=%d buf=%s", static_cast<int>(len), buf);
    ini_guard ini;
    int ret = ini_update_device_key(kFactoryIniPath, "DisplayName", value);
    if (ret < 0)
        return ret;
    mutex_guard guard(st->lock);
    memcpy(st->display_name, value, n + 1);
    return static_cast<ssize_t>(len);
}

ssize_t display_name_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "String\n");
}

ssize_t client_status_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    return scnprintf(buf, PAGE_SIZE, "%s\n", st->client_ip);
}

// A client announces itself; a text too long for the slot is ignored.
ssize_t client_status_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                            const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    if (len <= kClientTextMax) {
        mutex_guard guard(st->lock);
        memcpy(st->client_ip, buf, len);
        st->client_ip[len] = '\0';
    }
    return static_cast<ssize_t>(len);
}

ssize_t encryption_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u8 result[ADC_TEXT_SIZE];
    u32 length;
    {
        mutex_guard guard(st->lock);
        length = st->encryption_length;
        memcpy(result, st->encryption_data, sizeof(result));
    }
    if (memcmp(result, "NULL", 4) == 0)
        return scnprintf(buf, PAGE_SIZE, "%.*s\n", static_cast<int>(sizeof(result)), result);
    char text[kMessageMax] = {};
    if (length > kEncryptionLength)
        return -EINVAL;
    const int n = base64_encode(result, static_cast<int>(length), text);
    if (n < 0)
        return n;
    return scnprintf(buf, PAGE_SIZE, "%s\n", text);
}

ssize_t encryption_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                         size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    const size_t n = without_newline(buf, len);
    // Base64 gives at most three bytes for every four characters: a longer text cannot fit the
    // message area, and is refused before decoding.
    if (n > kMessageMax / 3 * 4 + 4)
        return -EMSGSIZE;
    u8* message = static_cast<u8*>(kmalloc(n / 4 * 3 + 3, GFP_KERNEL));
    u8* result = static_cast<u8*>(kzalloc(ADC_TEXT_SIZE, GFP_KERNEL));
    int ret = message && result ? 0 : -ENOMEM;
    if (ret == 0)
        ret = base64_decode(buf, static_cast<int>(n), message);
    if (ret > static_cast<int>(kMessageMax))
        ret = -EMSGSIZE;
    if (ret >= 0)
        ret = iio_rsa_public_encrypt(message, static_cast<size_t>(ret), result, 0);
    if (ret >= 0) {
        mutex_guard guard(st->lock);
        memcpy(st->encryption_data, result, ADC_TEXT_SIZE);
        st->encryption_length = kEncryptionLength;
    }
    kfree(message);
    kfree(result);
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

ssize_t encryption_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%d\n", 0);
}
