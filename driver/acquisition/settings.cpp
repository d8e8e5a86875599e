// Acquisition settings: device mode and status, the transfer mode with the offline recorder
// service, recording format and time, sampling and pretrigger sizes, the fixed figures of the data
// and the stream statistics that a streaming client reports back.
#include "driver/acquisition/settings.h"

#include <cstring>

#include "driver/acquisition/sampling_frequency.h"
#include "driver/config/ini.h"
#include "driver/config/profiles.h"
#include "driver/core/adc_init.h"
#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "kernel/log.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/umh.h"

namespace {

// Answers reads and writes of the acquisition attributes from FPGA registers, atomic fields of
// adc_state or fixed texts. Enumerations work on an item index through set and get functions,
// plain figures mostly through store_u32 and print_u32. Device mode, sampling size and pretrigger
// size are changed here only while acquisition_idle is set; a switch of the transfer mode instead
// stops a running stream itself and starts or stops the recorder service. The bit rate is computed
// anew at each read, and lateness reports are folded in under st->lock.
constexpr auto relaxed = std::memory_order_relaxed;

constexpr u32 kSamplingSizeMax = 4294967295u;
constexpr u32 kSaveTimeMin = 5;
constexpr u32 kSaveTimeMax = 3600;
constexpr u32 kRawAddress = 4352; // 0x1100, the first analog sample register
constexpr u32 kFreq2CountFast = 100;
constexpr u32 kFreq2CountSlow = 200;
// Equals 160 x 2^20 bits, or 20 MiB of samples a second; freq2count_read compares stream_bits
// against it.
constexpr u32 kFreq2CountThreshold = 167772160;
// led_status items set by the offline switch.
constexpr u32 kLedCommunicationNormal = 1;
constexpr u32 kLedOfflineWait = 5;

// Stores the index of an enumeration whose set only records it.
template <std::atomic<u32> adc_state::*field>
int store_index(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int index) {
    (adc_state_of(indio_dev)->*field).store(index, relaxed);
    return 0;
}
template <std::atomic<u32> adc_state::*field>
int load_index(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    return static_cast<int>((adc_state_of(indio_dev)->*field).load(relaxed));
}

ssize_t print_u32(char* buf, u32 value) {
    return scnprintf(buf, PAGE_SIZE, "%u\n", value);
}

// A stored unsigned figure: base 10, one trailing newline allowed.
template <std::atomic<u32> adc_state::*field>
ssize_t store_u32(struct iio_dev* indio_dev, const char* buf, size_t len) {
    unsigned int value;
    // A minus sign or stray text gives -EINVAL and a figure above 4294967295 gives -ERANGE; either
    // way the field keeps its old value.
    int ret = kstrtouint(buf, 10, &value);
    if (ret < 0)
        return ret;
    (adc_state_of(indio_dev)->*field).store(value, relaxed);
    return static_cast<ssize_t>(len);
}

int device_mode_get(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 mode;
    {
        mutex_guard guard(st->lock);
        axis_reg_read(st->axis_base, regs::kFpgaDeviceMode, &mode);
    }
    // The register value is the index into device_mode, so 0 is Slave and 1 is Master. A value
    // past the table, such as 7, becomes -EINVAL instead of an index.
    return mode < ARRAY_SIZE(device_mode) ? static_cast<int>(mode) : -EINVAL;
}

int device_mode_set(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int index) {
    struct adc_state* st = adc_state_of(indio_dev);
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    mutex_guard guard(st->lock);
    int ret = adc_init(st, static_cast<int>(index));
    if (ret < 0)
        return ret;
    // The re-initialisation sets the divider up for the rate measured after the reset: the rate
    // the unit was set to is programmed again, so that it streams at the rate it reports.
    const u32 mhz = st->sampling_frequency.load(std::memory_order_relaxed);
    return mhz ? adc_rate_apply(st, mhz, nullptr) : 0;
}

int device_status_get(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 version;
    mutex_guard guard(st->lock);
    axis_reg_read(st->axis_base, regs::kFpgaVersion, &version);
    return version ? 1 : 0;
}

// ---- The offline recorder service.

char kEnvShell[] = "SHELL=/bin/bash";
char kEnvPwd[] = "PWD=/root";
char kEnvLogname[] = "LOGNAME=root";
char kEnvHome[] = "HOME=/root";
char kEnvTerm[] = "TERM=xterm";
char kEnvUser[] = "USER=root";
char kEnvShlvl[] = "SHLVL=1";
char kEnvPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// A user-mode helper gets just the environment passed to it; the PATH entry lets the service lines
// call killall and systemctl by bare name. The nullptr ends the list, as execve requires.
char* kServiceEnv[] = {kEnvShell, kEnvPwd,   kEnvLogname, kEnvHome, kEnvTerm,
                       kEnvUser,  kEnvShlvl, kEnvPath,    nullptr};

char kBash[] = "/bin/bash";
char kDashC[] = "-c";
char kStartLine[] = "killall offline_daq & systemctl enable offline_daq & systemctl start offline_daq";
char kStopLine[] = "systemctl disable offline_daq & systemctl stop offline_daq & killall offline_daq";
char kRm[] = "/bin/rm";
char kMarker[] = "/etc/daq/adc/offline.ini";

// Hands the line to bash -c in user space. UMH_WAIT_EXEC returns once the program has been
// executed, so 0 means that bash was started and says nothing about how the commands in the line
// end.
int run_service_line(char* line) {
    char* argv[] = {kBash, kDashC, line, nullptr};
    return call_usermodehelper(kBash, argv, kServiceEnv, UMH_WAIT_EXEC);
}

// Runs rm by its full path, so an empty environment is enough. The wait again covers only the
// exec, so a marker that is already gone is not reported.
int remove_marker() {
    char* argv[] = {kRm, kMarker, nullptr};
    char* envp[] = {nullptr};
    return call_usermodehelper(kRm, argv, envp, UMH_WAIT_EXEC);
}

int transfer_mode_get(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    struct adc_state* st = adc_state_of(indio_dev);
    // Bit 0 alone decides, 0 for Online and 1 for Offline. The masked value is put back so that
    // later readers of the field see the same: a stored 3 becomes 1.
    const u32 mode = st->transfer_mode.load(relaxed) & 1;
    st->transfer_mode.store(mode, relaxed);
    return static_cast<int>(mode);
}

// Switches between the network client (Online) and the offline recorder (Offline). The service is
// started or stopped, and the marker profile written or removed, only on a real change of mode;
// any running stream is stopped first.
int transfer_mode_set(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, unsigned int index) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 running;
    axis_reg_read(st->axis_base, regs::kFpgaAcqEnable, &running);
    // Clearing the enable register stops the stream; acquisition_idle is set with it so that the
    // setters which refuse changes during acquisition accept them again.
    if (running == 1) {
        axis_reg_write(st->axis_base, regs::kFpgaAcqEnable, 0);
        st->acquisition_idle.store(true, relaxed);
    }
    st->offline_status.store(0, relaxed);

