// The fake served unit of the server tests.
#include "fake_unit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "iio/attr.h"
#include "iio/buffer.h"
#include "kernel/errno.h"
#include "server/iio_device.h"

namespace fake {

namespace {

// The device's private area holds only a pointer, so reaching the state takes two dereferences.
// FakeUnit's constructor must store that pointer before it registers the device, because every
// handler that keeps state comes through here.
DeviceState& st(iio_dev* d) {
    return **static_cast<DeviceState**>(iio_priv(d));
}

// Returns the byte count and adds no terminating NUL. Nothing checks the size, so the caller's
// buffer must have room for the whole text.
ssize_t put(char* buf, const std::string& text) {
    std::memcpy(buf, text.data(), text.size());
    return static_cast<ssize_t>(text.size());
}

// The channel number is the key, so voltages 0 and 1 and count 2 keep separate values through one
// handler. A channel never written answers "0\n" and gets no map entry from being read.
ssize_t value_read(iio_dev* d, uintptr_t, const iio_chan_spec* c, char* buf) {
    std::lock_guard<std::mutex> g(st(d).m);
    auto it = st(d).values.find(c->channel);
    return put(buf, it == st(d).values.end() ? "0\n" : it->second);
}
// The text is stored byte for byte, with or without a newline, and a later read returns exactly
// that.
ssize_t value_write(iio_dev* d, uintptr_t, const iio_chan_spec* c, const char* buf, size_t len) {
    std::lock_guard<std::mutex> g(st(d).m);
    st(d).last_written.assign(buf, len);
    st(d).values[c->channel].assign(buf, len);
    return static_cast<ssize_t>(len);
}
ssize_t rate_read(iio_dev* d, uintptr_t, const iio_chan_spec*, char* buf) {
    std::lock_guard<std::mutex> g(st(d).m);
    return put(buf, st(d).rate);
}
ssize_t rate_write(iio_dev* d, uintptr_t, const iio_chan_spec*, const char* buf, size_t len) {
    std::lock_guard<std::mutex> g(st(d).m);
    // Recorded before the check, so a test can see refused text too, while the rate keeps its
    // former value. Only the first character is checked: "5x" is accepted, "-5" is not.
    st(d).last_written.assign(buf, len);
    if (len == 0 || buf[0] < '0' || buf[0] > '9')
        return -EINVAL;
    st(d).rate.assign(buf, len);
    return static_cast<ssize_t>(len);
}
// A successful read of zero bytes, which is different from an error.
ssize_t empty_read(iio_dev*, uintptr_t, const iio_chan_spec*, char*) {
    return 0;
}
// Three bytes without the usual final newline.
ssize_t bare_read(iio_dev*, uintptr_t, const iio_chan_spec*, char* buf) {
    return put(buf, "abc");
}
// Reading fails with EIO and writing with EINVAL, so a test can tell which handler's error came
// back.
ssize_t broken_read(iio_dev*, uintptr_t, const iio_chan_spec*, char*) {
    return -EIO;
}
ssize_t broken_write(iio_dev*, uintptr_t, const iio_chan_spec*, const char*, size_t) {
    return -EINVAL;
}
ssize_t record_write(iio_dev* d, uintptr_t, const iio_chan_spec*, const char* buf, size_t len) {
    std::lock_guard<std::mutex> g(st(d).m);
    st(d).last_written.assign(buf, len);
    return static_cast<ssize_t>(len);
}
// The wait releases the state's mutex, so other handlers and open_gate can take it meanwhile. The
// counter goes up before the wait, which lets a test watch slow_waiting until the write has
// arrived and only then go on.
ssize_t slow_write(iio_dev* d, uintptr_t, const iio_chan_spec*, const char*, size_t len) {
    DeviceState& s = st(d);
    std::unique_lock<std::mutex> g(s.m);
    ++s.slow_waiting;
    s.gate_cv.wait(g, [&] { return s.gate_open; });
    --s.slow_waiting;
    return static_cast<ssize_t>(len);
}
// Works for the number of milliseconds written, as a handler busy with the hardware does.
ssize_t busy_write(iio_dev*, uintptr_t, const iio_chan_spec*, const char* buf, size_t len) {
    // The copy gives atoi a terminated string, since only len bytes of buf belong to the text.
    // "20\n" sleeps 20 ms, and text that is no number sleeps 0. The state's mutex is not taken, so
    // other handlers keep running.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(std::string(buf, len).c_str())));
    return static_cast<ssize_t>(len);
}
// A handler that fails inside the daemon once told to: memory that cannot be had, or another
// failure.
ssize_t throwing_read(iio_dev* d, uintptr_t, const iio_chan_spec*, char* buf) {
    if (st(d).throws)
        throw std::bad_alloc();
    return put(buf, "calm\n");
}
ssize_t throwing_write(iio_dev* d, uintptr_t, const iio_chan_spec*, const char*, size_t len) {
    if (st(d).throws)
        throw std::runtime_error("the handler failed");
    return static_cast<ssize_t>(len);
}
ssize_t scale_read(iio_dev*, uintptr_t, const iio_chan_spec*, char* buf) {
    return put(buf, "0.5\n");
}
ssize_t input_read(iio_dev*, uintptr_t, const iio_chan_spec*, char* buf) {
    return put(buf, "25000\n");
}

// Both voltage channels use this table. A null handler leaves that direction out, and the empty
// last entry ends the list, so new attributes go above it.
const iio_chan_spec_ext_info kVoltageAttrs[] = {
    {"Value", IIO_SEPARATE, value_read, value_write, 0},
    {"Rate", IIO_SHARED_BY_ALL, rate_read, rate_write, 0},
    {"Empty", IIO_SHARED_BY_ALL, empty_read, nullptr, 0},
    {"Bare", IIO_SHARED_BY_ALL, bare_read, nullptr, 0},
    {"Broken", IIO_SHARED_BY_ALL, broken_read, broken_write, 0},
    {"WriteOnly", IIO_SHARED_BY_ALL, nullptr, record_write, 0},
    {"Slow", IIO_SHARED_BY_ALL, nullptr, slow_write, 0},
    {"Busy", IIO_SHARED_BY_ALL, nullptr, busy_write, 0},
    {"Throws", IIO_SHARED_BY_ALL, throwing_read, throwing_write, 0},
    {"scale", IIO_SHARED_BY_TYPE, scale_read, nullptr, 0},
    {},
};
const iio_chan_spec_ext_info kCountAttrs[] = {
    {"Value", IIO_SEPARATE, value_read, value_write, 0},
    {},
};
const iio_chan_spec_ext_info kTempAttrs[] = {
    {"Input", IIO_SEPARATE, input_read, nullptr, 0},
    {},
};

// Each sample takes 32 bits of storage with no shift, in CPU byte order. A scan of all three scan
// channels is therefore 12 bytes, and a 64-byte block is not a whole number of scans.
constexpr iio_scan_type kSigned{'s', 32, 32, 0, 1, IIO_CPU};
constexpr iio_scan_type kUnsigned{'u', 32, 32, 0, 1, IIO_CPU};

// Fields not set here stay zero. A scan_index of -1 keeps a channel out of the buffer, as for the
// temperature.
iio_chan_spec make_channel(iio_chan_type type, int number, int scan_index, const iio_scan_type& scan,
                           const iio_chan_spec_ext_info* ext, const char* name) {
    iio_chan_spec c{};
    c.type = type;
    c.channel = number;
    c.scan_index = scan_index;
    c.scan_type = scan;
    c.ext_info = ext;
    c.extend_name = name;
    c.indexed = 1;
    return c;
}

// Table order differs from client order on purpose: the non-scan channel comes first and the
// two voltages are swapped.
const iio_chan_spec kChannels[] = {
    make_channel(IIO_TEMP, 0, -1, {}, kTempAttrs, "Board"),
    make_channel(IIO_VOLTAGE, 1, 1, kSigned, kVoltageAttrs, "AIN2"),
    make_channel(IIO_VOLTAGE, 0, 0, kSigned, kVoltageAttrs, "AIN1"),
    make_channel(IIO_COUNT, 2, 2, kUnsigned, kCountAttrs, "MIN1"),
};

// A non-null readval selects a read, otherwise writeval is stored. Registers 0 to 0xff exist, and
// one never written reads as 0 because the map creates it on first access.
int reg_access(iio_dev* d, unsigned reg, unsigned writeval, unsigned* readval) {
    if (reg >= 0x100)
        return -EINVAL;
    std::lock_guard<std::mutex> g(st(d).m);
    if (readval)
        *readval = st(d).registers[reg];
    else
        st(d).registers[reg] = writeval;
    return 0;
}

iio_info make_info() {
    iio_info info{};
    info.debugfs_reg_access = reg_access;
    return info;
}
// The device keeps a pointer to this object, so it has to outlive every FakeUnit.
const iio_info kInfo = make_info();

int submit_block(iio_dma_buffer_queue* queue, iio_dma_buffer_block* block) {
    return iio_dmaengine_buffer_submit_block(queue, block, DMA_DEV_TO_MEM);
}
const iio_dma_buffer_ops kDmaOps = {submit_block, iio_dmaengine_buffer_abort};

} // namespace

// Only queues the transfer; the data arrives when a test calls complete(). The completion is not
// owned and must stay valid until its transfer is completed or dropped.
int ManualDma::submit(const kernel::DmaTransfer& transfer, kernel::DmaCompletion* completion) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_queue.emplace_back(transfer, completion);
    return 0;
}

