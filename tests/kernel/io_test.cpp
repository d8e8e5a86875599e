// Register windows: ioremap routing to regions, guarded mappings and the header lookup.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "kernel/io.h"
#include "unit_fixture.h"

namespace {

// Register store that logs each access with its offset from the start of the region. A register
// that was never set reads as 0, because the map lookup inserts it.
class RecordingRegion : public kernel::MmioRegion {
public:
    u32 read32(u32 offset) override {
        accesses.push_back({'r', offset});
        return regs[offset];
    }
    void write32(u32 offset, u32 value) override {
        accesses.push_back({'w', offset});
        regs[offset] = value;
    }
    std::map<u32, u32> regs;
    std::vector<std::pair<char, u32>> accesses;
};

class Mmio : public ktest::UnitTest {
protected:
    void SetUp() override {
        ktest::UnitTest::SetUp();
        iomem_add_region(0x43c00000, 0x10000, &m_fpga);
        iomem_add_region(0xf8000800, 0x8, &m_status); // not page aligned
    }
    RecordingRegion m_fpga;
    RecordingRegion m_status;
};

TEST_F(Mmio, AccessesReachTheRegionAtTheirOffset) {
    // The window starts 0x1000 into the region, so offset 0xfc in it reaches the region as 0x10fc.
    // Its last word, at 0xffc, arrives as 0x1ffc.
    void __iomem* base = ioremap(0x43c01000, 0x1000);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(iomem_mapping_count(), 1);
    auto* regs = static_cast<char*>(base);
    m_fpga.regs[0x10fc] = 100000000;
    EXPECT_EQ(readl(regs + 0xfc), 100000000u);
    writel(0x5, regs + 0x150);
    writel_relaxed(0x6, regs + 0x154);
    iowrite32(0x7, regs + 0xffc);
    EXPECT_EQ(ioread32(regs + 0x150), 0x5u);
    EXPECT_EQ(readl_relaxed(regs + 0xffc), 0x7u);
    const std::vector<std::pair<char, u32>> want{{'r', 0x10fc}, {'w', 0x1150}, {'w', 0x1154},
                                                 {'w', 0x1ffc}, {'r', 0x1150}, {'r', 0x1ffc}};
    // The comparison covers order as well as offsets, so the relaxed and the ioread/iowrite forms
    // must each cause exactly one access, in program order.
    EXPECT_EQ(m_fpga.accesses, want);
    iounmap(base);
    EXPECT_EQ(iomem_mapping_count(), 0);
}

TEST_F(Mmio, MappingLayoutAllowsConstantTimeHeaderLookup) {
    void __iomem* a = ioremap(0x43c00010, 4);
    void __iomem* b = ioremap(0xf8000804, 4);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const auto addr = reinterpret_cast<std::uintptr_t>(a);
    EXPECT_EQ(addr & 0xfff, 0x010u) << "the page offset of the physical address is kept";
    // A block is two pages, aligned to its own size of 0x2000, so clearing the low 13 bits of any
    // address in the window yields the start of the block.
    EXPECT_EQ((addr & 0x1fff) >> 12, 1u) << "the address lies in the second page of its block";
    m_status.regs[0x4] = 0xabcd;
    // The offset counts from the region's base, not from the page: 0xf8000804 - 0xf8000800 = 4.
    EXPECT_EQ(readl(b), 0xabcdu) << "a region that is not page aligned";
    EXPECT_EQ(iomem_mapping_count(), 2);
    iounmap(a);
    iounmap(b);
    EXPECT_EQ(iomem_mapping_count(), 0);
}

// The ends decide: 0x43c00ffc + 8 is 0x43c01004, in the next page; 0x43c0fffc + 8 passes the
// region's end at 0x43c10000; 0xf8000804 + 8 passes 0xf8000808. A refused call must not leave a
// mapping counted.
TEST_F(Mmio, RangesOutsideOneRegionOrPageAreRefused) {
    EXPECT_EQ(ioremap(0x10000000, 4), nullptr) << "nothing there";
    EXPECT_EQ(ioremap(0x43c00ffc, 8), nullptr) << "crosses a page";
    EXPECT_EQ(ioremap(0x43c0fffc, 8), nullptr) << "leaves the region";
    EXPECT_EQ(ioremap(0xf8000804, 8), nullptr) << "runs past a small region";
    EXPECT_EQ(ioremap(0x43c00000, 0), nullptr);
    EXPECT_EQ(iomem_mapping_count(), 0);
}

TEST_F(Mmio, AccessOutsideTheRegionIsLoggedNotForwarded) {
    void __iomem* b = ioremap(0xf8000800, 8);
    ASSERT_NE(b, nullptr);
    auto* regs = static_cast<char*>(b);
    // Offset 0x10 lies beyond the 8-byte region, though still in the mapped page. Such a read
    // gives all ones and such a write is dropped.
    EXPECT_EQ(readl(regs + 0x10), 0xffffffffu);
    writel(1, regs + 0x10);
    EXPECT_EQ(readl(regs + 0x2), 0xffffffffu) << "unaligned";
    EXPECT_TRUE(m_status.accesses.empty());
    // One log line for each of the three bad accesses: two reads and one write.
    EXPECT_EQ(unit().log().size(), 3u);
    iounmap(b);
}

TEST_F(Mmio, RawDereferenceFaults) {
    // The default death-test style forks this process: the child dies on the unit the fixture made,
    // which the parent then removes (a re-executed child would leave its own unit root behind).
    void __iomem* base = ioremap(0x43c00000, 0x100);
    ASSERT_NE(base, nullptr);
    // The volatile cast keeps the compiler from dropping a read whose result is unused. The window
    // starts on a page boundary here, so the word just before it, used in the next check, lies in
    // the header page.
    EXPECT_DEATH({ (void)*static_cast<volatile u32*>(base); }, "");
    // The header page below the window is read-only: a stray write cannot reroute accesses.
    EXPECT_DEATH({ *(static_cast<volatile u32*>(base) - 1) = 0; }, "");
    iounmap(base);
}

TEST_F(Mmio, UnmapIgnoresForeignPointers) {
    // A stack address and null were never mapped, so unmapping them must neither crash nor take
    // the count below zero.
    int not_a_mapping = 0;
    iounmap(&not_a_mapping);
    iounmap(nullptr);
    EXPECT_EQ(iomem_mapping_count(), 0);
}

} // namespace
