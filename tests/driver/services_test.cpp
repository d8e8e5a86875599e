// Service settings on a booted unit: what each write keeps, what it writes into the factory
// configuration and the unit's files, the services it restarts, and the encryption result.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "driver/config/ini.h"
#include "driver/util/base64.h"
#include "kernel/errno.h"
#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"
#include "tests/support/temp_dir.h"

namespace {

using tmtest::BootedUnit;
namespace fs = std::filesystem;

// Drives the port, name, connection, client and encryption attributes of a booted unit and checks
// each outcome where it lands. A write goes in through write_attr, and its effects are then looked
// up in the attribute read back, the factory file, the simulated userland's service counts and
// journal, and the kernel log. Every test boots its own unit, so changes to files or services in
// one cannot reach another. The refusal tests take a file snapshot or a start count before the bad
// write, because they must show that nothing moved.
fs::path factory(BootedUnit& u) {
    return u.root() / "etc/daq/adc/factory.ini";
}

// The value of a [Device] key in the factory file, or "(none)".
std::string device_key(BootedUnit& u, const std::string& key) {
    // The file is read again on each call, so the result is what the driver last put on disk and
    // not a cached copy.
    const std::string text = tmtest::read_file(factory(u));
    const std::size_t device = text.find("[Device]\n");
    if (device == std::string::npos)
        return "(none)";
    // The section ends at the next line that opens with a bracket. A bracket inside a value, with
    // no newline before it, does not cut it short.
    const std::size_t end = text.find("\n[", device + 1);
    const std::string section =
        text.substr(device, end == std::string::npos ? std::string::npos : end - device);
    // The newline in front and the equals sign behind pin the whole key: "ModbusPort" cannot match
    // inside a longer key name. The first key is found too, because the section keeps the header's
    // own newline.
    const std::size_t at = section.find("\n" + key + "=");
    if (at == std::string::npos)
        return "(none)";
    // The match sits on the newline, so the value starts after it, the key and the equals sign:
    // for "ModbusPort" that is 10 + 2 = 12 characters on. For the section's last key no newline
    // follows; the length then becomes huge and substr stops at the end.
    const std::size_t start = at + key.size() + 2;
    return section.substr(start, section.find('\n', start) - start);
}

int modbus_starts(BootedUnit& u) {
    // The count keeps growing over the unit's life, so tests that write first note it and then
    // compare the difference.
    return u.unit().userland().service_start_count(sim::kModbusService);
}

TEST(ModbusPort, WriteRewritesTheFactoryFileAndRestartsTheServer) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("ModbusPort"), "15502\n");
    EXPECT_EQ(u.read_attr("ModbusPortAvailable"), "1~65535\n");
    const int starts = modbus_starts(u);
    EXPECT_EQ(u.write_attr("ModbusPort", "502\n"), 4);
    EXPECT_EQ(u.read_attr("ModbusPort"), "502\n");
    EXPECT_EQ(device_key(u, "ModbusPort"), "502");
    EXPECT_EQ(device_key(u, "DisplayName"), "Null"); // the rest of the file stays
    EXPECT_EQ(modbus_starts(u), starts + 1);
    EXPECT_EQ(u.log_level("!!! modbus_port_write  port=502"), kernel::LogLevel::Err);
    EXPECT_EQ(u.log_level("ModbusPort successfully set to 502 in factory.ini"), kernel::LogLevel::Info);
    const std::vector<sim::JournalEntry> journal = u.unit().userland().journal();
    bool restarted = false;
    for (const sim::JournalEntry& e : journal)
        restarted |= e.argv.size() == 3 && e.argv[2] == "systemctl restart Vuvuvu_riz_64.service";
    EXPECT_TRUE(restarted);
    EXPECT_FALSE(fs::exists(u.root() / "etc/daq/adc" / kIniStoreTemporary));
}

TEST(ModbusPort, TheServerComesBackOnTheNewPort) {
    BootedUnit u;
    EXPECT_EQ(u.unit().userland().modbus_listen_port(), 15502);
    ASSERT_EQ(u.write_attr("ModbusPort", "502"), 3);
    // This asks the simulated server itself, which shows that the restart came after the new port
    // was on disk.
    EXPECT_EQ(u.unit().userland().modbus_listen_port(), 502);
}