// The wait releases m_mutex, so complete() can still finish transfers during a hold. What is left
// afterwards is dropped without calling its completion.
void ManualDma::terminate_all() {
    std::unique_lock<std::mutex> g(m_mutex);
    ++m_stops_held;
    m_stop_cv.wait(g, [this] { return !m_hold_stops; });
    --m_stops_held;
    m_queue.clear();
}

void ManualDma::hold_stops(bool hold) {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_hold_stops = hold;
    }
    // A waiting stop checks the flag again after waking, so notifying is harmless when a hold is
    // being set. Only hold_stops(false) lets it go on.
    m_stop_cv.notify_all();
}

bool ManualDma::complete(const std::vector<std::uint8_t>& bytes) {
    std::pair<kernel::DmaTransfer, kernel::DmaCompletion*> t;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_queue.empty())
            return false;
        t = m_queue.front();
        m_queue.pop_front();
    }
    // The smaller size wins: 80 bytes into a 64-byte transfer copy 64, and 10 bytes copy 10 and
    // report 10. The lock is already released, because a completion that submits another transfer
    // would lock m_mutex again and deadlock.
    std::size_t n = std::min(bytes.size(), t.first.size);
    std::memcpy(t.first.data, bytes.data(), n);
    t.second->dma_complete(t.first.cookie, n);
    return true;
}

