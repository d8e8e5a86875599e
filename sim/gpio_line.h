// A board GPIO line: the level the driver drives on an output, or the level the outside world
// gives an input. Every driven level is recorded, so tests can check a line's sequence.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/gpio.h"

namespace sim {

enum class LineDirection { Input, Output };

class GpioLineModel final : public kernel::GpioLine {
public:
    // `idle_level` is what the line shows before anyone drives it (its pull resistor).
    GpioLineModel(std::string name, int idle_level);

    void set_direction_output(int value) override;
    void set_direction_input() override;
    void set_value(int value) override;
    int get_value() const override;

    // The level the outside world applies (a button on an input line).
    void set_input_level(int level);

    const std::string& name() const { return m_name; }
    LineDirection direction() const;
    int level() const;
    // Every level driven on the line, oldest first.
    std::vector<int> history() const;
    void clear_history();

    // The board wires the line's consumer here; called with each driven level, outside the lock.
    void set_listener(std::function<void(int level)> listener);

private:
    void drive(int value);

    const std::string m_name;
    mutable std::mutex m_mutex; // guards the fields below
    LineDirection m_direction = LineDirection::Input;
    int m_driven;
    int m_input;
    std::vector<int> m_history;
    std::function<void(int)> m_listener;
};

} // namespace sim
