// Parsing of the recorded-signal files: CSV with a "time_s,..." header, .npy float arrays with the
// time in column 0, and WAV (PCM 16/24/32-bit, float 32/64-bit). Each is read once, in one pass, into
// the chosen column as floats; the time column gives the spacing by a least-squares fit, so rounding
// in the printed times does not make the rate drift over a long file.
#include "sim/signal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "kernel/errno.h"
#include "kernel/fs.h"

namespace sim {

// Turns one column of a file in signals/ into a SignalFile: float samples at one fixed spacing in
// nanoseconds. load_signal_file splits the text into name and column, opens the file beneath the
// unit root and takes a share of the load budget; read_and_parse then reads it into a buffer and
// parse_signal_file picks a parser by the first bytes. The parsers hand their samples and spacing
// to made, which checks the spacing and builds the object. A refusal travels back as a null file,
// a negative errno and a reason fit to print. The buffer lasts only for the load, so names and
// cells viewed in it must be copied to outlive it.
SignalFile::SignalFile(std::string source, std::vector<float> samples, double period_ns)
    : m_source(std::move(source)), m_samples(std::move(samples)), m_period_ns(period_ns),
      m_per_ns(1.0 / period_ns) {}

// The most memory one load is taken to need: the file's own bytes plus the column twice, as
// growing or shrinking a vector can hold the old and the new storage together. A 16-bit mono WAV
// turns 2 bytes into a 4-byte float, hence twice the file. 1000 bytes give 1000 + 2 x 2000 = 5000,
// unless the sample limit caps the column.
u64 SignalLoadBudget::share_of(u64 file_bytes) {
    // A CSV row takes 4 bytes at least ("t,v\n"), an .npy row 16, a WAV frame 2: a column holds
    // at most half as many floats' bytes as the file has.
    const u64 column = std::min<u64>(kMaxSignalSamples * sizeof(float), 2 * file_bytes);
    return file_bytes + 2 * column;
}

// Refuses at once instead of waiting. The test subtracts because m_used never exceeds m_limit,
// while m_used + bytes could wrap. Each successful take needs one give of the same number of
// bytes.
bool SignalLoadBudget::take(u64 bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (bytes > m_limit - m_used)
        return false;
    m_used += bytes;
    return true;
}

// Giving back more than is in use stops at 0; a wrapped m_used would upset the subtraction in
// take.
void SignalLoadBudget::give(u64 bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_used -= std::min(bytes, m_used);
}

u64 SignalLoadBudget::in_use() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_used;
}

// One budget shared by its callers throughout the process, built on the first call; the language
// makes that first call thread-safe.
SignalLoadBudget& SignalLoadBudget::process() {
    static SignalLoadBudget budget(kMaxSignalLoadBytes);
    return budget;
}

namespace {

constexpr std::size_t kQuotedCell = 32; // a bad cell is quoted up to this many characters
constexpr double kMaxPeriodNs = 1.8e19; // within the 64-bit nanoseconds of the unit's time
// What is read of a file first: a CSV refused by its first lines is refused before the rest is read.
constexpr std::size_t kHeadBytes = 64 * 1024;

// A reason as a client reads it: at most kMaxReasonBytes (and "..."), its control characters
// (a terminal's escapes among them) written as \xNN, so that what a file holds neither floods
// nor drives the terminal of whoever reads file_error.
std::string reason(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxReasonBytes) + 4);
    for (const char c : text) {
        // Tested before a character is added, so a text of exactly kMaxReasonBytes stays whole. An
        // escape adds four bytes at once and may pass the limit by up to three.
        if (out.size() >= kMaxReasonBytes) {
            // Cut at a character's start, not within one.
            while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
                out.pop_back();
            // The loop above dropped the UTF-8 continuation bytes; this drops the lead byte they
            // belonged to. A text cut after C3 A9 loses both bytes, even though that character was
            // complete.
            if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0)
                out.pop_back();
            out += "...";
            break;
        }
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters. As unsigned they are copied as they are, which keeps UTF-8 names readable.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

SignalFileResult failed(std::string_view name, int error, const std::string& what) {
    return {nullptr, error, reason(std::string(name) + ": " + what)};
}

std::string quote_cell(std::string_view cell) {
    std::string out = "\"";
    out += cell.substr(0, kQuotedCell);
    if (cell.size() > kQuotedCell)
        out += "...";
    return out + "\"";
}

