// The FUSE file tree of a unit. Every node is made once at mount from the registered devices;
// reads and writes go to the same handlers the network server calls, with the unit's kernel
// instance current, and a handler's negative result comes back to the caller as that errno.
#define FUSE_USE_VERSION 31
#include "app/file_tree.h"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "app/mount_point.h"
#include "iio/attr.h"
#include "iio/buffer.h"
#include "iio/iio.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"
#include "kernel/mutex.h"
#include "kernel/string.h"
#include "server/device.h"

namespace app {

namespace {

// How long a reader of the device node waits between looks at whether it should give up.
constexpr u64 kReadSliceNs = 100000000;
// Requests are served by this many threads, so a reader waiting for samples holds up no other.
constexpr int kWorkers = 4;
// Interrupts a worker's wait for the next request when the tree stops.
constexpr int kWakeSignal = SIGUSR2;

enum class Kind { Dir, Name, Attr, ScanEnable, ScanIndex, ScanType, BufferAttr, DeviceNode };

struct Node {
    Kind kind = Kind::Dir;
    mode_t mode = 0755;
    std::vector<std::string> children; // directories: entry names in listing order
    iio_dev* dev = nullptr;
    server::ServedDevice* served = nullptr;
    const iio::PublishedAttr* attr = nullptr;
    const iio_chan_spec* chan = nullptr;
    int buffer_attr = -1;
};

// What one open() of a file holds: the text of its first read, served by offset as sysfs does.
struct OpenFile {
    const Node* node = nullptr;
    bool loaded = false;
    std::string text;
};

std::string scan_type_text(const iio_scan_type& st) {
    char text[64];
    const char* endian = st.endianness == IIO_BE ? "be" : "le";
    if (st.repeat > 1)
        std::snprintf(text, sizeof text, "%s:%c%u/%uX%u>>%u\n", endian, st.sign, st.realbits, st.storagebits,
                      st.repeat, st.shift);
    else
        std::snprintf(text, sizeof text, "%s:%c%u/%u>>%u\n", endian, st.sign, st.realbits, st.storagebits,
                      st.shift);
    return text;
}

} // namespace

struct FileTree::Impl {
    kernel::Kernel& unit;
    std::unordered_map<std::string, Node> nodes;
    std::mutex scan_mask_lock; // serialises read-modify-write of a device's scan mask
    std::atomic<bool> stopping{false};
    struct timespec mounted_at {};
    std::filesystem::path dir;
    struct fuse* fuse = nullptr;
    OwnMount own_mount; // told from a mount made over it later
    std::vector<std::thread> workers;
    std::atomic<int> running{0}; // workers not yet returned

    // One worker: takes requests off the FUSE device and answers them until the session ends.
    void serve_requests() {
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, kWakeSignal);
        pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
        struct fuse_session* se = fuse_get_session(fuse);
        struct fuse_buf buf {};
        while (!fuse_session_exited(se)) {
            int ret = fuse_session_receive_buf(se, &buf);
            if (ret == -EINTR)
                continue;
            if (ret <= 0) // the tree was unmounted from outside
                break;
            fuse_session_process_buf(se, &buf);
        }
        std::free(buf.mem);
        --running;
    }

    explicit Impl(kernel::Kernel& k) : unit(k) {}

    Node& add(const std::string& parent, const std::string& name, Node node) {
        nodes[parent].children.push_back(name);
        return nodes[parent == "/" ? "/" + name : parent + "/" + name] = std::move(node);
    }

