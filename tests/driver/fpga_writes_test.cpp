// The driver's writes reach registers the FPGA model implements, with the bits it gives a meaning:
// the model logs every other write (a wrong register number or field in the driver) by name.
#include <gtest/gtest.h>

#include <string>

#include "iio/buffer.h"
#include "kernel/log.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"

namespace {

using tmtest::BootedUnit;

class DriverFpgaWrites : public tmtest::PerModel {};

TEST_P(DriverFpgaWrites, ProbeAndStreamCyclesLogNoStrayWrite) {
    BootedUnit u(tmtest::model(GetParam()));
    iio_dev* dev = u.dev();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(iio::buffer_set_scan_mask(dev, 0x7), 0);
    ASSERT_EQ(iio::buffer_set_length(dev, 4096), 0);
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_EQ(iio::buffer_enable(dev), 0);
        ASSERT_EQ(iio::buffer_disable(dev), 0);
    }
    EXPECT_GT(u.fpga().write_count(), 0u);
    for (const kernel::LogLine& line : u.kernel().log().lines())
        EXPECT_NE(line.text.rfind("fpga: ", 0), 0u) << line.text;
}

INSTANTIATE_TEST_SUITE_P(Models, DriverFpgaWrites, ::testing::Values(4, 8), tmtest::model_name);

} // namespace