// A column's name as a reason names it: its start when long.
std::string short_name(std::string_view name) {
    return name.size() > kQuotedCell ? std::string(name.substr(0, kQuotedCell)) + "..." : std::string(name);
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A whole number 1..limit written as decimal digits, or nothing.
std::optional<u64> column_number(std::string_view text, u64 limit) {
    // Nine digits stay below 10^9, so the conversion cannot overflow and its result needs no
    // check. Signs and spaces are refused; leading zeros pass, so "02" is column 2.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    u64 v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    if (v < 1 || v > limit)
        return std::nullopt;
    return v;
}

// The least-squares spacing of times t_i against i, fed one time at a time. The residuals from
// the first spacing keep the sums small, so the fit holds its precision over millions of samples.
class SpacingFit {
public:
    // The second time fixes m_step before its own residual is taken, so the first two residuals
    // are 0 and later ones measure only the drift from an even grid.
    void add(double t) {
        if (m_count == 0)
            m_first = t;
        else if (m_count == 1)
            m_step = t - m_first;
        const long double i = static_cast<long double>(m_count);
        const long double r = static_cast<long double>(t - m_first) - i * m_step;
        m_si += i;
        m_sii += i * i;
        m_sr += r;
        m_sir += i * r;
        ++m_count;
    }
    // Seconds between samples; 1 s for a single sample, which then plays as a constant.
    double spacing() const {
        if (m_count < 2)
            return 1.0;
        const long double n = static_cast<long double>(m_count);
        const long double den = n * m_sii - m_si * m_si;
        // The slope of the residuals corrects the first step. Times 0, 0.1 and 0.21 give a step of
        // 0.1 and residuals 0, 0 and 0.01; the sums are 3, 5, 0.01 and 0.02, so the slope is (3 x
        // 0.02 - 3 x 0.01) / 6 = 0.005 and the spacing 0.105 s.
        const long double slope = den > 0 ? (n * m_sir - m_si * m_sr) / den : 0;
        const double s = static_cast<double>(m_step + slope);
        // Very uneven times can fit a line that does not rise. The first step is then used, which
        // is positive because the callers have check_time refuse times that do not increase.
        return s > 0 ? s : static_cast<double>(m_step);
    }

private:
    u64 m_count = 0;
    double m_first = 0;
    long double m_step = 0;
    long double m_si = 0, m_sii = 0, m_sr = 0, m_sir = 0;
};

// A time column must increase from row to row.
std::optional<std::string> check_time(double t, std::optional<double>& previous, const std::string& where) {
    // Written as a negated "greater" so that an equal time and a NaN are refused too. The first
    // row has nothing to compare with and passes whatever it holds.
    if (previous && !(t > *previous)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, ": time %.9g does not increase (the row before has %.9g)", t,
                      *previous);
        return where + buf;
    }
    previous = t;
    return std::nullopt;
}

// A sample within float's range, or nothing.
std::optional<float> sample_of(double v) {
    // Tested before the cast, as converting a double outside float's range is undefined. NaN and
    // infinities are refused as well; a value too small for a float is not.
    if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::nullopt;
    return static_cast<float>(v);
}

std::string too_many_samples() {
    return "more than " + std::to_string(kMaxSignalSamples) + " samples (the limit of one column)";
}

// The common end of the three parsers. The source is written NAME:COLUMN, and the spacing goes
// from seconds to nanoseconds: 0.001 s becomes 1,000,000 ns.
SignalFileResult made(std::string_view name, std::string_view column, std::vector<float> samples,
                      double spacing_s) {
    if (samples.empty())
        return failed(name, -EINVAL, "no samples");
    const double period_ns = spacing_s * 1e9;
    // The negated comparison also catches a NaN. A WAV header can reach this with a rate of
    // 2,000,000,000, which makes 0.5 ns.
    if (!(period_ns >= 1.0))
        return failed(name, -EINVAL, "samples less than 1 ns apart: the unit plays at most 1e9 a second");
    // The unit's time counts nanoseconds in 64 bits: a longer spacing than it holds never plays on.
    if (!(period_ns < kMaxPeriodNs)) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "samples %.3g s apart: at most %.3g s (584 years) apart play",
                      spacing_s, kMaxPeriodNs * 1e-9);
        return failed(name, -EINVAL, buf);
    }
    // parse_csv reserves by estimate and may hold far more than it filled; the samples live as
    // long as the SignalFile, so the surplus is released here.
    samples.shrink_to_fit();
    return {std::make_shared<const SignalFile>(std::string(name) + ":" + std::string(column),
                                               std::move(samples), period_ns),
            0,
            {}};
}

// ---- CSV.