    const bool offline = index & 1;
    // Read before the field is overwritten below. Without this comparison a repeated write of the
    // same mode would start or stop the service again.
    const bool was_offline = st->transfer_mode.load(relaxed) == 1;
    if (!offline) {
        if (was_offline) {
            // Failures on the way to Online are only logged; the mode still changes.
            int ret = run_service_line(kStopLine);
            if (ret != 0)
                printk(KERN_ERR "Failed to disable service: %d\n", ret);
            ret = remove_marker();
            if (ret != 0)
                printk(KERN_ERR "Failed to remove file: %d\n", ret);
            st->led_status.store(kLedCommunicationNormal, relaxed);
        }
        st->transfer_mode.store(0, relaxed);
        return 0;
    }
    if (!was_offline) {
        ini_guard guard;
        // The whole configuration goes into the marker profile, marked Offline.
        ini_save_write(indio_dev, 0, chan, kOfflineIniName, std::strlen(kOfflineIniName));
        // The key is edited after the save because the save writes the file. On -EINVAL the
        // function leaves before the service is launched and before transfer_mode is stored, so
        // the mode stays as it was.
        if (ini_update_device_key(kOfflineIniPath, "TransferMode", "Offline") == -EINVAL)
            return -EINVAL;
        run_service_line(kStartLine);
        st->led_status.store(kLedOfflineWait, relaxed);
    }
    st->transfer_mode.store(1, relaxed);
    return 0;
}

} // namespace

