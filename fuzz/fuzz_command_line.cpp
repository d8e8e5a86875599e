// Feeds arbitrary text to the unit shell as "/bin/sh -c TEXT" in a temporary unit root: the
// interpreter must never crash, and nothing may appear outside the root.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kernel/kernel.h"
#include "sim/unit_root.h"
#include "sim/userland/userland.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Harness {
    tmtest::TempDir dir{"fuzz"};
    fs::path root = dir.path() / "root";
    std::unique_ptr<kernel::Kernel> kernel;
    std::unique_ptr<sim::Userland> userland;

    Harness() {
        std::ofstream(dir.path() / "sentinel") << "outside\n";
        repopulate();
        kernel::KernelOptions options;
        options.root = root;
        // Sleeps of the programs only move this clock: a "sleep 1000" costs nothing.
        options.clock = std::make_unique<tmtest::ManualClock>();
        options.log_capacity = 16;
        kernel = std::make_unique<kernel::Kernel>(std::move(options));
        userland = std::make_unique<sim::Userland>(*kernel);
    }
    ~Harness() {
        userland.reset();
        kernel.reset();
    }

    // A fresh root for every input, so that one input's files (which another may grow) never
    // carry over. The stand-in key file spares the key generation.
    void repopulate() {
        std::error_code ec;
        // The root directory itself stays: the kernel and the userland hold it open.
        if (fs::is_directory(root, ec))
            for (const auto& e : fs::directory_iterator(root, ec))
                fs::remove_all(e.path(), ec);
        fs::create_directories(root / "etc/daq/keys", ec);
        std::ofstream(root / "etc/daq/keys/platform_public.pem") << "stand-in\n";
        sim::populate_unit_root(root, 8);
    }

    // The directory beside the root holds exactly the root and the untouched sentinel.
    void check_outside() {
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            ++entries;
            const std::string name = e.path().filename().string();
            if (name != "root" && name != "sentinel") {
                std::fprintf(stderr, "written outside the unit root: %s\n", e.path().c_str());
                std::abort();
            }
        }
        if (entries != 2 || tmtest::read_file(dir.path() / "sentinel") != "outside\n") {
            std::fprintf(stderr, "the host beside the unit root changed\n");
            std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    harness.userland->run(kernel::UmhCommand{"/bin/sh", {"/bin/sh", "-c", text}, {}, UMH_WAIT_PROC});
    harness.check_outside();
    // Render and forget the journal: nothing an input allocated outlives it, which keeps the
    // fuzzer's leak check from scanning after every input.
    (void)harness.userland->journal_text();
    harness.userland->clear_journal();
    harness.repopulate();
    return 0;
}