SignalFileResult parse_csv(std::string_view name, std::string_view text, std::string_view column,
                           std::string_view channel) {
    // A UTF-8 byte order mark. Left in place it would become part of the first name, which would
    // then not equal time_s.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    // Blank lines anywhere are skipped.
    std::size_t pos = 0;
    // Blank lines are counted although they are skipped, so a message gives the line number an
    // editor shows.
    u64 line_no = 0;
    auto next_line = [&](std::string_view& line) {
        while (pos < text.size()) {
            // A last line without a newline ends at the end of the text; pos then lies one past it
            // and the next call returns false.
            const std::size_t end = std::min(text.find('\n', pos), text.size());
            line = text.substr(pos, end - pos);
            pos = end + 1;
            ++line_no;
            if (!strip(line).empty())
                return true;
        }
        return false;
    };
    std::string_view header;
    if (!next_line(header))
        return failed(name, -EINVAL, "the file is empty");

    // Views into the file: a header is not copied, however long its names.
    std::vector<std::string_view> names;
    // A comma at the very end of the header gives one more, empty name, which counts as a column
    // when rows are checked against the header.
    for (std::size_t b = 0;;) {
        const std::size_t e = std::min(header.find(',', b), header.size());
        std::string_view cell = strip(header.substr(b, e - b));
        if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"')
            cell = cell.substr(1, cell.size() - 2);
        names.emplace_back(cell);
        if (e == header.size())
            break;
        b = e + 1;
    }
    // A first cell that reads as a number means the file starts with data. This is tested before
    // the time_s check so that the message names that case.
    double probe = 0;
    const std::string_view first = strip(header.substr(0, header.find(',')));
    if (std::from_chars(first.data(), first.data() + first.size(), probe).ptr ==
            first.data() + first.size() &&
        !first.empty())
        return failed(name, -EINVAL, "no header: the first line must name the columns, time_s first");
    if (names[0] != "time_s")
        return failed(name, -EINVAL,
                      "no header: the first column is " + quote_cell(names[0]) + ", not time_s");
    if (names.size() < 2)
        return failed(name, -EINVAL, "no data column after time_s");

    std::size_t col = 0;
    // Without a column asked for, the one named after the channel plays, or else the first data
    // column. One asked for is matched as a name first and as a number second: under
    // "time_s,2,AIN2", "2" picks column 1, the one so named. The searches start after names[0], so
    // the time itself cannot be chosen.
    if (column.empty()) {
        auto it = std::find(names.begin() + 1, names.end(), channel);
        col = it == names.end() ? 1 : static_cast<std::size_t>(it - names.begin());
    } else {
        auto it = std::find(names.begin() + 1, names.end(), column);
        if (it != names.end()) {
            col = static_cast<std::size_t>(it - names.begin());
        } else if (auto n = column_number(column, names.size() - 1)) {
            col = static_cast<std::size_t>(*n);
        } else {
            std::string list;
            for (std::size_t i = 1; i < names.size() && list.size() < 200; ++i) {
                list += i > 1 ? "," : "";
                list += short_name(names[i]);
            }
            return failed(name, -EINVAL,
                          "no column " + quote_cell(column) + " (the data columns are " + list + ")");
        }
    }
    const std::size_t cells = names.size();
    const std::string_view col_name = names[col];

    std::vector<float> samples;
    // Counts two bytes a cell, a digit and its separator: 1000 bytes of two columns reserve 251
    // samples. It is an estimate, not a bound, since empty cells in columns that are not read take
    // one byte; the vector then grows.
    samples.reserve(std::min<u64>(kMaxSignalSamples, text.size() / (2 * cells) + 1));
    SpacingFit fit;
    std::optional<double> previous;
    std::string_view line;
    while (next_line(line)) {
        // Tested when a further row turns up, so a file of exactly kMaxSignalSamples rows still
        // loads.
        if (samples.size() >= kMaxSignalSamples)
            return failed(name, -EFBIG, too_many_samples());
        line = strip(line);
        double time = 0;
        double value = 0;
        std::size_t found = 0;
        std::size_t b = 0;
        // Walks the row comma by comma, converting the time and the chosen cell and merely
        // counting the others, which may hold text. names[k] stays in range even in a row with too
        // many cells, because k is 0 or col there.
        for (std::size_t k = 0;; ++k) {
            const char* comma = static_cast<const char*>(std::memchr(line.data() + b, ',', line.size() - b));
            const std::size_t e = comma ? static_cast<std::size_t>(comma - line.data()) : line.size();
            if (k == 0 || k == col) {
                const std::string_view cell = strip(line.substr(b, e - b));
                double v = 0;
                // from_chars ignores the locale and stops at the first character that does not
                // fit, so the end must be the cell's end: "1.5V" is refused. It accepts "inf" and
                // "nan", hence the isfinite test.
                auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
                if (ec != std::errc() || end != cell.data() + cell.size() || cell.empty() ||
                    !std::isfinite(v))
                    return failed(name, -EINVAL,
                                  "line " + std::to_string(line_no) + ", column " + short_name(names[k]) +
                                      ": " + quote_cell(cell) + " is not a number");
                (k == 0 ? time : value) = v;
            }
            found = k + 1;
            if (!comma)
                break;
            b = e + 1;
        }
        // A row too short to reach the chosen column would otherwise play as 0, the value's
        // initial setting. Decimal commas are caught too: "0,001,5" under a header of two columns
        // has three cells.
        if (found != cells)
            return failed(name, -EINVAL,
                          "line " + std::to_string(line_no) + " has " + std::to_string(found) +
                              " cells, the header " + std::to_string(cells));
        if (auto err = check_time(time, previous, "line " + std::to_string(line_no)))
            return failed(name, -EINVAL, *err);
        const std::optional<float> s = sample_of(value);
        if (!s)
            return failed(name, -EINVAL,
                          "line " + std::to_string(line_no) + ", column " + short_name(col_name) +
                              ": out of range for a sample");
        fit.add(time);
        samples.push_back(*s);
    }
    // A column whose name would make a long source is named by its number.
    return made(name, col_name.size() <= kQuotedCell ? std::string(col_name) : std::to_string(col),
                std::move(samples), fit.spacing());
}

