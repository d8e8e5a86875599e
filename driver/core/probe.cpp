// Probe turns the "tm2658_adc" SPI device into a working acquisition unit: it claims the lines,
// maps the FPGA window, finds the second ADC, starts the ADC chips, registers the IIO device and
// writes the start-up values. Removal releases what the managed resources do not.
#include "driver/core/probe.h"

#include <cstring>
#include <new>

#include "driver/acquisition/trigger.h"
#include "driver/config/profiles.h"
#include "driver/core/adc_init.h"
#include "driver/core/adc_state.h"
#include "driver/core/channels.h"
#include "driver/core/module.h"
#include "driver/core/regs.h"
#include "driver/core/stream.h"
#include "driver/io/pwm.h"
#include "driver/system/leds.h"
#include "iio/buffer.h"
#include "kernel/errno.h"
#include "kernel/gpio.h"
#include "kernel/io.h"
#include "kernel/kernel.h"
#include "kernel/kthread.h"
#include "kernel/log.h"
#include "kernel/of.h"
#include "kernel/string.h"

// Registering the driver record lets the SPI core call the probe, which constructs adc_state in
// the IIO device's private area and then runs the claim steps, each leaving its result in that
// state for the next. The FPGA window has to be mapped before the version read and the default
// writes, and adc_init runs before the IIO registration, which picks the channel set from
// channels_count. Once the window is mapped, each failing step unmaps it before its error is
// returned. The helper threads start near the end, and probe_done is raised last. Removal finds
// the same state again through the SPI device's driver data.
struct module __this_module = {kModuleName};

namespace {

constexpr const char* kIioDeviceName = "tm2658_adc";
constexpr const char* kImpedanceDefault = "100M";
constexpr const char* kInputTypesDefault = "Differential,SingleEnded,IEPE,Current";
// Has four items, like the list of names above; set_text_defaults copies both into every slot, so
// they should change together.
constexpr const char* kInputTypeValuesDefault = "0,2,4,6";
constexpr const char* kDisplayNameDefault = "Null";
constexpr u32 kMaxSamplingFrequency = 1496000000;
constexpr u32 kBufferSize = 33554432;
constexpr u32 kStreamBufferSize = 134217728;
constexpr u32 kFreq2CountDefault = 100;
constexpr u32 kModbusPortDefault = 15502;
// The lowest mode the stream writes to the FPGA while it runs: the post-enable hook raises 0 to 1.
constexpr u32 kTriggerModeDefault = 1;

// The lines of the SPI device, in the order they are claimed.
struct gpio_claim {
    const char* con_id;
    enum gpiod_flags flags;
    // A pointer to member, so that one loop can store each descriptor in its own field of the
    // state.
    struct gpio_desc* adc_state::*field;
};
// Output lines are driven low at the moment they are claimed; "ip" is the one input.
constexpr gpio_claim kGpioClaims[] = {
    {"reset", GPIOD_OUT_LOW, &adc_state::gpio_reset},
    {"pdn", GPIOD_OUT_LOW, &adc_state::gpio_pdn},
    {"mode", GPIOD_OUT_LOW, &adc_state::gpio_mode},
    {"dclkmode", GPIOD_OUT_LOW, &adc_state::gpio_dclkmode},
    {"dclkio", GPIOD_OUT_LOW, &adc_state::gpio_dclkio},
    {"slavemode", GPIOD_OUT_LOW, &adc_state::gpio_slavemode},
    {"slavedclkmode", GPIOD_OUT_LOW, &adc_state::gpio_slavedclkmode},
    {"slavedclkio", GPIOD_OUT_LOW, &adc_state::gpio_slavedclkio},
    {"ip", GPIOD_IN, &adc_state::gpio_ip},
};

// Clearing the pointer makes a second call do nothing, so error paths and removal can share this.
void unmap_window(struct adc_state* st) {
    if (st->axis_base) {
        iounmap(st->axis_base);
        st->axis_base = nullptr;
    }
}

// Start-up values of the FPGA: 1 Hz PWM carriers, the analog front-end word, a 10 ms trigger
// output pulse. Caller holds st->lock.
void write_fpga_defaults(struct adc_state* st) {
    u32 clk;
    // The register holds ticks per second, so the value itself is a one-second period and a
    // hundredth of it lasts 10 ms: with a 100 MHz timebase, 100000000 and 1000000 ticks.
    axis_reg_read(st->axis_base, regs::kFpgaTimebase, &clk);
    for (unsigned n = 1; n <= 4; ++n)
        axis_reg_write(st->axis_base, regs::kFpgaPwmPeriod(n), clk);
    axis_reg_write(st->axis_base, regs::kFpgaFrontEndLow, regs::kFrontEndLowDefault);
    axis_reg_write(st->axis_base, regs::kFpgaFrontEndHigh, regs::kFrontEndHighDefault);
    axis_reg_write(st->axis_base, regs::kFpgaTriggerOutputWidth, clk / 100);
}

// Fills all ADC_MAX_CHANNEL_SLOTS slots whatever the model's channel count. Each copy is bounded
// by its destination, so a longer default would be cut short but still terminated.
void set_text_defaults(struct adc_state* st) {
    strlcpy(st->impedance_available, kImpedanceDefault, sizeof(st->impedance_available));
    st->offline_mode = 0;
    for (unsigned slot = 0; slot < ADC_MAX_CHANNEL_SLOTS; ++slot) {
        strlcpy(st->impedance[slot], kImpedanceDefault, sizeof(st->impedance[slot]));
        strlcpy(st->input_type_available[slot], kInputTypesDefault, sizeof(st->input_type_available[slot]));
        strlcpy(st->input_type_available_value[slot], kInputTypeValuesDefault,
                sizeof(st->input_type_available_value[slot]));
        st->input_range_requested[slot] = 0;
        st->input_range_applied[slot] = 0;
    }
}

// Takes the address of the state's task field so that it can clear it. A thread that never started
// is null and is skipped; otherwise kthread_stop waits until the thread has exited.
void stop_thread(struct task_struct** task) {
    if (*task) {
        kthread_stop(*task);
        *task = nullptr;
    }
}

} // namespace

