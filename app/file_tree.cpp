// The FUSE file tree of a unit: a view over the IIO core's view of each device. Every node is made
// once at mount from the paths the core publishes; reads and writes go to the core's files with the
// unit's kernel instance current, and a negative result comes back to the caller as that errno.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "app/mount_point.h"
#include "iio/attr.h"
#include "iio/claim.h"
#include "iio/iio.h"
#include "iio/view.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"

namespace app {

namespace {

// How long a reader of the device node waits, in host time, between looks at whether its
// process was signalled (FUSE's interrupt is a flag the worker has to look at).
constexpr u64 kReadSliceNs = 50'000'000;
// Requests are served by this many threads; the one reader of a device node that may wait for
// samples holds up none of the others.
constexpr int kWorkers = 4;
// Interrupts a worker's wait for the next request when the tree stops.
constexpr int kWakeSignal = SIGUSR2;

enum class Kind { Dir, File, DeviceNode };

struct Node {
    Kind kind = Kind::Dir;
    mode_t mode = 0755;
    std::vector<std::string> children; // directories: entry names in listing order
    iio_dev* dev = nullptr;
    const iio::ViewFile* file = nullptr;
};

// What one open() of a file holds: the text of its first read, served by offset as sysfs does;
// for the device node, its claim on the device's buffer.
struct OpenFile {
    const Node* node = nullptr;
    bool loaded = false;
    iio::BufferClaim claim;
    // The process closed it: FUSE's release, which ends the claim, follows on its own time.
    std::atomic<bool> closed{false};
    std::string text;
};

} // namespace

struct FileTree::Impl {
    kernel::Kernel& unit;
    std::unordered_map<std::string, Node> nodes;
    std::atomic<bool> stopping{false};
    struct timespec mounted_at {};
    std::filesystem::path dir;
    bool created_dir = false; // the mount point was made for the tree
    struct fuse* fuse = nullptr;
    OwnMount own_mount; // told from a mount made over it later
    std::vector<std::thread> workers;
    std::atomic<int> running{0}; // workers not yet returned
    // Files open now; what is still open at unmount is released with the tree.
    std::mutex open_m;
    std::list<OpenFile> open_files;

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

    // The directory `path` beneath `base`, made with its parents where missing.
    std::string directory(const std::string& base, const std::string& path) {
        std::string at = base;
        std::size_t from = 0;
        while (from < path.size()) {
            std::size_t slash = path.find('/', from);
            const std::string part = path.substr(from, slash == std::string::npos ? slash : slash - from);
            const std::string next = at + "/" + part;
            if (!nodes.count(next))
                add(at, part, Node{});
            at = next;
            if (slash == std::string::npos)
                break;
            from = slash + 1;
        }
        return at;
    }

    void build(const std::vector<iio_dev*>& devices) {
        nodes["/"] = Node{};
        add("/", "bus", Node{});
        add("/bus", "iio", Node{});
        add("/bus/iio", "devices", Node{});
        add("/", "dev", Node{});
        for (iio_dev* dev : devices) {
            const iio::DeviceView* view = iio::device_view(dev);
            if (!view)
                continue;
            const std::string dir = "/bus/iio/devices/" + view->id;
            add("/bus/iio/devices", view->id, Node{});
            for (const iio::ViewFile& f : view->files) {
                if (f.path.empty())
                    continue; // not a file of the device's directory (the debug register)
                const std::size_t slash = f.path.rfind('/');
                const std::string parent =
                    slash == std::string::npos ? dir : directory(dir, std::string(f.path.substr(0, slash)));
                add(parent, std::string(f.path.substr(slash == std::string::npos ? 0 : slash + 1)),
                    Node{Kind::File, f.mode, {}, dev, &f});
            }
            if (!view->buffer_attrs.empty())
                add("/dev", view->id, Node{Kind::DeviceNode, 0600, {}, dev, nullptr});
        }
    }

    const Node* find(const char* path) const {
        auto it = nodes.find(path);
        return it == nodes.end() ? nullptr : &it->second;
    }

    // Whole scans of the enabled channels, as many as fit, waiting for the first; 0 (end of file)
    // when the buffer is not enabled or the tree stops.
    int read_scans(OpenFile& file, char* out, std::size_t size) {
        for (;;) {
            ssize_t ret = file.claim.read(out, size, kReadSliceNs);
            if (ret == -EINTR || stopping) // cancelled by the tree's stop
                return 0;
            if (ret != -EAGAIN)
                return ret == -EBADF ? 0 : static_cast<int>(ret);
            if (fuse_interrupted())
                return -EINTR;
        }
    }