std::size_t ManualDma::queued() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_queue.size();
}

server::ServerOptions FakeUnit::test_options() {
    server::ServerOptions so;
    // Port 0 lets the system choose a free port, so tests must ask port() for the real one.
    so.port = 0;
    so.max_connections = 16;
    return so;
}

// Builds from the bottom up: kernel, DMA channel, IIO device, served context, server. The server
// starts last, so no client meets a half-built device.
FakeUnit::FakeUnit(server::ServerOptions options, server::SharedStreamOptions stream) : m_root("server") {
    kernel::KernelOptions opts;
    opts.root = m_root.path();
    m_kernel = std::make_unique<kernel::Kernel>(std::move(opts));
    kernel::Scope scope(*m_kernel);

    m_parent.init_name = "fake0";
    m_parent.kernel = m_kernel.get();
    // The names must match init_name and the channel name given to the buffer allocation below.
    dma_add_channel("fake0", "rx", &m_dma);
    m_indio_dev = devm_iio_device_alloc(&m_parent, sizeof(DeviceState*));
    if (!m_indio_dev)
        throw std::runtime_error("iio device allocation failed");
    // Allocated separately because the private area is raw memory, while the state's mutex and
    // maps need their constructors run.
    m_state = new DeviceState;
    *static_cast<DeviceState**>(iio_priv(m_indio_dev)) = m_state;
    m_indio_dev->name = "fake_adc";
    m_indio_dev->channels = kChannels;
    m_indio_dev->num_channels = static_cast<int>(ARRAY_SIZE(kChannels));
    m_indio_dev->info = &kInfo;
    m_indio_dev->modes = INDIO_DIRECT_MODE | INDIO_BUFFER_HARDWARE;
    iio_buffer* buffer =
        devm_iio_dmaengine_buffer_alloc(&m_parent, "rx", &kDmaOps, m_indio_dev, kBlocks, kBlockSize);
    // The order matters: a failed allocation is an error pointer, not null, and must not be
    // attached, and the buffer has to be attached before the device is registered.
    if (IS_ERR(buffer) || iio_device_attach_buffer(m_indio_dev, buffer) < 0 ||
        __devm_iio_device_register(&m_parent, m_indio_dev, nullptr) < 0)
        throw std::runtime_error("iio device registration failed");

    std::vector<std::unique_ptr<server::ServedDevice>> devices;
    for (iio_dev* d : iio::registered_devices())
        devices.push_back(server::make_iio_device(d, *m_kernel, stream));
    m_context = std::make_unique<server::Context>(server::ContextInfo{}, std::move(devices));
    m_server = std::make_unique<server::Server>(*m_kernel, options);
    if (m_server->start(*m_context) < 0)
        throw std::runtime_error(m_server->error());
}

