// The acquisition stream: the IIO buffer hooks that start and stop the FPGA stream, and the DMA
// block submission of the stream buffer.
#pragma once

#include "iio/buffer.h"
#include "iio/iio.h"
#include "kernel/types.h"

struct adc_state;

namespace stream {

// DMA buffer geometry: 128 blocks of 1 MiB on the channel "rx".
inline constexpr const char* kDmaChannel = "rx";
inline constexpr unsigned kNumBlocks = 128;
inline constexpr size_t kBlockSize = 1048576;

// The FPGA channel mask (bit i = AIN(i+1), 8 MIN1, 9 MIN2, 10 DIN1) of an IIO scan mask.
u32 fpga_channel_mask(u64 scan_mask, int channels_count);
// The acquisition enable word for a buffer length and the stream counter after its increment.
u32 enable_word(unsigned buffer_length, s32 buffer_create_number);

} // namespace stream

int rt604k_adc_buffer_postenable(struct iio_dev* indio_dev);
int rt604k_adc_buffer_predisable(struct iio_dev* indio_dev);
extern const struct iio_buffer_setup_ops rt604k_adc_buffer_setup_ops;

// Submits one block for the hardware to fill completely (device to memory).
int hw_submit_block(struct iio_dma_buffer_queue* queue, struct iio_dma_buffer_block* block);
extern const struct iio_dma_buffer_ops rt604k_dma_buffer_ops;
