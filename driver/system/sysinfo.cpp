// System information attributes: identity (machine identifier, model, version), network settings,
// host name, link status, clock, memory, SoC temperature and the USB device port. Settings that
// reach a command are checked first, so only the digits, dots and fixed words of a well-formed
// value ever reach a command line, and a refused value runs nothing.
#include "driver/system/sysinfo.h"

#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "driver/system/shell.h"
#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

// The /tmp paths here are repeated as plain text in the commands that the read methods redirect
// into them; system_time_write instead formats its path into the command. Change a path in both
// places, or the read-back opens a file that the command did not write.
constexpr const char* kNetworkOutput = "/tmp/network";
constexpr const char* kVersionOutput = "/tmp/sysupgrade";
constexpr const char* kEth0Output = "/tmp/eth0";
constexpr const char* kTimeOutput = "/tmp/time";
constexpr const char* kHostnameFile = "/proc/sys/kernel/hostname";
constexpr const char* kSocTemperatureFile = "/sys/class/hwmon/hwmon0/temp1_input";
constexpr const char* kUsbStateFile = "/sys/devices/soc0/amba/e0002000.usb/ci_hdrc.0/udc/ci_hdrc.0/state";
constexpr const char* kVersionPrefix = "V6-";
// The length of "tm2654" and of "tm2658": model_read compares this many characters and prints
// whatever follows them unchanged.
constexpr size_t kModelWordLength = 6;
constexpr size_t kHostnameMax = 63;
// Ten characters of date, one blank and eight of time.
constexpr size_t kTimeLength = 19;

// ---------------------------------------------------------------------------------------------
// Network settings, as the network script takes them

// A dotted quad of decimal octets 0..255, each one to three digits.
bool scan_quad(const char*& p, u8 out[4]) {
    // The caller's pointer moves along even when the scan fails, so after a false result it no
    // longer marks the start of the quad and cannot be used to try another form.
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.')
            return false;
        unsigned value = 0;
        int digits = 0;
        for (; isdigit(static_cast<unsigned char>(*p)) && digits < 3; ++p, ++digits)
            value = value * 10 + static_cast<unsigned>(*p - '0');
        // The digit loop stops after three, so a digit still waiting here belongs to a longer
        // number. "1234" fails that test, "256" fails the range and an empty octet, as in
        // "1..2.3", fails the digit count.
        if (digits == 0 || value > 255 || isdigit(static_cast<unsigned char>(*p)))
            return false;
        out[i] = static_cast<u8>(value);
    }
    return true;
}

// Six bytes of one or two hexadecimal digits separated by colons.
bool scan_mac(const char*& p, u8 out[6]) {
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *p++ != ':')
            return false;
        unsigned value = 0;
        int digits = 0;
        // One digit is enough, so "a" gives 10, while "1F" gives 1 * 16 + 15 = 31. A third digit
        // is not looked at here: before the last byte it fails the test for ":", and after the
        // last byte the caller's at_end refuses it.
        for (; isxdigit(static_cast<unsigned char>(*p)) && digits < 2; ++p, ++digits)
            value =
                value * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(*p))
                                                       ? *p - '0'
                                                       : tolower(static_cast<unsigned char>(*p)) - 'a' + 10);
        if (digits == 0)
            return false;
        out[i] = static_cast<u8>(value);
    }
    return true;
}

// Moves the pointer past the word only on a match. A failed call leaves it in place, which is what
// lets network_command test for an optional part and then go on from the same position.
bool skip(const char*& p, const char* word) {
    const size_t n = strlen(word);
    if (strncmp(p, word, n) != 0)
        return false;
    p += n;
    return true;
}

// The end of a setting: nothing more, or one newline.
bool at_end(const char* p) {
    return *p == '\0' || (p[0] == '\n' && p[1] == '\0');
}

// Writes 17 characters and a terminator, so the buffer needs 18 bytes. Single-digit bytes gain
// their leading zero here: "a" on input becomes "0a".
int format_mac(char* out, size_t size, const u8 mac[6]) {
    return scnprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                     mac[5]);
}

