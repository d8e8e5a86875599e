// The acquisition stream: the buffer hooks that program the FPGA's channel mask, trigger mode and
// enable word when a client enables the IIO buffer and stop the stream when it disables it, and
// the submission of the DMA buffer's blocks to the "rx" channel.
#include "driver/core/stream.h"

#include "driver/core/adc_state.h"
#include "driver/core/attr.h"
#include "driver/core/regs.h"
#include "kernel/log.h"
#include "kernel/mutex.h"

namespace {

// On the 4-channel model the scan indexes of MIN1, MIN2 and DIN1 are 4-6; the FPGA has them at 8-10.
inline constexpr u64 kScanAinMask4 = 0xF;
// Moves scan index 4 to FPGA bit 8, 5 to 9 and 6 to 10.
inline constexpr unsigned kScanExtraShift4 = 4;
// Bits 8-10; it also drops the analog bits that the shift carries into bits 4-7.
inline constexpr u32 kFpgaExtraMask = 0x700;

} // namespace

idle_claim::idle_claim(struct iio_dev* indio_dev) : m_dev(indio_dev) {
    // A start under way refuses the hold: acquisition is about to run.
    m_held = iio::hold_buffer_start(indio_dev) == 0;
    // A granted hold is not enough by itself: while a stream is already running the flag is false,
    // and the claim then reports busy although it holds the start.
    m_idle = m_held && adc_state_of(indio_dev)->acquisition_idle.load(std::memory_order_relaxed);
}

// A refused hold was never taken, so it must not be released.
idle_claim::~idle_claim() {
    if (m_held)
        iio::release_buffer_start(m_dev);
}

// On the 4-channel model a scan mask of 0x51 (AIN1, MIN1, DIN1) keeps 0x1 and shifts to 0x510, of
// which 0x500 remains, giving 0x501. Other models already use the FPGA's bit order.
u32 stream::fpga_channel_mask(u64 scan_mask, int channels_count) {
    if (channels_count == 4)
        return static_cast<u32>((scan_mask & kScanAinMask4) |
                                ((scan_mask << kScanExtraShift4) & kFpgaExtraMask));
    return static_cast<u32>(scan_mask);
}

// A length of 4096 gives 0x01001000 with a create number of 0 and 0x81001000 with any other. Only
// the low 24 bits of the length fit; higher ones are masked off so they cannot reach the control
// bits.
u32 stream::enable_word(unsigned buffer_length, s32 buffer_create_number) {
    u32 word = (buffer_length & regs::kAcqEnableLengthMask) | regs::kAcqEnableRun;
    if (buffer_create_number != 0)
        word |= regs::kAcqEnableRestart;
    return word;
}

int rt604k_adc_buffer_postenable(struct iio_dev* indio_dev) {
    struct adc_state* st = adc_state_of(indio_dev);
    struct iio_buffer* buffer = indio_dev->buffer;
    unsigned length = buffer->length;
    unsigned num_blocks = buffer->queue ? buffer->queue->num_blocks : 0;
    int ret;

    // Counts from -1: the first enable gives 0 and no restart bit, the next gives 1 and sets it.
    // The disable hook then returns 1 to -1, so successive streams alternate.
    st->buffer_create_number++;
    {
        mutex_guard guard(st->lock);
        st->acquisition_idle.store(false, std::memory_order_relaxed);
        // Acquisition is stopped before the mask and trigger mode change; the enable word that
        // starts it is written last, once both are in place.
        axis_reg_write(st->axis_base, regs::kFpgaAcqEnable, 0);
        axis_reg_write(st->axis_base, regs::kFpgaChannelMask,
                       stream::fpga_channel_mask(buffer->scan_mask, st->channels_count));
        u32 mode = st->trigger_mode.load(std::memory_order_relaxed);
        // Modes 0 and 1 both become 1, because 0 is the value the disable hook writes when the
        // stream stops.
        axis_reg_write(st->axis_base, regs::kFpgaTriggerMode, mode > 1 ? mode : 1);
        u32 word = stream::enable_word(length, st->buffer_create_number);
        printk(KERN_ERR "reg_enable_value = 0x%x ", word);
        printk(KERN_ERR "buffer  length= %d   num_blocks=%d ", static_cast<int>(length),
               static_cast<int>(num_blocks));
        ret = axis_reg_write(st->axis_base, regs::kFpgaAcqEnable, word);
        // Lateness and loss figures start afresh with each stream.
        st->lateness = 0;
        st->lateness_max = 0;
        st->lateness_count = 0;
        st->lateness_sum = 0;
        st->lost_packets = 0;
    }
    st->sampling_status = 1;
    dev_info(&indio_dev->dev, "%s: %d, %u ,%d\n", __func__, static_cast<int>(length),
             st->sampling_size.load(std::memory_order_relaxed), static_cast<int>(st->sample_size));
    return ret;
}

int rt604k_adc_buffer_predisable(struct iio_dev* indio_dev) {
    struct adc_state* st = adc_state_of(indio_dev);
    int ret;

    // Only 1 is reset; after a first stream the number stays 0, so the next enable reaches 1.
    if (st->buffer_create_number == 1)
        st->buffer_create_number = -1;
    printk(KERN_ERR "buffer_predisable: buffer_create_number=%d\n", st->buffer_create_number);
    dev_info(&indio_dev->dev, "%s\n", __func__);
    {
        mutex_guard guard(st->lock);
        axis_reg_write(st->axis_base, regs::kFpgaAcqEnable, 0);
        ret = axis_reg_write(st->axis_base, regs::kFpgaTriggerMode, 0);
    }
    // Raised only after the stop writes, so handlers that claim idle are refused until the FPGA
    // has been told to stop.
    st->acquisition_idle.store(true, std::memory_order_relaxed);
    st->sampling_status = 0;
    return ret;
}

const struct iio_buffer_setup_ops rt604k_adc_buffer_setup_ops = {
    .preenable = nullptr,
    .postenable = rt604k_adc_buffer_postenable,
    .predisable = rt604k_adc_buffer_predisable,
    .postdisable = nullptr,
};

// Each block is requested at its full size, set before submission, and filled from device to
// memory.
int hw_submit_block(struct iio_dma_buffer_queue* queue, struct iio_dma_buffer_block* block) {
    block->bytes_used = block->size;
    return iio_dmaengine_buffer_submit_block(queue, block, DMA_DEV_TO_MEM);
}

const struct iio_dma_buffer_ops rt604k_dma_buffer_ops = {
    .submit = hw_submit_block,
    .abort = iio_dmaengine_buffer_abort,
};