FakeUnit::~FakeUnit() {
    // Comes first, because a write still waiting in slow_write could not return while the server
    // stops.
    open_gate();
    // The server goes before the context it serves, and the context before the devices it wraps.
    m_server->stop();
    m_server.reset();
    m_context.reset();
    {
        kernel::Scope scope(*m_kernel);
        // The DMA channel is withdrawn only after the buffer that uses it is released, and m_state
        // is deleted once no registered device can call a handler.
        devres_release_all(&m_parent);
        dma_add_channel("fake0", "rx", nullptr);
    }
    delete m_state;
    m_kernel.reset();
}

void FakeUnit::open_gate() {
    // Changing the flag under the mutex keeps a writer from missing the wake-up between its check
    // and its wait.
    std::lock_guard<std::mutex> g(m_state->m);
    m_state->gate_open = true;
    m_state->gate_cv.notify_all();
}

Client::Client(std::uint16_t port, const char* from) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // inet_pton returns 0 for malformed text and -1 for other errors, so only 1 counts as
        // success. The local port stays 0, which leaves its choice to the system.
        if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
            throw std::runtime_error("cannot connect from " + std::string(from));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        throw std::runtime_error("connect failed");
    // After five seconds recv fails, and line() and exact() then return what they have, just as
    // when the connection ends.
    timeval tv{5, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() {
    close();
}

void Client::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second close, such as the destructor's, do nothing.
    m_fd = -1;
}

void Client::reset() {
    if (m_fd < 0)
        return;
    // Lingering for zero seconds makes close() discard unsent data and send a reset.
    linger abort_on_close{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close();
}

void Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string Client::line() {
    std::string out;
    char c;
    // Reads one byte at a time so that nothing after the newline is consumed; exact() needs those
    // bytes next.
    while (::recv(m_fd, &c, 1, 0) == 1) {
        out += c;
        if (c == '\n')
            break;
    }
    return out;
}

std::string Client::exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(m_fd, out.data() + got, n - got, 0);
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    // A short result is the only sign that the connection ended or timed out.
    out.resize(got);
    return out;
}

long long Client::status(std::string_view request) {
    send(request);
    std::string l = line();
    if (l.empty())
        throw std::runtime_error("no reply");
    // stoll stops at the newline, so "-22\n" gives -22. A reply that does not start with a number
    // throws.
    return std::stoll(l);
}

std::string Client::read_value(std::string_view request, long long* status_out) {
    long long s = status(request);
    if (status_out)
        *status_out = s;
    // An error status has no value after it, so reading on would wait for bytes that never come.
    if (s < 0)
        return std::to_string(s);
    // For "5\n1000\0\n" the status is 5, so six bytes are read and the newline is dropped. The NUL
    // stays in the returned value.
    std::string v = exact(static_cast<std::size_t>(s) + 1);
    if (v.empty() || v.back() != '\n')
        throw std::runtime_error("READ reply without its final newline");
    v.pop_back();
    return v;
}

bool Client::closed_by_peer() {
    char c;
    // A reset too: a server that closes a connection with a request still unread resets it.
    const ssize_t n = ::recv(m_fd, &c, 1, 0);
    // Waiting data makes this false and loses one byte, so read expected replies first.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool Client::closed_by_peer_within(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    // poll also wakes for ordinary data, so the recv decides, and it does not block by then.
    return ::poll(&p, 1, ms) == 1 && closed_by_peer();
}

// Shifting makes the order independent of the host: 0x01020304 becomes 04 03 02 01.
std::vector<std::uint8_t> le32(const std::vector<std::uint32_t>& values) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

} // namespace fake