// Stops at the first line that fails. Lines claimed before it are device-managed and need no
// release here.
int gpio_register(struct iio_dev* indio_dev) {
    struct adc_state* st = adc_state_of(indio_dev);
    for (const gpio_claim& claim : kGpioClaims) {
        struct gpio_desc* desc = devm_gpiod_get_optional(&st->spi->dev, claim.con_id, claim.flags);
        // An absent optional line comes back as null, which is no error: the field then stays null
        // and the loop goes on.
        if (IS_ERR(desc))
            return static_cast<int>(PTR_ERR(desc));
        st->*claim.field = desc;
    }
    return 0;
}

int axis_register(struct iio_dev* indio_dev) {
    struct adc_state* st = adc_state_of(indio_dev);
    // The lookup takes a reference on the node, which every path below has to drop with
    // of_node_put.
    struct device_node* np = of_parse_phandle(st->spi->dev.of_node, "axis", 0);
    if (!np)
        return -1;
    // The node's "reg" is the window's physical address, one cell.
    u32 address;
    // With minimum and maximum both 1, success returns the number of cells read, so only a
    // negative result means failure.
    int ret = of_property_read_variable_u32_array(np, "reg", &address, 1, 1);
    if (ret < 0) {
        of_node_put(np);
        return -1;
    }
    st->axis_address = address;
    st->axis_base = ioremap(address, regs::kFpgaWindowSize);
    of_node_put(np);
    // Nothing answers at that address: the unit cannot run without its register window.
    if (!st->axis_base)
        return -ENOMEM;
    return 0;
}

int __spi_of_device_match(struct device* dev, const void* node) {
    return dev->of_node == node;
}

