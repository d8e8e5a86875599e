// Status LEDs and IP recovery. The LED thread turns the LED status into settings of the LED class
// files of ps-led5 (online) and ps-led6 (offline); the IP-recovery thread counts polls at which the
// "ip" button reads pressed and, at the tenth, puts eth0 back on the unit's recovery address while
// ps-led4 is lit. Both sleep on the unit's clock between polls and run commands only on a change.
#include "driver/system/leds.h"

#include <atomic>

#include "driver/core/adc_state.h"
#include "driver/system/shell.h"
#include "kernel/clock.h"
#include "kernel/gpio.h"
#include "kernel/kthread.h"
#include "kernel/log.h"

namespace {

constexpr unsigned kLedPollMs = 1000;
constexpr unsigned kIpPollMs = 500;
// Polls with the button pressed that trigger a recovery: the counter must exceed this.
constexpr int kIpPressPolls = 9;
constexpr unsigned kRecoverHoldMs = 1000;

#define LED_ECHO(led, file, value) "/usr/bin/echo " value " > /sys/class/leds/" led "/" file
#define LED_OFF(led) LED_ECHO(led, "trigger", "none"), LED_ECHO(led, "brightness", "0")
#define LED_BLINK(led, ms)                                                                                   \
    LED_ECHO(led, "trigger", "timer"), LED_ECHO(led, "delay_on", ms), LED_ECHO(led, "delay_off", ms)

constexpr const char* kPowerOn[] = {LED_OFF("ps-led5"), nullptr};
constexpr const char* kCommunicationNormal[] = {LED_ECHO("ps-led5", "trigger", "none"),
                                                LED_ECHO("ps-led5", "brightness", "1"), LED_OFF("ps-led6"),
                                                nullptr};
constexpr const char* kOnlineWait[] = {LED_BLINK("ps-led5", "500"), LED_OFF("ps-led6"), nullptr};
constexpr const char* kOnlineRun[] = {LED_BLINK("ps-led5", "150"), LED_OFF("ps-led6"), nullptr};
constexpr const char* kNotSdCard[] = {LED_OFF("ps-led6"), LED_OFF("ps-led5"), nullptr};
constexpr const char* kOfflineWait[] = {LED_BLINK("ps-led6", "500"), LED_OFF("ps-led5"), nullptr};
constexpr const char* kOfflineRun[] = {LED_BLINK("ps-led6", "150"), LED_OFF("ps-led5"), nullptr};

constexpr u32 kOnline = 0;
constexpr u32 kOffline = 1;

// Each status belongs to one transfer mode; in the other mode it changes no LED.
struct led_pattern {
    u32 transfer_mode;
    const char* const* commands;
};
constexpr led_pattern kLedPatterns[] = {
    {kOnline, kPowerOn},    {kOnline, kCommunicationNormal}, {kOnline, kOnlineWait},  {kOnline, kOnlineRun},
    {kOffline, kNotSdCard}, {kOffline, kOfflineWait},        {kOffline, kOfflineRun},
};
static_assert(ARRAY_SIZE(kLedPatterns) == ARRAY_SIZE(led_status_items));

constexpr const char* kRecoverLedOn[] = {
    LED_ECHO("ps-led4", "trigger", "none"), LED_ECHO("ps-led4", "brightness", "1"),
    "/usr/sbin/network static 192.168.1.199 192.168.1.1 255.255.255.0", nullptr};
constexpr const char* kRecoverLedOff[] = {LED_ECHO("ps-led4", "brightness", "0"),
                                          LED_ECHO("ps-led4", "trigger", "heartbeat"), nullptr};

void run_all(const char* const* commands) {
    for (; *commands; ++commands)
        execute_shell_command(*commands, UMH_WAIT_PROC);
}

int led_status_get(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    return static_cast<int>(adc_state_of(indio_dev)->led_status.load(std::memory_order_relaxed));
}

// The LED thread applies the new status at its next poll.
int led_status_set(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    adc_state_of(indio_dev)->led_status.store(item, std::memory_order_relaxed);
    return 0;
}

int led_kthread(void* data) {
    struct adc_state* st = static_cast<struct adc_state*>(data);
    printk(KERN_INFO "ledThread start...\n");
    u32 mode = st->transfer_mode.load(std::memory_order_relaxed);
    u32 status = st->led_status.load(std::memory_order_relaxed);
    setLED(mode, status);
    while (!kthread_should_stop()) {
        const u32 new_status = st->led_status.load(std::memory_order_relaxed);
        const u32 new_mode = st->transfer_mode.load(std::memory_order_relaxed);
        if (new_status != status || new_mode != mode) {
            setLED(new_mode, new_status);
            status = new_status;
            mode = new_mode;
        }
        msleep(kLedPollMs);
    }
    return 0;
}

int ip_recover_kthread(void* data) {
    struct adc_state* st = static_cast<struct adc_state*>(data);
    // Counts polls that saw the button pressed, not consecutive ones.
    int presses = 0;
    while (!kthread_should_stop()) {
        if (gpiod_get_value(st->gpio_ip) == 1)
            ++presses;
        if (presses > kIpPressPolls) {
            run_all(kRecoverLedOn);
            msleep(kRecoverHoldMs);
            run_all(kRecoverLedOff);
            printk(KERN_INFO "IP Recover\n");
            presses = 0;
        }
        msleep(kIpPollMs);
    }
    return 0;
}

int start_thread(struct adc_state* st, int (*fn)(void*), const char* name, struct task_struct** task) {
    *task = kthread_create_on_node(fn, st, NUMA_NO_NODE, "%s", name);
    if (IS_ERR(*task)) {
        printk(KERN_INFO "%s failed\n", name);
        return static_cast<int>(PTR_ERR(*task));
    }
    wake_up_process(*task);
    return 0;
}

} // namespace

const char* const led_status_items[7] = {"PowerOn",   "CommunicationNormal", "OnlineWait", "OnlineRun",
                                         "NotSDCard", "OfflineWait",         "OfflineRun"};
const struct iio_enum led_status_enum = {led_status_items, 7, led_status_set, led_status_get};

int setLED(u32 transfer, u32 status) {
    printk(KERN_ERR "transfer= %d , status=%d \n", static_cast<int>(transfer), static_cast<int>(status));
    if (status >= ARRAY_SIZE(kLedPatterns))
        return -EINVAL;
    const led_pattern& pattern = kLedPatterns[status];
    if (pattern.transfer_mode == transfer)
        run_all(pattern.commands);
    return 0;
}

int ip_recover_kthread_init(struct adc_state* st) {
    return start_thread(st, ip_recover_kthread, "ip_recover_kthread", &st->ip_recover_task);
}

int led_kthread_init(struct adc_state* st) {
    return start_thread(st, led_kthread, "led_kthread", &st->led_task);
}
