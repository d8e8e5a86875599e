// The whole view of a registered IIO device, as every client of it sees it: the driver's attribute
// files, the buffer's files, the scan elements, the debug register and the channels with their ids.
// The network server and the file tree are views over this one list; neither builds a name, a
// format or a channel id of its own, nor reaches the buffer or the device's lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "iio/attr.h"
#include "iio/iio.h"
#include "kernel/types.h"

namespace iio {

// Where a file belongs. The first four are what network clients address; scan elements and the
// name file exist as files only.
enum class FileClass : u8 { Device, Channel, Buffer, Debug, ScanElement, Name };

enum class FileKind : u8 {
    Attr,                // a driver attribute (the published descriptor)
    BufferLength,        // buffer/length
    BufferEnable,        // buffer/enable
    BufferWatermark,     // buffer/watermark
    BufferDataAvailable, // buffer/data_available
    ScanEnable,          // scan_elements/<prefix>_en
    ScanIndex,           // scan_elements/<prefix>_index
    ScanType,            // scan_elements/<prefix>_type
    DebugRegister,       // direct_reg_access
    Name,                // name
};

struct ViewFile {
    // Beneath the device's directory ("SamplingFrequency", "buffer/length",
    // "scan_elements/in_voltage0_AIN1_en", "name"); empty for the debug register, which lives
    // apart from the device's directory.
    std::string_view path;
    // What a network client calls it: the descriptor's name for a channel attribute
    // ("FilterType"), the file name otherwise (the end of the path, where there is one).
    std::string_view name;
    FileClass file_class = FileClass::Device;
    FileKind kind = FileKind::Attr;
    umode_t mode = 0;
    int channel = -1; // position in DeviceView::channels for channel files and scan elements
    int position = 0; // position in its class's list (DeviceView's or its channel's)
    const PublishedAttr* attr = nullptr; // FileKind::Attr only
};

struct ViewChannel {
    std::string id;   // "voltage0", "count8"
    std::string name; // extend_name ("AIN1"); may be empty
    bool output = false;
    int scan_index = -1;        // >= 0: a scan element of the device's buffer
    std::string format;         // the scan element's format word, "le:S32/32>>0"
    unsigned storage_bytes = 0; // bytes of one element (storage size times repeat)
    const iio_chan_spec* spec = nullptr;
    std::vector<int> attrs; // its attribute files (positions in DeviceView::files), in its list's order
};

struct DeviceView {
    std::string id;   // "iio:device0"
    std::string name; // "tm2658_adc"
    // Scan elements by ascending index, then the other channels in table order.
    std::vector<ViewChannel> channels;
    // Every file: the published attributes in publication order (file k serves published_attrs()[k]),
    // then the scan elements, the buffer's files, the debug register and the name file.
    std::vector<ViewFile> files;
    std::vector<int> device_attrs; // positions in files, in client order
    std::vector<int> buffer_attrs;
    std::vector<int> debug_attrs;
    // The text of every path once, which the files' paths and names (and the published
    // attributes' file names) view.
    std::unique_ptr<char[]> text;
};

// The view of a registered device; null before registration. Never changes afterwards.
const DeviceView* device_view(const iio_dev* indio_dev);

// Look-ups through the device's name index, without allocating.
// A channel of one direction by id, or by name when no channel has that id: its position, or -ENXIO.
int view_find_channel(const iio_dev* indio_dev, bool output, std::string_view id_or_name);
// A file as a network client names it (channel: a position from view_find_channel); null if none.
const ViewFile* view_find(const iio_dev* indio_dev, FileClass file_class, int channel, std::string_view name);
// A file by its path beneath the device's directory; null if none.
const ViewFile* view_find_path(const iio_dev* indio_dev, std::string_view path);

// Reads a file into page (kPageSize bytes): bytes written or -errno, as a read of the sysfs file.
ssize_t view_read(iio_dev* indio_dev, const ViewFile& file, char* page);
// Writes len bytes: bytes consumed or -errno, as a write of the sysfs file.
ssize_t view_write(iio_dev* indio_dev, const ViewFile& file, const char* buf, size_t len);

// The format word of a scan element as network clients read it: upper-case sign when every stored
// bit is significant, an "X<repeat>" part for repeats above 1 ("le:S32/32>>0").
std::string scan_format(const iio_scan_type& st);
// The text of a scan element's _type file, as sysfs gives it ("le:s32/32>>0\n").
std::string scan_type_text(const iio_scan_type& st);

// What the buffer holds now, for the views and tests; the fields stay the core's.
struct BufferState {
    bool present = false;
    bool enabled = false;
    unsigned length = 0;
    unsigned watermark = 0;
    u64 scan_mask = 0;
    unsigned bytes_per_datum = 0;
};
BufferState buffer_state(const iio_dev* indio_dev);

} // namespace iio