TEST(ModbusPort, AServerThatFailsToStartFailsTheWriteAndKeepsTheOldPort) {
    BootedUnit u;
    sim::Userland& userland = u.unit().userland();
    // Moving off the boot value first makes the old port 1502. A rollback that restored the
    // default 15502 would therefore be caught.
    ASSERT_EQ(u.write_attr("ModbusPort", "1502"), 4);
    const std::string file = tmtest::read_file(factory(u));
    const int starts = modbus_starts(u);
    userland.set_service_start_fails(sim::kModbusService, true);
    EXPECT_EQ(u.write_attr("ModbusPort", "502"), -EIO);
    EXPECT_EQ(u.read_attr("ModbusPort"), "1502\n");
    EXPECT_EQ(tmtest::read_file(factory(u)), file);
    EXPECT_FALSE(u.logged("ModbusPort successfully set to 502"));
    // Failed starts count as well, since the failure stays switched on through the attempt to go
    // back.
    EXPECT_EQ(modbus_starts(u), starts + 2); // the new port, then the old one again
    // Once the server starts again, the next write takes.
    userland.set_service_start_fails(sim::kModbusService, false);
    EXPECT_EQ(u.write_attr("ModbusPort", "502"), 3);
    EXPECT_EQ(userland.modbus_listen_port(), 502);
}

TEST(Settings, PersistedSettingsSurviveARestartOfTheDriver) {
    BootedUnit u;
    ASSERT_EQ(u.write_attr("ModbusPort", "4000"), 4);
    ASSERT_EQ(u.write_attr("DisplayName", "Hall-3"), 6);
    ASSERT_EQ(u.write_attr("Connection", "Ethernet"), 8);
    ASSERT_GT(u.write_attr("client_status", "10.0.0.9"), 0);
    // Unloading leaves the unit's files in place, so values seen after the load must have come
    // from disk.
    u.unload();
    ASSERT_EQ(u.load(), 0);
    EXPECT_EQ(u.read_attr("ModbusPort"), "4000\n");
    EXPECT_EQ(u.read_attr("DisplayName"), "Hall-3\n");
    EXPECT_EQ(u.read_attr("Connection"), "Ethernet\n");
    EXPECT_EQ(u.read_attr("client_status"), "\n"); // a client announces itself anew
}

TEST(ModbusPort, RangeAndFormat) {
    BootedUnit u;
    // Both ends of the range are accepted; the refusals below start just outside them.
    EXPECT_EQ(u.write_attr("ModbusPort", "1"), 1);
    EXPECT_EQ(u.write_attr("ModbusPort", "65535"), 5);
    // Taken after the two good writes, so that the refused ones must add no restart at all.
    const int starts = modbus_starts(u);
    EXPECT_EQ(u.write_attr("ModbusPort", "0"), -EINVAL);
    EXPECT_TRUE(u.logged("Port out of range (1-65535)"));
    // 70000 does not fit in 16 bits and gives -ERANGE, while 0 fits but is no valid port and gives
    // -EINVAL.
    EXPECT_EQ(u.write_attr("ModbusPort", "70000"), -ERANGE);
    EXPECT_EQ(u.write_attr("ModbusPort", "port"), -EINVAL);
    EXPECT_EQ(u.write_attr("ModbusPort", "502;reboot"), -EINVAL);
    // One trailing newline is tolerated, as the first test shows, but a second makes the text
    // invalid.
    EXPECT_EQ(u.write_attr("ModbusPort", "502\n\n"), -EINVAL);
    EXPECT_EQ(u.write_attr("ModbusPort", "-1"), -EINVAL);
    EXPECT_EQ(u.log_level("Invalid port format"), kernel::LogLevel::Info);
    EXPECT_EQ(u.read_attr("ModbusPort"), "65535\n");
    EXPECT_EQ(device_key(u, "ModbusPort"), "65535");
    EXPECT_EQ(modbus_starts(u), starts);
}

TEST(ModbusPort, FactoryValueIsTakenAtStartUpWithoutRestartOrRewrite) {
    std::string text;
    tmtest::BootOptions options;
    // The hook edits the file before the driver is probed, so the driver meets the changed port on
    // its first read. The text is captured by reference because the test later compares the file
    // with it.
    options.before_probe = [&](sim::Unit& unit) {
        const fs::path file = unit.root() / "etc/daq/adc/factory.ini";
        text = tmtest::read_file(file);
        const std::size_t at = text.find("ModbusPort=15502");
        // A failed ASSERT leaves just this lambda, not the test. The file then stays unedited and
        // the port check below fails.
        ASSERT_NE(at, std::string::npos);
        // 16 is the length of "ModbusPort=15502": 10 for the key, 1 for the equals sign and 5 for
        // the digits.
        text.replace(at, 16, "ModbusPort=4000");
        tmtest::write_file(file, text);
    };
    BootedUnit u(options);
    EXPECT_EQ(u.read_attr("ModbusPort"), "4000\n");
    EXPECT_EQ(modbus_starts(u), 0);
    // A byte-for-byte match shows that start-up took the port without saving the file again.
    EXPECT_EQ(tmtest::read_file(factory(u)), text);
    for (const sim::JournalEntry& e : u.unit().userland().journal())
        EXPECT_EQ(e.argv.back().find("systemctl"), std::string::npos) << e.argv.back();
}