    void build(const std::vector<TreeDevice>& devices) {
        nodes["/"] = Node{};
        add("/", "bus", Node{});
        add("/bus", "iio", Node{});
        add("/bus/iio", "devices", Node{});
        add("/", "dev", Node{});
        for (const TreeDevice& d : devices) {
            const std::string id = dev_name(&d.dev->dev);
            const std::string dir = "/bus/iio/devices/" + id;
            add("/bus/iio/devices", id, Node{});
            Node name;
            name.kind = Kind::Name;
            name.mode = 0444;
            name.dev = d.dev;
            add(dir, "name", name);
            for (const iio::PublishedAttr& a : iio::published_attrs(d.dev)) {
                Node n;
                n.kind = Kind::Attr;
                n.mode = (a.readable() ? 0444 : 0) | (a.writable() ? 0200 : 0);
                n.dev = d.dev;
                n.attr = &a;
                add(dir, a.file_name, n);
            }
            if (!d.dev->buffer)
                continue;
            add(dir, "scan_elements", Node{});
            for (int i = 0; i < d.dev->num_channels; ++i) {
                const iio_chan_spec& chan = d.dev->channels[i];
                if (chan.scan_index < 0)
                    continue;
                const std::string prefix = iio::channel_prefix(chan);
                const std::pair<const char*, Kind> files[] = {
                    {"_en", Kind::ScanEnable}, {"_index", Kind::ScanIndex}, {"_type", Kind::ScanType}};
                for (const auto& [suffix, kind] : files) {
                    Node n;
                    n.kind = kind;
                    n.mode = kind == Kind::ScanEnable ? 0644 : 0444;
                    n.dev = d.dev;
                    n.chan = &chan;
                    add(dir + "/scan_elements", prefix + suffix, n);
                }
            }
            if (d.served) {
                add(dir, "buffer", Node{});
                const auto& names = d.served->desc().buffer_attrs;
                for (std::size_t i = 0; i < names.size(); ++i) {
                    Node n;
                    n.kind = Kind::BufferAttr;
                    n.mode = names[i] == "data_available" ? 0444 : 0644;
                    n.dev = d.dev;
                    n.served = d.served;
                    n.buffer_attr = static_cast<int>(i);
                    add(dir + "/buffer", names[i], n);
                }
            }
            Node node;
            node.kind = Kind::DeviceNode;
            node.mode = 0600;
            node.dev = d.dev;
            add("/dev", id, node);
        }
    }

    const Node* find(const char* path) const {
        auto it = nodes.find(path);
        return it == nodes.end() ? nullptr : &it->second;
    }

    // The text a read of `node` gives, or -errno.
    ssize_t show(const Node& node, std::string* text) {
        kernel::Scope scope(unit);
        switch (node.kind) {
        case Kind::Name:
            *text = std::string(node.dev->name ? node.dev->name : "") + "\n";
            return static_cast<ssize_t>(text->size());
        case Kind::Attr: {
            char page[iio::kPageSize];
            ssize_t ret = iio::attr_read(node.dev, *node.attr, page);
            if (ret >= 0)
                text->assign(page, static_cast<std::size_t>(ret));
            return ret;
        }
        case Kind::ScanEnable: {
            mutex_guard guard(node.dev->mlock); // the mask changes under it
            *text = (node.dev->buffer->scan_mask >> node.chan->scan_index & 1) ? "1\n" : "0\n";
            return 2;
        }
        case Kind::ScanIndex:
            *text = std::to_string(node.chan->scan_index) + "\n";
            return static_cast<ssize_t>(text->size());
        case Kind::ScanType:
            *text = scan_type_text(node.chan->scan_type);
            return static_cast<ssize_t>(text->size());
        case Kind::BufferAttr:
            return node.served->read({server::AttrClass::Buffer, -1, node.buffer_attr}, text);
        case Kind::Dir:
        case Kind::DeviceNode:
            break;
        }
        return -EINVAL;
    }

    // Bytes consumed, or -errno.
    ssize_t store(const Node& node, const char* buf, std::size_t len) {
        kernel::Scope scope(unit);
        switch (node.kind) {
        case Kind::Attr:
            return iio::attr_write(node.dev, *node.attr, buf, len);
        case Kind::ScanEnable: {
            bool on = false;
            int ret = kstrtobool(std::string(buf, len).c_str(), &on);
            if (ret < 0)
                return ret;
            std::lock_guard<std::mutex> guard(scan_mask_lock);
            u64 bit = 1ull << node.chan->scan_index;
            u64 mask = on ? node.dev->buffer->scan_mask | bit : node.dev->buffer->scan_mask & ~bit;
            ret = iio::buffer_set_scan_mask(node.dev, mask);
            return ret < 0 ? ret : static_cast<ssize_t>(len);
        }
        case Kind::BufferAttr:
            return node.served->write({server::AttrClass::Buffer, -1, node.buffer_attr},
                                      std::string_view(buf, len));
        default:
            return -EACCES;
        }
    }

