// The IIO buffer: scan layout, length and mask, enable / disable with the setup hooks, and the DMA
// block cycle (submit, fill, read, resubmit) against a fake DMA channel the test fills by hand.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "iio/attr.h"
#include "iio/buffer.h"
#include "iio/claim.h"
#include "iio/core_internal.h"
#include "iio/iio.h"
#include "iio/view.h"
#include "kernel/dma.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"
#include "tests/support/bare_unit.h"

namespace {

using TestUnit = tmtest::BareUnit;

// Hardware side: keeps submitted transfers in order; the test (or a thread) fills the oldest.
class FakeChannel final : public kernel::DmaChannel {
public:
    // Copies the transfer and keeps a bare pointer to the completion, which must stay valid until
    // the transfer is completed or terminated. A refused transfer returns before anything is
    // recorded, so it shows up neither in queued() nor in submissions() nor in distinct_blocks().
    int submit(const kernel::DmaTransfer& transfer, kernel::DmaCompletion* completion) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_fail)
            return m_fail;
        m_queued.push_back({transfer, completion});
        m_seen.insert(transfer.data);
        ++m_submissions;
        return 0;
    }
    // Drops the queued transfers without calling their completions, so the queue has to account
    // for those blocks itself. m_seen and m_submissions are kept, which lets a test compare block
    // memory across several enables.
    void terminate_all() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queued.clear();
        ++m_terminations;
    }

    // Fills the oldest transfer with `bytes` bytes of seed, seed+1, ... and completes it with
    // `reported` bytes (default: bytes). False when nothing is queued.
    bool complete_next(size_t bytes, u8 seed, size_t reported = SIZE_MAX) {
        // The transfer is popped under the lock, but the fill and the completion run without it. A
        // completion that leads back into submit() on this thread would otherwise block on the
        // same non-recursive mutex.
        Pending p;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_queued.empty())
                return false;
            p = m_queued.front();
            m_queued.pop_front();
        }
        // The fill is capped at the transfer's size, and the values wrap at 256: seed 200 with 64
        // bytes writes 200 to 255 and then 0 to 7. pattern() wraps the same way.
        for (size_t i = 0; i < std::min(bytes, p.transfer.size); ++i)
            p.transfer.data[i] = static_cast<u8>(seed + i);
        // The reported count is passed on uncapped, so a test can claim more than was written,
        // such as 1000 bytes for a 64-byte block. SIZE_MAX stands for "report what was asked for
        // in bytes".
        p.completion->dma_complete(p.transfer.cookie, reported == SIZE_MAX ? bytes : reported);
        return true;
    }

    size_t queued() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_queued.size();
    }
    // A snapshot in queue order, oldest first. Taken before a fill, its first entry is the block
    // that the next complete_next() will write.
    std::vector<const u8*> queued_data() {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<const u8*> out;
        for (const Pending& p : m_queued)
            out.push_back(p.transfer.data);
        return out;
    }
    std::vector<size_t> queued_sizes() {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<size_t> out;
        for (const Pending& p : m_queued)
            out.push_back(p.transfer.size);
        return out;
    }
    int submissions() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_submissions;
    }
    int terminations() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_terminations;
    }
    // Counts block addresses seen over the channel's whole life. Since m_seen is not cleared by
    // terminate_all(), an unchanged count after a second enable means that the same memory was
    // submitted again.
    size_t distinct_blocks() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_seen.size();
    }
    // Applies to each later submit() until it is set back to 0; transfers already queued stay
    // queued.
    void fail_submissions(int error) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_fail = error;
    }

private:
    struct Pending {
        kernel::DmaTransfer transfer;
        // Not owned; called once at most for each queued entry, as complete_next() removes the
        // entry first.
        kernel::DmaCompletion* completion;
    };
    std::mutex m_mutex;
    // The front is the oldest transfer and the next one to be filled.
    std::deque<Pending> m_queued;
    std::set<const u8*> m_seen;
    int m_submissions = 0;
    int m_terminations = 0;
    int m_fail = 0;
};

// The fake driver's record of hook and block calls, and where it fails on purpose.
struct Driver {
    // Guards the record, because blocks are submitted on whichever thread enables or consumes
    // while the test reads the events from its own.
    std::mutex m;
    std::vector<std::string> events;
    std::string fail_at; // "preenable", "postenable" or "submit2" (the third block)
    // Numbers the submit events across enables and is not reset by take(). With four blocks queued
    // by an enable, the first resubmission is therefore "submit4".
    int submit_count = 0;
    // Turned off for long streams, where one string per resubmission would pile up; submit_count
    // still advances.
    bool record_submits = true;
    void* driver_data_seen = nullptr;

    // The event is recorded before the failure is decided, so a hook that fails on purpose still
    // appears in the record. The comparison is by the exact name.
    int note(const std::string& event) {
        std::lock_guard<std::mutex> guard(m);
        events.push_back(event);
        return event == fail_at ? -EIO : 0;
    }
    // Hands over the record and leaves an empty one, so each call gives just the events since the
    // previous call.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(m);
        return std::exchange(events, {});
    }
};

// The device's private area holds a pointer to the Driver, not the Driver itself, hence the double
// indirection. The record can therefore still be read after the device has been released.
Driver& driver_of(iio_dev* dev) {
    return **static_cast<Driver**>(iio_priv(dev));
}

// The driver's submit op, run for the blocks queued at enable and again when a consumed block goes
// back. The queue's driver data is the iio_dev that was given at buffer allocation.
int hw_submit(iio_dma_buffer_queue* queue, iio_dma_buffer_block* block) {
    auto* dev = static_cast<iio_dev*>(iio_dma_buffer_driver_data(queue));
    Driver& drv = driver_of(dev);
    int ret = 0;
    {
        std::lock_guard<std::mutex> guard(drv.m);
        drv.driver_data_seen = dev;
        // The number is used up even if this submit fails or is not recorded, so fail_at matches a
        // position in the sequence and not a count of successes.
        std::string event = "submit" + std::to_string(drv.submit_count++);
        if (drv.record_submits)
            drv.events.push_back(event);
        if (event == drv.fail_at)
            ret = -EIO;
    }
    // The forced failure leaves before the channel sees the block, so the count of queued
    // transfers shows just the blocks submitted earlier.
    if (ret)
        return ret;
    // Asks for the whole block to be filled. It has to be set before the block is handed on; the
    // sizes that reach the channel are checked against the block size in
    // EnableAndDisableRunHooksAndQueueInOrder. The driver's mutex is already released here, so it
    // is not held while the channel takes its own.
    block->bytes_used = block->size;
    return iio_dmaengine_buffer_submit_block(queue, block, DMA_DEV_TO_MEM);
}

// Notes the event before stopping the channel. The result of note() is dropped because an abort
// cannot report failure.
void recorded_abort(iio_dma_buffer_queue* queue) {
    driver_of(static_cast<iio_dev*>(iio_dma_buffer_driver_data(queue))).note("abort");
    iio_dmaengine_buffer_abort(queue);
}

int preenable(iio_dev* dev) {
    return driver_of(dev).note("preenable");
}
int postenable(iio_dev* dev) {
    return driver_of(dev).note("postenable");
}
int predisable(iio_dev* dev) {
    return driver_of(dev).note("predisable");
}
int postdisable(iio_dev* dev) {
    return driver_of(dev).note("postdisable");
}

const iio_dma_buffer_ops kBlockOps = {hw_submit, recorded_abort};
const iio_buffer_setup_ops kSetupOps = {preenable, postenable, predisable, postdisable};

// Uses the channel number as the scan index too, and gives the sample as many real bits as storage
// bits with no shift. An element's size in a scan is thus storagebits / 8.
iio_chan_spec scan_chan(int index, char sign, u8 storagebits) {
    iio_chan_spec chan{};
    chan.type = IIO_VOLTAGE;
    chan.channel = index;
    chan.scan_index = index;
    chan.scan_type = {sign, storagebits, storagebits, 0, 0, IIO_CPU};
    chan.indexed = 1;
    return chan;
}

// Three 32-bit elements and one channel that is no scan element.
const std::vector<iio_chan_spec> kStreamChannels = [] {
    std::vector<iio_chan_spec> chans = {scan_chan(0, 's', 32), scan_chan(1, 's', 32), scan_chan(2, 'u', 32),
                                        scan_chan(3, 'u', 32)};
    // The channel keeps its number 3 and stays in the device's list, but scan index -1 means that
    // mask bit 3 selects nothing.
    chans[3].scan_index = -1;
    return chans;
}();