// Forms the network script's command line of a Network text; -EINVAL for a text it does not take.
int network_command(const char* text, char* cmd, size_t size) {
    const char* p = text;
    u8 mac[6];
    char mac_text[18];
    if (skip(p, "dhcp")) {
        if (skip(p, ",mac=") && scan_mac(p, mac)) {
            // A MAC followed by more text is refused, as a static setting is: running dhcp
            // without the MAC asked for would report a setting that was never made.
            if (!at_end(p))
                return -EINVAL;
            format_mac(mac_text, sizeof(mac_text), mac);
            scnprintf(cmd, size, "/usr/sbin/network dhcp %s", mac_text);
        } else {
            scnprintf(cmd, size, "/usr/sbin/network dhcp");
        }
        return 0;
    }
    if (!skip(p, "static"))
        return -EINVAL;
    u8 ip[4], gateway[4], netmask[4];
    // The fields are taken in this fixed order, each scan starting where the one before it
    // stopped. The first mismatch ends the chain, so the three arrays are complete only when the
    // whole condition is false.
    if (!skip(p, ",ip=") || !scan_quad(p, ip) || !skip(p, ",gateway=") || !scan_quad(p, gateway) ||
        !skip(p, ",netmask=") || !scan_quad(p, netmask))
        return -EINVAL;
    // The MAC is optional, but once ",mac=" has been consumed a malformed address refuses the
    // whole setting. Without it the text must end right after the netmask, so an unknown field
    // there is refused too.
    const bool with_mac = skip(p, ",mac=");
    if ((with_mac && !scan_mac(p, mac)) || !at_end(p))
        return -EINVAL;
    int n = scnprintf(cmd, size, "/usr/sbin/network static %u.%u.%u.%u %u.%u.%u.%u %u.%u.%u.%u", ip[0], ip[1],
                      ip[2], ip[3], gateway[0], gateway[1], gateway[2], gateway[3], netmask[0], netmask[1],
                      netmask[2], netmask[3]);
    if (with_mac) {
        format_mac(mac_text, sizeof(mac_text), mac);
        // scnprintf returned the characters written without the terminator, so n is the offset of
        // that terminator and the MAC continues the same string.
        scnprintf(cmd + n, size - static_cast<size_t>(n), " %s", mac_text);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Host name and clock

// A host name label: 1 to 63 letters, digits and "-", neither first nor last a "-".
bool valid_hostname(const char* name, size_t len) {
    // The name later stands unquoted in two command lines. A leading "-" would be taken for an
    // option there, and a blank or shell character would change the command, so the character set
    // must not be widened without quoting the name. The length test comes first because name[len -
    // 1] needs at least one character.
    if (len == 0 || len > kHostnameMax || name[0] == '-' || name[len - 1] == '-')
        return false;
    for (size_t i = 0; i < len; ++i)
        if (!isalnum(static_cast<unsigned char>(name[i])) && name[i] != '-')
            return false;
    return true;
}

// "YYYY-MM-DD HH:MM:SS" with the fields of a real date and time of day.
bool valid_time(const char* t) {
    for (size_t i = 0; i < kTimeLength; ++i) {
        // Gives the character expected at each position, with '0' standing for any digit. The loop
        // reads 19 characters without looking for the end of the text, so the caller checks the
        // length first.
        const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
        if (want == '0' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != want)
            return false;
    }
    // Needs the digit check above: it converts characters without testing them.
    auto field = [t](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i)
            v = v * 10 + (t[i] - '0');
        return v;
    };
    const int year = field(0, 4), month = field(5, 2), day = field(8, 2);
    // February has 29 here so that the table test lets a leap day through; the leap-year test
    // below then refuses it in other years. The month is tested before it indexes the table.
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1])
        return false;
    // 2024 and 2000 are leap years, 1900 is not: it divides by 100 but not by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return false;
    // A leap second, written as :60, is refused.
    return field(11, 2) <= 23 && field(14, 2) <= 59 && field(17, 2) <= 59;
}

} // namespace

