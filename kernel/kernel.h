// One unit's kernel instance: clock, log, command runner, unit root, memory figures, key file, and
// the buses and tables the board fills. Several instances live in one process; each thread that
// runs driver code has a current instance (set with kernel::Scope, inherited by kernel threads).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "kernel/clock.h"
#include "kernel/log.h"
#include "kernel/types.h"
#include "kernel/umh.h"

namespace kernel {

struct MemFigures {
    u64 total_bytes = 512ull << 20;
    u64 free_bytes = 384ull << 20;
};

struct KernelOptions {
    std::filesystem::path root;   // unit root directory (must exist: opened when the instance is made)
    std::unique_ptr<Clock> clock; // null = RealClock
    std::size_t log_capacity = 8192;
    // Public key (PEM) of the platform encryption, as a path inside the unit root.
    std::string rsa_public_key_path = "/etc/daq/keys/platform_public.pem";
};

class Kernel {
public:
    explicit Kernel(KernelOptions options);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    Clock& clock();
    KernelLog& log();
    const std::filesystem::path& root() const;
    const std::string& rsa_public_key_path() const;

    // The unit's userland; without one every command fails with -ENOENT.
    void set_command_runner(CommandRunner* runner);
    CommandRunner* command_runner() const;

    MemFigures& memory();

    // Implementation state of the individual services (buses, tree, mappings, threads, ...).
    struct State;
    State& state();

    // Per-unit storage for the layers above the kernel (the IIO core's device registry, ...):
    // one T per unit, default-constructed on first use, destroyed with the instance.
    template <class T> T& extension() {
        std::lock_guard<std::mutex> guard(m_ext_mutex);
        auto& slot = m_extensions[std::type_index(typeid(T))];
        if (!slot)
            slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
        return *static_cast<T*>(slot.get());
    }

private:
    KernelOptions m_options;
    std::unique_ptr<Clock> m_clock;
    KernelLog m_log;
    std::atomic<CommandRunner*> m_runner{nullptr};
    MemFigures m_memory;
    std::unique_ptr<State> m_state;
    std::mutex m_ext_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_extensions;
};

// The current thread's instance; aborts with a message when there is none.
Kernel& current();
Kernel* current_or_null();

// Makes `k` the current instance of this thread for the scope's lifetime (nests).
class Scope {
public:
    explicit Scope(Kernel& k);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Kernel* m_previous;
};

} // namespace kernel