// One unit with a registered device, its DMA channel "rx" and an attached DMA buffer.
struct Rig {
    // The defaults give four 64-byte blocks. With start()'s mask 0x3 a scan is 8 bytes, so one
    // block holds eight scans.
    explicit Rig(const std::string& parent_name = "spi1.0", unsigned num_blocks = 4, size_t block_size = 64)
        : unit(parent_name) {
        kernel::Scope scope(unit.kernel());
        // The channel has to be known under the parent's name before the buffer is allocated,
        // since the allocation looks up "rx" there and gives -ENODEV for a name it cannot find.
        dma_add_channel(parent_name, "rx", &channel);
        dev = devm_iio_device_alloc(&unit.parent, sizeof(Driver*));
        // EXPECT and not ASSERT, because ASSERT returns from the enclosing function in a way that
        // a constructor does not allow. A failure here is reported, but the constructor carries
        // on.
        EXPECT_NE(dev, nullptr);
        *static_cast<Driver**>(iio_priv(dev)) = &driver;
        // Points into the one static channel list that all rigs share; the device does not own it.
        dev->channels = kStreamChannels.data();
        dev->num_channels = static_cast<int>(kStreamChannels.size());
        dev->setup_ops = &kSetupOps;
        dev->modes = INDIO_DIRECT_MODE | INDIO_BUFFER_HARDWARE;
        // The device goes in as driver data, which is what hw_submit() and recorded_abort() later
        // use to find their Driver.
        buffer = devm_iio_dmaengine_buffer_alloc(&unit.parent, "rx", &kBlockOps, dev, num_blocks, block_size);
        EXPECT_FALSE(IS_ERR_OR_NULL(buffer));
        EXPECT_EQ(iio_device_attach_buffer(dev, buffer), 0);
        EXPECT_EQ(__devm_iio_device_register(&unit.parent, dev, nullptr), 0);
    }

    // Length and mask set, buffer enabled, hook record cleared.
    void start(u64 mask = 0x3, unsigned length = 16) {
        // A failing ASSERT leaves start() but not the test that called it. The default mask 0x3
        // selects two 32-bit elements, so a scan is 8 bytes.
        ASSERT_EQ(iio::buffer_set_scan_mask(dev, mask), 0);
        ASSERT_EQ(iio::buffer_set_length(dev, length), 0);
        ASSERT_EQ(iio::buffer_enable(dev), 0);
        // Drops the events of the enable itself, so a test sees what happens afterwards. The
        // submit numbering is not reset with them.
        driver.take();
    }

    // The next view as text of its bytes; "error N" on failure.
    std::vector<u8> peek(u64 timeout_ns = 0, int* error = nullptr) {
        // Copies the bytes out and consumes nothing, so a second call gives the same data until
        // buffer_consume() moves on. On failure the vector is empty and the code is left in
        // *error, which tells an error from a view without bytes.
        iio::BlockView view;
        int ret = iio::buffer_peek(dev, &view, timeout_ns);
        if (error)
            *error = ret;
        if (ret < 0)
            return {};
        return std::vector<u8>(view.data, view.data + view.bytes);
    }

    FakeChannel channel; // outlives the unit: the buffer stops it at detach
    // Declared before the unit, and so destroyed after it, because a detach during a stream still
    // calls the hooks and the abort, which write to this record.
    Driver driver;
    TestUnit unit;
    iio_dev* dev = nullptr;
    iio_buffer* buffer = nullptr;
};

// The bytes that FakeChannel::complete_next() writes for the same seed. A partly read block is
// matched by a shifted seed: after 10 bytes of seed 0, the rest is pattern(10, n - 10).
std::vector<u8> pattern(u8 seed, size_t n) {
    std::vector<u8> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<u8>(seed + i);
    return out;
}

// ---- scan layout --------------------------------------------------------------------------------