ssize_t machine_id_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 words[4];
    int ret = 0;
    {
        mutex_guard guard(st->lock);
        // All four words are read even after a failure, and the first error is the one returned.
        // Nothing is printed unless every read succeeded.
        for (u32 i = 0; i < 4; ++i) {
            const int r = axis_reg_read(st->axis_base, regs::kFpgaMachineId0 + 4 * i, &words[i]);
            if (r < 0 && ret == 0)
                ret = r;
        }
    }
    if (ret < 0)
        return ret;
    // The highest register comes first: words 1, 2, 3, 4 in register order print as
    // 00000004000000030000000200000001.
    return scnprintf(buf, PAGE_SIZE, "%08x%08x%08x%08x\n", words[3], words[2], words[1], words[0]);
}

// A model text naming either model names this unit's: its first six characters follow the channel
// count. The stored text is only ever written during start-up, so reads print the unit's word
// rather than rewriting the shared text.
ssize_t model_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    // With a stored "tm2654-X" and a channel count of 8 this prints "tm2658-X"; any count other
    // than 4 selects tm2658. A text that starts with neither word is printed as stored.
    if (strncmp(st->model, "tm2654", kModelWordLength) == 0 ||
        strncmp(st->model, "tm2658", kModelWordLength) == 0)
        return scnprintf(buf, PAGE_SIZE, "%s%s\n", st->channels_count == 4 ? "tm2654" : "tm2658",
                         st->model + kModelWordLength);
    return scnprintf(buf, PAGE_SIZE, "%s\n", st->model);
}

// The model comes from the factory configuration; afterwards it is fixed.
ssize_t model_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                    size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    // A write after start-up reports its full length as accepted but changes nothing. model_read
    // takes no lock and relies on the text staying fixed from then on.
    if (!st->init_in_progress)
        return static_cast<ssize_t>(len);
    size_t n = 0;
    // The model ends at the first line end or terminator and the rest is ignored. Control
    // characters that do not end it, such as a tab, are refused below.
    while (n < len && buf[n] != '\0' && buf[n] != '\n' && buf[n] != '\r')
        ++n;
    if (has_control(buf, n))
        return -EINVAL;
    // A longer model is cut to leave room for the terminator, not refused.
    if (n > sizeof(st->model) - 1)
        n = sizeof(st->model) - 1;
    memcpy(st->model, buf, n);
    st->model[n] = '\0';
    return static_cast<ssize_t>(len);
}

ssize_t version_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // The package line needs a page of its own, because the version printed into buf is a slice of
    // it and scnprintf must not read from the buffer it writes.
    char* text = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    ssize_t ret =
        run_for_output(adc_state_of(indio_dev), OUTPUT_SYSUPGRADE,
                       "dpkg -l | grep -i \"sysupgrade\" > /tmp/sysupgrade", kVersionOutput, text, true);
    if (ret >= 0) {
        // The version column: the third piece of the package line.
        const char* piece = nullptr;
        size_t piece_len = 0;
        const char* p = text;
        // Each round skips blanks and then measures one word, so "ii  sysupgrade  1.2.3" ends with
        // piece at "1.2.3" and the result is "V6-1.2.3". At the end of the text both scans return
        // 0 and p stays put, so a line with fewer than three words leaves piece_len at 0.
        for (int i = 0; i < 3; ++i) {
            p += strspn(p, " \t\n");
            piece = p;
            piece_len = strcspn(p, " \t\n");
            p += piece_len;
        }
        if (piece_len == 0) {
            printk(KERN_ERR "Failed to parse version from: %s\n", text);
            ret = -EINVAL;
        } else {
            ret = scnprintf(buf, PAGE_SIZE, "%s%.*s\n", kVersionPrefix, static_cast<int>(piece_len), piece);
        }
    }
    kfree(text);
    return ret;
}

ssize_t mem_info_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct sysinfo info;
    si_meminfo(&info);
    // si_meminfo counts in pages; the products are total and free memory in bytes.
    return scnprintf(buf, PAGE_SIZE, "%lu/%lu\n", info.totalram * PAGE_SIZE, info.freeram * PAGE_SIZE);
}