TEST(ModbusPort, WithoutAFactoryFileTheWriteFailsAndChangesNothing) {
    BootedUnit u;
    // The file goes away after boot, so the settings are already in memory and it is the write
    // that has to notice the loss.
    fs::remove(factory(u));
    const int starts = modbus_starts(u);
    EXPECT_EQ(u.write_attr("ModbusPort", "502"), -EINVAL);
    // The log names the path as the unit sees it, without the host directory that holds the unit's
    // root.
    EXPECT_EQ(u.log_level("Failed to load INI file: /etc/daq/adc/factory.ini"), kernel::LogLevel::Err);
    EXPECT_EQ(u.read_attr("ModbusPort"), "15502\n");
    EXPECT_EQ(modbus_starts(u), starts);
    EXPECT_EQ(u.write_attr("DisplayName", "bench"), -EINVAL);
    EXPECT_EQ(u.read_attr("DisplayName"), "Null\n");
    EXPECT_EQ(u.write_attr("Connection", "Usb"), -EINVAL);
    EXPECT_EQ(u.read_attr("Connection"), "All\n");
    // The connection file must not appear when the factory file fails, or the two would disagree
    // about the mode.
    EXPECT_FALSE(fs::exists(u.root() / "etc/daq/adc/connection.txt"));
}

TEST(Settings, AFactoryFileThatCannotBeReplacedFailsEveryWriteAndKeepsTheOldValues) {
    BootedUnit u;
    const std::string before = tmtest::read_file(factory(u));
    // The temporary file of the replacement cannot be created where a directory stands.
    fs::create_directory(u.root() / "etc/daq/adc" / kIniStoreTemporary);
    const int starts = modbus_starts(u);
    EXPECT_LT(u.write_attr("ModbusPort", "502"), 0);
    EXPECT_LT(u.write_attr("DisplayName", "bench"), 0);
    EXPECT_LT(u.write_attr("Connection", "Usb"), 0);
    EXPECT_EQ(u.read_attr("ModbusPort"), "15502\n");
    EXPECT_EQ(u.read_attr("DisplayName"), "Null\n");
    EXPECT_EQ(u.read_attr("Connection"), "All\n");
    EXPECT_EQ(tmtest::read_file(factory(u)), before);
    EXPECT_EQ(modbus_starts(u), starts);
    EXPECT_FALSE(fs::exists(u.root() / "etc/daq/adc/connection.txt"));
}

TEST(DisplayName, IsKeptInTheFactoryFileCutTo255Characters) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("DisplayName"), "Null\n");
    EXPECT_EQ(u.read_attr("DisplayNameAvailable"), "String\n");
    // 14 characters and the newline make 15.
    EXPECT_EQ(u.write_attr("DisplayName", "Bench 3 (hall)\n"), 15);
    EXPECT_EQ(u.read_attr("DisplayName"), "Bench 3 (hall)\n");
    EXPECT_EQ(device_key(u, "DisplayName"), "Bench 3 (hall)");
    const std::string long_name(300, 'd');
    // The result is the full 300 although 255 are kept. A short count would make an ordinary
    // writer send the remaining 45 characters as a second name.
    EXPECT_EQ(u.write_attr("DisplayName", long_name), 300);
    EXPECT_EQ(u.read_attr("DisplayName"), std::string(255, 'd') + "\n");
    EXPECT_EQ(device_key(u, "DisplayName"), std::string(255, 'd'));
    EXPECT_TRUE(u.logged(" final_copy_len=255"));
    // The trace line carries the input before the cut, with its full length.
    EXPECT_EQ(u.log_level("!!! display_name_write  input_len=300 buf=" + long_name), kernel::LogLevel::Err);
}

