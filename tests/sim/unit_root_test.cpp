// Population of a unit root: the factory layout and defaults, idempotence over a user's changes,
// the platform's public key, and the errors the daemon reports.
#include <map>
#include <memory>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "kernel/crypto.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "userland_fixture.h"

namespace {

namespace fs = std::filesystem;
using tmtest::read_file;
using tmtest::write_file;

// Builds unit roots in a temporary directory with sim::populate_unit_root and checks what it
// leaves on disk. Tests that don't concern the key go through populate_without_key, which puts a
// key file in place before populating; the others call the populate function directly. The
// temporary directory belongs to the test object, so tests share no files with each other. Later
// tests populate the same root twice, plant links that lead out of it or make it unusable, and
// then compare files or expect exceptions.
class UnitRootTest : public ::testing::Test {
protected:
    // One level below the temporary directory, so a test can put a second unit or host files
    // beside it.
    fs::path root() const { return m_dir.path() / "unit"; }
    fs::path dir() const { return m_dir.path(); }
    // Skips the key generation where a test is not about the key.
    void populate_without_key(int channels) {
        // Has to come before the populate call: populating keeps a file that already exists, so it
        // finds this one and generates no key. Tests that parse or use the key have to populate
        // directly.
        write_file(root() / "etc/daq/keys/platform_public.pem", "stand-in\n");
        sim::populate_unit_root(root(), channels);
    }

private:
    tmtest::TempDir m_dir{"root"};
};

struct DefaultFile {
    // Relative, without a leading slash: joining an absolute path with operator/ would drop the
    // root and read the host's own file.
    const char* path;
    // Compared byte for byte, so the final newline counts.
    const char* content;
};

TEST_F(UnitRootTest, FreshRootHoldsTheFactoryFiles) {
    populate_without_key(8);
    const DefaultFile files[] = {
        {"sys/class/leds/ps-led4/trigger", "heartbeat\n"},
        {"sys/class/leds/ps-led5/trigger", "none\n"},
        {"sys/class/leds/ps-led6/brightness", "0\n"},
        {"sys/class/leds/ps-led6/delay_on", "500\n"},
        {"sys/class/leds/ps-led5/delay_off", "500\n"},
        {"sys/class/hwmon/hwmon0/name", "soc_temp\n"},
        {"sys/class/hwmon/hwmon0/temp1_input", "45012\n"},
        {"sys/class/hwmon/hwmon1/name", "w1_bus_master1\n"},
        {"sys/class/hwmon/hwmon1/temp1_input", "23125\n"},
        {"sys/devices/soc0/amba/e0002000.usb/ci_hdrc.0/udc/ci_hdrc.0/state", "not attached\n"},
        {"proc/sys/kernel/hostname", "tm2658\n"},
        {"etc/daq/network.conf", "mode=dhcp\nip=192.168.1.10\ngateway=192.168.1.1\nnetmask=255.255.255.0\n"
                                 "mac=00:0a:35:00:26:58\n"},
    };
    for (const auto& f : files)
        EXPECT_EQ(read_file(root() / f.path), f.content) << f.path;
    for (const char* d : {"tmp", "media/root", "etc/daq/adc", "root"})
        EXPECT_TRUE(fs::is_directory(root() / d)) << d;
    EXPECT_TRUE(fs::is_empty(root() / "media/root"));
    // Every hwmon entry has a name file: a scan of the directory never stops early.
    for (const auto& entry : fs::directory_iterator(root() / "sys/class/hwmon"))
        EXPECT_TRUE(fs::exists(entry.path() / "name")) << entry.path();
    // The trailing slash limits the search to mounts beneath the directory, the same text the
    // driver greps for.
    EXPECT_EQ(read_file(root() / "proc/mounts").find("/media/root/"), std::string::npos);
}

TEST_F(UnitRootTest, FactoryConfigurationFollowsTheChannelCount) {
    struct Case {
        int channels;
        const char* model;
        const char* hostname;
    };
    for (const Case& c : {Case{4, "Model=tm2654\n", "tm2654\n"}, Case{8, "Model=tm2658\n", "tm2658\n"}}) {
        // Without this the second case would find the first case's factory.ini and host name still
        // in place, since populating does not overwrite them.
        fs::remove_all(root());
        populate_without_key(c.channels);
        const std::string ini = read_file(root() / "etc/daq/adc/factory.ini");
        // With a start position of 0, rfind can match only at the very beginning, so this reads as
        // "starts with".
        EXPECT_EQ(ini.rfind("[Device]\n", 0), 0u);
        EXPECT_NE(ini.find(c.model), std::string::npos);
        EXPECT_NE(ini.find("ModbusPort=15502\n"), std::string::npos);
        EXPECT_NE(ini.find("SamplingFrequency=100000.000\n"), std::string::npos);
        // The section numbers end exactly at the channel count: for 4 channels [AIN4] is there and
        // [AIN5] is not.
        EXPECT_NE(ini.find("[AIN" + std::to_string(c.channels) + "]\n"), std::string::npos);
        EXPECT_EQ(ini.find("[AIN" + std::to_string(c.channels + 1) + "]\n"), std::string::npos);
        // Searched as one string, which also pins the order of the keys and that nothing stands
        // between them.
        EXPECT_NE(ini.find("[MIN2]\nTriggerLevel=0\nSave=Disable\nSource=VirtualCounter\n"),
                  std::string::npos);
        EXPECT_EQ(ini.find(' '), std::string::npos); // the unit's INI reader cuts values at spaces
        EXPECT_EQ(read_file(root() / "proc/sys/kernel/hostname"), c.hostname);
    }
}

TEST_F(UnitRootTest, PopulatingAgainKeepsWhatChangedAndRestoresWhatWentMissing) {
    populate_without_key(8);
    write_file(root() / "proc/sys/kernel/hostname", "renamed\n");
    write_file(root() / "sys/class/leds/ps-led5/trigger", "timer\n");
    write_file(root() / "etc/daq/adc/factory.ini", "[Device]\nModbusPort=502\n");
    write_file(root() / "etc/daq/adc/daily.ini", "[Device]\n");
    // A deleted file comes back with its factory value, while the edited ones above keep their new
    // text.
    fs::remove(root() / "sys/class/hwmon/hwmon1/temp1_input");
    fs::remove_all(root() / "tmp");

    sim::populate_unit_root(root(), 8);
    EXPECT_EQ(read_file(root() / "proc/sys/kernel/hostname"), "renamed\n");
    EXPECT_EQ(read_file(root() / "sys/class/leds/ps-led5/trigger"), "timer\n");
    EXPECT_EQ(read_file(root() / "etc/daq/adc/factory.ini"), "[Device]\nModbusPort=502\n");
    EXPECT_TRUE(fs::exists(root() / "etc/daq/adc/daily.ini"));
    EXPECT_EQ(read_file(root() / "sys/class/hwmon/hwmon1/temp1_input"), "23125\n");
    EXPECT_TRUE(fs::is_directory(root() / "tmp"));
    EXPECT_EQ(read_file(root() / "etc/daq/keys/platform_public.pem"), "stand-in\n");
}

TEST_F(UnitRootTest, ThePlatformKeyIsAPublicKeyOnly) {
    sim::populate_unit_root(root(), 4);
    const fs::path key_path = root() / "etc/daq/keys/platform_public.pem";
    const std::string pem = read_file(key_path);
    // An assertion that stops the test, because everything below works on this text.
    ASSERT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << pem;

    // The BIO reads directly from the string's buffer without copying it, so pem has to stay alive
    // and unchanged while the BIO is in use.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    // 1968 bits are 246 bytes, which is the length the encryption at the end of this test returns.
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1968);