TEST(ScanLayout, ElementsAlignToTheirStorageAndTheScanToItsLargest) {
    const iio_chan_spec chans[] = {scan_chan(0, 'u', 16), scan_chan(1, 's', 32), scan_chan(2, 'u', 8),
                                   scan_chan(3, 's', 64)};
    // A bare device on the stack is enough here: the layout is worked out from the channel list
    // and the mask, with no buffer or registration.
    iio_dev dev;
    dev.channels = chans;
    dev.num_channels = 4;
    struct Case {
        const char* name;
        u64 mask;
        unsigned bytes;
        std::vector<int> offsets; // of scan indices 0..3, -1 when not enabled
    };
    // Each element starts at the next multiple of its own storage size, and the total is rounded
    // up to a multiple of the largest one. For 0xf: u16 at 0, s32 moved from 2 to 4, u8 at 8, s64
    // moved from 9 to 16, end at 24. For 0x5: u16 at 0, u8 at 2, then the end at 3 is padded to 4.
    const Case cases[] = {
        {"one element", 0x1, 2, {0, -1, -1, -1}},
        {"u16 then u32", 0x3, 8, {0, 4, -1, -1}},
        {"u16 then u8, padded", 0x5, 4, {0, -1, 2, -1}},
        {"u32 then u8, padded", 0x6, 8, {-1, 0, 4, -1}},
        {"u8 then s64", 0xc, 16, {-1, -1, 0, 8}},
        {"all four", 0xf, 24, {0, 4, 8, 16}},
        {"nothing", 0x0, 0, {-1, -1, -1, -1}},
        {"bits of no channel ignored", 0x30, 0, {-1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(iio::scan_bytes(&dev, c.mask), c.bytes);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(iio::scan_offset(&dev, c.mask, i), c.offsets[i]) << "scan index " << i;
    }
    // A scan index that no channel has, or a negative one, gives -1 even when the mask has many
    // bits set. The -1 case also matters because it must not be used as a bit position.
    EXPECT_EQ(iio::scan_offset(&dev, 0xf, 7), -1);
    EXPECT_EQ(iio::scan_offset(&dev, ~0ull, -1), -1);
}

// ---- control -----------------------------------------------------------------------------------

TEST(BufferControl, LengthAndMaskAreCheckedAndFrozenWhileEnabled) {
    Rig rig;
    EXPECT_EQ(rig.buffer->length, iio::kDefaultBufferLength) << "a buffer has a length from the start";
    EXPECT_EQ(iio::buffer_enable(rig.dev), -EINVAL);             // empty mask
    EXPECT_EQ(iio::buffer_set_scan_mask(rig.dev, 0x8), -EINVAL); // channel 3 is no scan element
    // Bit 40 belongs to no channel. Setting such a mask is refused, while scan_bytes() in the
    // layout test merely ignores unknown bits.
    EXPECT_EQ(iio::buffer_set_scan_mask(rig.dev, 1ull << 40), -EINVAL);
    EXPECT_EQ(iio::buffer_set_scan_mask(rig.dev, 0x5), 0);
    EXPECT_EQ(rig.buffer->scan_mask, 0x5u);
    // Two 32-bit elements with nothing between them: scan index 1 is off, so index 2 moves up to
    // offset 4 and the datum is 8 bytes.
    EXPECT_EQ(rig.buffer->bytes_per_datum, 8u);
    EXPECT_EQ(iio::buffer_set_length(rig.dev, 0), -EINVAL);
    EXPECT_EQ(iio::buffer_set_length(rig.dev, iio::kDefaultBufferLength), 0); // unchanged
    EXPECT_EQ(iio::buffer_set_length(rig.dev, 1048576), 0);
    EXPECT_EQ(rig.buffer->length, 1048576u);
    // Neither the refused enable nor the setters reached a hook or submitted a block. The empty
    // mask is therefore caught before preenable runs.
    EXPECT_TRUE(rig.driver.take().empty());

    ASSERT_EQ(iio::buffer_enable(rig.dev), 0);
    EXPECT_TRUE(rig.buffer->enabled);
    EXPECT_EQ(iio::buffer_enable(rig.dev), -EBUSY);
    EXPECT_EQ(iio::buffer_set_length(rig.dev, 16), -EBUSY);
    EXPECT_EQ(iio::buffer_set_scan_mask(rig.dev, 0x7), -EBUSY);
    // Writing the current value succeeds even while enabled, so a client that repeats its settings
    // is not refused. A different value gives -EBUSY, as just above.
    EXPECT_EQ(iio::buffer_set_length(rig.dev, 1048576), 0); // no change is no conflict
    EXPECT_EQ(iio::buffer_set_scan_mask(rig.dev, 0x5), 0);

    ASSERT_EQ(iio::buffer_disable(rig.dev), 0);
    EXPECT_FALSE(rig.buffer->enabled);
    EXPECT_EQ(iio::buffer_disable(rig.dev), 0); // already off: nothing runs
    // The value is checked in its own right: zero stays invalid once the buffer is off and nothing
    // is frozen.
    EXPECT_EQ(iio::buffer_set_length(rig.dev, 0), -EINVAL);
    EXPECT_EQ(iio::buffer_set_scan_mask(rig.dev, 0x7), 0);
    EXPECT_EQ(rig.buffer->bytes_per_datum, 12u);
}

TEST(BufferControl, EnableAndDisableRunHooksAndQueueInOrder) {
    Rig rig;
    ASSERT_EQ(iio::buffer_set_scan_mask(rig.dev, 0x1), 0);
    ASSERT_EQ(iio::buffer_set_length(rig.dev, 8), 0);
    ASSERT_EQ(iio::buffer_enable(rig.dev), 0);
    // The blocks are submitted between the two enable hooks: preenable readies the device before
    // the channel can run, and postenable comes once all four blocks are waiting.
    EXPECT_EQ(rig.driver.take(), (std::vector<std::string>{"preenable", "submit0", "submit1", "submit2",
                                                           "submit3", "postenable"}));
    EXPECT_EQ(rig.driver.driver_data_seen, rig.dev);
    EXPECT_EQ(rig.channel.queued(), 4u);
    // The transfers have the block size, not the buffer length: eight 4-byte scans would be 32
    // bytes, yet each transfer asks for 64.
    EXPECT_EQ(rig.channel.queued_sizes(), (std::vector<size_t>{64, 64, 64, 64}));
    EXPECT_EQ(rig.channel.distinct_blocks(), 4u);

    ASSERT_EQ(iio::buffer_disable(rig.dev), 0);
    // The reverse of the enable: predisable runs while the blocks are still queued, the abort then
    // stops the channel, and postdisable comes last.
    EXPECT_EQ(rig.driver.take(), (std::vector<std::string>{"predisable", "abort", "postdisable"}));
    EXPECT_EQ(rig.channel.queued(), 0u);
    EXPECT_GE(rig.channel.terminations(), 1);
}

TEST(BufferControl, AFailingStepUndoesTheEnable) {
    struct Case {
        const char* fail_at;
        std::vector<std::string> events;
    };
    // Undoing depends on how far the enable got. A failed preenable leaves nothing to undo, so no
    // other hook runs. From then on the queue is aborted and postdisable answers preenable.
    // Predisable is left out in all three cases, since it is the counterpart of a postenable that
    // succeeded.
    const Case cases[] = {
        {"preenable", {"preenable"}},
        {"submit2", {"preenable", "submit0", "submit1", "submit2", "abort", "postdisable"}},
        {"postenable",
         {"preenable", "submit0", "submit1", "submit2", "submit3", "postenable", "abort", "postdisable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_at);
        Rig rig;
        ASSERT_EQ(iio::buffer_set_scan_mask(rig.dev, 0x1), 0);
        ASSERT_EQ(iio::buffer_set_length(rig.dev, 8), 0);
        rig.driver.fail_at = c.fail_at;
        EXPECT_EQ(iio::buffer_enable(rig.dev), -EIO);
        EXPECT_EQ(rig.driver.take(), c.events);
        EXPECT_FALSE(rig.buffer->enabled);
        // In the "submit2" case two blocks had already reached the channel, and in the
        // "postenable" case all four. The abort has to take them back.
        EXPECT_EQ(rig.channel.queued(), 0u);
        int error = 0;
        rig.peek(0, &error);
        // After a failed enable a reader is told that the buffer is off, not that it should try
        // again.
        EXPECT_EQ(error, -EBADF);

        // Nothing is left half-done: the next enable works.
        rig.driver.fail_at.clear();
        rig.driver.submit_count = 0;
        ASSERT_EQ(iio::buffer_enable(rig.dev), 0);
        EXPECT_EQ(rig.channel.queued(), 4u);
        EXPECT_TRUE(rig.channel.complete_next(8, 1));
        EXPECT_EQ(rig.peek(), pattern(1, 8));
    }
}

TEST(BufferControl, ChannelRefusingABlockFailsTheEnable) {
    Rig rig;
    ASSERT_EQ(iio::buffer_set_scan_mask(rig.dev, 0x1), 0);
    ASSERT_EQ(iio::buffer_set_length(rig.dev, 8), 0);
    rig.channel.fail_submissions(-ENOMEM);
    EXPECT_EQ(iio::buffer_enable(rig.dev), -ENOMEM);
    EXPECT_FALSE(rig.buffer->enabled);
    // "submit0" is recorded although the channel refused it, because hw_submit() notes the event
    // before it calls the channel. The channel's own error, not a general one, comes out of the
    // enable.
    EXPECT_EQ(rig.driver.take(), (std::vector<std::string>{"preenable", "submit0", "abort", "postdisable"}));
}

TEST(BufferAlloc, NeedsTheNamedChannelAndSaneSizes) {
    Rig rig;
    kernel::Scope scope(rig.unit.kernel());
    // Errors come back encoded in the pointer, so a null check alone would miss them; IS_ERR has
    // to be tested before the pointer is used.
    iio_buffer* none = devm_iio_dmaengine_buffer_alloc(&rig.unit.parent, "tx", &kBlockOps, rig.dev, 4, 64);
    ASSERT_TRUE(IS_ERR(none));
    EXPECT_EQ(PTR_ERR(none), -ENODEV);
    EXPECT_EQ(PTR_ERR(devm_iio_dmaengine_buffer_alloc(&rig.unit.parent, "rx", &kBlockOps, rig.dev, 0, 64)),
              -EINVAL);
    EXPECT_EQ(PTR_ERR(devm_iio_dmaengine_buffer_alloc(&rig.unit.parent, "rx", &kBlockOps, rig.dev, 4, 0)),
              -EINVAL);
    EXPECT_EQ(PTR_ERR(devm_iio_dmaengine_buffer_alloc(&rig.unit.parent, "rx", nullptr, rig.dev, 4, 64)),
              -EINVAL);
    // A second buffer on the same channel can be allocated; it is the attach that enforces one
    // buffer for a device.
    iio_buffer* other =
        devm_iio_dmaengine_buffer_alloc(&rig.unit.parent, "rx", &kBlockOps, rig.dev, 128, 1 << 20);
    ASSERT_FALSE(IS_ERR_OR_NULL(other));
    EXPECT_EQ(other->queue->num_blocks, 128u);
    EXPECT_EQ(other->queue->block_size, 1u << 20);
    EXPECT_EQ(iio_device_attach_buffer(rig.dev, other), -EBUSY); // the device has its buffer
}

// ---- block cycle -------------------------------------------------------------------------------

TEST(BlockCycle, FilledBlockIsReadInPlaceAndGoesBackWhenConsumed) {
    Rig rig;
    rig.start();
    // Taken before the fill, while all four blocks are queued, so that queued[0] names the block
    // about to be filled.
    const std::vector<const u8*> queued = rig.channel.queued_data();
    ASSERT_TRUE(rig.channel.complete_next(64, 7));
    EXPECT_EQ(iio::buffer_data_available(rig.dev), 64u);

    iio::BlockView view;
    ASSERT_EQ(iio::buffer_peek(rig.dev, &view, 0), 0);
    EXPECT_EQ(view.data, queued[0]); // zero copy: the block memory itself
    EXPECT_EQ(std::vector<u8>(view.data, view.data + view.bytes), pattern(7, 64));
    // The block being read is kept from the hardware. Were it queued while a view points into it,
    // the next fill could overwrite the bytes under the reader.
    EXPECT_EQ(rig.channel.queued(), 3u);

    iio::buffer_consume(rig.dev, 64);
    EXPECT_EQ(iio::buffer_data_available(rig.dev), 0u);
    // The consumed block joins at the back, behind the three that were already waiting, so the
    // blocks take turns.
    EXPECT_EQ(rig.channel.queued_data(),
              (std::vector<const u8*>{queued[1], queued[2], queued[3], queued[0]}));
    EXPECT_EQ(rig.driver.take(), (std::vector<std::string>{"submit4"})); // through the driver's submit
    int error = 0;
    rig.peek(0, &error);
    EXPECT_EQ(error, -EAGAIN);
}

TEST(BlockCycle, PartialConsumptionKeepsTheBlockUntilItsLastByte) {
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.channel.complete_next(64, 0));
    rig.peek();
    // 64 - 10 leaves 54 bytes, and the next one has the value 10 because the fill counts up from
    // 0.
    iio::buffer_consume(rig.dev, 10);
    EXPECT_EQ(iio::buffer_data_available(rig.dev), 54u);
    EXPECT_EQ(rig.peek(), pattern(10, 54));
    EXPECT_EQ(rig.channel.queued(), 3u);
    // 10 + 53 = 63 bytes are consumed, so a single byte with the value 63 is left. Even that one
    // keeps the block away from the channel.
    iio::buffer_consume(rig.dev, 53);
    EXPECT_EQ(rig.peek(), pattern(63, 1));
    EXPECT_EQ(rig.channel.queued(), 3u);
    iio::buffer_consume(rig.dev, 1);
    EXPECT_EQ(rig.channel.queued(), 4u);
}

TEST(BlockCycle, BlocksAreReadInCompletionOrder) {
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.channel.complete_next(64, 10));
    ASSERT_TRUE(rig.channel.complete_next(32, 100));
    ASSERT_TRUE(rig.channel.complete_next(16, 200));
    // The unread bytes of all completed blocks are summed by what was reported and not by block
    // size: 64 + 32 + 16 = 112.
    EXPECT_EQ(iio::buffer_data_available(rig.dev), 112u);
    for (auto [seed, bytes] : {std::pair{10, 64}, {100, 32}, {200, 16}}) {
        EXPECT_EQ(rig.peek(), pattern(static_cast<u8>(seed), bytes));
        iio::buffer_consume(rig.dev, bytes);
    }
    EXPECT_EQ(rig.channel.queued(), 4u);
}

TEST(BlockCycle, ConsumingPastABlockMovesIntoTheNext) {
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.channel.complete_next(64, 0));
    ASSERT_TRUE(rig.channel.complete_next(32, 100));
    // No peek is needed before consuming. 70 bytes are the first block's 64 and 6 of the second,
    // which leaves 32 - 6 = 26 bytes starting at 100 + 6.
    iio::buffer_consume(rig.dev, 70);
    EXPECT_EQ(rig.peek(), pattern(106, 26));
    EXPECT_EQ(iio::buffer_data_available(rig.dev), 26u);
    // Two of the four blocks were filled and the first has gone back; the second is still being
    // read.
    EXPECT_EQ(rig.channel.queued(), 3u);
}

TEST(BlockCycle, SeveralFilledBlocksAreSeenAtOnceInReadingOrder) {
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.channel.complete_next(64, 0));
    ASSERT_TRUE(rig.channel.complete_next(0, 0)); // an empty completion is left out
    ASSERT_TRUE(rig.channel.complete_next(32, 100));
    ASSERT_TRUE(rig.channel.complete_next(64, 200));
    // Makes the first view start inside its block: 64 - 16 = 48 bytes, with 16 as the first value.
    iio::buffer_consume(rig.dev, 16);

    iio::BlockView views[8];
    // Returns the number of views written. Four completions give three views because the empty one
    // has nothing to show.
    ASSERT_EQ(iio::buffer_peek_blocks(rig.dev, views, 8, 0), 3);
    EXPECT_EQ(std::vector<u8>(views[0].data, views[0].data + views[0].bytes), pattern(16, 48));
    EXPECT_EQ(std::vector<u8>(views[1].data, views[1].data + views[1].bytes), pattern(100, 32));
    EXPECT_EQ(std::vector<u8>(views[2].data, views[2].data + views[2].bytes), pattern(200, 64));
    // The caller's array size caps the result. Peeking consumes nothing, so the third block
    // remains for later.
    EXPECT_EQ(iio::buffer_peek_blocks(rig.dev, views, 2, 0), 2);

    // Consuming through them hands back every block passed, the empty one too.
    iio::buffer_consume(rig.dev, 48 + 32 + 10);
    // The 90 bytes finish the first two views and take 10 bytes of the third, so 54 are left from
    // value 210 on. One block is still held, which leaves three of the four with the channel.
    EXPECT_EQ(rig.peek(), pattern(210, 54));
    EXPECT_EQ(rig.channel.queued(), 3u);
}

