// Device tree: builder encoding, property reads with the kernel's codes, phandles and search.
#include <gtest/gtest.h>

#include <memory>

#include "kernel/errno.h"
#include "kernel/of.h"
#include "tests/support/temp_dir.h"
#include "unit_fixture.h"

namespace {

// Runs the device tree accessors against one small tree that is built anew for each test of the
// fixture. SetUp adds nodes and properties through the builder calls, keeps raw pointers to four
// nodes and hands the root to the current unit; the tests then read the tree back and compare
// values, error codes and reference counts. The pointers own nothing, so they are good only while
// the unit holds the tree. The last test does without the fixture and installs a tree in one of
// two units, to show that the root belongs to the unit that was current.
class Tree : public ktest::UnitTest {
protected:
    void SetUp() override {
        // Has to come first: it makes the unit current, and of_set_root below stores the tree in
        // the current unit.
        ktest::UnitTest::SetUp();
        auto root = std::make_unique<device_node>();
        root->name = root->full_name = "";
        device_node& soc = root->add_child("soc");
        m_axis = &soc.add_child("axis", "43c00000");
        m_axis->set_u32s("reg", {0x43c00000, 0x10000});
        device_node& spi = soc.add_child("spi", "e0007000");
        m_adc = &spi.add_child("adc", "0");
        m_adc->set_phandle_ref("axis-handle", *m_axis);
        m_adc->set_string("slave-name", "adc_slave");
        m_adc->set_u32s("one", {7});
        m_adc->set_u32s("empty", {});
        // Pushed as raw bytes without a closing NUL, so that reading it as a string has to fail
        // with -EILSEQ.
        m_adc->properties.push_back({"unterminated", {'a', 'b'}});
        m_slave = &spi.add_child("adc_slave", "1");
        // Sits after soc and in upper case: a search for "axis" reaches it second, and only if
        // case is ignored.
        m_second_axis = &root->add_child("AXIS");
        // Moving the unique_ptr does not move the nodes, so the member pointers stay valid.
        of_set_root(std::move(root));
    }

