// The one door to a device's stream: a claim on its buffer, held by one view at a time and
// released when the handle goes, and the only way to read scans. Every wait is in host time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "iio/iio.h"
#include "kernel/types.h"

namespace iio {

// A run of unread scan bytes in place in the buffer's memory; valid until consumed.
struct BlockView {
    const u8* data = nullptr;
    size_t bytes = 0;
};

// Who holds the buffer. A stream's holder enables and disables the buffer itself, and nobody
// else may switch it meanwhile; a reader (of the device node) only reads, while the buffer files
// switch it.
enum class BufferUser : u8 { Stream, Reader };

class BufferClaim {
public:
    BufferClaim() = default;
    ~BufferClaim() { release(); }
    BufferClaim(BufferClaim&& other) noexcept;
    BufferClaim& operator=(BufferClaim&& other) noexcept;
    BufferClaim(const BufferClaim&) = delete;
    BufferClaim& operator=(const BufferClaim&) = delete;

    // Takes the buffer for a reader. A holder on its way out (releasing, or one whose `gone`
    // says its client has left) is waited for, up to two seconds; -EBUSY while another holds
    // it, -ENODEV without a buffer. `gone` may be null; it is asked from other threads.
    static int claim_reader(iio_dev* indio_dev, std::function<bool()> gone, BufferClaim* out);
    // Takes the buffer for a stream, sets the scan mask and the length and enables it, all or
    // nothing (a refusal leaves the buffer as it was, unclaimed).
    static int start_stream(iio_dev* indio_dev, u64 scan_mask, unsigned length, std::function<bool()> gone,
                            BufferClaim* out);

    bool held() const { return m_dev != nullptr; }
    explicit operator bool() const { return held(); }
    // Ends the claim; a stream's buffer is disabled first. Nothing when not held.
    void release();

    // A stream's buffer stopped and started again with another mask and length, the claim kept
    // throughout. On failure the buffer stays disabled and the claim held.
    int restart_stream(u64 scan_mask, unsigned length);

    // Waits up to host_timeout_ns (0: not at all) for filled data, then gives up to max_views
    // views in reading order: the number of views (at least 1); -EAGAIN on time-out; -EINTR
    // once cancel() was called; -EBADF while the buffer is not enabled or when not held.
    int peek(BlockView* views, size_t max_views, u64 host_timeout_ns);
    // Marks bytes as read, oldest first; blocks read to their end go back to the hardware.
    void consume(size_t bytes);
    // Whole scans of the enabled channels, as a read of the device node gives them: waits up to
    // host_timeout_ns for the first, then takes what has arrived, as many as fit in size. Bytes
    // read, or peek's errors; -EINVAL when not one scan fits.
    ssize_t read(char* out, size_t size, u64 host_timeout_ns);
    // Ends the claim's waits, the one under way and every later one, with -EINTR: a view that
    // stops (the file tree at its unmount) lets its readers go at once.
    void cancel();

    // The running buffer's scan mask and the bytes of one scan in the kernel's layout.
    u64 scan_mask() const;
    unsigned scan_bytes() const;

private:
    iio_dev* m_dev = nullptr;
};

} // namespace iio