TEST(DisplayName, ControlCharactersAreRefusedAndTheFileIsLeftAsItWas) {
    BootedUnit u;
    const std::string before = tmtest::read_file(factory(u));
    // A name is stored as one line of the file, so an accepted "x\nModbusPort=1" would add a key
    // line of its own. The text with the zero byte needs its length of 3 spelled out, since
    // construction from a plain literal stops at the zero. In the last case one newline may be
    // dropped, but the other remains and is refused.
    for (const std::string& bad :
         {std::string("x\nModbusPort=1"), std::string("x\r\n[Device]"), std::string("x\tModbusPort=1"),
          std::string("x\vy"), std::string("x\fy"), std::string("\x1b[2J"), std::string("x\x7f"),
          std::string("x\0y", 3), std::string("x\n\n")})
        EXPECT_EQ(u.write_attr("DisplayName", bad), -EINVAL) << bad;
    EXPECT_EQ(tmtest::read_file(factory(u)), before);
    EXPECT_EQ(u.read_attr("DisplayName"), "Null\n");
}

TEST(Connection, WritesTheItemIntoConnectionTxt) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("Connection"), "All\n");
    EXPECT_EQ(u.read_attr("ConnectionAvailable"), "All,Usb,Ethernet\n");
    EXPECT_EQ(u.write_attr("Connection", "Usb"), 3);
    // The file holds the bare item with no newline, even when the written text had one, as the
    // Ethernet write below shows.
    EXPECT_EQ(tmtest::read_file(u.root() / "etc/daq/adc/connection.txt"), "Usb");
    EXPECT_EQ(device_key(u, "Connection"), "Usb");
    EXPECT_EQ(u.read_attr("Connection"), "Usb\n");
    // The mode is the item's position in the available list, counted from 0: All is 0, Usb 1,
    // Ethernet 2.
    EXPECT_EQ(u.log_level("!!! connection_set  mode=1"), kernel::LogLevel::Err);
    EXPECT_TRUE(u.logged("!!! connection_get  mode=1"));
    EXPECT_EQ(u.write_attr("Connection", "Ethernet\n"), 9);
    EXPECT_EQ(tmtest::read_file(u.root() / "etc/daq/adc/connection.txt"), "Ethernet");
    EXPECT_EQ(u.write_attr("Connection", "Wifi"), -EINVAL);
    EXPECT_EQ(u.read_attr("Connection"), "Ethernet\n");
}

TEST(Connection, AnUnwritableConnectionFileIsLoggedAndTheModeStillSet) {
    BootedUnit u;
    // A directory in the file's place makes opening it for writing fail with EISDIR, which is the
    // -21 in the log line.
    fs::create_directory(u.root() / "etc/daq/adc/connection.txt");
    // Unlike a failure of the factory file, this one does not fail the write: the full count comes
    // back and the mode changes.
    EXPECT_EQ(u.write_attr("Connection", "Usb"), 3);
    EXPECT_TRUE(u.logged("Failed to open/create file /etc/daq/adc/connection.txt, error code: -21"));
    EXPECT_EQ(u.read_attr("Connection"), "Usb\n");
}

TEST(Settings, TwoClientsWritingAtOnceLoseNeitherChange) {
    BootedUnit u;
    constexpr int kRounds = 40;
    // Three writers, this thread, the next one and the test's own loop, change different keys of
    // one shared file. A save built on an older copy of the file would put back another writer's
    // previous value.
    std::thread ports([&] {
        for (int i = 1; i <= kRounds; ++i)
            EXPECT_GT(u.write_attr("ModbusPort", std::to_string(1000 + i)), 0);
    });
    std::thread names([&] {
        for (int i = 1; i <= kRounds; ++i)
            EXPECT_GT(u.write_attr("DisplayName", "name-" + std::to_string(i)), 0);
    });
    for (int i = 0; i < kRounds; ++i)
        EXPECT_GT(u.write_attr("Connection", i % 2 ? "Usb" : "Ethernet"), 0);
    // Both threads must have finished before the file is checked, as the last round decides the
    // expected values.
    ports.join();
    names.join();
    // The last port round writes 1000 + 40 = 1040.
    EXPECT_EQ(device_key(u, "ModbusPort"), std::to_string(1000 + kRounds));
    EXPECT_EQ(device_key(u, "DisplayName"), "name-" + std::to_string(kRounds));
    // The loop ends with i = 39, which is odd, so Usb is the last item written.
    EXPECT_EQ(device_key(u, "Connection"), "Usb");
    EXPECT_EQ(u.read_attr("ModbusPort"), std::to_string(1000 + kRounds) + "\n");
    EXPECT_EQ(u.read_attr("DisplayName"), "name-" + std::to_string(kRounds) + "\n");
}