    device_node* m_axis = nullptr;
    device_node* m_adc = nullptr;
    device_node* m_slave = nullptr;
    device_node* m_second_axis = nullptr;
};

TEST_F(Tree, CellsAreBigEndian) {
    const property* reg = m_axis->find("reg");
    ASSERT_NE(reg, nullptr);
    // High byte first whatever the host: 0x43c00000 gives 43 c0 00 00 and 0x10000 gives 00 01 00
    // 00.
    EXPECT_EQ(reg->value, (std::vector<u8>{0x43, 0xc0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(m_axis->full_name, "axis@43c00000");
    EXPECT_EQ(m_axis->name, "axis");
}

TEST_F(Tree, VariableArrayReturnCodes) {
    struct Row {
        const char* prop;
        size_t min, max;
        int ret;
    };
    // "reg" holds two cells, so a minimum of 3 and a maximum of 1 both miss it and give
    // -EOVERFLOW. An absent property and one without a value have codes of their own.
    const Row rows[] = {
        {"reg", 1, 2, 2}, {"reg", 2, 2, 2},           {"reg", 3, 4, -EOVERFLOW}, {"reg", 1, 1, -EOVERFLOW},
        {"one", 1, 1, 1}, {"missing", 1, 1, -EINVAL}, {"empty", 1, 1, -ENODATA},
    };
    for (const Row& r : rows) {
        u32 out[4] = {0xdead, 0xdead, 0xdead, 0xdead};
        const device_node* np = std::string(r.prop) == "reg" ? m_axis : m_adc;
        EXPECT_EQ(of_property_read_variable_u32_array(np, r.prop, out, r.min, r.max), r.ret)
            << r.prop << r.min;
        if (r.ret < 0) {
            EXPECT_EQ(out[0], 0xdeadu) << "nothing written on failure";
        }
    }
    u32 cells[2];
    ASSERT_EQ(of_property_read_variable_u32_array(m_axis, "reg", cells, 1, 2), 2);
    EXPECT_EQ(cells[0], 0x43c00000u);
    EXPECT_EQ(cells[1], 0x10000u);
    u32 first = 0;
    // Unlike the variable read with a maximum of 1, this takes the first cell of a longer
    // property, and it returns 0 instead of a count.
    EXPECT_EQ(of_property_read_u32(m_axis, "reg", &first), 0);
    EXPECT_EQ(first, 0x43c00000u);
}

TEST_F(Tree, StringReturnCodes) {
    const char* s = nullptr;
    EXPECT_EQ(of_property_read_string(m_adc, "slave-name", &s), 0);
    EXPECT_STREQ(s, "adc_slave");
    // Cleared so that the final check shows that none of the three failing reads stored a pointer.
    s = nullptr;
    EXPECT_EQ(of_property_read_string(m_adc, "nothing", &s), -EINVAL);
    EXPECT_EQ(of_property_read_string(m_adc, "empty", &s), -ENODATA);
    EXPECT_EQ(of_property_read_string(m_adc, "unterminated", &s), -EILSEQ);
    EXPECT_EQ(s, nullptr);
}

TEST_F(Tree, PhandleResolvesAndCounts) {
    EXPECT_NE(m_axis->phandle, 0u);
    const int before = m_axis->refcount;
    device_node* axis = of_parse_phandle(m_adc, "axis-handle", 0);
    EXPECT_EQ(axis, m_axis);
    EXPECT_EQ(m_axis->refcount, before + 1);
    of_node_put(axis);
    EXPECT_EQ(m_axis->refcount, before);
    // The property has a single cell, so index 1 is past its end.
    EXPECT_EQ(of_parse_phandle(m_adc, "axis-handle", 1), nullptr);
    EXPECT_EQ(of_parse_phandle(m_adc, "missing", 0), nullptr);
    m_adc->set_u32s("dangling", {0x999});
    EXPECT_EQ(of_parse_phandle(m_adc, "dangling", 0), nullptr);
}

TEST_F(Tree, PhandlesAreUniqueInTheTree) {
    m_slave->set_phandle_ref("peer", *m_adc);
    m_slave->set_phandle_ref("again", *m_axis);
    EXPECT_NE(m_adc->phandle, m_axis->phandle);
    EXPECT_EQ(of_parse_phandle(m_slave, "peer", 0), m_adc);
    EXPECT_EQ(of_parse_phandle(m_slave, "again", 0), m_axis);
}

TEST_F(Tree, FindByNameSearchesDepthFirstAfterFrom) {
    device_node* found = of_find_node_by_name(nullptr, "adc_slave");
    EXPECT_EQ(found, m_slave);
    of_node_put(found);
    // Names compare without case, in tree order; the search continues after `from`.
    device_node* first = of_find_node_by_name(nullptr, "axis");
    EXPECT_EQ(first, m_axis);
    of_node_get(first); // the search drops one reference of `from`
    device_node* next = of_find_node_by_name(first, "axis");
    EXPECT_EQ(next, m_second_axis);
    // The search uses up the reference held on next, so next needs no put. The extra get on first
    // is what the put at the end releases.
    EXPECT_EQ(of_find_node_by_name(next, "axis"), nullptr);
    EXPECT_EQ(of_find_node_by_name(nullptr, "absent"), nullptr);
    EXPECT_EQ(of_find_node_by_name(nullptr, "adc@0"), nullptr) << "the unit address is not part of the name";
    of_node_put(first);
}

TEST(TreeUnits, EachUnitHasItsOwnTree) {
    tmtest::TempDir dir("kernel");
    kernel::KernelOptions a_opts, b_opts;
    // Both units share one directory, so the difference seen below comes from the units and not
    // from files.
    a_opts.root = b_opts.root = dir.path();
    kernel::Kernel a(std::move(a_opts)), b(std::move(b_opts));
    {
        kernel::Scope scope(a);
        auto root = std::make_unique<device_node>();
        root->add_child("only_in_a");
        of_set_root(std::move(root));
    }
    kernel::Scope scope(b);
    EXPECT_EQ(of_root(), nullptr);
    EXPECT_EQ(of_find_node_by_name(nullptr, "only_in_a"), nullptr);
}

} // namespace
