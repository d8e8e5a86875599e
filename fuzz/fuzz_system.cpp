// Fuzzes the unit-administration parsers of outside text on one booted unit: the first byte picks
// a Network, Hostname or SystemTime write, a mount table behind OfflineSaveDirectoryAvailable and
// TfCardStatus, or a SoC temperature file behind InternalTemp; the rest is the text. Nothing may
// crash, a host name or network text refused for its form must run no command, and the media list stays
// within its page as whole "device/media/root/dir" entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/errno.h"
#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"

namespace {

tmtest::BootedUnit& unit() {
    // Real time: the LED and IP-recovery threads poll at their own pace beside the fuzzer.
    static tmtest::BootedUnit u([] {
        tmtest::BootOptions options;
        options.clock_factor = 1;
        return options;
    }());
    [[maybe_unused]] static const bool small_journal = [] {
        u.unit().userland().set_journal_capacity(16); // counting it copies it
        return true;
    }();
    return u;
}

std::size_t journal_size(tmtest::BootedUnit& u) {
    return u.unit().userland().journal().size() + u.unit().userland().journal_dropped();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    tmtest::BootedUnit& u = unit();
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
    case 1:
    case 2: {
        static const char* const kSettings[] = {"Network", "Hostname", "SystemTime"};
        const char* name = kSettings[data[0] % 5];
        const std::size_t before = journal_size(u);
        const ssize_t ret = u.write_attr(name, text);
        // A host name refused, or a network text that is neither form, ran nothing.
        const bool form_refused = data[0] % 5 == 1 || (data[0] % 5 == 0 && text.rfind("dhcp", 0) != 0 &&
                                                       text.rfind("static", 0) != 0);
        if (ret == -EINVAL && form_refused && journal_size(u) != before)
            std::abort();
        break;
    }
    case 3: {
        tmtest::write_file(u.root() / "proc/mounts", text);
        const std::optional<std::string> list = u.read_attr("OfflineSaveDirectoryAvailable");
        if (!list || list->size() > 4096 || list->back() != '\n')
            std::abort();
        if (list->size() > 1 && ((*list)[0] == ',' || (*list)[list->size() - 2] == ','))
            std::abort();
        if (!u.read_attr("TfCardStatus"))
            std::abort();
        break;
    }
    case 4: {
        tmtest::write_file(u.root() / "sys/class/hwmon/hwmon0/temp1_input", text);
        ssize_t err = 0;
        const std::optional<std::string> t = u.read_attr("InternalTemp", &err);
        if (!t && err != -EPERM)
            std::abort();
        break;
    }
    }
    return 0;
}