    // No private half anywhere in the unit.
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).find("PRIVATE KEY"), std::string::npos) << entry.path();
        }
    }

    // The key stays the unit's key when the root is populated again, and is the platform's key
    // for every unit this process makes.
    sim::populate_unit_root(root(), 4);
    EXPECT_EQ(read_file(key_path), pem);
    // Another root and another channel count, yet the same key text: the key depends on neither.
    sim::populate_unit_root(dir() / "second", 8);
    EXPECT_EQ(read_file(dir() / "second/etc/daq/keys/platform_public.pem"), pem);

    // And the platform encryption of the kernel uses it.
    kernel::KernelOptions options;
    options.root = root();
    options.clock = std::make_unique<tmtest::ManualClock>();
    // Moved because the options own the clock through a unique_ptr and cannot be copied.
    kernel::Kernel k(std::move(options));
    // The encryption call takes no kernel argument, so the kernel has to be in scope before it.
    kernel::Scope scope(k);
    unsigned char out[256];
    // An RSA result is as long as the modulus, here 1968 / 8 = 246 bytes, however short the input
    // is. It fits the 256-byte buffer.
    EXPECT_EQ(iio_rsa_public_encrypt("hello", 5, out, 0), 246);
}

// Every entry beneath a directory, with the content of its files.
std::map<std::string, std::string> listing(const fs::path& top) {
    // Sorted by relative path, so two listings compare equal whatever order the directory is read
    // in. Directories are entered with empty text, which makes a new empty one show up too.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        out[fs::relative(entry.path(), top).string()] =
            entry.is_regular_file() ? read_file(entry.path()) : "";
    return out;
}

