// The entries of an INI dictionary in slot order, the order in which they are written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "driver/config/ini.h"

namespace ini_test {

using Entries = std::vector<std::pair<std::string, std::string>>;

inline Entries entries_of(const dictionary* d) {
    Entries out;
    for (ssize_t i = 0; i < d->size; ++i) {
        if (d->key[i])
            out.emplace_back(d->key[i], d->val[i] ? d->val[i] : "");
    }
    return out;
}

} // namespace ini_test