TEST(BlockCycle, ALongQueueGetsItsBlocksBackInGroupsAndAllBeforeAReaderWaits) {
    Rig rig("spi1.0", 32, 64); // groups of more than 2
    rig.start();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(rig.channel.complete_next(64, static_cast<u8>(i)));
    // 32 blocks less the 5 filled. Nothing has been consumed yet.
    EXPECT_EQ(rig.channel.queued(), 27u);
    iio::buffer_consume(rig.dev, 64);
    iio::buffer_consume(rig.dev, 64);
    // Two finished blocks are held back, unlike in the four-block rigs, where each goes back at
    // once. The third makes the group large enough and all three go together: 27 + 3 = 30.
    EXPECT_EQ(rig.channel.queued(), 27u);
    iio::buffer_consume(rig.dev, 64);
    EXPECT_EQ(rig.channel.queued(), 30u);
    iio::buffer_consume(rig.dev, 64);
    EXPECT_EQ(rig.peek(), pattern(4, 64));
    // Peeking at remaining data does not force the held block back; that happens when the reader
    // finds nothing to read.
    EXPECT_EQ(rig.channel.queued(), 30u);
    iio::buffer_consume(rig.dev, 64);
    // Nothing left to read: the reader hands every block back before it waits.
    int error = 0;
    EXPECT_TRUE(rig.peek(0, &error).empty());
    EXPECT_EQ(error, -EAGAIN);
    // The last two finished blocks came to fewer than a full group. Without this hand-back they
    // would sit idle while the reader waits for data that the hardware needs blocks to deliver.
    EXPECT_EQ(rig.channel.queued(), 32u);
}

TEST(BlockCycle, EmptyAndOverlongCompletionsAreHandledSafely) {
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.channel.complete_next(0, 0));        // nothing in it: straight back
    ASSERT_TRUE(rig.channel.complete_next(64, 5, 1000)); // more than the block holds: the block
    // The read passes over the empty completion and stops at the block's 64 bytes in spite of the
    // reported 1000, so a view does not run past the block's memory.
    EXPECT_EQ(rig.peek(), pattern(5, 64));
    // Of four blocks, just the one with unread data is missing from the channel; the empty one is
    // back in the queue.
    EXPECT_EQ(rig.channel.queued(), 3u);
}

TEST(BlockCycle, ReaderSeesEbadfUntilEnabledAndAfterDisable) {
    Rig rig;
    int error = 0;
    rig.peek(0, &error);
    EXPECT_EQ(error, -EBADF);
    rig.start();
    rig.peek(0, &error);
    // Enabled but without data is "try again", as opposed to -EBADF for a buffer that is off. A
    // timed wait that runs out, below, gives the same code as no wait at all.
    EXPECT_EQ(error, -EAGAIN);
    rig.peek(50'000'000, &error); // 50 ms of unit time
    EXPECT_EQ(error, -EAGAIN);
    ASSERT_TRUE(rig.channel.complete_next(64, 1));
    ASSERT_EQ(iio::buffer_disable(rig.dev), 0);
    rig.peek(0, &error);
    EXPECT_EQ(error, -EBADF);
    // The block filled before the disable is gone with it, even though it had not been read.
    EXPECT_EQ(iio::buffer_data_available(rig.dev), 0u);
}

