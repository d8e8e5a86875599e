// Population of a unit root: the directories and files a unit's filesystem holds when it leaves the
// factory. Only missing entries are created, so whatever a user or a test changed stays.
#include "sim/unit_root.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "sim/userland/files.h"
#include "sim/userland/state.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, const std::string& what, int err) {
    throw std::runtime_error("unit root: cannot " + what + " " + path.string() + ": " +
                             std::error_code(err, std::generic_category()).message());
}

void make_dir(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        fail(path, "create directory", ec.value());
    if (!fs::is_directory(path, ec))
        fail(path, "use directory", ENOTDIR);
}

// Entries inside the root go through its confined access: a link that leads out of the root
// (-EXDEV) is left as the user made it, and nothing is created through it.
void make_unit_dir(const files::UnitRoot& unit, const std::string& path) {
    int err = unit.make_dirs(path);
    if (err < 0 && err != -EXDEV)
        fail(unit.path() / path, "create directory", -err);
}

void add_file(const files::UnitRoot& unit, const std::string& path, const std::string& text) {
    int err = unit.write(path, text, files::WriteMode::CreateOnly);
    if (err < 0 && err != -EEXIST && err != -EXDEV)
        fail(unit.path() / path, "write", -err);
}

// The unit's factory configuration: the default settings of every section, the model word of the
// unit's channel count, and the service settings that persist there.
std::string factory_ini(int channels) {
    std::string text = "[Device]\n";
    text += std::string("Model=") + (channels == 8 ? "tm2658" : "tm2654") + "\n";
    text += "DeviceMode=Master\nDio1Data=0\nPretriggerSampleSize=0\n";
    for (int i = 1; i <= 4; ++i)
        text += "Pwm" + std::to_string(i) + "CarrierFrequency=1.000\nPwm" + std::to_string(i) +
                "DutyCycle=0.000000000000\n";
    text += "Encoder1Max=4294967295\nEncoder2Max=4294967295\n";
    for (int i = 1; i <= 4; ++i)
        text += "Counter" + std::to_string(i) + "Max=4294967295\n";
    text += "VirtualCounterMax=4294967295\nVirtualTimerInterval=0\nSamplingFrequency=100000.000\n"
            "TriggerSource=DIN1.1\nTriggerMode=Default\nSamplingSize=4294967295\nSaveFormat=bin\nSaveTime=5\n"
            "ModbusPort=15502\nDisplayName=Null\nConnection=All\n";
    for (int c = 1; c <= channels; ++c)
        text += "[AIN" + std::to_string(c) +
                "]\nAccelSensitivity=0.05\nTriggerLevel=0.00000000\nFilterType=Sinc\nSincOrder=3\n"
                "Sinc3With50Hz60HzRejection=Disable\nWidebandBandwidthScale=0.433\nInputType=Differential\n"
                "InputTypeAvailable=Differential,SingleEnded,IEPE,Current,PE\nInputRange=10.000\n"
                "GainCalibration=1.000000000\nOffsetCalibration=0.00000000\nSave=Disable\nRsense=250\n";
    for (int m = 1; m <= 2; ++m)
        text += "[MIN" + std::to_string(m) + "]\nTriggerLevel=0\nSave=Disable\nSource=VirtualCounter\n";
    return text;
}

// A fresh RSA key pair of which only the public half is kept: the unit encrypts for the platform and
// never holds the private key. 1968 bits, so that one encrypted block is exactly the 246 bytes the
// unit stores and reports as its encryption result.
std::string generate_public_key_pem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1968), EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("unit root: cannot generate the platform key pair");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
        throw std::runtime_error("unit root: cannot encode the platform public key");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The platform's key is one for every unit: roots populated by one process share the pair made
// for the first of them (which also spares a test suite a key generation per unit).
const std::string& platform_public_key_pem() {
    static const std::string pem = generate_public_key_pem();
    return pem;
}

} // namespace

void populate_unit_root(const fs::path& root, int channels) {
    if (channels != 4 && channels != 8)
        throw std::invalid_argument("unit root: a unit has 4 or 8 channels, not " + std::to_string(channels));
    make_dir(root);
    const files::UnitRoot unit(root);

    static const char* const kDirs[] = {
        "etc/daq/adc",
        "etc/daq/keys",
        "tmp",
        "root",
        "media/root",
        "proc/sys/kernel",
        "sys/class/hwmon/hwmon0",
        "sys/class/hwmon/hwmon1",
        "sys/devices/soc0/amba/e0002000.usb/ci_hdrc.0/udc/ci_hdrc.0",
        "signals", // recordings the analog inputs can play (the control device's `file`)
    };
    for (const char* dir : kDirs)
        make_unit_dir(unit, dir);

    // Status LEDs: ps-led4 beats while the unit runs; ps-led5 (online) and ps-led6 (offline) start dark.
    for (const char* led : {"ps-led4", "ps-led5", "ps-led6"}) {
        const std::string dir = std::string("sys/class/leds/") + led;
        make_unit_dir(unit, dir);
        bool heartbeat = std::string(led) == "ps-led4";
        add_file(unit, dir + "/trigger", heartbeat ? "heartbeat\n" : "none\n");
        add_file(unit, dir + "/brightness", "0\n");
        add_file(unit, dir + "/max_brightness", "1\n");
        add_file(unit, dir + "/delay_on", "500\n");
        add_file(unit, dir + "/delay_off", "500\n");
    }

    // hwmon0 is the SoC's own sensor; hwmon1 a one-wire sensor on bus master 1 (a DS18B20 on DIO1).
    add_file(unit, "sys/class/hwmon/hwmon0/name", "soc_temp\n");
    add_file(unit, "sys/class/hwmon/hwmon0/temp1_input", "45012\n");
    add_file(unit, "sys/class/hwmon/hwmon1/name", "w1_bus_master1\n");
    add_file(unit, "sys/class/hwmon/hwmon1/temp1_input", "23125\n");

    add_file(unit, "sys/devices/soc0/amba/e0002000.usb/ci_hdrc.0/udc/ci_hdrc.0/state", "not attached\n");

    // Nothing is mounted under /media/root until media are inserted.
    add_file(unit, "proc/mounts",
             "/dev/root / ext4 rw,relatime 0 0\n"
             "proc /proc proc rw,relatime 0 0\n"
             "sysfs /sys sysfs rw,relatime 0 0\n"
             "tmpfs /tmp tmpfs rw,relatime 0 0\n");

    const std::string hostname = channels == 8 ? "tm2658" : "tm2654";
    add_file(unit, "proc/sys/kernel/hostname", hostname + "\n");
    add_file(unit, "etc/hostname", hostname + "\n");
    add_file(unit, "etc/daq/network.conf", format_network_conf(NetworkConfig{}));
    add_file(unit, "etc/daq/adc/factory.ini", factory_ini(channels));

    const std::string key = "etc/daq/keys/platform_public.pem";
    struct stat st {};
    if (unit.status(key, st, files::FollowLast::No) == -ENOENT)
        add_file(unit, key, platform_public_key_pem());
}

} // namespace sim
