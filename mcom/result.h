// The library's outcome types. A failing system call never throws: it
// answers an Optional (absence is no error), a Result (a value or the
// failure's code) or a bare std::error_code (zero for success).
#pragma once

#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace mcom {

template <class T>
using Optional = std::optional<T>;

template <class T>
class Result {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, std::error_code>,
                  "a bare std::error_code is the result of an operation without a value");

public:
    Result(const T& value) : m_state(std::in_place_index<0>, value) {}
    Result(T&& value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(std::error_code error) : m_state(std::in_place_index<1>, error) {}

    bool has_value() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // The value; asking for the value of a failure throws the failure.
    T& value() & {
        Check();
        return std::get<0>(m_state);
    }
    const T& value() const& {
        Check();
        return std::get<0>(m_state);
    }
    T&& value() && {
        Check();
        return std::get<0>(std::move(m_state));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The failure's code; zero for a success.
    std::error_code error() const noexcept {
        return has_value() ? std::error_code() : std::get<1>(m_state);
    }

private:
    void Check() const {
        if (!has_value()) {
            throw std::system_error(std::get<1>(m_state));
        }
    }

    std::variant<T, std::error_code> m_state;
};

}  // namespace mcom