TEST(BlockCycle, DisableDropsUnreadDataAndReenableStartsClean) {
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.channel.complete_next(64, 1));
    ASSERT_TRUE(rig.channel.complete_next(64, 2));
    rig.peek();
    // Leaves a read position of 3 inside the block, which must not carry over into the next
    // stream.
    iio::buffer_consume(rig.dev, 3);
    ASSERT_EQ(iio::buffer_disable(rig.dev), 0);
    // A reader on another thread may consume through a view from before the disable. Were this
    // counted, it would move the position in a stream that is over.
    iio::buffer_consume(rig.dev, 64); // a late reader changes nothing
    EXPECT_EQ(rig.channel.queued(), 0u);

    ASSERT_EQ(iio::buffer_enable(rig.dev), 0);
    EXPECT_EQ(rig.channel.queued(), 4u);
    EXPECT_EQ(iio::buffer_data_available(rig.dev), 0u);
    int error = 0;
    rig.peek(0, &error);
    EXPECT_EQ(error, -EAGAIN);
    ASSERT_TRUE(rig.channel.complete_next(16, 9));
    // All 16 bytes from the first one on: neither the old offset of 3 nor the two old fills are
    // left.
    EXPECT_EQ(rig.peek(), pattern(9, 16));
    EXPECT_EQ(rig.channel.distinct_blocks(), 4u); // the same block memory as before
}

TEST(BlockCycle, WaitingReaderGetsDataFilledOnAnotherThread) {
    Rig rig;
    rig.start();
    std::vector<u8> got;
    // Starts at 1, which neither success nor an error code equals here, so the final value must
    // have been stored by the reader.
    int error = 1;
    // The timeout is 1000 seconds, so the data and not the clock is what ends the wait. The order
    // of the two threads is open: if the fill comes first, the peek finds it at once, and the
    // result is the same.
    std::thread reader([&] { got = rig.peek(1'000'000'000'000ull, &error); });
    ASSERT_TRUE(rig.channel.complete_next(32, 40));
    reader.join();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got, pattern(40, 32));
}

TEST(BlockCycle, DisableWakesAWaitingReaderWithEbadf) {
    Rig rig;
    rig.start();
    int error = 1;
    // If the disable wins the race, the reader starts on a buffer that is off and gets the same
    // -EBADF, so the test needs no handshake between the threads.
    std::thread reader([&] { rig.peek(1'000'000'000'000ull, &error); });
    ASSERT_EQ(iio::buffer_disable(rig.dev), 0);
    reader.join();
    EXPECT_EQ(error, -EBADF);
}

// A hardware thread fills blocks of varying sizes (block k: size_of(k) bytes counting up from k)
// while a reader consumes in uneven pieces; the reader must see every block once, whole and in
// order, and disable must stop both cleanly.
TEST(BlockCycle, StreamAcrossThreadsKeepsEveryByteInOrder) {
    Rig rig("spi1.0", 8, 4096);
    // The 600 blocks would each add an event that nobody checks.
    rig.driver.record_submits = false;
    rig.start();
    constexpr size_t kBlocks = 600;
    // Sizes run from 1000 to at most 3999 bytes, below the 4096-byte blocks, so no fill is cut
    // short. For k = 4: 3908 % 3000 = 908, giving 1908 bytes.
    auto size_of = [](size_t k) { return 1000 + k * 977 % 3000; };
    std::atomic<bool> stop{false};
    std::thread hardware([&] {
        for (size_t k = 0; k < kBlocks && !stop;) {
            // k advances just when a block was really filled. With all eight blocks filled and
            // unread there is nothing queued, and the thread yields until the reader hands some
            // back.
            if (rig.channel.complete_next(size_of(k), static_cast<u8>(k)))
                ++k;
            else
                std::this_thread::yield();
        }
    });
    size_t block = 0;
    size_t offset = 0; // inside the current block
    size_t piece = 1;
    bool in_order = true;
    while (block < kBlocks && in_order) {
        iio::BlockView view;
        int ret = iio::buffer_peek(rig.dev, &view, 1'000'000'000'000ull);
        // EXPECT followed by a break, since an ASSERT would return from the test with the hardware
        // thread still joinable, and destroying such a std::thread ends the process.
        EXPECT_EQ(ret, 0);
        if (ret < 0)
            break;
        // A view covers the rest of one block, so what was consumed before plus what it shows must
        // equal the block's size. A lost, repeated or merged block breaks this sum.
        in_order &= offset + view.bytes == size_of(block);
        size_t take = std::min(view.bytes, piece);
        // Byte n of block k has the value (k + n) modulo 256, and the view starts at byte offset
        // of its block.
        for (size_t i = 0; i < take; ++i)
            in_order &= view.data[i] == static_cast<u8>(block + offset + i);
        iio::buffer_consume(rig.dev, take);
        offset += take;
        if (offset == size_of(block)) {
            ++block;
            offset = 0;
        }
        // Gives 1, 8, 57, 400, 2801, 4599 and so on. The result lies between 1 and 5003, so it is
        // not zero and each round makes progress, while pieces larger than a block are cut by the
        // min above.
        piece = piece * 7 % 5003 + 1;
    }
    // Matters when the reader gave up early: the hardware thread would otherwise look for free
    // blocks forever and the join would not return.
    stop = true;
    hardware.join();
    EXPECT_TRUE(in_order) << "at block " << block << " offset " << offset;
    EXPECT_EQ(block, kBlocks);
    ASSERT_EQ(iio::buffer_disable(rig.dev), 0);
    EXPECT_EQ(rig.channel.queued(), 0u);
}

// ---- memory and lifetime -----------------------------------------------------------------------

// Virtual and resident size of this process, in bytes.
std::pair<size_t, size_t> process_memory() {
    // Each line holds a key with its colon, then a value, for these keys in kB. If the file cannot
    // be opened, the loop does not run and both results are 0.
    std::ifstream status("/proc/self/status");
    std::string key;
    size_t vm = 0, rss = 0;
    while (status >> key) {
        size_t kb = 0;
        if (key == "VmSize:" && status >> kb)
            vm = kb * 1024;
        else if (key == "VmRSS:" && status >> kb)
            rss = kb * 1024;
        // Drops the rest of the line so that the next word read is a key again, also for lines
        // whose values were not parsed.
        status.ignore(1 << 20, '\n');
    }
    return {vm, rss};
}

TEST(BufferMemory, BlocksAreReservedAtTheFirstEnableAndKeptUntilFree) {
    constexpr size_t kMiB = 1 << 20;
    // Set up by hand and not with Rig, whose constructor would have allocated the buffer before
    // the first measurement.
    FakeChannel channel;
    Driver driver;
    TestUnit unit;
    kernel::Scope scope(unit.kernel());
    dma_add_channel("spi1.0", "rx", &channel);
    iio_dev* dev = devm_iio_device_alloc(&unit.parent, sizeof(Driver*));
    ASSERT_NE(dev, nullptr);
    *static_cast<Driver**>(iio_priv(dev)) = &driver;
    dev->channels = kStreamChannels.data();
    dev->num_channels = static_cast<int>(kStreamChannels.size());
    dev->setup_ops = &kSetupOps;

    auto before = process_memory();
    iio_buffer* buffer = devm_iio_dmaengine_buffer_alloc(&unit.parent, "rx", &kBlockOps, dev, 128, kMiB);
    ASSERT_FALSE(IS_ERR_OR_NULL(buffer));
    ASSERT_EQ(iio_device_attach_buffer(dev, buffer), 0);
    ASSERT_EQ(__devm_iio_device_register(&unit.parent, dev, nullptr), 0);
    auto allocated = process_memory();
    // The blocks come to 128 MiB, so the 16 MiB allowance covers other allocations but would not
    // hide the blocks.
    EXPECT_LT(allocated.first, before.first + 16 * kMiB) << "block memory reserved at allocation";

    ASSERT_EQ(iio::buffer_set_scan_mask(dev, 0x7), 0);
    ASSERT_EQ(iio::buffer_set_length(dev, 1048576), 0);
    ASSERT_EQ(iio::buffer_enable(dev), 0);
    auto enabled = process_memory();
    // 128 blocks of 1 MiB, less what the heap may have given back meanwhile.
    EXPECT_GE(enabled.first, allocated.first + 127 * kMiB);
    // Enabling maps the blocks without writing to them. No transfer has been completed, so the
    // address space grows while resident memory hardly does.
    EXPECT_LT(enabled.second, allocated.second + 32 * kMiB) << "untouched block pages became resident";
    EXPECT_EQ(channel.queued(), 128u);

    ASSERT_EQ(iio::buffer_disable(dev), 0);
    ASSERT_EQ(iio::buffer_enable(dev), 0);
    auto again = process_memory();
    EXPECT_LT(again.first, enabled.first + 16 * kMiB) << "a second enable reserved again";
    EXPECT_EQ(channel.distinct_blocks(), 128u);

    // Freed while streaming, as at removal: the channel stops, no hook runs, the device forgets it.
    driver.take();
    // The buffer is still enabled at this point. A direct free stops the channel but leaves the
    // setup hooks alone, in contrast to a detach of the whole unit.
    iio_dmaengine_buffer_free(buffer);
    EXPECT_TRUE(driver.take().empty());
    EXPECT_EQ(channel.queued(), 0u);
    EXPECT_EQ(dev->buffer, nullptr);
    auto freed = process_memory();
    // At least 100 of the 128 MiB must be gone from the address space; the margin allows for other
    // changes in the process.
    EXPECT_LT(freed.first, enabled.first - 100 * kMiB);
    iio::BlockView view;
    // With no buffer attached, a reader gets the same -EBADF as with a disabled one, while the
    // control calls report -EINVAL.
    EXPECT_EQ(iio::buffer_peek(dev, &view, 0), -EBADF);
    EXPECT_EQ(iio::buffer_enable(dev), -EINVAL);
    iio_dmaengine_buffer_free(buffer); // a second free changes nothing
}

