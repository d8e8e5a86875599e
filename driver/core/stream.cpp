// The acquisition stream hooks and DMA block submission.
#include "driver/core/stream.h"

#include "driver/core/adc_state.h"
#include "kernel/errno.h"

u32 stream::fpga_channel_mask(u64, int) { return 0; }
u32 stream::enable_word(unsigned, s32) { return 0; }

int rt604k_adc_buffer_postenable(struct iio_dev*) { return -EOPNOTSUPP; }
int rt604k_adc_buffer_predisable(struct iio_dev*) { return -EOPNOTSUPP; }
const struct iio_buffer_setup_ops rt604k_adc_buffer_setup_ops = {
    .preenable = nullptr,
    .postenable = rt604k_adc_buffer_postenable,
    .predisable = rt604k_adc_buffer_predisable,
    .postdisable = nullptr,
};

int hw_submit_block(struct iio_dma_buffer_queue*, struct iio_dma_buffer_block*) { return -EOPNOTSUPP; }
const struct iio_dma_buffer_ops rt604k_dma_buffer_ops = {
    .submit = hw_submit_block,
    .abort = iio_dmaengine_buffer_abort,
};
