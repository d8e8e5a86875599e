// Recorded signals for the analog inputs: a file of the unit root's signals/ directory (the capture
// tool's CSV or .npy, or a WAV file) parsed once into one column of float samples at the file's own
// rate, which a channel then plays sample-and-hold, looping or holding its last value.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/types.h"

namespace sim {

// The directory of the unit root that holds the files the inputs can play.
inline constexpr const char* kSignalsDir = "signals";
// The largest file taken (2 GiB: a 10-million-row CSV of eight channels fits), and the most
// samples one column may hold (2^25, 128 MiB as float).
inline constexpr u64 kMaxSignalFileBytes = u64(2) << 30;
inline constexpr u64 kMaxSignalSamples = u64(1) << 25;

// The memory the loads of recordings may take. A load takes its share before it allocates anything
// and gives it back when it ends: the file's bytes (read whole) and twice the most its column can
// need as floats (the column as it is parsed and as it is kept). One load takes at most
// kMaxSignalLoadBytes (2.25 GiB, a 2 GiB file); the loads of the whole process together no more
// than that: a load that would go past it is refused (-ENOMEM) rather than started.
inline constexpr u64 kMaxSignalLoadBytes = kMaxSignalFileBytes + 2 * kMaxSignalSamples * sizeof(float);

class SignalLoadBudget {
public:
    explicit SignalLoadBudget(u64 bytes) : m_limit(bytes) {}
    SignalLoadBudget(const SignalLoadBudget&) = delete;
    SignalLoadBudget& operator=(const SignalLoadBudget&) = delete;

    // The share of a load of a file of `file_bytes`.
    static u64 share_of(u64 file_bytes);
    // Takes `bytes` when they fit beside the loads under way; false (nothing taken) when not.
    bool take(u64 bytes);
    void give(u64 bytes);
    u64 limit() const { return m_limit; }
    u64 in_use() const;

    // The one budget of the process: its address space is shared by every unit in it.
    static SignalLoadBudget& process();

private:
    const u64 m_limit;
    mutable std::mutex m_mutex; // guards m_used
    u64 m_used = 0;
};

class SignalFile {
public:
    // `source` is what the file reads back as ("NAME:COLUMN"); `period_ns` the spacing of the
    // samples (1 ns at least).
    SignalFile(std::string source, std::vector<float> samples, double period_ns);

    const std::string& source() const { return m_source; }
    u64 size() const { return m_samples.size(); }
    const float* data() const { return m_samples.data(); }
    double period_ns() const { return m_period_ns; }

    // The sample position (not yet wrapped) at dt_ns after the first sample started playing:
    // sample i holds from i x period on. A time that falls less than a thousandth of the spacing
    // (plus the nanosecond that scan times are rounded down by) before a sample's start already
    // takes it, so a scan clock at the file's own rate meets sample n at scan n in spite of
    // rounding in the time column.
    u64 position(u64 dt_ns) const { return static_cast<u64>(std::min(place(dt_ns), 1.8e19)); }
    // The same before it is rounded down: position is its whole part.
    double place(u64 dt_ns) const { return (static_cast<double>(dt_ns) + 1.0) * m_per_ns + kLead; }
    double samples_per_ns() const { return m_per_ns; }
    // The sample that plays at `position`: past the end a looping file starts again, another
    // holds its last sample.
    u64 index(u64 position, bool loop) const {
        if (position < size())
            return position;
        return loop ? position % size() : size() - 1;
    }
    float at(u64 dt_ns, bool loop) const { return m_samples[index(position(dt_ns), loop)]; }

    // How far before a sample's start it is taken, in samples.
    static constexpr double kLead = 1e-3;

private:
    std::string m_source;
    std::vector<float> m_samples;
    double m_period_ns;
    double m_per_ns; // samples per nanosecond
};

// The longest reason a refusal gives (a long cell or name is quoted by its start).
inline constexpr std::size_t kMaxReasonBytes = 320;

// A loaded file, or why none was: error is -errno (-ENOENT, -EINVAL, -EXDEV, -EFBIG, ...) and
// message a sentence for a person, starting with the file's name.
struct SignalFileResult {
    std::shared_ptr<const SignalFile> file;
    int error = 0;
    std::string message;
};

// Parses the bytes of file `name` and takes one column: `column` names it (a CSV header name, or a
// number counting the data columns from 1, the only way for .npy and WAV); empty, it is
// `channel` (AIN1 ...) when the file has such a column, else the first data column. The format is
// told by content: "\x93NUMPY" an .npy array, "RIFF....WAVE" a WAV file, anything else CSV.
SignalFileResult parse_signal_file(std::string_view name, std::string_view bytes, std::string_view column,
                                   std::string_view channel);

// Loads "NAME" or "NAME:COLUMN" from the signals/ directory of the unit root at `root`. NAME is a
// plain file name: one with "/" or ".." or a control character is refused (-EINVAL), and the file
// is opened beneath the root, so a link that leads out of it is refused (-EXDEV). A load that does
// not fit in `budget` beside the others, or whose memory cannot be had, is refused (-ENOMEM).
SignalFileResult load_signal_file(const std::filesystem::path& root, std::string_view spec,
                                  std::string_view channel,
                                  SignalLoadBudget& budget = SignalLoadBudget::process());

} // namespace sim