// ---- .npy.

template <typename T> T little(const char* p) {
    // Copied byte by byte because a value in the file may lie at an address not aligned for T,
    // where reading through a cast pointer is undefined.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v; // the host is little-endian, as the files are
}

// The value of 'key': in the array header's dictionary text, or empty.
std::string_view dict_value(std::string_view dict, std::string_view key) {
    // Tries the key in single quotes, then in double ones. From {'descr': '<f8', 'fortran_order':
    // False, 'shape': (1000, 2), } it returns <f8 without quotes, False as a bare word, and (1000,
    // 2) with its parentheses, since the commas inside would end a bare word.
    for (const char q : {'\'', '"'}) {
        const std::string quoted_key = std::string(1, q) + std::string(key) + std::string(1, q);
        const std::size_t k = dict.find(quoted_key);
        if (k == std::string_view::npos)
            continue;
        std::size_t p = dict.find(':', k + quoted_key.size());
        if (p == std::string_view::npos)
            return {};
        std::string_view rest = strip(dict.substr(p + 1));
        if (rest.empty())
            return {};
        if (rest.front() == '(') {
            const std::size_t close = rest.find(')');
            return close == std::string_view::npos ? std::string_view{} : rest.substr(0, close + 1);
        }
        if (rest.front() == '\'' || rest.front() == '"') {
            const std::size_t close = rest.find(rest.front(), 1);
            return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
        }
        return rest.substr(0, rest.find_first_of(",}"));
    }
    return {};
}

