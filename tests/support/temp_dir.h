// Temporary directories and host-side file access for tests, benchmarks and fuzz targets.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tmtest {

// A fresh directory "<system temporary directory>/tm2658-<tag>-XXXXXX". Throws std::runtime_error
// when none can be made: a caller never goes on with an empty path (which would put a unit root
// in the working directory).
inline std::filesystem::path make_temp_dir(std::string_view tag) {
    std::string templ =
        (std::filesystem::temp_directory_path() / ("tm2658-" + std::string(tag) + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("cannot create a temporary directory from " + templ);
    return templ;
}

// A temporary directory, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(std::string_view tag) : m_path(make_temp_dir(tag)) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The whole content of a host file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces a host file's content, creating the directories above it.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace tmtest
