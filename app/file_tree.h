// The unit's IIO devices as files, laid out as the kernel's sysfs and device nodes lay them out:
// DIR/bus/iio/devices/iio:deviceN/ (name, every attribute file, scan_elements/, buffer/) and
// DIR/dev/iio:deviceN, from which one reader at a time takes the enabled channels' scans. A view
// over what the IIO core publishes of each device, served with FUSE beside the network server.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct iio_dev;

namespace kernel {
class Kernel;
}

namespace app {

class FileTree {
public:
    // Mounts the tree of the registered IIO devices `devices` on `dir` (created when missing);
    // null with *error saying why not, e.g. when the machine has no FUSE.
    static std::unique_ptr<FileTree> mount(const std::filesystem::path& dir, kernel::Kernel& unit,
                                           const std::vector<iio_dev*>& devices, std::string* error);
    // Unmounts; a reader waiting for samples is answered first. A mount point the tree created
    // is removed again.
    ~FileTree();
    // Where the tree is mounted.
    const std::filesystem::path& dir() const;

    FileTree(const FileTree&) = delete;
    FileTree& operator=(const FileTree&) = delete;

    struct Impl;

private:
    explicit FileTree(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace app
