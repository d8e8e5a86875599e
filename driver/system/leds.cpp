// LED status enumeration with its items. The LED status operations and the two threads are not
// part of this build yet: the thread starters start no thread, so removal finds none to stop.
#include "driver/system/leds.h"

namespace {
UNSUPPORTED_ENUM_GET(led_status_get)
UNSUPPORTED_ENUM_SET(led_status_set)
} // namespace

const char* const led_status_items[7] = {"PowerOn",   "CommunicationNormal", "OnlineWait", "OnlineRun",
                                         "NotSDCard", "OfflineWait",         "OfflineRun"};
const struct iio_enum led_status_enum = {led_status_items, 7, led_status_set, led_status_get};

int ip_recover_kthread_init(struct adc_state*) {
    return 0;
}
int led_kthread_init(struct adc_state*) {
    return 0;
}