    OpenFile* open(const Node* node) {
        std::lock_guard<std::mutex> guard(open_m);
        OpenFile& file = open_files.emplace_back();
        file.node = node;
        return &file;
    }

    // Gives back what an open file holds, then forgets it.
    void close(OpenFile* file) {
        std::lock_guard<std::mutex> guard(open_m);
        file->claim.release();
        open_files.remove_if([file](const OpenFile& f) { return &f == file; });
    }

    // Lets every reader waiting on a device node go at once.
    void cancel_readers() {
        std::lock_guard<std::mutex> guard(open_m);
        for (OpenFile& f : open_files)
            f.claim.cancel();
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
    OpenFile* file = impl().open(node);
    // One opener of a device node at a time, as the kernel's character device allows, and none
    // while a network client streams the device: the buffer has one user across every view. An
    // opener its process has closed already is waited for, so that a close and a new open in a
    // row work as they do on the kernel's node.
    if (node->kind == Kind::DeviceNode) {
        iio::BufferClaim claim;
        int ret = iio::BufferClaim::claim_reader(
            node->dev, [file] { return file->closed.load(); }, &claim);
        if (ret < 0) {
            impl().close(file);
            return ret;
        }
        std::lock_guard<std::mutex> guard(impl().open_m);
        file->claim = std::move(claim);
    }
    fi->direct_io = 1;
    fi->nonseekable = node->kind == Kind::DeviceNode;
    fi->fh = reinterpret_cast<uint64_t>(file);
    return 0;
}

// Every close() of the process's descriptor, answered before close() returns.
int tree_flush(const char*, struct fuse_file_info* fi) {
    open_file(fi).closed = true;
    return 0;
}

int tree_release(const char*, struct fuse_file_info* fi) {
    impl().close(&open_file(fi));
    return 0;
}

int tree_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    OpenFile& file = open_file(fi);
    if (file.node->kind == Kind::DeviceNode)
        return impl().read_scans(file, buf, size);
    // As sysfs: the text is made at the first read (or a read from the start) and served from
    // the open file afterwards.
    if (!file.loaded || offset == 0) {
        char page[iio::kPageSize];
        ssize_t ret = iio::view_read(file.node->dev, *file.node->file, page);
        if (ret < 0)
            return static_cast<int>(ret);
        file.text.assign(page, static_cast<std::size_t>(ret));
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
    if (!file.node->file)
        return -EINVAL; // the device node takes no writes
    ssize_t ret = iio::view_write(file.node->dev, *file.node->file, buf, size);
    return ret < 0 ? static_cast<int>(ret) : static_cast<int>(std::min<std::size_t>(ret, size));
}

// `echo VALUE > FILE` opens with O_TRUNC; an attribute file has nothing to truncate.
int tree_truncate(const char* path, off_t, struct fuse_file_info*) {
    const Node* node = impl().find(path);
    if (!node)
        return -ENOENT;
    return node->mode & 0222 ? 0 : -EACCES;
}

// The tree's shape is the devices' and fixed: nothing is made, removed, renamed or given other
// rights, as in sysfs.
int tree_refuse_new(const char*, mode_t) {
    return -EACCES;
}
int tree_refuse_create(const char*, mode_t, struct fuse_file_info*) {
    return -EACCES;
}
int tree_refuse_mknod(const char*, mode_t, dev_t) {
    return -EACCES;
}
int tree_refuse_link(const char*, const char*) {
    return -EACCES;
}
int tree_refuse_remove(const char*) {
    return -EPERM;
}
int tree_refuse_rename(const char*, const char*, unsigned int) {
    return -EPERM;
}
int tree_refuse_chmod(const char*, mode_t, struct fuse_file_info*) {
    return -EPERM;
}
int tree_refuse_chown(const char*, uid_t, gid_t, struct fuse_file_info*) {
    return -EPERM;
}
// `touch` of an existing file: its times are the tree's and stay, without an error.
int tree_utimens(const char* path, const struct timespec*, struct fuse_file_info*) {
    return impl().find(path) ? 0 : -ENOENT;
}

void* tree_init(struct fuse_conn_info*, struct fuse_config* cfg) {
    cfg->direct_io = 1;
    // A reader waiting on the device node is interrupted when its process is signalled or killed:
    // FUSE then signals the worker serving it with the wake signal, whose handler does nothing.
    cfg->intr = 1;
    cfg->intr_signal = kWakeSignal;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 1.0;
    cfg->entry_timeout = 1.0;
    return fuse_get_context()->private_data;
}

// The last guard of a worker: an operation that fails inside the daemon (memory that could not be
// had, say) answers its request with an error, and is told on stderr, instead of unwinding through
// FUSE's own code and ending the process.
int tree_fault(const char* why, int error) {
    std::fprintf(stderr,
                 "tm2658-unit: warning: a file tree request failed inside the daemon (%s); answered %d\n",
                 why, error);
    return error;
}

template <auto Op> struct Guarded;
template <typename... Args, int (*Op)(Args...)> struct Guarded<Op> {
    static int call(Args... args) noexcept {
        try {
            return Op(args...);
        } catch (const std::bad_alloc&) {
            return tree_fault("out of memory", -ENOMEM);
        } catch (const std::exception& e) {
            return tree_fault(e.what(), -EIO);
        } catch (...) {
            return tree_fault("an unknown failure", -EIO);
        }
    }
};

struct fuse_operations make_operations() {
    struct fuse_operations ops {};
    ops.getattr = Guarded<tree_getattr>::call;
    ops.readdir = Guarded<tree_readdir>::call;
    ops.open = Guarded<tree_open>::call;
    ops.flush = Guarded<tree_flush>::call;
    ops.release = Guarded<tree_release>::call;
    ops.read = Guarded<tree_read>::call;
    ops.write = Guarded<tree_write>::call;
    ops.truncate = Guarded<tree_truncate>::call;
    ops.mkdir = Guarded<tree_refuse_new>::call;
    ops.create = Guarded<tree_refuse_create>::call;
    ops.mknod = Guarded<tree_refuse_mknod>::call;
    ops.symlink = Guarded<tree_refuse_link>::call;
    ops.link = Guarded<tree_refuse_link>::call;
    ops.unlink = Guarded<tree_refuse_remove>::call;
    ops.rmdir = Guarded<tree_refuse_remove>::call;
    ops.rename = Guarded<tree_refuse_rename>::call;
    ops.chmod = Guarded<tree_refuse_chmod>::call;
    ops.chown = Guarded<tree_refuse_chown>::call;
    ops.utimens = Guarded<tree_utimens>::call;
    ops.init = tree_init;
    return ops;
}

} // namespace

FileTree::FileTree(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

const std::filesystem::path& FileTree::dir() const {
    return m_impl->dir;
}

std::unique_ptr<FileTree> FileTree::mount(const std::filesystem::path& dir, kernel::Kernel& unit,
                                          const std::vector<iio_dev*>& devices, std::string* error) {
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
    const bool existed = std::filesystem::exists(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create the mount point " + dir.string() + ": " + ec.message();
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(unit);
    impl->created_dir = !existed;
    // A mount point made here goes again when the tree cannot be served on it.
    auto give_up = [&](std::string why) {
        if (impl->created_dir)
            ::rmdir(dir.c_str());
        *error = std::move(why);
        return nullptr;
    };
    impl->build(devices);
    ::clock_gettime(CLOCK_REALTIME, &impl->mounted_at);
    impl->dir = dir;

    static const struct fuse_operations ops = make_operations();
    const char* argv[] = {"tm2658-unit", "-o", "fsname=tm2658-unit,subtype=tm2658,default_permissions"};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    impl->fuse = fuse_new(&args, &ops, sizeof ops, impl.get());
    fuse_opt_free_args(&args); // what option parsing allocated
    if (!impl->fuse)
        return give_up("cannot serve the file tree on " + dir.string() + ": FUSE refused its options");
    if (fuse_mount(impl->fuse, dir.c_str()) != 0) {
        fuse_destroy(impl->fuse);
        impl->fuse = nullptr;
        return give_up("cannot mount the file tree on " + dir.string() +
                       " (FUSE mount refused; see the line above)");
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
    i.cancel_readers();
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
    // Files still open (a reader the unmount cut off) give back what they hold.
    i.open_files.clear();
    if (i.created_dir)
        ::rmdir(i.dir.c_str());
}

} // namespace app