// Goes from the "slave-name" string to a device-tree node and from there to the SPI device made
// from that node. Any missing link fails the probe, since there is no fallback to a single ADC.
int slave_register(struct iio_dev* indio_dev) {
    struct adc_state* st = adc_state_of(indio_dev);
    struct device* dev = &st->spi->dev;
    const char* name;
    int ret = of_property_read_string(dev->of_node, "slave-name", &name);
    if (ret < 0) {
        dev_err(dev, "%s: of_property_read_string failed\n", __func__);
        return ret;
    }
    // A null starting point searches the whole device tree.
    struct device_node* np = of_find_node_by_name(nullptr, name);
    if (!np) {
        dev_err(dev, "%s: of_find_node_by_name failed\n", __func__);
        return -ENXIO;
    }
    struct device* slave = bus_find_device(&spi_bus_type, nullptr, np, __spi_of_device_match);
    // The node served only as the search key, so its reference is dropped whether or not a device
    // was found.
    of_node_put(np);
    if (!slave) {
        dev_err(dev, "%s: of_find_spi_device_by_node failed\n", __func__);
        return -ENXIO;
    }
    st->slave_spi = to_spi_device(slave);
    return 0;
}

int adc_iio_device_register(struct iio_dev* indio_dev) {
    struct adc_state* st = adc_state_of(indio_dev);
    // Set first because the buffer allocation below uses this parent as its managing device.
    indio_dev->dev.parent = &st->spi->dev;
    indio_dev->name = kIioDeviceName;
    indio_dev->modes = INDIO_DIRECT_MODE | INDIO_BUFFER_HARDWARE;
    // A channel count other than 4 or 8 yields null here and 0 channels on the next line.
    indio_dev->channels = rt604k_adc_channels_get(st->channels_count);
    indio_dev->num_channels = rt604k_adc_channels_num_get(st->channels_count);
    indio_dev->info = adc_info_get();
    indio_dev->setup_ops = &rt604k_adc_buffer_setup_ops;

    init_trigger_source_enum(st);

    struct iio_buffer* buffer =
        devm_iio_dmaengine_buffer_alloc(indio_dev->dev.parent, stream::kDmaChannel, &rt604k_dma_buffer_ops,
                                        indio_dev, stream::kNumBlocks, stream::kBlockSize);
    if (IS_ERR(buffer))
        return static_cast<int>(PTR_ERR(buffer));
    // The buffer is attached before registration, which is what exposes the device and its buffer
    // to clients.
    int ret = iio_device_attach_buffer(indio_dev, buffer);
    if (ret < 0)
        return ret;
    return __devm_iio_device_register(&st->spi->dev, indio_dev, THIS_MODULE);
}

// Runs only the destructor: the memory belongs to the IIO device allocation, so deleting the
// pointer would be wrong.
static void destroy_state(void* data) {
    static_cast<struct adc_state*>(data)->~adc_state();
}