TEST_F(UnitRootTest, LinksOutOfTheRootAreLeftAsTheyAreAndNeverFollowed) {
    const fs::path outside = dir() / "outside";
    for (const char* d : {"adc", "leds", "keys", "tmp"})
        fs::create_directories(outside / d);
    write_file(outside / "hostname", "host-name\n");
    // The parents have to exist before links can be placed in them.
    fs::create_directories(root() / "etc/daq");
    fs::create_directories(root() / "sys/class");
    fs::create_directories(root() / "proc/sys/kernel");
    // Absolute links, and relative ones that climb out, to directories and to a file.
    fs::create_directory_symlink(outside / "adc", root() / "etc/daq/adc");
    fs::create_directory_symlink(outside / "keys", root() / "etc/daq/keys");
    // Resolved from the link's own directory, unit/sys/class: three steps up reach the temporary
    // directory. The tmp link below sits in the root itself and needs one.
    fs::create_directory_symlink("../../../outside/leds", root() / "sys/class/leds");
    fs::create_directory_symlink("../outside/tmp", root() / "tmp");
    fs::create_symlink(outside / "hostname", root() / "proc/sys/kernel/hostname");
    const auto before = listing(outside);

    // Called directly, since populate_without_key would itself write a key file through the keys
    // link and change the outside directory.
    sim::populate_unit_root(root(), 8);

    EXPECT_EQ(listing(outside), before);
    for (const char* link :
         {"etc/daq/adc", "etc/daq/keys", "sys/class/leds", "tmp", "proc/sys/kernel/hostname"})
        EXPECT_TRUE(fs::is_symlink(root() / link)) << link;
    // Everything else of the root is there.
    EXPECT_EQ(read_file(root() / "sys/class/hwmon/hwmon0/name"), "soc_temp\n");
    // Only the kernel's host name file is a link here; the one in etc is still written.
    EXPECT_EQ(read_file(root() / "etc/hostname"), "tm2658\n");
    EXPECT_TRUE(fs::is_directory(root() / "media/root"));
}

TEST_F(UnitRootTest, UnusableRootsAreReportedWithTheirPath) {
    write_file(dir() / "plain-file", "x");
    try {
        // No directory can be created beneath a regular file. A try block is used instead of
        // EXPECT_THROW because the message has to be inspected.
        sim::populate_unit_root(dir() / "plain-file" / "unit", 8);
        FAIL() << "a root beneath a file was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find((dir() / "plain-file").string()), std::string::npos) << e.what();
    }
    EXPECT_THROW(sim::populate_unit_root(dir() / "plain-file", 8), std::runtime_error);

    fs::create_directories(root() / "etc/daq/adc");
    // Without write permission the directory can be listed and entered, but no file can be created
    // in it.
    fs::permissions(root() / "etc/daq/adc", fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) { // root writes anyway
        EXPECT_THROW(populate_without_key(8), std::runtime_error);
    }
    // Write permission is restored first, so the directory can't be the cause of the next failure.
    fs::permissions(root() / "etc/daq/adc", fs::perms::owner_all);

    // A bad channel count is a caller's error and has its own exception type, apart from the
    // runtime_error for unusable paths.
    EXPECT_THROW(sim::populate_unit_root(root(), 6), std::invalid_argument);
}

} // namespace
