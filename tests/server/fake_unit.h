// A small IIO device registered in a plain kernel instance and served on a loopback port, with a
// hand-driven DMA channel, and a blocking test client speaking raw protocol bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iio/iio.h"
#include "kernel/dma.h"
#include "kernel/kernel.h"
#include "server/context.h"
#include "server/server.h"
#include "server/shared_stream.h"
#include "tests/support/temp_dir.h"

namespace fake {

// A DMA channel that fills its queued transfers only when the test says so.
class ManualDma final : public kernel::DmaChannel {
public:
    int submit(const kernel::DmaTransfer& transfer, kernel::DmaCompletion* completion) override;
    void terminate_all() override;
    // Completes the oldest queued transfer with `bytes` (at most its size). False when none is queued.
    bool complete(const std::vector<std::uint8_t>& bytes);
    std::size_t queued() const;
    // While held, stopping the channel waits (as hardware finishing a transfer does) until released.
    void hold_stops(bool hold);
    // Stops waiting in the hold now.
    int stops_held() const { return m_stops_held.load(); }

private:
    mutable std::mutex m_mutex;
    std::deque<std::pair<kernel::DmaTransfer, kernel::DmaCompletion*>> m_queue;
    std::condition_variable m_stop_cv;
    bool m_hold_stops = false;
    std::atomic<int> m_stops_held{0};
};

// What the fake device's handlers saw and answer.
struct DeviceState {
    std::mutex m;
    std::string rate = "1000\n";
    std::map<int, std::string> values; // per-channel "Value", by channel number
    std::string last_written;          // exact text of the last write to any attribute
    std::map<unsigned, unsigned> registers;
    // "Slow" writes wait here until the test opens the gate.
    std::condition_variable gate_cv;
    bool gate_open = false;
    std::atomic<int> slow_waiting{0};
    std::atomic<bool> throws{false}; // "Throws" handlers throw
};

class FakeUnit {
public:
    // Block geometry of the DMA buffer: small, so that tests cross block boundaries.
    static constexpr unsigned kBlocks = 4;
    static constexpr std::size_t kBlockSize = 64;

    // The server's options of the tests: any free port, 16 connections.
    static server::ServerOptions test_options();

    explicit FakeUnit(server::ServerOptions options = test_options(),
                      server::SharedStreamOptions stream = {});
    ~FakeUnit();

    kernel::Kernel& kernel() { return *m_kernel; }
    iio_dev* device() { return m_indio_dev; }
    DeviceState& state() { return *m_state; }
    ManualDma& dma() { return m_dma; }
    server::Context& context() { return *m_context; }
    server::Server& server() { return *m_server; }
    std::uint16_t port() const { return m_server->port(); }
    // Opens the gate of every slow write.
    void open_gate();

private:
    tmtest::TempDir m_root;
    std::unique_ptr<kernel::Kernel> m_kernel;
    struct device m_parent;
    ManualDma m_dma;
    iio_dev* m_indio_dev = nullptr;
    DeviceState* m_state = nullptr;
    std::unique_ptr<server::Context> m_context;
    std::unique_ptr<server::Server> m_server;
};

// A raw protocol client with a 5 s receive limit, so that a missing reply fails instead of hanging.
class Client {
public:
    // `from`: the loopback address to connect from (127.0.0.1 when null).
    explicit Client(std::uint16_t port, const char* from = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes);
    // Bytes up to and including the next '\n' ("" when the connection ended first).
    std::string line();
    // Exactly n bytes (fewer when the connection ended).
    std::string exact(std::size_t n);
    // Sends a request line and returns the status line's value.
    long long status(std::string_view request);
    // READ reply: the L value bytes of "<L>\n" + L bytes + "\n", or the negative status as text.
    std::string read_value(std::string_view request, long long* status = nullptr);
    // True when the server closed the connection (end of file or a reset within the receive limit).
    bool closed_by_peer();
    // The same, waiting at most `ms` for it; false when the connection is still open by then.
    bool closed_by_peer_within(int ms);
    void close();
    // Ends the connection with a reset instead of an orderly close.
    void reset();

private:
    int m_fd = -1;
};

// Builds a 32-bit little-endian sample stream: each value in turn.
std::vector<std::uint8_t> le32(const std::vector<std::uint32_t>& values);

} // namespace fake