// Resident bytes of the given 1 MiB blocks, page by page (the process figure would count a
// sanitizer's shadow of them too).
size_t resident_bytes(const std::vector<const u8*>& blocks, size_t block_size) {
    // mincore() works on whole pages and needs a page-aligned start, so the blocks must be aligned
    // and their size a multiple of the page size.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages(block_size / page);
    size_t resident = 0;
    for (const u8* block : blocks) {
        // Memory that is no longer mapped makes the call fail and counts as not resident. A total
        // of 0 therefore does not by itself prove that the mapping is still there.
        if (mincore(const_cast<u8*>(block), block_size, pages.data()) != 0)
            continue;
        // mincore() writes one byte per page, and just its lowest bit says whether the page is in
        // memory.
        for (unsigned char p : pages)
            resident += (p & 1) ? page : 0;
    }
    return resident;
}

TEST(BufferMemory, AStreamsPagesGoBackAtItsEndWhileItsSizesStay) {
    constexpr size_t kMiB = 1 << 20;
    Rig rig("spi1.0", 128, kMiB);
    ASSERT_EQ(iio::buffer_set_scan_mask(rig.dev, 0x7), 0);
    ASSERT_EQ(iio::buffer_set_length(rig.dev, 1048576), 0);

    // The second round shows that blocks whose pages were given back can be filled and read again.
    for (int stream = 0; stream < 2; ++stream) {
        ASSERT_EQ(iio::buffer_enable(rig.dev), 0);
        // The addresses are saved now because the queue is empty after the fills, while
        // resident_bytes() needs them both before and after the disable.
        const std::vector<const u8*> blocks = rig.channel.queued_data();
        ASSERT_EQ(blocks.size(), 128u);
        // The hardware fills every block: all of them are resident now.
        while (rig.channel.complete_next(kMiB, static_cast<u8>(stream + 1))) {
        }
        // Nothing is consumed during the fill, so no block comes back and the loop above ends
        // after 128. Each byte was written, so each page must be resident.
        EXPECT_EQ(resident_bytes(blocks, kMiB), 128 * kMiB) << stream;
        iio::BlockView view;
        ASSERT_EQ(iio::buffer_peek(rig.dev, &view, 0), 0);
        EXPECT_EQ(view.data[0], static_cast<u8>(stream + 1));
        ASSERT_EQ(iio::buffer_disable(rig.dev), 0);
        // The disable gives back the physical pages but keeps the address range: the count of
        // distinct blocks at the end is still 128 after two streams.
        EXPECT_EQ(resident_bytes(blocks, kMiB), 0u) << stream;
        // What the buffer reports is what the driver asked for.
        EXPECT_EQ(rig.buffer->length, 1048576u);
        EXPECT_EQ(rig.buffer->queue->num_blocks, 128u);
        EXPECT_EQ(rig.buffer->queue->block_size, kMiB);
    }
    EXPECT_EQ(rig.channel.distinct_blocks(), 128u);
}

TEST(BufferLifetime, FreeAtRemovalReleasesAWaitingReader) {
    Rig rig;
    rig.start();
    int error = 1;
    std::thread reader([&] {
        // Until the release it waits; afterwards there is no buffer to wait on.
        rig.peek(1'000'000'000'000ull, &error);
    });
    // Frees the buffer from under a reader that may be waiting in it. If the reader has not
    // started yet, it finds no attached buffer and gets -EBADF just the same.
    iio_dmaengine_buffer_free(rig.buffer);
    reader.join();
    EXPECT_EQ(error, -EBADF);
    EXPECT_EQ(iio::buffer_data_available(rig.dev), 0u);
    // Consuming without a buffer is ignored. Disabling is refused with -EINVAL, whereas a buffer
    // that is attached but already off gives 0.
    iio::buffer_consume(rig.dev, 10);
    EXPECT_EQ(iio::buffer_disable(rig.dev), -EINVAL);
}

TEST(BufferLifetime, OneBufferServesOneDevice) {
    Rig rig;
    iio_dev* second = devm_iio_device_alloc(&rig.unit.parent, sizeof(Driver*));
    ASSERT_NE(second, nullptr);
    // The buffer is tied to the rig's device, and the refused attach leaves the second device's
    // pointer as it was.
    EXPECT_EQ(iio_device_attach_buffer(second, rig.buffer), -EBUSY);
    EXPECT_EQ(second->buffer, nullptr);
    EXPECT_EQ(iio_device_attach_buffer(rig.dev, rig.buffer), 0); // attaching again is no change
    iio_dmaengine_buffer_free(rig.buffer);
    // The freed buffer's handle can still be passed in and is recognised as unusable: -EINVAL now,
    // where it was -EBUSY while the buffer was in use.
    EXPECT_EQ(iio_device_attach_buffer(second, rig.buffer), -EINVAL);
}

// The IIO device lives on another device than its buffer and goes first, after the driver
// dropped its pointer to the buffer by hand; the buffer's release later must not reach it.
TEST(BufferLifetime, DeviceFreedBeforeItsBuffer) {
    FakeChannel channel;
    Driver driver;
    TestUnit unit;
    struct device other;
    other.init_name = "other";
    other.kernel = &unit.kernel();
    kernel::Scope scope(unit.kernel());
    dma_add_channel("spi1.0", "rx", &channel);
    // The device is released along with `other`, but the buffer along with unit.parent, which is
    // what lets the device go first. No setup_ops are set here, so the enable below also shows
    // that the hooks are optional.
    iio_dev* dev = devm_iio_device_alloc(&other, sizeof(Driver*));
    ASSERT_NE(dev, nullptr);
    *static_cast<Driver**>(iio_priv(dev)) = &driver;
    dev->channels = kStreamChannels.data();
    dev->num_channels = static_cast<int>(kStreamChannels.size());
    iio_buffer* buffer = devm_iio_dmaengine_buffer_alloc(&unit.parent, "rx", &kBlockOps, dev, 4, 64);
    ASSERT_FALSE(IS_ERR_OR_NULL(buffer));
    ASSERT_EQ(iio_device_attach_buffer(dev, buffer), 0);
    ASSERT_EQ(iio::buffer_set_scan_mask(dev, 0x1), 0);
    ASSERT_EQ(iio::buffer_set_length(dev, 4), 0);
    ASSERT_EQ(iio::buffer_enable(dev), 0);
    // The stream has to be off before the device goes, because recorded_abort() reaches the Driver
    // through the device's private area.
    ASSERT_EQ(iio::buffer_disable(dev), 0);
    dev->buffer = nullptr;
    // Releases the iio_dev. From here on the buffer's driver data points at a released device, and
    // the detach that follows frees the buffer without the help of that device.
    devres_release_all(&other);
    unit.detach();
    EXPECT_EQ(channel.queued(), 0u);
}

TEST(BufferLifetime, DetachWhileStreamingStopsTheStreamThroughTheHooks) {
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.channel.complete_next(64, 1));
    rig.unit.detach();
    // The detach disables the buffer the regular way, with both hooks around the abort. The record
    // can be read afterwards since the Driver belongs to the rig and not to the unit.
    EXPECT_EQ(rig.driver.take(), (std::vector<std::string>{"predisable", "abort", "postdisable"}));
    EXPECT_EQ(rig.channel.queued(), 0u);
}