    // Whole scans of the enabled channels, as many as fit, waiting for the first; 0 (end of file)
    // when the buffer is not enabled.
    int read_scans(const Node& node, char* out, std::size_t size) {
        kernel::Scope scope(unit);
        iio_buffer* buffer = node.dev->buffer;
        std::size_t got = 0;
        while (got < size) {
            iio::BlockView view;
            int ret = iio::buffer_peek(node.dev, &view, got ? 0 : kReadSliceNs);
            if (ret == -EAGAIN && got == 0) {
                if (stopping)
                    return 0;
                if (fuse_interrupted())
                    return -EINTR;
                continue;
            }
            if (ret < 0)
                break;
            std::size_t datum = buffer->bytes_per_datum ? buffer->bytes_per_datum : 1;
            std::size_t n = std::min(size - got, view.bytes) / datum * datum;
            if (n == 0)
                return got ? static_cast<int>(got) : -EINVAL; // not even one scan fits
            std::memcpy(out + got, view.data, n);
            iio::buffer_consume(node.dev, n);
            got += n;
        }
        return static_cast<int>(got);
    }
};

namespace {

FileTree::Impl& impl() {
    return *static_cast<FileTree::Impl*>(fuse_get_context()->private_data);
}

OpenFile& open_file(struct fuse_file_info* fi) {
    return *reinterpret_cast<OpenFile*>(fi->fh);
}

int tree_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
    const Node* node = impl().find(path);
    if (!node)
        return -ENOENT;
    std::memset(st, 0, sizeof *st);
    st->st_atim = st->st_mtim = st->st_ctim = impl().mounted_at;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    if (node->kind == Kind::Dir) {
        st->st_mode = S_IFDIR | node->mode;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | node->mode;
        st->st_nlink = 1;
        st->st_size = node->kind == Kind::DeviceNode ? 0 : static_cast<off_t>(iio::kPageSize);
    }
    return 0;
}

int tree_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
                 enum fuse_readdir_flags) {
    const Node* node = impl().find(path);
    if (!node)
        return -ENOENT;
    if (node->kind != Kind::Dir)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& name : node->children)
        fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int tree_open(const char* path, struct fuse_file_info* fi) {
    const Node* node = impl().find(path);
    if (!node)
        return -ENOENT;
    if (node->kind == Kind::Dir)
        return -EISDIR;
    int access = fi->flags & O_ACCMODE;
    bool wants_read = access == O_RDONLY || access == O_RDWR;
    bool wants_write = access == O_WRONLY || access == O_RDWR;
    if ((wants_read && !(node->mode & 0444)) || (wants_write && !(node->mode & 0222)))
        return -EACCES;
    fi->direct_io = 1;
    fi->nonseekable = node->kind == Kind::DeviceNode;
    fi->fh = reinterpret_cast<uint64_t>(new OpenFile{node, false, {}});
    return 0;
}

int tree_release(const char*, struct fuse_file_info* fi) {
    delete &open_file(fi);
    return 0;
}

int tree_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    OpenFile& file = open_file(fi);
    if (file.node->kind == Kind::DeviceNode)
        return impl().read_scans(*file.node, buf, size);
    // As sysfs: the text is made at the first read (or a read from the start) and served from
    // the open file afterwards.
    if (!file.loaded || offset == 0) {
        ssize_t ret = impl().show(*file.node, &file.text);
        if (ret < 0)
            return static_cast<int>(ret);
        file.loaded = true;
    }
    if (offset < 0 || static_cast<std::size_t>(offset) >= file.text.size())
        return 0;
    std::size_t n = std::min(size, file.text.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, file.text.data() + offset, n);
    return static_cast<int>(n);
}

