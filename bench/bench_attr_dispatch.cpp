// Attribute dispatch on a device with 500 published attributes (trivial handler), through the IIO
// core's one name index as each view takes it: a network client's request (the channel by id, then
// the attribute by the name the client sends, then the read through the view), a file's path (the
// file tree), and the look-up alone, against the bare handler call measured in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "iio/attr.h"
#include "iio/iio.h"
#include "iio/view.h"
#include "kernel/kernel.h"
#include "tests/support/bare_unit.h"

namespace {

// Returns the length 2 with no terminating NUL and ignores every argument but the page, so nearly
// all the time measured around it is dispatch.
ssize_t trivial_read(iio_dev*, uintptr_t, const iio_chan_spec*, char* buf) {
    buf[0] = '1';
    buf[1] = '\n';
    return 2;
}

// 10 analog channels with 40 per-channel attributes each, the first also carrying 100
// device-wide ones: 500 files, names as long as the unit's real ones.
class Fixture {
public:
    // The three counts give 10 * 40 + 100 = 500 files, the number BM_AttrReadByName checks for;
    // change them together with that check.
    static constexpr int kChannels = 10;
    static constexpr int kPerChannel = 40;
    static constexpr int kDeviceWide = 100;

    Fixture() {
        for (int i = 0; i < kPerChannel; ++i)
            m_names.push_back("Sinc3With50Hz60HzRejection" + std::to_string(i));
        for (int i = 0; i < kDeviceWide; ++i)
            m_names.push_back("TriggerOutputWidthAvailable" + std::to_string(i));
        for (int i = 0; i < kPerChannel; ++i)
            m_per_channel.push_back({m_names[i].c_str(), IIO_SEPARATE, trivial_read, nullptr, 0});
        m_first = m_per_channel;
        for (int i = 0; i < kDeviceWide; ++i)
            m_first.push_back(
                {m_names[kPerChannel + i].c_str(), IIO_SHARED_BY_ALL, trivial_read, nullptr, 0});
        m_per_channel.push_back({});
        m_first.push_back({});
        m_extend.reserve(kChannels);
        for (int c = 0; c < kChannels; ++c) {
            m_extend.push_back("AIN" + std::to_string(c + 1));
            iio_chan_spec chan{};
            chan.type = IIO_VOLTAGE;
            chan.channel = c;
            chan.scan_index = c;
            chan.indexed = 1;
            chan.extend_name = m_extend.back().c_str();
            chan.ext_info = c == 0 ? m_first.data() : m_per_channel.data();
            m_chans.push_back(chan);
        }

        kernel::Scope scope(m_unit.kernel());
        m_dev = devm_iio_device_alloc(&m_unit.parent, 64);
        m_dev->channels = m_chans.data();
        m_dev->num_channels = kChannels;
        __devm_iio_device_register(&m_unit.parent, m_dev, nullptr);
        for (const iio::PublishedAttr& a : iio::published_attrs(m_dev))
            m_files.emplace_back(a.file_name);
    }

    iio_dev* dev() const { return m_dev; }
    const std::vector<std::string>& files() const { return m_files; }

private:
    tmtest::BareUnit m_unit;
    // These vectors point into one another: channels into the extend names and both attribute
    // lists, the lists into m_names. None may change once the constructor has run.
    std::vector<std::string> m_names;
    std::vector<std::string> m_extend;
    std::vector<iio_chan_spec_ext_info> m_per_channel;
    std::vector<iio_chan_spec_ext_info> m_first;
    std::vector<iio_chan_spec> m_chans;
    iio_dev* m_dev = nullptr;
    std::vector<std::string> m_files;
};

// Built on the first call, which each benchmark makes before its timed loop.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Every file in turn by its path, so the look-up cannot ride on one cached name.
void BM_AttrReadByName(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.files().size() != 500) {
        state.SkipWithError("the device does not publish 500 files");
        return;
    }
    // Views into the fixture's strings, made ahead of the loop so that no pass builds a string.
    std::vector<std::string_view> names(f.files().begin(), f.files().end());
    char page[iio::kPageSize];
    size_t i = 0;
    for (auto _ : state) {
        ssize_t n = iio::attr_read(f.dev(), names[i], page);
        benchmark::DoNotOptimize(n);
        if (++i == names.size())
            i = 0;
    }
    state.counters["files"] = static_cast<double>(names.size());
}
BENCHMARK(BM_AttrReadByName);

// A network client's read: what the server does for "READ DEVICE [INPUT CHANNEL] ATTR".
void BM_ClientAttrRead(benchmark::State& state) {
    Fixture& f = fixture();
    const iio::DeviceView& view = *iio::device_view(f.dev());
    struct Request {
        iio::FileClass file_class;
        std::string channel; // id, for a channel attribute
        std::string attr;
    };
    std::vector<Request> requests;
    for (const iio::ViewChannel& ch : view.channels)
        for (int k : ch.attrs)
            requests.push_back({iio::FileClass::Channel, ch.id, std::string(view.files[k].name)});
    for (int k : view.device_attrs)
        requests.push_back({iio::FileClass::Device, "", std::string(view.files[k].name)});
    char page[iio::kPageSize];
    size_t i = 0;
    for (auto _ : state) {
        const Request& r = requests[i];
        int ch =
            r.file_class == iio::FileClass::Channel ? iio::view_find_channel(f.dev(), false, r.channel) : -1;
        const iio::ViewFile* file = iio::view_find(f.dev(), r.file_class, ch, r.attr);
        benchmark::DoNotOptimize(iio::view_read(f.dev(), *file, page));
        if (++i == requests.size())
            i = 0;
    }
    state.counters["requests"] = static_cast<double>(requests.size());
}
BENCHMARK(BM_ClientAttrRead);

// Look-up alone, by file path.
void BM_FindAttr(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<std::string_view> names(f.files().begin(), f.files().end());
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(iio::find_attr(f.dev(), names[i]));
        if (++i == names.size())
            i = 0;
    }
}
BENCHMARK(BM_FindAttr);

// Baseline: the handler called directly through its descriptor, no look-up, no unit scope.
void BM_HandlerCallBaseline(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<iio::PublishedAttr>& attrs = iio::published_attrs(f.dev());
    char page[iio::kPageSize];
    size_t i = 0;
    for (auto _ : state) {
        const iio::PublishedAttr& a = attrs[i];
        // Reaches the handler through each entry in turn, so the cost of walking 500 descriptors
        // is in the baseline too.
        benchmark::DoNotOptimize(a.ext->read(f.dev(), a.ext->private_data, a.chan, page));
        if (++i == attrs.size())
            i = 0;
    }
}
BENCHMARK(BM_HandlerCallBaseline);

} // namespace

BENCHMARK_MAIN();