TEST(BufferLifetime, TwoUnitsStreamSideBySide) {
    // Both channels are called "rx"; the different parent names keep their lookups apart.
    Rig a("spi1.0");
    Rig b("spi2.0");
    a.start();
    b.start(0x7, 4);
    ASSERT_TRUE(a.channel.complete_next(64, 1));
    ASSERT_TRUE(b.channel.complete_next(16, 50));
    EXPECT_EQ(a.peek(), pattern(1, 64));
    EXPECT_EQ(b.peek(), pattern(50, 16));
    ASSERT_EQ(iio::buffer_disable(a.dev), 0);
    int error = 0;
    // Stopping the first unit leaves the second one's unread block readable, and its three other
    // blocks stay queued.
    b.peek(0, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(b.channel.queued(), 3u);
}

// ---- the device's view: buffer files, scan elements, and the buffer's one user ------------------

// A file of the rig's view read or written by path, as the file tree does: its text or "error N".
std::string read_path(Rig& r, const std::string& path) {
    const iio::ViewFile* f = iio::view_find_path(r.dev, path);
    if (!f)
        return "no file";
    // One page is room for a whole file's text. The length comes from the return value, so the
    // text need not end in a zero byte.
    char page[iio::kPageSize];
    ssize_t n = iio::view_read(r.dev, *f, page);
    return n < 0 ? "error " + std::to_string(n) : std::string(page, static_cast<size_t>(n));
}
ssize_t write_path(Rig& r, const std::string& path, const std::string& text) {
    // The result is the number of bytes accepted or a negative error. -ENOENT from here means that
    // the view lists no such path, so the write was not tried.
    const iio::ViewFile* f = iio::view_find_path(r.dev, path);
    return f ? iio::view_write(r.dev, *f, text.data(), text.size()) : -ENOENT;
}

TEST(DeviceView, ListsScanChannelsFirstWithTheirIdsFormatsAndFiles) {
    Rig r;
    const iio::DeviceView& view = *iio::device_view(r.dev);
    EXPECT_EQ(view.id, "iio:device0");
    ASSERT_EQ(view.channels.size(), 4u);
    EXPECT_EQ(view.channels[0].id, "voltage0");
    // A capital sign letter here, a small one in the _type file below: the two texts are built for
    // different readers and are not interchangeable. IIO_CPU appears as "le", so the expectation
    // holds on a little-endian host.
    EXPECT_EQ(view.channels[0].format, "le:S32/32>>0");
    EXPECT_EQ(view.channels[0].storage_bytes, 4u);
    EXPECT_EQ(view.channels[2].format, "le:U32/32>>0");
    EXPECT_EQ(view.channels[3].scan_index, -1) << "not a scan element";
    EXPECT_EQ(read_path(r, "scan_elements/in_voltage1_index"), "1\n");
    EXPECT_EQ(read_path(r, "scan_elements/in_voltage2_type"), "le:u32/32>>0\n");
    // A channel outside the scan has no files under scan_elements, though it is still listed as a
    // channel of the device.
    EXPECT_EQ(read_path(r, "scan_elements/in_voltage3_en"), "no file");
    EXPECT_EQ(read_path(r, "name"), "\n");
    std::vector<std::string> buffer;
    for (int k : view.buffer_attrs)
        buffer.emplace_back(view.files[k].path);
    EXPECT_EQ(buffer, (std::vector<std::string>{"buffer/length", "buffer/enable", "buffer/watermark",
                                                "buffer/data_available"}));
    // The names a client sends find the same files.
    EXPECT_EQ(iio::view_find(r.dev, iio::FileClass::Buffer, -1, "length"),
              iio::view_find_path(r.dev, "buffer/length"));
    // The result is the channel's place in the list. The flag is part of the match: the same id
    // with the other value is not found.
    EXPECT_EQ(iio::view_find_channel(r.dev, false, "voltage2"), 2);
    EXPECT_EQ(iio::view_find_channel(r.dev, true, "voltage2"), -ENXIO);
}

TEST(DeviceView, BufferFilesSetTheBufferAndRefuseWhatItCannotTake) {
    Rig r;
    struct Step {
        const char* path;
        const char* text;
        ssize_t result;
    };
    // The steps build on one another, so their order matters. A successful write returns the
    // length of its text, hence 3 for "yes". The watermark 9 is refused because the length is 8 by
    // then, and the mask and length become -EBUSY once the enable has gone through.
    const Step steps[] = {
        {"buffer/length", "-1", -EINVAL},
        {"buffer/length", "x", -EINVAL},
        {"buffer/enable", "1", -EINVAL}, // no channel enabled
        {"scan_elements/in_voltage0_en", "1", 1},
        {"scan_elements/in_voltage2_en", "yes", 3},
        {"buffer/length", "8", 1},
        {"buffer/length", "0", -EINVAL},
        {"buffer/watermark", "9", -EINVAL},
        {"buffer/watermark", "4", 1},
        {"buffer/data_available", "1", -EACCES},
        {"buffer/enable", "1", 1},
        {"scan_elements/in_voltage1_en", "1", -EBUSY},
        {"buffer/length", "16", -EBUSY},
        {"buffer/enable", "0", 1},
    };
    for (const Step& s : steps)
        EXPECT_EQ(write_path(r, s.path, s.text), s.result) << s.path << " " << s.text;
    const iio::BufferState st = iio::buffer_state(r.dev);
    // Bits 0 and 2 from the two accepted _en writes. The refused write for channel 1 left no
    // trace.
    EXPECT_EQ(st.scan_mask, 0x5u);
    EXPECT_EQ(st.length, 8u);
    EXPECT_EQ(st.watermark, 4u);
    EXPECT_FALSE(st.enabled);
    EXPECT_EQ(read_path(r, "scan_elements/in_voltage2_en"), "1\n");
}

// A claim on the buffer, or the error of taking it.
int claim_reader(iio_dev* dev, iio::BufferClaim* claim = nullptr) {
    // Without a handle from the caller the claim lands in this local and ends on return, so the
    // call merely tests whether a claim could be had.
    iio::BufferClaim local;
    return iio::BufferClaim::claim_reader(dev, nullptr, claim ? claim : &local);
}
int start_stream(iio_dev* dev, u64 mask, iio::BufferClaim* claim = nullptr,
                 std::function<bool()> gone = nullptr) {
    // As in claim_reader(), a stream started without a caller's handle is over again when the
    // function returns. `gone` tells a later claimant whether this holder's client has left.
    iio::BufferClaim local;
    return iio::BufferClaim::start_stream(dev, mask, 16, std::move(gone), claim ? claim : &local);
}

TEST(BufferClaim, AStreamExcludesReadersAndTheEnableFileAndStopsWhenItsHandleGoes) {
    Rig r;
    {
        // The inner scope ends the claim through its destructor; no explicit release is needed to
        // stop the stream.
        iio::BufferClaim stream;
        ASSERT_EQ(start_stream(r.dev, 0x3, &stream), 0);
        EXPECT_TRUE(stream.held());
        EXPECT_TRUE(iio::buffer_state(r.dev).enabled);
        EXPECT_EQ(stream.scan_mask(), 0x3u);
        EXPECT_EQ(stream.scan_bytes(), 8u);
        EXPECT_EQ(claim_reader(r.dev), -EBUSY);
        EXPECT_EQ(start_stream(r.dev, 0x1), -EBUSY);
        EXPECT_EQ(write_path(r, "buffer/enable", "0"), -EBUSY) << "the stream is its holder's to stop";
    }
    // A stream claim switched the buffer on and switches it off again when it ends, after which
    // another claim is accepted.
    EXPECT_FALSE(iio::buffer_state(r.dev).enabled);
    EXPECT_EQ(claim_reader(r.dev), 0);
}

TEST(BufferClaim, OneReaderAtATimeAndNoStreamBesideIt) {
    Rig r;
    iio::BufferClaim reader;
    ASSERT_EQ(claim_reader(r.dev, &reader), 0);
    EXPECT_EQ(claim_reader(r.dev), -EBUSY);
    EXPECT_EQ(start_stream(r.dev, 0x1), -EBUSY);
    // The reader's buffer is switched by its files, and its release leaves it as it is.
    EXPECT_EQ(write_path(r, "scan_elements/in_voltage0_en", "1"), 1);
    EXPECT_EQ(write_path(r, "buffer/length", "8"), 1);
    EXPECT_EQ(write_path(r, "buffer/enable", "1"), 1);
    // The move hands the claim over without a gap. The emptied handle no longer holds it, so its
    // destructor does not end the claim that `moved` has.
    iio::BufferClaim moved = std::move(reader);
    EXPECT_FALSE(reader.held()); // NOLINT(bugprone-use-after-move): what a moved-from claim holds
    EXPECT_EQ(claim_reader(r.dev), -EBUSY) << "the claim moved with its handle";
    moved.release();
    // Releasing a reader does not disable the buffer, since it was enabled through its file and
    // not by the claim. A stream's release does.
    EXPECT_TRUE(iio::buffer_state(r.dev).enabled);
    EXPECT_EQ(claim_reader(r.dev), 0);
}

TEST(BufferClaim, AStreamRefusedByAnEnabledBufferLeavesItRunning) {
    Rig r;
    r.start();
    iio::BufferClaim stream;
    // The buffer was enabled directly and no claim is held, so it is the enabled state that
    // refuses the stream. The cleanup must not disable a buffer that this call did not start.
    EXPECT_EQ(start_stream(r.dev, 0x1, &stream), -EBUSY);
    EXPECT_FALSE(stream.held());
    EXPECT_TRUE(iio::buffer_state(r.dev).enabled) << "the refused stream stopped what it did not start";
    EXPECT_EQ(claim_reader(r.dev), 0) << "and its claim ended";
}

TEST(BufferClaim, AHolderWhoseClientLeftIsWaitedForNotRefused) {
    Rig r;
    iio::BufferClaim first;
    // The callback reports that the holder's client is gone, which turns the immediate -EBUSY into
    // a wait for the release.
    ASSERT_EQ(start_stream(r.dev, 0x3, &first, [] { return true; }), 0);
    std::thread closing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first.release();
    });
    iio::BufferClaim second;
    // Blocks until the other thread releases about 50 ms later, then starts with its own mask.
    // `second` is still in scope at the last check, so the mask seen is that of the running
    // stream.
    EXPECT_EQ(start_stream(r.dev, 0x1, &second), 0);
    closing.join();
    EXPECT_EQ(iio::buffer_state(r.dev).scan_mask, 0x1u);
}

