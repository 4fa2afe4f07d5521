// An optional value kept on the heap: one pointer wide, however large the value. For a member that most records
// leave empty, in a record that lists hold by the thousand: the empty member costs a null pointer rather than the
// room of the whole value. It reads and writes as std::optional does, copies deeply, and destroys its value with
// the value's own destructor (so a value that wipes itself is wiped the same way).
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelvon {

template <typename T> class OptionalBox {
public:
    using value_type = T;

    OptionalBox() noexcept = default;
    OptionalBox(std::nullopt_t) noexcept {}
    OptionalBox(const T& value)
        : _value(std::make_unique<T>(value)) {}
    OptionalBox(T&& value)
        : _value(std::make_unique<T>(std::move(value))) {}
    OptionalBox(const std::optional<T>& value) {
        if (value)
            _value = std::make_unique<T>(*value);
    }
    OptionalBox(std::optional<T>&& value) {
        if (value)
            _value = std::make_unique<T>(std::move(*value));
    }
    OptionalBox(const OptionalBox& other)
        : _value(other._value ? std::make_unique<T>(*other._value) : nullptr) {}
    OptionalBox(OptionalBox&&) noexcept = default;
    ~OptionalBox() = default;

    // Into a held value when both hold one, as std::optional assigns.
    OptionalBox& operator=(const OptionalBox& other) {
        if (this != &other) {
            if (other._value)
                *this = *other._value;
            else
                reset();
        }
        return *this;
    }
    OptionalBox& operator=(OptionalBox&&) noexcept = default;
    OptionalBox& operator=(std::nullopt_t) noexcept {
        reset();
        return *this;
    }
    OptionalBox& operator=(const T& value) {
        if (_value)
            *_value = value;
        else
            _value = std::make_unique<T>(value);
        return *this;
    }
    OptionalBox& operator=(T&& value) {
        if (_value)
            *_value = std::move(value);
        else
            _value = std::make_unique<T>(std::move(value));
        return *this;
    }
    OptionalBox& operator=(const std::optional<T>& value) {
        if (value)
            *this = *value;
        else
            reset();
        return *this;
    }
    OptionalBox& operator=(std::optional<T>&& value) {
        if (value)
            *this = std::move(*value);
        else
            reset();
        return *this;
    }

    bool has_value() const noexcept { return _value != nullptr; }
    explicit operator bool() const noexcept { return _value != nullptr; }

    T& operator*() & noexcept { return *_value; }
    const T& operator*() const& noexcept { return *_value; }
    T* operator->() noexcept { return _value.get(); }
    const T* operator->() const noexcept { return _value.get(); }

    T& value() & {
        if (!_value)
            throw std::bad_optional_access();
        return *_value;
    }
    const T& value() const& {
        if (!_value)
            throw std::bad_optional_access();
        return *_value;
    }
    template <typename U> T value_or(U&& fallback) const& {
        return _value ? *_value : static_cast<T>(std::forward<U>(fallback));
    }

    template <typename... Args> T& emplace(Args&&... args) {
        reset();
        _value = std::make_unique<T>(std::forward<Args>(args)...);
        return *_value;
    }
    void reset() noexcept { _value.reset(); }

    // The value as a std::optional, for code that hands one on.
    operator std::optional<T>() const {
        if (_value)
            return *_value;
        return std::nullopt;
    }

    friend bool operator==(const OptionalBox& a, const OptionalBox& b) requires std::equality_comparable<T> {
        if (!a._value || !b._value)
            return !a._value && !b._value;
        return *a._value == *b._value;
    }
    // A std::optional compares as a box would: two empty ones are equal, a full one equals only the same value.
    friend bool operator==(const OptionalBox& a, const std::optional<T>& b) requires std::equality_comparable<T> {
        if (!a._value || !b)
            return !a._value && !b;
        return *a._value == *b;
    }
    friend bool operator==(const OptionalBox& a, std::nullopt_t) noexcept { return !a._value; }
    friend bool operator==(const OptionalBox& a, const T& b) requires std::equality_comparable<T> {
        return a._value && *a._value == b;
    }

private:
    std::unique_ptr<T> _value;
};

} // namespace zelvon
