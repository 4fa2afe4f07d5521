// The builder of JSON values from parser events behind `parseJson`, for readers that build values of their own
// from the events of one pass (one piece of a document at a time) and must build them the same way.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_parse.h"

namespace zelvon {

// Builds a value from parser events. Members and items are gathered in plain vectors (whose elements move when
// they grow) and placed into their object or array once it is complete, in one allocation: the ordered object
// holds pairs with a constant key, which a growing vector would copy, subtree and all. Repeated keys of large
// objects are found through a hash, so a hostile object with many keys costs n, not n squared. Nesting is refused
// past kJsonMaxDepth. After take() the builder starts the next value afresh.
template <typename J> class BoundedJsonBuilder {
public:
    bool null() { return put(J(nullptr)); }
    bool boolean(bool value) { return put(J(value)); }
    bool number_integer(typename J::number_integer_t value) { return put(J(value)); }
    bool number_unsigned(typename J::number_unsigned_t value) { return put(J(value)); }
    bool number_float(typename J::number_float_t value, const typename J::string_t&) { return put(J(value)); }
    bool string(typename J::string_t& value) { return put(J(std::move(value))); }
    bool binary(typename J::binary_t& value) { return put(J::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(true); }
    bool key(typename J::string_t& key) {
        _stack.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    J take() { return std::move(_root); }

private:
    // Objects with more keys than this find repeated keys through a hash.
    static constexpr std::size_t kLinearKeys = 16;

    struct Frame {
        bool isObject = false;
        std::vector<J> items;
        std::vector<std::pair<std::string, J>> members;
        std::string key;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> positions;
    };

    bool open(bool isObject) {
        if (_stack.size() >= kJsonMaxDepth)
            return false;
        _stack.emplace_back();
        _stack.back().isObject = isObject;
        return true;
    }

    bool close() {
        Frame frame = std::move(_stack.back());
        _stack.pop_back();
        if (!frame.isObject) {
            typename J::array_t items(std::make_move_iterator(frame.items.begin()),
                                      std::make_move_iterator(frame.items.end()));
            return put(J(std::move(items)));
        }
        J value = J::object();
        auto& object = value.template get_ref<typename J::object_t&>();
        if constexpr (requires { object.reserve(std::size_t{}); }) {
            object.reserve(frame.members.size());
            for (auto& [name, member] : frame.members)
                object.emplace_back(std::move(name), std::move(member));
        } else {
            for (auto& [name, member] : frame.members)
                object.emplace(std::move(name), std::move(member));
        }
        return put(std::move(value));
    }

    bool put(J&& value) {
        if (_stack.empty()) {
            _root = std::move(value);
            return true;
        }
        Frame& frame = _stack.back();
        if (!frame.isObject) {
            frame.items.push_back(std::move(value));
            return true;
        }
        // A repeated key keeps its first place and takes the last value.
        auto& members = frame.members;
        if (frame.positions) {
            const auto [it, added] = frame.positions->try_emplace(frame.key, members.size());
            if (!added) {
                members[it->second].second = std::move(value);
                return true;
            }
        } else {
            for (auto& member : members) {
                if (member.first == frame.key) {
                    member.second = std::move(value);
                    return true;
                }
            }
            if (members.size() + 1 > kLinearKeys) {
                frame.positions = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                for (std::size_t i = 0; i < members.size(); ++i)
                    frame.positions->emplace(members[i].first, i);
                frame.positions->emplace(frame.key, members.size());
            }
        }
        members.emplace_back(std::move(frame.key), std::move(value));
        return true;
    }

    std::vector<Frame> _stack;
    J _root;
};

} // namespace zelvon