SignalFileResult parse_npy(std::string_view name, std::string_view bytes, std::string_view column) {
    // Ten bytes hold the 6-byte magic, two version bytes and the shortest length field, so the
    // version can be read. The check two steps down covers the 4-byte length of versions 2 and 3.
    if (bytes.size() < 10)
        return failed(name, -EINVAL, "an .npy header cut short");
    const u8 major = static_cast<u8>(bytes[6]);
    const std::size_t len_bytes = major == 1 ? 2 : 4;
    if (major < 1 || major > 3 || bytes.size() < 8 + len_bytes)
        return failed(name, -EINVAL, "an .npy version this unit does not read");
    const u64 header_len = major == 1 ? little<u16>(bytes.data() + 8) : little<u32>(bytes.data() + 8);
    // Worked out in 64 bits, so a huge header length cannot wrap past the size check. Version 1
    // with a header of 118 bytes puts the data at 8 + 2 + 118 = 128.
    const u64 data_at = 8 + len_bytes + header_len;
    if (data_at > bytes.size())
        return failed(name, -EINVAL, "an .npy header cut short");
    const std::string_view dict = bytes.substr(8 + len_bytes, header_len);
    const std::string_view descr = dict_value(dict, "descr");
    std::size_t item = 0;
    if (descr == "<f8")
        item = 8;
    else if (descr == "<f4")
        item = 4;
    else
        return failed(name, -EINVAL,
                      "an array of " + quote_cell(descr) +
                          ": only float64 ('<f8') and float32 ('<f4') arrays play");
    const std::string_view order = dict_value(dict, "fortran_order");
    const bool fortran = order == "True";
    if (!fortran && order != "False")
        return failed(name, -EINVAL, "an .npy header without fortran_order");
    const std::string_view shape = dict_value(dict, "shape");
    std::vector<u64> dims;
    // Starts after the opening parenthesis. "(1000, 2)" gives 1000 and 2, while "(1000,)" gives
    // one dimension and is refused below. A number too large for 64 bits is an error of from_chars
    // and refused here.
    for (std::size_t p = 1; p < shape.size();) {
        while (p < shape.size() && (shape[p] == ' ' || shape[p] == ','))
            ++p;
        if (p >= shape.size() || shape[p] == ')')
            break;
        u64 d = 0;
        auto [end, ec] = std::from_chars(shape.data() + p, shape.data() + shape.size(), d);
        if (ec != std::errc())
            return failed(name, -EINVAL, "an .npy shape " + quote_cell(shape) + " this unit does not read");
        dims.push_back(d);
        p = static_cast<std::size_t>(end - shape.data());
    }
    if (shape.empty() || dims.size() != 2)
        return failed(name, -EINVAL,
                      "an array of shape " + quote_cell(shape) +
                          ": it must be rows x columns, the time in column 0");
    const u64 rows = dims[0];
    const u64 cols = dims[1];
    if (cols < 2)
        return failed(name, -EINVAL, "no data column after the time column");
    if (rows == 0)
        return failed(name, -EINVAL, "no samples");
    if (rows > kMaxSignalSamples)
        return failed(name, -EFBIG, too_many_samples());
    // Divides because rows x cols x item could wrap; rows is known not to be 0 by now. With 1000
    // data bytes, 8-byte items and 50 rows the quotient is 2: two columns fit, three would need
    // 1200 bytes. Bytes left over after the array are accepted.
    if (cols > (bytes.size() - data_at) / item / rows) {
        // The byte count of a shape too large for 64 bits is not printed wrapped.
        const bool fits = cols <= std::numeric_limits<u64>::max() / item / rows;
        return failed(name, -EINVAL,
                      "cut short: " + std::to_string(rows) + " x " + std::to_string(cols) + " values need " +
                          (fits ? std::to_string(rows * cols * item) : "more than 2^64") +
                          " bytes, the file holds " + std::to_string(bytes.size() - data_at));
    }
    u64 col = 1;
    if (!column.empty()) {
        auto n = column_number(column, cols - 1);
        if (!n)
            return failed(name, -EINVAL,
                          "no column " + quote_cell(column) +
                              ": an .npy array names no columns, give a number from 1 to " +
                              std::to_string(cols - 1));
        col = *n;
    }
    const char* data = bytes.data() + data_at;
    auto value = [&](u64 r, u64 c) {
        // Fortran order stores whole columns one after another, C order whole rows. In 3 rows x 2
        // columns, row 1 of column 1 is item 1 x 3 + 1 = 4 in the first and 1 x 2 + 1 = 3 in the
        // second. The size check above keeps either index within the data.
        const u64 at = fortran ? c * rows + r : r * cols + c;
        return item == 8 ? little<double>(data + at * 8) : static_cast<double>(little<float>(data + at * 4));
    };
    std::vector<float> samples(rows);
    SpacingFit fit;
    std::optional<double> previous;
    for (u64 r = 0; r < rows; ++r) {
        const std::string where = "row " + std::to_string(r + 1);
        const double t = value(r, 0);
        // Needed ahead of check_time, which would let a NaN or an infinity through in the first
        // row.
        if (!std::isfinite(t))
            return failed(name, -EINVAL, where + ", column 0 (time): not a number");
        if (auto err = check_time(t, previous, where))
            return failed(name, -EINVAL, *err);
        const std::optional<float> s = sample_of(value(r, col));
        if (!s)
            return failed(name, -EINVAL, where + ", column " + std::to_string(col) + ": not a finite sample");
        fit.add(t);
        samples[r] = *s;
    }
    return made(name, std::to_string(col), std::move(samples), fit.spacing());
}

// ---- WAV.

constexpr u16 kWavPcm = 1;
constexpr u16 kWavFloat = 3;
constexpr u16 kWavExtensible = 0xFFFE;

