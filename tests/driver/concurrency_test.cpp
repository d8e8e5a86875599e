// Handlers run one thread per client: several threads writing and reading the front-end and trigger
// settings of one unit, also while a stream starts and stops, read back only values some writer
// set. The thread-sanitizer build sees every access to the driver state these handlers share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "iio/attr.h"
#include "iio/buffer.h"
#include "kernel/errno.h"
#include "tests/support/booted_unit.h"

namespace {

using tmtest::BootedUnit;

// One attribute: the texts writers put into it and the texts a read may give.
struct Setting {
    std::string file;
    std::vector<std::string> written;
    std::set<std::string> reads;
};

std::string ain1(const char* attr) {
    return std::string("in_voltage0_AIN1_") + attr;
}

// The requests map to four different ranges, so each reads back as itself.
Setting input_range() {
    return {ain1("InputRange"),
            {"1", "2.5", "5", "10"},
            {"1.00000000\n", "2.50000000\n", "5.00000000\n", "10.00000000\n"}};
}
// Within the narrowest of those ranges, so no write is refused and no read is limited.
Setting trigger_level() {
    return {ain1("TriggerLevel"), {"0.5", "-0.25"}, {"0.50000000\n", "-0.25000000\n"}};
}
Setting input_type() {
    return {ain1("InputType"), {"Differential", "SingleEnded"}, {"Differential\n", "SingleEnded\n"}};
}

// Runs `threads` clients, each cycling through the settings: a write of the next text, then a read
// of every setting. A write may be refused only with one of `refusals`; a read must succeed with
// one of its texts. Returns the first mismatch seen, or an empty string.
std::string run_clients(iio_dev* dev, const std::vector<Setting>& settings, int threads, int rounds,
                        const std::set<ssize_t>& refusals = {}) {
    std::atomic<bool> failed{false};
    std::vector<std::string> mismatch(static_cast<std::size_t>(threads));
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            std::string& bad = mismatch[static_cast<std::size_t>(t)];
            char page[iio::kPageSize];
            for (int r = 0; r < rounds && !failed.load(); ++r) {
                for (const Setting& s : settings) {
                    const std::string& text = s.written[static_cast<std::size_t>(r + t) % s.written.size()];
                    ssize_t ret = iio::attr_write(dev, s.file, text.data(), text.size());
                    if (ret != static_cast<ssize_t>(text.size()) && !refusals.count(ret))
                        bad = s.file + " write " + text + ": " + std::to_string(ret);
                    for (const Setting& read : settings) {
                        ret = iio::attr_read(dev, read.file, page);
                        std::string got = ret < 0 ? std::to_string(ret) : std::string(page, ret);
                        if (!read.reads.count(got))
                            bad = read.file + " read " + got;
                    }
                    if (!bad.empty()) {
                        failed = true;
                        return;
                    }
                }
            }
        });
    }
    for (std::thread& c : clients)
        c.join();
    for (const std::string& m : mismatch)
        if (!m.empty())
            return m;
    return {};
}

// With AIN1 as trigger source, every range and level change also rewrites the level register.
void prepare(BootedUnit& u, const std::vector<Setting>& settings) {
    ASSERT_EQ(u.write_attr("TriggerSource", "AIN1"), 4);
    for (const Setting& s : settings)
        ASSERT_GT(u.write_attr(s.file, s.written[0]), 0) << s.file;
}

TEST(Concurrency, TwoClientsOfTypeRangeAndLevelReadWhatAWriterSet) {
    BootedUnit u(tmtest::model(8));
    const std::vector<Setting> settings = {input_type(), input_range(), trigger_level()};
    prepare(u, settings);
    EXPECT_EQ(run_clients(u.dev(), settings, 2, 400), "");
}

// A stream that starts and stops beside the clients: front-end changes are refused with -EBUSY while
// it runs; everything read is still a value some writer set.
TEST(Concurrency, ClientsBesideAStreamThatStartsAndStops) {
    BootedUnit u(tmtest::model(8));
    iio_dev* dev = u.dev();
    const std::vector<Setting> settings = {
        input_type(),
        input_range(),
        trigger_level(),
        {"SamplingFrequency", {"1000", "2000"}, {"1000.000\n", "2000.000\n"}},
        {"TriggerSource", {"AIN1", "MIN1", "DIO1.2"}, {"AIN1\n", "MIN1\n", "DIO1.2\n"}},
        {"TriggerMode", {"Posedge", "MultiEdge"}, {"Posedge\n", "MultiEdge\n"}},
        {"in_count8_MIN1_TriggerLevel", {"3", "7"}, {"3\n", "7\n"}},
        {ain1("Save"), {"Enable", "Disable"}, {"Enable\n", "Disable\n"}},
    };
    prepare(u, settings);
    ASSERT_EQ(iio::buffer_set_scan_mask(dev, 0x3), 0);
    ASSERT_EQ(iio::buffer_set_length(dev, 4096), 0);

    std::atomic<bool> done{false};
    std::thread stream([&] {
        while (!done.load()) {
            EXPECT_EQ(iio::buffer_enable(dev), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(iio::buffer_disable(dev), 0);
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(run_clients(dev, settings, 3, 60, {-EBUSY}), "");
    done = true;
    stream.join();
}

} // namespace
