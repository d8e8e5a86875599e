// Driver tests that run once per model (4 and 8 analog inputs), named "4ch" and "8ch".
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tmtest {

// Tests that run once per model.
class PerModel : public ::testing::TestWithParam<int> {};
inline std::string model_name(const ::testing::TestParamInfo<int>& info) {
    return std::to_string(info.param) + "ch";
}

} // namespace tmtest