SignalFileResult parse_wav(std::string_view name, std::string_view bytes, std::string_view column) {
    u16 format = 0, channels = 0, block = 0, bits = 0;
    u32 rate = 0;
    bool have_fmt = false;
    std::string_view data;
    bool have_data = false;
    // Chunks start after the 12 bytes of RIFF, size and WAVE. Eight bytes must remain for a
    // chunk's id and size, so the difference taken for left cannot go below zero. Ids other than
    // "fmt " and "data" are stepped over.
    for (std::size_t p = 12; p + 8 <= bytes.size();) {
        const std::string_view id = bytes.substr(p, 4);
        const u64 size = little<u32>(bytes.data() + p + 4);
        const std::size_t body = p + 8;
        const u64 left = bytes.size() - body;
        if (id == "fmt ") {
            // The fields below are read up to byte 16 of the chunk, so it must be that long and
            // lie within the file. The extensible form is read further in and asks for its full 40
            // bytes.
            if (size < 16 || size > left)
                return failed(name, -EINVAL, "a WAV format chunk cut short");
            format = little<u16>(bytes.data() + body);
            channels = little<u16>(bytes.data() + body + 2);
            rate = little<u32>(bytes.data() + body + 4);
            block = little<u16>(bytes.data() + body + 12);
            bits = little<u16>(bytes.data() + body + 14);
            if (format == kWavExtensible) {
                if (size < 40)
                    return failed(name, -EINVAL, "a WAV format chunk cut short");
                format = little<u16>(bytes.data() + body + 24); // the sub-format's first two bytes
            }
            have_fmt = true;
        } else if (id == "data") {
            // Writers that stream put 0 or 0xFFFFFFFF here: the samples then run to the end.
            const bool open_ended = size == 0 || size == 0xFFFFFFFFu;
            if (!open_ended && size > left)
                return failed(name, -EINVAL,
                              "the data chunk says " + std::to_string(size) + " bytes, the file holds " +
                                  std::to_string(left));
            data = bytes.substr(body, open_ended ? left : size);
            have_data = true;
            // The walk stops at the samples, so the format chunk has to come before them; a file
            // with the two reversed is refused as having no format chunk.
            break;
        }
        if (size > left)
            break;
        // Chunks are padded to an even length and the size does not count the pad: a chunk of 5
        // bytes advances by 8 + 5 + 1 = 14.
        p = body + size + (size & 1);
    }
    if (!have_fmt)
        return failed(name, -EINVAL, "a WAV file without a format chunk");
    const bool pcm = format == kWavPcm && (bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == kWavFloat && (bits == 32 || bits == 64);
    if (!pcm && !flt)
        return failed(name, -EINVAL,
                      "WAV format " + std::to_string(format) + " with " + std::to_string(bits) +
                          "-bit samples: PCM of 16, 24 or 32 bits, or float of 32 or 64 bits, play");
    // Besides refusing odd headers, this keeps the divisions by block and rate below from dividing
    // by zero and each channel's sample within its frame. 24-bit stereo must have a block of 2 x 3
    // = 6.
    if (channels == 0 || rate == 0 || block != channels * (bits / 8))
        return failed(name, -EINVAL, "a WAV format chunk with no channels, no rate or a wrong block size");
    if (!have_data)
        return failed(name, -EINVAL, "a WAV file without a data chunk");
    // Only whole frames count: 10 bytes in blocks of 4 give 2 frames, and the last 2 bytes are
    // dropped.
    const u64 frames = data.size() / block;
    if (frames == 0)
        return failed(name, -EINVAL, "no samples");
    if (frames > kMaxSignalSamples)
        return failed(name, -EFBIG, too_many_samples());
    u64 col = 1;
    if (!column.empty()) {
        auto n = column_number(column, channels);
        if (!n)
            return failed(name, -EINVAL,
                          "no column " + quote_cell(column) +
                              ": a WAV file's columns are its channels, 1 to " + std::to_string(channels));
        col = *n;
    }
    const std::size_t width = bits / 8;
    // Frames interleave the channels. For channel 2 of 16-bit stereo, reading starts at byte 2 and
    // moves on by 4 bytes a frame.
    const char* p = data.data() + (col - 1) * width;
    std::vector<float> samples(frames);
    for (u64 i = 0; i < frames; ++i, p += block) {
        double v = 0;
        if (flt) {
            v = bits == 32 ? static_cast<double>(little<float>(p)) : little<double>(p);
        } else if (bits == 16) {
            // Integer samples are divided by their negative full scale, so they lie in [-1, 1):
            // -32768 gives -1 and 32767 just under 1. Float samples are taken unscaled.
            v = little<s16>(p) / 32768.0;
        } else if (bits == 24) {
            // The three bytes go into the top of a 32-bit word so that their sign bit becomes the
            // word's, and the shift right by 8 carries it down. FF FF FF makes 0xFFFFFF00, which
            // is -256, and then -1. Without the casts to u8 a byte from 0x80 up could extend its
            // own sign over the others.
            const s32 raw = static_cast<s32>(static_cast<u32>(static_cast<u8>(p[0])) << 8 |
                                             static_cast<u32>(static_cast<u8>(p[1])) << 16 |
                                             static_cast<u32>(static_cast<u8>(p[2])) << 24);
            v = (raw >> 8) / 8388608.0;
        } else {
            v = little<s32>(p) / 2147483648.0;
        }
        const std::optional<float> s = sample_of(v);
        if (!s)
            return failed(name, -EINVAL,
                          "sample " + std::to_string(i + 1) + ", channel " + std::to_string(col) +
                              ": not a finite number");
        samples[i] = *s;
    }
    // A WAV file holds no times, so the spacing comes from the rate without a fit: 48000 frames a
    // second are about 20833.3 ns apart.
    return made(name, std::to_string(col), std::move(samples), 1.0 / rate);
}

// Only a plain name within signals/.
std::optional<std::string> bad_name(std::string_view name) {
    // Returns why a name is refused, or nothing when it may be used. Two dots in a row are refused
    // anywhere, so "a..b" is too. A colon passes, because load_signal_file has to try names that
    // contain one.
    if (name.empty())
        return "no file named: write NAME or NAME:COLUMN, NAME a file in " + std::string(kSignalsDir) + "/";
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos || name == ".")
        return quote_cell(name) + ": a file is named without \"/\" or \"..\", as it lies in " +
               std::string(kSignalsDir) + "/";
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "a file name with a control character";
    return std::nullopt;
}

