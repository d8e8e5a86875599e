// Removable media: the USB port's role and the memory card's state from the SoC's controller
// registers, and the removable directories under "/media/root" that the mount table shows
// mounted, as the offline recorder's choice of save directory.
#include "driver/system/media.h"

#include <fcntl.h>

#include <cstring>

#include "driver/core/adc_state.h"
#include "driver/system/shell.h"
#include "kernel/fs.h"
#include "kernel/io.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

constexpr phys_addr_t kUsbOtgStatusRegister = 0xE00021A4;   // USB controller 0, OTG status and control
constexpr u32 kUsbOtgId = BIT(8);                           // ID input: 0 host (A side), 1 device (B side)
constexpr phys_addr_t kSdPresentStateRegister = 0xE0100024; // SD host controller 0, present state
constexpr u32 kSdCardPresent = BIT(16) | BIT(18);           // card inserted and card-detect pin
constexpr const char* kMountsOutput = "/tmp/mounts";
constexpr const char* kMediaRoot = "/media/root";
constexpr const char* kMountPrefix = "/media/root/";
// A mount table far beyond what a unit mounts is not scanned.
constexpr loff_t kMaxMountText = 1 << 20;
// Device and directory names longer than this are not a unit's removable media.
constexpr size_t kMaxName = 255;

enum tf_card { TF_REMOVED, TF_INSERTED, TF_READY };

// Reads a SoC status register through a mapping of its own word.
int read_soc_register(phys_addr_t phys, u32* value) {
    void __iomem* reg = ioremap(phys, 4);
    if (!reg)
        return -EIO;
    *value = readl(reg);
    iounmap(reg);
    return 0;
}

// The removable media list: "device/media/root/dir" entries joined by ",".
struct media_list {
    char text[PAGE_SIZE];
    size_t len;
};

// Takes the next whitespace-delimited word at *p, at most kMaxName characters; false when there is
// none or it is longer.
bool take_word(const char*& p, const char* end, const char*& word, size_t& n) {
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    word = p;
    while (p < end && *p != ' ' && *p != '\t')
        ++p;
    n = static_cast<size_t>(p - word);
    return n > 0 && n <= kMaxName;
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// The mount table writes a blank, a tab, a newline or a backslash as "\" and three octal digits;
// a backslash without them is dropped.
size_t decode_mount_name(const char* in, size_t n, char* out) {
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        if (in[i] != '\\') {
            out[len++] = in[i];
        } else if (i + 3 < n && in[i + 1] <= '3' && is_octal(in[i + 1]) && is_octal(in[i + 2]) &&
                   is_octal(in[i + 3])) {
            out[len++] =
                static_cast<char>((in[i + 1] - '0') * 64 + (in[i + 2] - '0') * 8 + (in[i + 3] - '0'));
            i += 3;
        }
    }
    out[len] = '\0';
    return len;
}

// One line of the mount table, "/dev/DEVICE /media/root/DIR ...": its device and decoded mount
// directory, both NUL-terminated in buffers of kMaxName + 1 bytes.
bool scan_mount_line(const char* line, const char* end, char* device, char* dir) {
    const char* p = line;
    const char* word;
    size_t n;
    if (!take_word(p, end, word, n) || n <= 5 || strncmp(word, "/dev/", 5) != 0)
        return false;
    memcpy(device, word + 5, n - 5);
    device[n - 5] = '\0';
    const size_t prefix = strlen(kMountPrefix);
    if (!take_word(p, end, word, n) || n <= prefix || strncmp(word, kMountPrefix, prefix) != 0)
        return false;
    decode_mount_name(word + prefix, n - prefix, dir);
    return true;
}

struct media_walk {
    struct dir_context ctx; // first: the actor gets this address back
    const char* mounts;
    size_t mounts_len;
    struct media_list* list;
};

// Lists the directory entry once for every mount-table line that mounts a device on it.
int media_entry(struct dir_context* ctx, const char* name, int namelen, loff_t, u64, unsigned int) {
    struct media_walk* walk = reinterpret_cast<struct media_walk*>(ctx);
    const size_t name_len = static_cast<size_t>(namelen);
    if ((name_len == 1 && name[0] == '.') || (name_len == 2 && name[0] == '.' && name[1] == '.'))
        return 0;
    if (name_len > kMaxName)
        return 0;
    char device[kMaxName + 1];
    char dir[kMaxName + 1];
    const char* end = walk->mounts + walk->mounts_len;
    for (const char* line = walk->mounts; line < end;) {
        const char* eol = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!eol)
            eol = end;
        if (scan_mount_line(line, eol, device, dir) && strlen(dir) == name_len &&
            memcmp(dir, name, name_len) == 0) {
            struct media_list* list = walk->list;
            char entry[2 * kMaxName + 16];
            const int n = scnprintf(entry, sizeof(entry), "%s%s%.*s,", device, kMountPrefix, namelen, name);
            // An entry that no longer fits the list is left out whole.
            if (list->len + static_cast<size_t>(n) < sizeof(list->text)) {
                memcpy(list->text + list->len, entry, static_cast<size_t>(n));
                list->len += static_cast<size_t>(n);
                list->text[list->len] = '\0';
            }
        }
        line = eol + 1;
    }
    return 0;
}

