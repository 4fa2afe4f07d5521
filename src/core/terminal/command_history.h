// The commands entered on one server, oldest first, at most 200.
#pragma once

#include <functional>
#include <vector>

#include <QString>

namespace zelvon {

class CommandHistory {
public:
    static constexpr std::size_t kMaxEntries = 200;
    // Receives a copy of the whole list (oldest first) after every change.
    using ChangedCallback = std::function<void(std::vector<QString>)>;

    explicit CommandHistory(std::vector<QString> stored = {}, ChangedCallback onChanged = {});

    // Records an entered command: trimmed; ignored when empty or typed with a leading space; an earlier equal
    // entry moves to the newest position; the oldest entries beyond 200 are dropped.
    void add(const QString& line);
    // The entries, newest first.
    std::vector<QString> entries() const;
    // The entries as stored, oldest first.
    const std::vector<QString>& stored() const { return _entries; }

private:
    std::vector<QString> _entries;
    ChangedCallback _onChanged;
};

} // namespace zelvon