std::string errno_text(int err) {
    // Takes the negative errno the results carry and turns the sign for the lookup.
    switch (-err) {
    case ENOENT:
        return "no such file";
    case EXDEV:
        return "it leads out of the unit root";
    case EACCES:
        return "permission denied";
    case EISDIR:
        return "a directory, not a file";
    case ELOOP:
        return "too many links";
    default:
        return std::error_code(-err, std::generic_category()).message();
    }
}

} // namespace

// The content decides, not the file's extension; what is neither .npy nor WAV is read as CSV. The
// channel name matters to CSV alone, where it picks the column if none was asked for.
SignalFileResult parse_signal_file(std::string_view name, std::string_view bytes, std::string_view column,
                                   std::string_view channel) {
    if (bytes.empty())
        return failed(name, -EINVAL, "the file is empty");
    if (bytes.starts_with("\x93NUMPY"))
        return parse_npy(name, bytes, column);
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WAVE")
        return parse_wav(name, bytes, column);
    return parse_csv(name, bytes, column, channel);
}

namespace {

// Whether signals/NAME names something beneath the unit root.
bool exists_beneath(const std::filesystem::path& root, std::string_view name) {
    // O_PATH only finds the file and needs no permission to read it. A directory counts as
    // existing as well, so true does not mean the name can be loaded.
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
        return false;
    const std::string path = std::string(kSignalsDir) + "/" + std::string(name);
    const int fd = kernel::open_beneath(root_fd, path.c_str(), O_PATH, 0);
    ::close(root_fd);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::string mib(u64 bytes) {
    // Rounded up, so that a single byte shows as 1 MiB and not as 0.
    return std::to_string((bytes + (u64(1) << 20) - 1) >> 20) + " MiB";
}

// A CSV refused by its first lines, told from the head of the file before the rest is read: its
// complete lines are parsed as they are, and a refusal other than for too few samples holds for
// the whole file. A header longer than the head is refused as such.
std::optional<SignalFileResult> refused_by_head(std::string_view name, std::string_view head,
                                                std::size_t size, std::string_view column,
                                                std::string_view channel) {
    // A file already read whole goes straight to the full parse. The head of an .npy or WAV file
    // would look cut short, so those wait for the rest.
    if (head.size() >= size || head.starts_with("\x93NUMPY") || head.starts_with("RIFF"))
        return std::nullopt;
    const std::size_t end = head.rfind('\n');
    if (end == std::string_view::npos)
        return failed(name, -EINVAL,
                      "no header: the first line is longer than " + std::to_string(kHeadBytes / 1024) +
                          " KiB");
    // Ends at the last newline, because a row cut in the middle could be refused for cells that
    // simply have not been read yet. When the head passes, its samples are thrown away and the
    // whole file is parsed from the start.
    SignalFileResult r = parse_signal_file(name, head.substr(0, end + 1), column, channel);
    // Compared by its text, so the wording in made and the form of the message in failed must stay
    // as they are here. A head holding only the header is no ground for refusal, as rows may
    // follow.
    if (r.file || r.message == std::string(name) + ": no samples")
        return std::nullopt;
    return r;
}

// Reads the whole file and parses it, within the share taken for it.
SignalFileResult read_and_parse(int fd, std::size_t size, std::string_view name, std::string_view column,
                                std::string_view channel) {
    try {
        // Read rather than mapped: a file cut short while it loads then reads short instead of
        // faulting the process.
        std::unique_ptr<char[]> buf(new char[size]);
        std::size_t got = 0;
        bool head_checked = false;
        while (got < size) {
            // Runs once, with more of the file still to come. A file of up to kHeadBytes that is
            // read in full leaves the loop first and is parsed just once.
            if (!head_checked && got >= std::min(size, kHeadBytes)) {
                head_checked = true;
                if (auto refused =
                        refused_by_head(name, std::string_view(buf.get(), got), size, column, channel))
                    return *refused;
            }
            // The head first, on its own.
            const std::size_t want = got < kHeadBytes ? std::min(size, kHeadBytes) - got : size - got;
            const ssize_t n = ::read(fd, buf.get() + got, want);
            // A signal arriving during the read is no failure; the same range is asked for again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        // Only the bytes that arrived are passed on, since the buffer was allocated without being
        // cleared.
        return parse_signal_file(name, std::string_view(buf.get(), got), column, channel);
    } catch (const std::bad_alloc&) {
        // Covers the file buffer and what the parsers allocate. Returning a result here instead of
        // letting the exception pass lets the caller give back the share and close the file.
        return failed(name, -ENOMEM,
                      "the unit has not the memory to load it (up to " +
                          mib(SignalLoadBudget::share_of(size)) + ")");
    }
}

} // namespace

SignalFileResult load_signal_file(const std::filesystem::path& root, std::string_view spec,
                                  std::string_view channel, SignalLoadBudget& budget) {
    // NAME:COLUMN, NAME the longest start of the text that names a file ("a:b.csv" and
    // "a:b.csv:AIN2" play file "a:b.csv" when there is one); none does, the first ":" ends it.
    std::size_t colon = spec.find(':');
    // Tries the whole text, then the text up to each colon from the right. "a:b.csv:AIN2" is tried
    // at length 12, then at 7, where "a:b.csv" exists, so colon becomes 7 and the column AIN2. If
    // neither exists, end reaches 1, the first colon, and the loop stops with the name "a". Text
    // without a colon skips the loop and is all name.
    for (std::size_t end = spec.size(); colon != std::string_view::npos && end > colon;
         end = spec.rfind(':', end - 1)) {
        const std::string_view start = spec.substr(0, end);
        if (!bad_name(start) && exists_beneath(root, start)) {
            colon = end == spec.size() ? std::string_view::npos : end;
            break;
        }
        if (end == 0)
            break;
    }
    const std::string_view name = spec.substr(0, colon);
    const std::string_view column =
        colon == std::string_view::npos ? std::string_view{} : spec.substr(colon + 1);
    if (auto why = bad_name(name))
        return {nullptr, -EINVAL, reason(*why)};
    // "NAME:" is refused instead of falling back to the default column, which an empty column
    // means to the parsers.
    if (colon != std::string_view::npos && column.empty())
        return failed(name, -EINVAL, "no column after \":\"");

    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
        return failed(name, -errno, "the unit root cannot be opened");
    const std::string path = std::string(kSignalsDir) + "/" + std::string(name);
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the process's own. What was opened is judged afterwards, from the
    // descriptor.
    const int fd = kernel::open_beneath(root_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    ::close(root_fd);
    if (fd < 0)
        return failed(name, fd, errno_text(fd));
    struct stat st {};
    SignalFileResult result;
    // From here each refusal sets result and runs on to the one close at the end, so an early
    // return would leak the descriptor. The tests on type and size come before memory is asked
    // for.
    if (::fstat(fd, &st) != 0) {
        result = failed(name, -errno, "cannot be read");
    } else if (S_ISDIR(st.st_mode)) {
        result = failed(name, -EISDIR, errno_text(-EISDIR));
    } else if (!S_ISREG(st.st_mode)) {
        result = failed(name, -EINVAL, "not a regular file");
    } else if (static_cast<u64>(st.st_size) > kMaxSignalFileBytes) {
        result = failed(name, -EFBIG,
                        std::to_string(st.st_size) + " bytes, more than the limit of " +
                            std::to_string(kMaxSignalFileBytes) + " (2 GiB)");
    } else if (st.st_size == 0) {
        result = failed(name, -EINVAL, "the file is empty");
    } else {
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        const u64 share = SignalLoadBudget::share_of(size);
        // A share larger than the whole budget can never be granted and is refused as too big. One
        // that merely does not fit beside the loads under way gets -ENOMEM and may succeed later.
        if (share > budget.limit())
            result = failed(name, -EFBIG,
                            "its load would take " + mib(share) + ", more than the " + mib(budget.limit()) +
                                " that loads may take");
        else if (!budget.take(share))
            result = failed(name, -ENOMEM,
                            "its load would take " + mib(share) + " and the loads under way hold " +
                                mib(budget.in_use()) + " of the " + mib(budget.limit()) +
                                " they may take together; load it again once they are done");
        else {
            result = read_and_parse(fd, size, name, column, channel);
            // Given back once the file buffer is gone. The samples kept in result no longer count,
            // so the budget limits loads in progress and not the recordings held.
            budget.give(share);
        }
    }
    ::close(fd);
    return result;
}

} // namespace sim
