// One device's stream shared by every network client that streams it, as iiod shares a device:
// the hardware runs with the union of the clients' channels through one claim on the device's
// buffer, and a pump copies each filled block's scans, each client's channels in that client's
// layout, into a queue of the client's own. A client gets every scan from its OPEN on, whether or
// not a READBUF of its is waiting, and one that falls behind its queue's bound has its stream cut
// off without holding up the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iio/claim.h"
#include "server/device.h"

struct iio_dev;
namespace kernel {
class Kernel;
}

namespace server {

// Scans in a second at the unit's full rate (1496000 Hz).
inline constexpr std::size_t kFullRateScans = 1'496'000;

struct SharedStreamOptions {
    // What a client's queue holds at most, in scans of its own channels: by default one second at
    // the unit's full rate, which is longer at lower rates.
    std::size_t queue_scans = kFullRateScans;
    // Where a client whose stream is cut off is told about (one line, no newline). Null: stderr.
    std::function<void(const std::string&)> warn;
};

class SharedStream {
public:
    SharedStream(iio_dev* indio_dev, kernel::Kernel& unit, SharedStreamOptions options);
    ~SharedStream();
    SharedStream(const SharedStream&) = delete;
    SharedStream& operator=(const SharedStream&) = delete;

    // A client joins with its channels (a scan mask) and OPEN's sample count; `who` names it in
    // log lines, `gone` tells whether it has left (asked from other threads until it leaves).
    // The first client starts the hardware stream with its mask and sample count as the
    // buffer's length; a client needing a channel the running stream lacks restarts it with the
    // union (the others see one gap, the restart's, between two scans). -EBUSY while the buffer
    // is another view's (the file tree's device node), or the claim's other errors.
    int join(std::uint64_t scan_mask, unsigned samples, std::string who, std::function<bool()> gone,
             std::unique_ptr<Stream>* out);

    class Client;

private:
    struct Block;
    struct BlockPool;
    struct Segment;
    std::shared_ptr<Block> new_block(std::size_t capacity);

    void leave(Client* client);
    // Restarts the running stream with `mask`, the pump parked meanwhile; a refused mask leaves
    // the stream as it was. `lock` holds m_m.
    int restart(std::unique_lock<std::mutex>& lock, std::uint64_t mask);
    // Where the client's channels lie in the running stream's scans. Holds m_m.
    void lay_out(Client& client);
    void pump();
    // Stops the pump and waits for it; `lock` holds m_m, given up while it waits.
    void stop_pump(std::unique_lock<std::mutex>& lock);
    // Copies `count` whole scans of the running stream's layout to every client. Holds m_m.
    void deliver(const std::uint8_t* scans, std::size_t count);
    bool all_gone();

    iio_dev* m_dev;
    kernel::Kernel& m_unit;
    SharedStreamOptions m_options;
    std::shared_ptr<BlockPool> m_pool; // shared with the blocks, which may go after the stream

    // Serialises joins and leaves: a stream's start, restart and stop.
    std::mutex m_life_m;
    // Guards the clients, the claim and the stream's layout; the pump holds it while it hands a
    // batch of scans out, and gives it up while it waits for the next.
    std::mutex m_m;
    std::condition_variable m_pump_idle; // a restart waits for the pump to let go of the claim
    std::vector<Client*> m_clients;
    iio::BufferClaim m_claim;
    std::uint64_t m_mask = 0; // the running stream's union
    unsigned m_length = 0;
    std::size_t m_scan_bytes = 0;
    int m_error = 0;            // the stream ended (the buffer was taken down): every client is told
    bool m_pump_parked = false; // the pump holds no views of the claim and waits to go on
    bool m_restart_wanted = false;
    bool m_stop = false;
    std::vector<std::uint8_t> m_split; // the start of a scan split across two blocks
    std::shared_ptr<Block> m_union;    // where the running stream's own scans go, shared
    std::thread m_pump;

    // Clients' `gone`, asked by the core while it holds its claim's lock: a lock of its own that
    // is never held while the core is called.
    std::mutex m_gone_m;
    std::vector<std::pair<Client*, std::function<bool()>>> m_gone;
};

} // namespace server