ssize_t network_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // The script's text goes to the reader unchanged, so it is read straight into buf. An empty
    // output comes back as -EPERM.
    return run_for_output(adc_state_of(indio_dev), OUTPUT_NETWORK, "/usr/sbin/network > /tmp/network",
                          kNetworkOutput, buf, false);
}

ssize_t network_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                      size_t len) {
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    char cmd[128];
    int ret = network_command(buf, cmd, sizeof(cmd));
    if (ret < 0)
        return ret;
    ret = execute_shell_command(cmd, UMH_WAIT_PROC);
    if (ret < 0)
        return ret;
    // The script refused the values (an address outside its subnet, a group MAC...): nothing changed.
    if (ret != 0)
        return -EINVAL;
    return static_cast<ssize_t>(len);
}

ssize_t network_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "\n");
}

ssize_t hostname_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // Files under /proc report a size of 0, which read_command_output would refuse as empty, so
    // this one is read directly for up to a page.
    struct file* f = filp_open(kHostnameFile, O_RDONLY, 0);
    if (IS_ERR(f))
        return -EIO;
    loff_t pos = 0;
    const ssize_t n = kernel_read(f, buf, PAGE_SIZE, &pos);
    filp_close(f, nullptr);
    return n;
}

ssize_t hostname_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                       size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    const size_t n = without_newline(buf, len);
    if (!valid_hostname(buf, n))
        return -EINVAL;
    char* cmd = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!cmd)
        return -ENOMEM;
    int ret;
    {
        mutex_guard guard(st->output_lock[OUTPUT_HOSTNAME]);
        scnprintf(cmd, PAGE_SIZE, "hostnamectl set-hostname %.*s", static_cast<int>(n), buf);
        ret = execute_shell_command(cmd, UMH_WAIT_PROC);
        if (ret == 0) {
            scnprintf(cmd, PAGE_SIZE, "avahi-set-host-name %.*s", static_cast<int>(n), buf);
            ret = execute_shell_command(cmd, UMH_WAIT_PROC);
        }
    }
    kfree(cmd);
    if (ret < 0)
        return ret;
    return ret == 0 ? static_cast<ssize_t>(len) : -EIO;
}

ssize_t hostname_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "\n");
}

ssize_t eth0_status_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    char* text = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    ssize_t ret = run_for_output(adc_state_of(indio_dev), OUTPUT_ETH0, "mii-tool eth0 > /tmp/eth0",
                                 kEth0Output, text, true);
    if (ret >= 0) {
        // Drops the interface name, so "eth0: link ok" reads as "link ok"; a text without that
        // prefix is passed whole. No newline is added because the tool's own is still in the text.
        const char* status = strncmp(text, "eth0: ", 6) == 0 ? text + 6 : text;
        ret = scnprintf(buf, PAGE_SIZE, "%s", status);
    }
    kfree(text);
    return ret;
}

ssize_t system_time_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // Shares its output file, and therefore its lock, with system_time_write, so a read cannot
    // overwrite the echo that a write is about to compare.
    return run_for_output(adc_state_of(indio_dev), OUTPUT_TIME, "date +\"%Y-%m-%d %H:%M:%S\" > /tmp/time",
                          kTimeOutput, buf, true);
}