// The order is the register's encoding, since device_mode_get returns the register value as the
// index.
const char* const device_mode[2] = {"Slave", "Master"};
const struct iio_enum device_mode_enum = {device_mode, 2, device_mode_set, device_mode_get};
// The device status is reported only: no set operation.
const char* const device_status[2] = {"Unavailable", "Available"};
const struct iio_enum device_status_enum = {device_status, 2, nullptr, device_status_get};
// Offline has to remain item 1, because the set and get functions take bit 0 of the index as the
// offline flag.
const char* const transfer_mode[2] = {"Online", "Offline"};
const struct iio_enum transfer_mode_enum = {transfer_mode, 2, transfer_mode_set, transfer_mode_get};
const char* const save_format[2] = {"bin", "csv"};
const struct iio_enum save_format_enum = {save_format, 2, store_index<&adc_state::save_format>,
                                          load_index<&adc_state::save_format>};
const char* const offline_mode[6] = {"Null",       "ContAcq",  "TriggerContAcq",
                                     "TriggerAcq", "TimerAcq", "LevelAcq"};
const struct iio_enum offline_mode_enum = {offline_mode, 6, store_index<&adc_state::offline_mode>,
                                           load_index<&adc_state::offline_mode>};
const char* const offline_status[2] = {"Disable", "Enable"};
const struct iio_enum offline_status_enum = {offline_status, 2, store_index<&adc_state::offline_status>,
                                             load_index<&adc_state::offline_status>};

// The register is the source of the figure. The copy in adc_state is refreshed under the same
// lock, so sampling_size_write cannot slip in between the read and the copy.
ssize_t sampling_size_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 size;
    {
        mutex_guard guard(st->lock);
        axis_reg_read(st->axis_base, regs::kFpgaSamplingSize, &size);
        st->sampling_size.store(size, relaxed);
    }
    return print_u32(buf, size);
}

ssize_t sampling_size_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                            const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    unsigned int size;
    const int ret = kstrtouint(buf, 10, &size);
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    if (ret < 0)
        return ret;
    mutex_guard guard(st->lock);
    st->sampling_size.store(size, relaxed);
    axis_reg_write(st->axis_base, regs::kFpgaSamplingSize, size);
    return static_cast<ssize_t>(len);
}

ssize_t sampling_size_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "0~%u\n", kSamplingSizeMax);
}

ssize_t pretrigger_sample_size_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                    char* buf) {
    return print_u32(buf, adc_state_of(indio_dev)->pretrigger_sample_size.load(relaxed));
}

ssize_t pretrigger_sample_size_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                     const char* buf, size_t len) {
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    return store_u32<&adc_state::pretrigger_sample_size>(indio_dev, buf, len);
}

ssize_t pretrigger_sample_size_available_read(struct iio_dev* indio_dev, uintptr_t,
                                              const struct iio_chan_spec*, char* buf) {
    // The upper bound is an eleventh of buffer_size, rounded down: 1048576 gives 95325.
    return scnprintf(buf, PAGE_SIZE, "0~%u\n", adc_state_of(indio_dev)->buffer_size / 11);
}

ssize_t save_time_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, adc_state_of(indio_dev)->save_time.load(relaxed));
}

ssize_t save_time_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                        size_t len) {
    long long value;
    // A signed 64-bit parse lets negative and large figures through to the clamp instead of
    // failing them. Thus 2 is stored as 5 and 7200 as 3600, while 4294967296 is cut to 0 and so
    // also stored as 5.
    const int ret = kstrtoll(buf, 10, &value);
    if (ret < 0)
        return ret;
    // The low 32 bits as unsigned, within the offered range (so -1 stores the maximum).
    u32 seconds = static_cast<u32>(value);
    if (seconds < kSaveTimeMin)
        seconds = kSaveTimeMin;
    if (seconds > kSaveTimeMax)
        seconds = kSaveTimeMax;
    adc_state_of(indio_dev)->save_time.store(seconds, relaxed);
    return static_cast<ssize_t>(len);
}

ssize_t save_time_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // These texts repeat kSaveTimeMin and kSaveTimeMax by hand, so a change of either constant has
    // to be made here as well.
    return scnprintf(buf, PAGE_SIZE, "%s~%s\n", "5", "3600");
}

ssize_t sampling_status_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 status;
    axis_reg_read(st->axis_base, regs::kFpgaAcqEnable, &status);
    st->sampling_status.store(status, relaxed);
    return print_u32(buf, status);
}

