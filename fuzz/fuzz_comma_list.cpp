// Fuzzes the comma-list helpers against models written with std::string: item splitting, the
// compared form of an item, the parallel name and value lists, and trimming.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/util/comma_list.h"

namespace {

// One input is split into a name list, a value list, a key, a type code and a trim size, and each
// helper's result is checked against a model, with a trap on any difference. The models split both
// lists into vectors up front and then work by position, where the driver walks the text anew for
// each lookup. The whitespace test here serves both the comparison of items and the trimming
// check.
bool space(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0;
}

// Items as stored (cut to 4095 characters); the empty text has none and a final comma starts none.
std::vector<std::string> items(const std::string& list) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        out.push_back(item.substr(0, 4095));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

// Only leading whitespace goes, so "a " does not equal "a". It is applied after the cut to 4095
// characters, so skipped blanks still use up that length.
std::string compared(const std::string& item) {
    size_t i = 0;
    while (i < item.size() && space(item[i]))
        ++i;
    return item.substr(i);
}

// kstrtouint base 10: optional "+", digits, one optional trailing newline, at most 4294967295.
u32 number(const std::string& s) {
    size_t i = 0, end = s.size();
    if (end > 0 && s[end - 1] == '\n')
        --end;
    if (i < end && s[i] == '+')
        ++i;
    if (i == end)
        return 0;
    unsigned long long v = 0;
    for (size_t k = i; k < end; ++k) {
        if (s[k] < '0' || s[k] > '9')
            return 0;
        v = v * 10 + static_cast<unsigned>(s[k] - '0');
        // Checking after each digit keeps v below 2^32 before the next multiplication, so a long
        // run of digits cannot wrap around to an accepted number.
        if (v > 4294967295ull)
            return 0;
    }
    return static_cast<u32>(v);
}

u32 value_at(const std::vector<std::string>& values, size_t k) {
    return k < values.size() ? number(values[k]) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Texts as the driver holds them: NUL-terminated.
    const std::string names = in.ConsumeRandomLengthString(6000).c_str();
    const std::string values = in.ConsumeRandomLengthString(200).c_str();
    const std::string key = in.ConsumeRandomLengthString(64).c_str();
    // The range covers codes found in input_types_reg_values (1, 4, 5, 7) as well as codes no
    // index maps to.
    const u32 code = in.ConsumeIntegralInRange<u32>(0, 9);
    const size_t trim_size = in.ConsumeIntegralInRange<size_t>(0, 80);

    const std::vector<std::string> name_items = items(names);
    const std::vector<std::string> value_items = items(values);

    int found = 0;
    // Stays one past the last item when the key is absent; with duplicate names the first one
    // wins.
    size_t key_at = name_items.size();
    for (size_t k = 0; k < name_items.size(); ++k) {
        if (compared(name_items[k]) == key) {
            found = 1;
            key_at = k;
            break;
        }
    }
    if (is_string_in_list(names.c_str(), key.c_str()) != found)
        __builtin_trap();
    const u32 index = found ? value_at(value_items, key_at) : value_at(value_items, 0);
    if (string_in_list_return_index(names.c_str(), values.c_str(), key.c_str()) != index)
        __builtin_trap();

    // Without a match this stays one past the last value, which can still select a name: names
    // "a,b,c" with values "0,1" and code 7 give "c". Unreadable value text counts as index 0 and
    // so matches code 4.
    size_t match = value_items.size();
    for (size_t k = 0; k < value_items.size(); ++k) {
        const u32 v = number(value_items[k]);
        if (v < kInputTypeIndexCount && input_types_reg_values[v] == code) {
            match = k;
            break;
        }
    }
    char dst[64];
    memset(dst, 0, sizeof dst);
    // This marker shows whether dst was left alone when the name list has no item at the matched
    // position.
    strcpy(dst, "unchanged");
    std::string want = "unchanged";
    if (match < name_items.size())
        want = compared(name_items[match]).substr(0, 63).c_str();
    const int len = index_in_list_return_name(names.c_str(), values.c_str(), dst, code);
    if (std::string(dst) != want || len != static_cast<int>(want.size()))
        __builtin_trap();

    // The extra element keeps buf[0] valid at size 0, where the "#" must survive because nothing
    // may be written.
    std::vector<char> buf(trim_size + 1, '#');
    const char* ret = trim_string(key.c_str(), buf.data(), trim_size);
    if (trim_size == 0) {
        if (ret != key.c_str() || buf[0] != '#')
            __builtin_trap();
    } else {
        size_t b = 0, e = key.size();
        while (b < e && space(key[b]))
            ++b;
        while (e > b && space(key[e - 1]))
            --e;
        // Trimming comes before the cut, so " ab " with size 2 becomes "a".
        const std::string trimmed = key.substr(b, e - b).substr(0, trim_size - 1);
        if (ret != buf.data() || std::string(buf.data()) != trimmed)
            __builtin_trap();
    }
    return 0;
}
