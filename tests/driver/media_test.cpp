// Removable media on a booted unit: the SoC's USB and SD status bits, and the save directories
// listed from the mount table and "/media/root".
#include <gtest/gtest.h>

#include <algorithm>

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include "kernel/errno.h"
#include "sim/soc.h"
#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"

namespace {

using tmtest::BootedUnit;

// Appends, so the mounts already in the table stay. The temporary stream is closed at the end of
// the statement, which puts the lines in the file before the next attribute read.
void append_mounts(BootedUnit& u, const std::string& lines) {
    std::ofstream(u.root() / "proc/mounts", std::ios::app) << lines;
}

// The entries of the unit's "/media/root" in the order the directory yields them.
std::vector<std::string> media_dirs(BootedUnit& u) {
    std::vector<std::string> names;
    DIR* dir = ::opendir((u.root() / "media/root").c_str());
    // If the directory cannot be opened, `dir` is null, the condition yields null and the result
    // is an empty list.
    while (struct dirent* e = dir ? ::readdir(dir) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (dir)
        ::closedir(dir);
    return names;
}

// With nothing mounted the list is only its line feed, and an inserted card reads "Inserted", not
// "Ready".
TEST(SaveDirectories, NothingMountedListsNothing) {
    BootedUnit u;
    std::filesystem::create_directories(u.root() / "media/root/SD"); // a directory, not a mount point
    EXPECT_EQ(u.read_attr("OfflineSaveDirectoryAvailable"), "\n");
    EXPECT_EQ(u.read_attr("TfCardStatus"), "Inserted\n");
    // The mount query ran; the LED thread may have added its own commands after it.
    const std::vector<sim::JournalEntry> journal = u.unit().userland().journal();
    // The shell command is the last argument of its entry. The check for an empty argv comes first
    // because back() needs at least one element.
    EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const sim::JournalEntry& e) {
        return !e.argv.empty() && e.argv.back() == "cat /proc/mounts | grep /media/root/ > /tmp/mounts";
    }));
}

// Each entry is the device name without "/dev/" followed directly by its mount point, such as
// "sda1/media/root/USB". The order of a directory is up to the host's file system, so the expected
// text is built from the same directory instead of being fixed.
TEST(SaveDirectories, MountedCardAndStickAreListedInDirectoryOrder) {
    BootedUnit u;
    u.unit().userland().mount_media("sda1", "USB");
    u.unit().userland().mount_media("mmcblk0", "SD");
    std::filesystem::create_directories(u.root() / "media/root/spare");
    std::string want;
    // "spare" exists as a directory but has no mount, so it must not appear in the list.
    for (const std::string& dir : media_dirs(u))
        if (dir != "spare")
            want += (want.empty() ? "" : ",") + std::string(dir == "USB" ? "sda1" : "mmcblk0") +
                    "/media/root/" + dir;
    EXPECT_EQ(u.read_attr("OfflineSaveDirectoryAvailable"), want + "\n");
    EXPECT_EQ(u.read_attr("TfCardStatus"), "Ready\n");

    // Without the card the status stays "Ready", because a mounted sda1 is enough for it.
    u.unit().userland().unmount_media("SD");
    EXPECT_EQ(u.read_attr("OfflineSaveDirectoryAvailable"), "sda1/media/root/USB\n");
    EXPECT_EQ(u.read_attr("TfCardStatus"), "Ready\n"); // the stick's first partition
}

TEST(SaveDirectories, NamesWithBlanksAreDecoded) {
    BootedUnit u;
    // The mount table writes a blank inside a path as \040, since blanks separate its fields;
    // undecoded, the name would match no directory.
    u.unit().userland().mount_media("sdb1", "my disk");
    EXPECT_EQ(u.read_attr("OfflineSaveDirectoryAvailable"), "sdb1/media/root/my disk\n");
    EXPECT_EQ(u.read_attr("TfCardStatus"), "Inserted\n"); // neither mmcblk0 nor sda1
}

// The partition is listed like any other mount, but for the status its name is not taken as
// mmcblk0.
TEST(SaveDirectories, CardPartitionIsNotReady) {
    BootedUnit u;
    u.unit().userland().mount_media("mmcblk0p1", "SD");
    EXPECT_EQ(u.read_attr("OfflineSaveDirectoryAvailable"), "mmcblk0p1/media/root/SD\n");
    EXPECT_EQ(u.read_attr("TfCardStatus"), "Inserted\n");
}

TEST(SaveDirectories, MalformedAndOverLongMountLinesAreSkipped) {
    BootedUnit u;
    // Both directories exist, so whether an entry is listed depends on its mount line alone.
    std::filesystem::create_directories(u.root() / "media/root/USB");
    std::filesystem::create_directories(u.root() / "media/root/odd\\name");
    // Mixes over-long fields, missing fields, an empty device name and a mount point without a
    // name with two usable lines. In "odd\134name" the octal escape stands for a backslash and
    // matches the directory made above. The usable sda1 line comes last and has no line feed, so
    // it also shows that the bad lines before it do not stop the reading.
    append_mounts(u, "/dev/" + std::string(5000, 's') + " /media/root/USB vfat rw 0 0\n" +
                         "/dev/sdz1 /media/root/" + std::string(5000, 'U') + " vfat rw 0 0\n" +
                         "/media/root/USB\n" + "/dev/ /media/root/USB vfat rw 0 0\n" +
                         "/dev/sdy1 /media/root/ vfat rw 0 0\n" + "/dev/sdx1\n" + "garbage \\\\\\\n" +
                         "/dev/sdw1 /media/root/odd\\134name vfat rw 0 0\n" +
                         "/dev/sdv1 /media/root/odd\\name vfat\n" + "/dev/sda1 /media/root/USB vfat rw 0 0");
    const std::string list = *u.read_attr("OfflineSaveDirectoryAvailable");
    EXPECT_NE(list.find("sda1/media/root/USB"), std::string::npos) << list;
    EXPECT_NE(list.find("sdw1/media/root/odd\\name"), std::string::npos) << list;
    // "\n" is not an escape: the backslash is dropped and "oddname" names no directory.
    EXPECT_EQ(list.find("sdv1"), std::string::npos) << list;
    EXPECT_EQ(list.find("sdz1"), std::string::npos) << list;
    // Looks for a short piece of the 5000-character device name, so a cut-off remainder of it
    // would be found too.
    EXPECT_EQ(list.find("sss"), std::string::npos) << list;
    EXPECT_EQ(u.read_attr("TfCardStatus"), "Ready\n");
}