ssize_t sampling_status_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "0,1\n");
}

ssize_t raw_address_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, kRawAddress);
}

ssize_t axis_address_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, adc_state_of(indio_dev)->axis_address);
}

ssize_t resolution_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%s\n", "24");
}

ssize_t vref_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%s\n", "4.096");
}

ssize_t buffer_size_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, adc_state_of(indio_dev)->buffer_size);
}

ssize_t iio_buffer_size_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, adc_state_of(indio_dev)->iio_buffer_size);
}

ssize_t ring_buffer_size_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, adc_state_of(indio_dev)->ring_buffer_size);
}

namespace {

// Bits per second of the stream, in 32-bit arithmetic: (rate in Hz) x sample size x 8.
u32 stream_bits(const struct adc_state* st) {
    // The stored rate is in millihertz. 128000000 with 32-byte samples gives 128000 x 32 x 8 =
    // 32768000. Dividing first matters, as the undivided product of this example would already
    // exceed 32 bits.
    return (st->sampling_frequency.load(relaxed) / 1000) * st->sample_size.load(relaxed) * 8;
}

} // namespace

ssize_t freq2count_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    // The slower stream gets the larger figure. At 128 kHz with 32-byte samples, 32768000 bits lie
    // below the threshold and give 200; at 1 MHz, 256000000 bits give 100, as does a rate exactly
    // at the threshold.
    const u32 value = stream_bits(st) < kFreq2CountThreshold ? kFreq2CountSlow : kFreq2CountFast;
    st->freq2count.store(value, relaxed);
    return print_u32(buf, value);
}

// Prints the computed bit rate itself, not a flag; any decision based on it is left to the reader.
ssize_t tcp_no_delay_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, stream_bits(adc_state_of(indio_dev)));
}

ssize_t sample_size_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, adc_state_of(indio_dev)->sample_size.load(relaxed));
}

ssize_t sample_size_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                          size_t len) {
    return store_u32<&adc_state::sample_size>(indio_dev, buf, len);
}

ssize_t readable_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "1\n");
}

ssize_t writable_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "0\n");
}

ssize_t lateness_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, adc_state_of(indio_dev)->lateness.load(relaxed));
}

// Records one lateness report: the latest, the largest, and a running mean whose sum and count are
// halved before the sum would overflow, so old reports age out.
ssize_t lateness_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                       size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    unsigned int v;
    const int ret = kstrtouint(buf, 10, &v);
    if (ret < 0)
        return ret;
    // Maximum, sum and count are separate atomics, so only the lock makes the load, change and
    // store of all three one step when two reports arrive together.
    mutex_guard guard(st->lock);
    if (v > st->lateness_max.load(relaxed))
        st->lateness_max.store(v, relaxed);
    st->lateness.store(v, relaxed);
    u32 sum = st->lateness_sum.load(relaxed);
    u32 count = st->lateness_count.load(relaxed);
    // Halving both keeps their quotient nearly unchanged. With sum 4294967000, count 1000 and a
    // report of 500, the new sum would pass 4294967295, so 2147483500 and 500 are carried on and
    // 2147484000 and 501 stored; the mean moves from 4294967 to 4286395.
    if (count >= 0xFFFFFFFEu || sum >= 0xFFFFFFFFu - v) {
        sum >>= 1;
        count >>= 1;
    }
    st->lateness_sum.store(sum + v, relaxed);
    st->lateness_count.store(count + 1, relaxed);
    return static_cast<ssize_t>(len);
}

ssize_t lateness_avg_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    const u32 count = st->lateness_count.load(relaxed);
    // Before the first report the count is 0, and 0 is printed instead of dividing by it.
    return print_u32(buf, count ? st->lateness_sum.load(relaxed) / count : 0);
}

ssize_t lateness_max_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, adc_state_of(indio_dev)->lateness_max.load(relaxed));
}

ssize_t lost_packets_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return print_u32(buf, adc_state_of(indio_dev)->lost_packets.load(relaxed));
}

ssize_t lost_packets_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                           size_t len) {
    // Replaces the figure rather than adding to it, so the writer has to keep the running total;
    // writing 0 resets it.
    return store_u32<&adc_state::lost_packets>(indio_dev, buf, len);
}