TEST(ClientStatus, KeepsTheTextAsWrittenUpTo255Characters) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("client_status"), "\n");
    EXPECT_EQ(u.write_attr("client_status", "192.168.1.20 connected\n"), 23);
    // The stored text keeps its own newline and the read adds another, hence two.
    EXPECT_EQ(u.read_attr("client_status"), "192.168.1.20 connected\n\n");
    // At 256 characters the write still reports the full count, yet the earlier text stays. The
    // result alone does not tell whether the text was taken.
    EXPECT_EQ(u.write_attr("client_status", std::string(256, 'c')), 256);
    EXPECT_EQ(u.read_attr("client_status"), "192.168.1.20 connected\n\n");
    EXPECT_EQ(u.write_attr("client_status", std::string(255, 'c')), 255);
    EXPECT_EQ(u.read_attr("client_status"), std::string(255, 'c') + "\n");
    // A short text after a long one must leave no tail of the old one behind.
    EXPECT_EQ(u.write_attr("client_status", "short"), 5);
    EXPECT_EQ(u.read_attr("client_status"), "short\n");
}

std::string base64(const std::string& bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters, so the size is known
    // beforehand: 10 bytes give 4 * (12 / 3) = 16. The string is not trimmed afterwards, so this
    // size must be exact.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                  out.data());
    return out;
}

TEST(Encryption, StoresTheResultOfTheMessageAndReadsItAsBase64) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("Encryption"), "\n");
    EXPECT_EQ(u.read_attr("EncryptionAvailable"), "0\n");
    // The same message goes in with and without a trailing newline, and both forms must be
    // accepted.
    for (const std::string& text : {base64("hello unit"), base64("hello unit") + "\n"}) {
        ASSERT_EQ(u.write_attr("Encryption", text), static_cast<ssize_t>(text.size()));
        const std::string reading = *u.read_attr("Encryption");
        // The 246 result bytes encode to 246 / 3 * 4 = 328 characters without padding, and the
        // newline makes 329.
        ASSERT_EQ(reading.size(), 329u);
        EXPECT_EQ(reading.back(), '\n');
        std::vector<unsigned char> bytes(328);
        EXPECT_EQ(base64_decode(reading.data(), 328, bytes.data()), 246);
    }
    // The state counts the raw bytes, not the base64 characters.
    EXPECT_EQ(u.state()->encryption_length, 246u);
}

TEST(Encryption, BadOrOverLongTextFailsAndKeepsTheStoredResult) {
    BootedUnit u;
    ASSERT_GT(u.write_attr("Encryption", base64("first")), 0);
    const std::string stored = *u.read_attr("Encryption");
    // Text that does not decode gives -1, which is distinct from the -EMSGSIZE for text that is
    // too long.
    EXPECT_EQ(u.write_attr("Encryption", "not base64!"), -1);
    EXPECT_EQ(u.write_attr("Encryption", base64("x") + "\n\n"), -1);
    // 181 bytes is one more than the longest accepted message; the last write of this test shows
    // that 180 still passes.
    EXPECT_EQ(u.write_attr("Encryption", base64(std::string(181, 'm'))), -EMSGSIZE); // beyond one block
    EXPECT_EQ(u.write_attr("Encryption", base64(std::string(512, 'm'))), -EMSGSIZE);
    EXPECT_EQ(u.write_attr("Encryption", base64(std::string(513, 'm'))), -EMSGSIZE);
    EXPECT_EQ(u.write_attr("Encryption", std::string(4000, 'A')), -EMSGSIZE);
    // This comparison has to come before the final write, which succeeds and replaces the stored
    // result.
    EXPECT_EQ(u.read_attr("Encryption"), stored);
    EXPECT_EQ(u.write_attr("Encryption", base64(std::string(180, 'm'))), 240);
}

TEST(Encryption, WithoutTheKeyFileNothingIsStored) {
    BootedUnit u;
    // The key is removed after boot, so the write itself must find it missing.
    fs::remove(u.root() / "etc/daq/keys/platform_public.pem");
    EXPECT_EQ(u.write_attr("Encryption", base64("hello")), -ENOKEY);
    EXPECT_EQ(u.read_attr("Encryption"), "\n");
}

} // namespace