// Rebuilds the list from the mount table and the directories of "/media/root". Returns the bytes
// of mount text read (0 when nothing is mounted) or -EPERM; on failure the list is empty.
int media_list_rebuild(struct adc_state* st, struct media_list* list) {
    list->len = 0;
    list->text[0] = '\0';
    mutex_guard guard(st->output_lock[OUTPUT_MOUNTS]);
    execute_shell_command("cat /proc/mounts | grep /media/root/ > /tmp/mounts", UMH_WAIT_PROC);
    struct file* f = filp_open(kMountsOutput, O_RDONLY | O_CREAT, 0);
    if (IS_ERR(f))
        return -EPERM;
    const loff_t size = i_size_read(file_inode(f));
    if (size <= 0 || size > kMaxMountText) {
        filp_close(f, nullptr);
        return size == 0 ? 0 : -EPERM;
    }
    char* mounts = static_cast<char*>(kmalloc(static_cast<size_t>(size) + 1, GFP_KERNEL));
    if (!mounts) {
        filp_close(f, nullptr);
        return -ENOMEM;
    }
    loff_t pos = 0;
    const ssize_t n = kernel_read(f, mounts, static_cast<size_t>(size), &pos);
    filp_close(f, nullptr);
    if (n != size) {
        kfree(mounts);
        return -EPERM;
    }
    mounts[n] = '\0';

    int ret = static_cast<int>(n);
    struct file* dir = filp_open(kMediaRoot, O_RDONLY, 0);
    if (IS_ERR(dir)) {
        ret = -EPERM;
    } else {
        struct media_walk walk = {{media_entry, 0}, mounts, static_cast<size_t>(n), list};
        if (iterate_dir(dir, &walk.ctx) < 0)
            ret = -EPERM;
        filp_close(dir, nullptr);
    }
    kfree(mounts);
    if (ret < 0) {
        list->len = 0;
        list->text[0] = '\0';
    } else if (list->len > 0) {
        list->text[--list->len] = '\0'; // the last entry's ","
    }
    return ret;
}

int usb_otg_status_get(struct iio_dev*, const struct iio_chan_spec*) {
    u32 value;
    int ret = read_soc_register(kUsbOtgStatusRegister, &value);
    if (ret < 0)
        return ret;
    return (value & kUsbOtgId) ? 1 : 0;
}

// The port's role and the card's state are the hardware's: writes are refused.
int media_status_set(struct iio_dev*, const struct iio_chan_spec*, unsigned int) {
    return -EPERM;
}

int tf_card_status_get(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    u32 present;
    int ret = read_soc_register(kSdPresentStateRegister, &present);
    if (ret < 0)
        return ret;
    struct media_list* list = static_cast<struct media_list*>(kmalloc(sizeof(*list), GFP_KERNEL));
    if (!list)
        return -ENOMEM;
    media_list_rebuild(adc_state_of(indio_dev), list);
    // Ready: a whole card, or a USB disk's first partition, is mounted on a media directory.
    const bool ready = strstr(list->text, "mmcblk0/media/root/") || strstr(list->text, "sda1/media/root/");
    kfree(list);
    if (ready)
        return TF_READY;
    return (present & kSdCardPresent) == kSdCardPresent ? TF_INSERTED : TF_REMOVED;
}

} // namespace

const char* const usb_otg_status[2] = {"Host", "Device"};
const struct iio_enum usb_otg_status_enum = {usb_otg_status, 2, media_status_set, usb_otg_status_get};
const char* const tf_card_status[3] = {"Removed", "Inserted", "Ready"};
const struct iio_enum tf_card_status_enum = {tf_card_status, 3, media_status_set, tf_card_status_get};

ssize_t offline_save_directory_available_read(struct iio_dev* indio_dev, uintptr_t,
                                              const struct iio_chan_spec*, char* buf) {
    struct media_list* list = static_cast<struct media_list*>(kmalloc(sizeof(*list), GFP_KERNEL));
    if (!list)
        return -ENOMEM;
    media_list_rebuild(adc_state_of(indio_dev), list);
    const ssize_t n = scnprintf(buf, PAGE_SIZE, "%s\n", list->text);
    kfree(list);
    return n;
}