TEST(BufferClaim, ARestartChangesTheMaskWithTheClaimKept) {
    Rig r;
    iio::BufferClaim stream;
    ASSERT_EQ(start_stream(r.dev, 0x1, &stream), 0);
    ASSERT_TRUE(r.channel.complete_next(16, 0));
    ASSERT_EQ(stream.restart_stream(0x3, 8), 0);
    EXPECT_EQ(stream.scan_mask(), 0x3u);
    EXPECT_EQ(iio::buffer_state(r.dev).length, 8u);
    iio::BlockView view;
    // The restart goes through a disable and an enable, so the 16 bytes filled under the old mask
    // cannot be read as scans of the new layout.
    EXPECT_EQ(stream.peek(&view, 1, 0), -EAGAIN) << "what the old stream filled is gone";
    EXPECT_EQ(claim_reader(r.dev), -EBUSY);
    // Bit 20 matches no channel. The old stream is not resumed after the failure: the buffer stays
    // off, and the holder may try again with another mask because the claim is kept.
    EXPECT_EQ(stream.restart_stream(0x100000, 8), -EINVAL) << "no such scan element";
    EXPECT_FALSE(iio::buffer_state(r.dev).enabled);
    EXPECT_TRUE(stream.held()) << "a failed restart keeps the claim";
}

TEST(BufferClaim, ReadGivesWholeScansAndEndsWhenDisabled) {
    // Blocks of 24 bytes hold exactly three 8-byte scans.
    Rig r(/*parent_name=*/"spi1.0", /*num_blocks=*/4, /*block_size=*/24);
    r.start(0x3, 3); // 8-byte scans
    iio::BufferClaim reader;
    ASSERT_EQ(claim_reader(r.dev, &reader), 0);
    char out[64];
    EXPECT_EQ(reader.read(out, sizeof out, 0), -EAGAIN);
    ASSERT_TRUE(r.channel.complete_next(24, 0));
    // 20 bytes have room for two scans, 16 bytes; the third scan stays unread instead of being
    // split.
    EXPECT_EQ(reader.read(out, 20, 0), 16) << "two whole scans fit in 20 bytes";
    EXPECT_EQ(reader.read(out, 4, 0), -EINVAL) << "not one scan fits";
    // The 8 bytes left over show that the refused 4-byte read consumed nothing.
    EXPECT_EQ(reader.read(out, sizeof out, 0), 8);
    ASSERT_EQ(iio::buffer_disable(r.dev), 0);
    EXPECT_EQ(reader.read(out, sizeof out, 0), -EBADF);
    iio::BufferClaim none;
    EXPECT_EQ(none.read(out, sizeof out, 0), -EBADF) << "no claim, no scans";
}

TEST(BufferClaim, CancelEndsAWaitUnderWayAndEveryLaterOne) {
    Rig r;
    iio::BufferClaim stream;
    ASSERT_EQ(start_stream(r.dev, 0x3, &stream), 0);
    // Atomic because the waiter stores it while the test owns the object; 1 is neither success nor
    // an error code, so it shows that the peek returned.
    std::atomic<int> result{1};
    // An hour of host time: only the cancel can end the wait.
    std::thread waiter([&] {
        iio::BlockView view;
        result = stream.peek(&view, 1, 3600ull * 1'000'000'000ull);
    });
    // The cancel may arrive before the waiter has begun to wait. It sticks to the claim, so the
    // peek ends with -EINTR in either order, and so does the read after it.
    stream.cancel();
    waiter.join();
    EXPECT_EQ(result, -EINTR);
    char out[16];
    EXPECT_EQ(stream.read(out, sizeof out, 3600ull * 1'000'000'000ull), -EINTR);
    stream.release();
    iio::BufferClaim next;
    ASSERT_EQ(start_stream(r.dev, 0x3, &next), 0);
    iio::BlockView view;
    // The cancelled state belongs to the claim and not to the buffer, otherwise the next stream
    // could not be read.
    EXPECT_EQ(next.peek(&view, 1, 0), -EAGAIN) << "a new claim starts uncancelled";
}

TEST(StartHold, AStartWaitsForEveryHoldAndRefusesNewOnesMeanwhile) {
    Rig r;
    ASSERT_EQ(iio::hold_buffer_start(r.dev), 0);
    // Holds are counted for the holding thread, so each one needs its own release.
    ASSERT_EQ(iio::hold_buffer_start(r.dev), 0) << "a handler calling another holds again";
    std::atomic<bool> started{false};
    std::thread opener([&] {
        iio::BufferClaim stream;
        // Blocks inside start_stream() until the main thread has released its last hold; `started`
        // is set after that.
        EXPECT_EQ(start_stream(r.dev, 0x3, &stream), 0);
        started = true;
        stream.release();
    });
    // The start announces itself before it waits: another thread's hold is refused from then on.
    for (;;) {
        int ret = 0;
        // A fresh thread asks because the main thread already holds and would be let in again. A
        // hold gained before the start has announced itself is released at once, or it would keep
        // the opener waiting.
        std::thread t([&] {
            ret = iio::hold_buffer_start(r.dev);
            if (ret == 0)
                iio::release_buffer_start(r.dev);
        });
        t.join();
        if (ret == -EBUSY)
            break;
        std::this_thread::yield();
    }
    EXPECT_FALSE(started) << "the start waits while the handler holds";
    EXPECT_EQ(iio::hold_buffer_start(r.dev), 0) << "the holder itself may hold again";
    // Three holds were taken on this thread. This release and the next leave one, which is still
    // enough to keep the start waiting.
    iio::release_buffer_start(r.dev);
    iio::release_buffer_start(r.dev);
    EXPECT_FALSE(started);
    // The last hold goes and the opener can start. The join then makes sure that the stream has
    // been started and released before the flag and a new hold are checked.
    iio::release_buffer_start(r.dev);
    opener.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(iio::hold_buffer_start(r.dev), 0) << "holds are taken again once the start is done";
    iio::release_buffer_start(r.dev);
}

} // namespace
