// The unit root: a host directory laid out as the unit's filesystem (configuration, /tmp, LED and
// hwmon class files, mount table, host name, the platform's public key).
#pragma once

#include <filesystem>

namespace sim {

// Creates `root` if missing and fills in the unit filesystem for a unit with `channels` analog
// channels. Only missing entries are written: a file a user or test changed is left as it is.
// Throws std::runtime_error naming the path when the root cannot be created or written.
void populate_unit_root(const std::filesystem::path& root, int channels);

} // namespace sim
