// Board GPIO lines with a recorded history of driven levels.
#include "sim/gpio_line.h"

#include <utility>

namespace sim {

GpioLineModel::GpioLineModel(std::string name, int idle_level)
    : m_name(std::move(name)), m_driven(idle_level != 0), m_input(idle_level != 0) {}

void GpioLineModel::drive(int value) {
    std::function<void(int)> listener;
    const int level = value != 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_direction = LineDirection::Output;
        m_driven = level;
        m_history.push_back(level);
        listener = m_listener;
    }
    if (listener)
        listener(level);
}

void GpioLineModel::set_direction_output(int value) {
    drive(value);
}
void GpioLineModel::set_value(int value) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_direction != LineDirection::Output)
            return; // setting the value of an input has no effect on the line
    }
    drive(value);
}

void GpioLineModel::set_direction_input() {
    std::function<void(int)> listener;
    int level;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_direction = LineDirection::Input;
        level = m_input;
        listener = m_listener;
    }
    // A released line falls back to what its pull resistor or the outside world gives it.
    if (listener)
        listener(level);
}

int GpioLineModel::get_value() const {
    return level();
}

void GpioLineModel::set_input_level(int level) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_input = level != 0;
}

LineDirection GpioLineModel::direction() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_direction;
}

int GpioLineModel::level() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_direction == LineDirection::Output ? m_driven : m_input;
}

std::vector<int> GpioLineModel::history() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_history;
}

void GpioLineModel::clear_history() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_history.clear();
}

void GpioLineModel::set_listener(std::function<void(int level)> listener) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_listener = std::move(listener);
}

} // namespace sim