ssize_t system_time_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                          size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    // The length is tested first because valid_time reads exactly 19 characters. The digits and
    // separators it admits cannot close the quotes around the time in the command below.
    if (without_newline(buf, len) != kTimeLength || !valid_time(buf))
        return -EINVAL;
    char cmd[96];
    // Each doubled percent sign reaches the shell as a single one. The command sets the clock and
    // prints the resulting time in the same format as the request, so the two can be compared byte
    // for byte.
    scnprintf(cmd, sizeof(cmd), "date -s \"%.19s\" +\"%%Y-%%m-%%d %%H:%%M:%%S\" > %s", buf, kTimeOutput);
    // Allocated before the command runs, so that running out of memory fails the write while the
    // clock is still untouched.
    char* text = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    ssize_t ret;
    {
        // Held from setting the clock through the comparison to the hardware clock, so the echo
        // read back belongs to this write.
        mutex_guard guard(st->output_lock[OUTPUT_TIME]);
        ret = execute_shell_command(cmd, UMH_WAIT_PROC);
        if (ret == 0) {
            // From here ret is the length of the echo; the hardware clock step turns it into 0 or
            // -EIO. An unreadable echo keeps its negative value and skips that step.
            ret = read_command_output(kTimeOutput, text, true);
            // The clock is already set: a different echo leaves the hardware clock alone.
            if (ret >= 0 && (ret < static_cast<ssize_t>(kTimeLength) || memcmp(text, buf, kTimeLength) != 0))
                ret = -EINVAL;
            if (ret >= 0)
                ret = execute_shell_command("/usr/sbin/hwclock -w", UMH_WAIT_PROC) == 0 ? 0 : -EIO;
        } else if (ret > 0) {
            ret = -EINVAL; // the date tool refused the time: the clock is unchanged
        }
    }
    kfree(text);
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

ssize_t system_time_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "\n");
}

ssize_t internal_temp_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct file* f = filp_open(kSocTemperatureFile, O_RDONLY | O_CREAT, 0);
    if (IS_ERR(f))
        return -EPERM;
    const loff_t size = i_size_read(file_inode(f));
    if (size <= 0) {
        filp_close(f, nullptr);
        return -EPERM;
    }
    // The sensor prints a short number; a longer text is cut to the page and then fails to parse.
    char text[PAGE_SIZE] = {};
    loff_t pos = 0;
    // At most a page less one byte is read, so the zero-filled array always keeps a terminator for
    // kstrtoint, which accepts one trailing newline.
    const ssize_t n = kernel_read(
        f, text, size < static_cast<loff_t>(PAGE_SIZE) ? static_cast<size_t>(size) : PAGE_SIZE - 1, &pos);
    filp_close(f, nullptr);
    int mdeg;
    if (n <= 0 || kstrtoint(text, 10, &mdeg) < 0)
        return -EPERM;
    // Widened before the sign is removed, because the smallest int has no positive counterpart of
    // its own type.
    const long long value = mdeg;
    const long long magnitude = value < 0 ? -value : value;
    // Thousandths become a decimal number: 45123 prints as 45.123. The sign is printed apart
    // because -500 / 1000 is 0 and would lose it; this way it gives -0.500.
    return scnprintf(buf, PAGE_SIZE, "%s%lld.%03lld\n", value < 0 ? "-" : "", magnitude / 1000,
                     magnitude % 1000);
}

// The temperature is the sensor's: a write is refused.
ssize_t internal_temp_write(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, const char*, size_t) {
    printk(KERN_ERR "internal_Temp_write Write failed, write not allowed");
    return -EPERM;
}

ssize_t usb_status_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    char state[32] = {};
    {
        mutex_guard guard(st->lock);
        struct file* f = filp_open(kUsbStateFile, O_RDONLY, 0);
        if (IS_ERR(f))
            return PTR_ERR(f);
        loff_t pos = 0;
        const ssize_t n = kernel_read(f, state, sizeof(state) - 1, &pos);
        filp_close(f, nullptr);
        // At most 31 bytes were read, so the index stays inside the array. A failed read leaves an
        // empty state, which matches neither word and ends in "NULL".
        state[n > 0 ? n : 0] = '\0';
    }
    // Looks for the word only within the first characters of the state; each limit is the word's
    // length plus one, which leaves room for the newline after it.
    auto within = [&state](const char* word, size_t first) {
        char head[16] = {};
        strlcpy(head, state, first + 1 < sizeof(head) ? first + 1 : sizeof(head));
        return strstr(head, word) != nullptr;
    };
    if (within("configured", 11))
        return scnprintf(buf, PAGE_SIZE, "Connected\n");
    if (within("not attached", 13))
        return scnprintf(buf, PAGE_SIZE, "Disconnect\n");
    // Reached by the states in between, such as "powered", "addressed" or "suspended": the answer
    // is the literal word NULL and not an error.
    return scnprintf(buf, PAGE_SIZE, "NULL\n");
}