TEST(SaveDirectories, ListStaysWithinAPage) {
    BootedUnit u;
    // The 40 entries would need 4980 bytes with their separators: 10 of 123 and 30 of 125. That is
    // more than the 4096-byte page, so some have to be left out.
    for (int i = 0; i < 40; ++i)
        u.unit().userland().mount_media("sd" + std::to_string(i),
                                        "stick-" + std::string(100, 'a' + i % 26) + std::to_string(i));
    const std::string list = *u.read_attr("OfflineSaveDirectoryAvailable");
    EXPECT_LE(list.size(), 4096u);
    EXPECT_EQ(list.back(), '\n');
    // An entry left out must not leave its separator behind.
    EXPECT_NE(list[list.size() - 2], ',');
    // Whole entries only.
    for (std::size_t at = 0; at < list.size();) {
        // The last entry ends at the line feed instead of a comma; stepping past it brings `at` to
        // the size of the list and ends the loop.
        std::size_t end = list.find_first_of(",\n", at);
        EXPECT_EQ(list.compare(at, 2, "sd"), 0);
        EXPECT_NE(list.substr(at, end - at).find("/media/root/stick-"), std::string::npos);
        at = end + 1;
    }
}

// The mount table still names sda1, yet both attributes behave as if nothing were mounted: a mount
// counts only if its directory is found under "/media/root".
TEST(SaveDirectories, WithoutTheMediaDirectoryTheListIsEmpty) {
    BootedUnit u;
    u.unit().userland().mount_media("sda1", "USB");
    std::filesystem::remove_all(u.root() / "media/root");
    EXPECT_EQ(u.read_attr("OfflineSaveDirectoryAvailable"), "\n");
    EXPECT_EQ(u.read_attr("TfCardStatus"), "Inserted\n");
}

// A raw value of the SD present-state register and the status it must give.
struct CardCase {
    const char* name;
    u32 present_state;
    const char* reading;
};

class CardStatus : public ::testing::TestWithParam<CardCase> {};

// The two detect bits are 0x10000 and 0x40000. Either alone reads "Removed", and the other bits of
// the register make no difference. Nothing is mounted here, so "Ready" cannot occur.
TEST_P(CardStatus, BothDetectBitsMeanInserted) {
    BootedUnit u;
    u.unit().soc().sd_present_state().set_value(GetParam().present_state);
    EXPECT_EQ(u.read_attr("TfCardStatus"), std::string(GetParam().reading) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Bits, CardStatus,
                         ::testing::Values(CardCase{"both", 0x50000, "Inserted"},
                                           CardCase{"with_others", 0xFFFFFFFF, "Inserted"},
                                           CardCase{"inserted_only", 0x10000, "Removed"},
                                           CardCase{"pin_only", 0x40000, "Removed"},
                                           CardCase{"none", 0, "Removed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Changes the slot on a running unit, so each read must take the state anew. The refused write
// leaves the reading as it was.
TEST(CardStatus, FollowsTheSlot) {
    BootedUnit u;
    u.unit().soc().set_sd_card(sim::SdCard::Removed);
    EXPECT_EQ(u.read_attr("TfCardStatus"), "Removed\n");
    u.unit().soc().set_sd_card(sim::SdCard::Inserted);
    EXPECT_EQ(u.read_attr("TfCardStatus"), "Inserted\n");
    EXPECT_EQ(u.write_attr("TfCardStatus", "Ready"), -EPERM);
    EXPECT_EQ(u.read_attr("TfCardStatus"), "Inserted\n");
}

// One bit decides: set means "Device", clear means "Host".
TEST(UsbOtgStatus, IsTheIdInput) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("UsbOtgStatus"), "Device\n");
    u.unit().soc().set_usb_role(sim::UsbRole::Host);
    EXPECT_EQ(u.read_attr("UsbOtgStatus"), "Host\n");
    // Every bit except the ID bit is set here, and below only the ID bit, so a reading that
    // depended on another bit would fail one of the two.
    u.unit().soc().usb_otg_status().set_value(~sim::kUsbOtgIdDevice);
    EXPECT_EQ(u.read_attr("UsbOtgStatus"), "Host\n");
    u.unit().soc().usb_otg_status().set_value(sim::kUsbOtgIdDevice);
    EXPECT_EQ(u.read_attr("UsbOtgStatus"), "Device\n");
    EXPECT_EQ(u.write_attr("UsbOtgStatus", "Host"), -EPERM);
    EXPECT_EQ(u.read_attr("UsbOtgStatus"), "Device\n");
}

} // namespace