int adc_probe(struct spi_device* spi) {
    struct iio_dev* indio_dev = devm_iio_device_alloc(&spi->dev, sizeof(struct adc_state));
    if (!indio_dev)
        return -ENOMEM;
    // The state holds mutexes and atomics: it is constructed in the private area, every field
    // value-initialised to zero, and destroyed before the area is freed.
    struct adc_state* st = new (iio_priv(indio_dev)) adc_state();
    // Managed actions run in reverse order, so the destructor runs before the area allocated above
    // is freed and after resources acquired later are released. If adding the action fails, the
    // destructor runs at once.
    int ret = devm_add_action_or_reset(&spi->dev, destroy_state, st);
    if (ret < 0)
        return ret;

    spi_set_drvdata(spi, indio_dev);
    st->spi = spi;
    // The mutexes must be ready before any later step takes them; adc_init below already runs
    // under st->lock.
    mutex_init(&st->lock);
    for (struct mutex& output : st->output_lock)
        mutex_init(&output);

    ret = gpio_register(indio_dev);
    if (ret < 0) {
        dev_err(&spi->dev, "gpio_register() failed\n");
        return ret;
    }
    ret = axis_register(indio_dev);
    if (ret < 0) {
        dev_err(&spi->dev, "axis_register() failed\n");
        return ret;
    }

    u32 version;
    axis_reg_read(st->axis_base, regs::kFpgaVersion, &version);
    dev_info(&spi->dev, "version: %u\n", version);

    ret = slave_register(indio_dev);
    if (ret < 0) {
        dev_err(&spi->dev, "slave_register() failed\n");
        unmap_window(st);
        return ret;
    }

    {
        // The register access functions do not lock, so the lock is held over the whole chip
        // start-up and released before the IIO registration.
        mutex_guard guard(st->lock);
        ret = adc_init(st, ADC_MODE_SLAVE);
    }
    dev_info(&spi->dev, "channels_count: %d\n", st->channels_count);
    if (ret < 0) {
        dev_err(&spi->dev, "adc_init() failed\n");
        unmap_window(st);
        return ret;
    }

    ret = adc_iio_device_register(indio_dev);
    if (ret < 0) {
        dev_err(&spi->dev, "adc_iio_device_register() failed\n");
        unmap_window(st);
        return ret;
    }

    st->offline_save_directory[0] = '\0';
    st->sampling_status = 0;
    st->trigger_mode = kTriggerModeDefault;
    dev_info(&spi->dev, "register success\n");

    st->max_sampling_frequency = kMaxSamplingFrequency;
    // The first stream raises this to 0, which leaves the restart bit out of its enable word.
    st->buffer_create_number = -1;
    st->offline_status = 0;
    st->led_status = 0;

    {
        mutex_guard guard(st->lock);
        write_fpga_defaults(st);
    }

    set_text_defaults(st);

    st->acquisition_idle = true;
    // Stays set while factory_init and pwm_init run, and is cleared right after them.
    st->init_in_progress = true;
    st->modbus_port = kModbusPortDefault;
    st->probe_done = false;
    st->connection = 0;
    strlcpy(st->display_name, kDisplayNameDefault, sizeof(st->display_name));
    for (unsigned c = 0; c < ADC_MAX_ANALOG_CHANNELS; ++c)
        st->rsense[c] = 1;

    factory_init(indio_dev);
    pwm_init(indio_dev);
    st->init_in_progress = false;

    // Failure here is only logged; the probe still succeeds without this thread.
    if (ip_recover_kthread_init(st) < 0)
        dev_info(&spi->dev, "ip_recover_kthread_init() failed\n");

    st->buffer_size = kBufferSize;
    st->iio_buffer_size = kStreamBufferSize;
    st->ring_buffer_size = kStreamBufferSize;
    st->freq2count = kFreq2CountDefault;
    st->lateness = 0;
    st->lost_packets = 0;

    led_kthread_init(st);

    st->probe_done = true;
    printk(KERN_INFO "tm2658_adc: probe succeed\n");
    return 0;
}

// Handles by hand the window, the two threads and the stream buffer. The GPIO lines and the state
// record are device-managed and are released after this returns.
int adc_remove(struct spi_device* spi) {
    struct iio_dev* indio_dev = static_cast<struct iio_dev*>(spi_get_drvdata(spi));
    struct adc_state* st = adc_state_of(indio_dev);

    unmap_window(st);
    stop_thread(&st->ip_recover_task);
    stop_thread(&st->led_task);

    // Freeing detaches the buffer from the device, so no client can enable it any more; a stream
    // still running is stopped without the hooks, whose window is already unmapped.
    if (indio_dev->buffer)
        iio_dmaengine_buffer_free(indio_dev->buffer);
    return 0;
}

namespace {

// The empty entry ends the table; the SPI core stops matching at it.
const struct spi_device_id adc_id[] = {
    {"tm2658_adc", 0},
    {{0}, 0},
};

// Each unit that loads the driver registers its own driver record on its own bus: the SPI core
// writes its bus and owner into the record, so units in one process must not share one.
struct adc_driver_record {
    struct spi_driver driver = {
        .id_table = adc_id,
        .probe = adc_probe,
        .remove = adc_remove,
        .driver = {.name = kSpiDriverName, .bus = nullptr, .owner = nullptr},
    };
};

// Returns the same record on each call within one unit, so exit unregisters exactly what init
// registered.
struct spi_driver* unit_driver() {
    return &kernel::current().extension<adc_driver_record>().driver;
}

} // namespace

int tm2658_adc_driver_init(void) {
    return __spi_register_driver(THIS_MODULE, unit_driver());
}

void tm2658_adc_driver_exit(void) {
    driver_unregister(&unit_driver()->driver);
}
