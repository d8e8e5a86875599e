// The unit's IIO devices as files, laid out as the kernel's sysfs and device nodes lay them out:
// DIR/bus/iio/devices/iio:deviceN/ (name, every attribute file, scan_elements/, buffer/) and
// DIR/dev/iio:deviceN, from which a reader takes the enabled channels' scans. Served with FUSE
// beside the network server, on the same devices.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct iio_dev;

namespace kernel {
class Kernel;
}
namespace server {
class ServedDevice;
}

namespace app {

// An IIO device of the unit and the served device the network clients use for it (its buffer
// files are shared, so that a client's stream and a file-tree reader exclude each other).
struct TreeDevice {
    iio_dev* dev = nullptr;
    server::ServedDevice* served = nullptr;
};

class FileTree {
public:
    // Mounts the tree on `dir` (created when missing); null with *error saying why not, e.g. when
    // the machine has no FUSE.
    static std::unique_ptr<FileTree> mount(const std::filesystem::path& dir, kernel::Kernel& unit,
                                           std::vector<TreeDevice> devices, std::string* error);
    // Unmounts; a reader waiting for samples is answered first.
    ~FileTree();
    FileTree(const FileTree&) = delete;
    FileTree& operator=(const FileTree&) = delete;

    struct Impl;

private:
    explicit FileTree(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace app
