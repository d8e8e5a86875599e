// Fuzzes the INI text reader: any text parses without crashing into keys and values that stay
// within their bounds and hold no separator, and text whose keys are all SECTION:NAME (one colon,
// a section) reads back the same entries after being written out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/config/ini.h"
#include "kernel/kernel.h"
#include "tests/driver/ini_entries.h"
#include "tests/support/bare_unit.h"

namespace {

using ini_test::Entries;
using ini_test::entries_of;

bool has_separator(std::string_view s, bool space_too) {
    for (char c : s) {
        if (c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f' || (space_too && c == ' '))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tmtest::BareUnit unit;
    kernel::Scope scope(unit.kernel());
    const std::string text(reinterpret_cast<const char*>(data), size);
    dictionary* d = iniparser_load_string(text.c_str());
    if (!d)
        std::abort();
    const Entries entries = entries_of(d);
    bool plain_keys = true;
    for (const auto& [key, value] : entries) {
        if (key.size() > kIniKeyMax || value.size() > kIniTokenMax || has_separator(key, true) ||
            has_separator(value, true))
            std::abort();
        const size_t colon = key.find(':');
        plain_keys = plain_keys && colon != std::string::npos && colon > 0 &&
                     key.find(':', colon + 1) == std::string::npos;
    }
    if (iniparser_store(d, "/fuzz.ini") != 0)
        std::abort();
    dictionary* back = iniparser_load("/fuzz.ini");
    if (!back || (plain_keys && entries_of(back) != entries))
        std::abort();
    iniparser_freedict(back);
    iniparser_freedict(d);
    return 0;
}