int tree_write(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi) {
    OpenFile& file = open_file(fi);
    ssize_t ret = impl().store(*file.node, buf, size);
    return ret < 0 ? static_cast<int>(ret) : static_cast<int>(std::min<std::size_t>(ret, size));
}

// `echo VALUE > FILE` opens with O_TRUNC; an attribute file has nothing to truncate.
int tree_truncate(const char* path, off_t, struct fuse_file_info*) {
    const Node* node = impl().find(path);
    if (!node)
        return -ENOENT;
    return node->mode & 0222 ? 0 : -EACCES;
}

void* tree_init(struct fuse_conn_info*, struct fuse_config* cfg) {
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 1.0;
    cfg->entry_timeout = 1.0;
    return fuse_get_context()->private_data;
}

struct fuse_operations make_operations() {
    struct fuse_operations ops {};
    ops.getattr = tree_getattr;
    ops.readdir = tree_readdir;
    ops.open = tree_open;
    ops.release = tree_release;
    ops.read = tree_read;
    ops.write = tree_write;
    ops.truncate = tree_truncate;
    ops.init = tree_init;
    return ops;
}

} // namespace

FileTree::FileTree(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::unique_ptr<FileTree> FileTree::mount(const std::filesystem::path& dir, kernel::Kernel& unit,
                                          std::vector<TreeDevice> devices, std::string* error) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        *error = "cannot serve the file tree on " + dir.string() +
                 ": this machine has no usable /dev/fuse (" + std::strerror(errno) + ")";
        return nullptr;
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOTCONN) {
        *error = dir.string() +
                 " is still the mount of a daemon that did not stop; unmount it with fusermount3 -u " +
                 dir.string();
        return nullptr;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create the mount point " + dir.string() + ": " + ec.message();
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(unit);
    impl->build(devices);
    ::clock_gettime(CLOCK_REALTIME, &impl->mounted_at);
    impl->dir = dir;

    static const struct fuse_operations ops = make_operations();
    const char* argv[] = {"tm2658-unit", "-o", "fsname=tm2658-unit,subtype=tm2658,default_permissions"};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    impl->fuse = fuse_new(&args, &ops, sizeof ops, impl.get());
    fuse_opt_free_args(&args); // what option parsing allocated
    if (!impl->fuse) {
        *error = "cannot serve the file tree on " + dir.string() + ": FUSE refused its options";
        return nullptr;
    }
    if (fuse_mount(impl->fuse, dir.c_str()) != 0) {
        fuse_destroy(impl->fuse);
        impl->fuse = nullptr;
        *error =
            "cannot mount the file tree on " + dir.string() + " (FUSE mount refused; see the line above)";
        return nullptr;
    }
    // The wake signal only has to end a blocking read: no restart, nothing else to do.
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    ::sigaction(kWakeSignal, &wake, nullptr);
    Impl* raw = impl.get();
    impl->running = kWorkers;
    for (int k = 0; k < kWorkers; ++k)
        impl->workers.emplace_back([raw] { raw->serve_requests(); });
    impl->own_mount = OwnMount::on(dir); // its look at the directory is served by the workers
    return std::unique_ptr<FileTree>(new FileTree(std::move(impl)));
}

FileTree::~FileTree() {
    // A tree exists only once mounted. Every worker is woken out of its wait, sees the session
    // ended and returns; only then is the tree unmounted, so that nobody reads the FUSE device it
    // closes. A shell sitting in the tree does not hold this up: the unmount is lazy.
    Impl& i = *m_impl;
    i.stopping = true;
    fuse_session_exit(fuse_get_session(i.fuse));
    // A worker between its look at the session and its read would miss a single signal.
    while (i.running > 0) {
        for (std::thread& t : i.workers)
            pthread_kill(t.native_handle(), kWakeSignal);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread& t : i.workers)
        t.join();
    i.own_mount.unmount(i.fuse);
    fuse_destroy(i.fuse);
}

} // namespace app
