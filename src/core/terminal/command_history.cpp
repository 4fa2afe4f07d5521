/*
 * Keeps a bounded list of distinct entered commands and hands it to the callback after each
 * recorded one.
 */
#include "core/terminal/command_history.h"

#include <algorithm>

namespace zelvon {

CommandHistory::CommandHistory(std::vector<QString> stored, ChangedCallback onChanged)
    : _entries(std::move(stored))
    , _onChanged(std::move(onChanged)) {
    // The front holds the oldest entries, so an overlong stored list loses those.
    if (_entries.size() > kMaxEntries)
        _entries.erase(_entries.begin(), _entries.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
}

void CommandHistory::add(const QString& line) {
    const QString trimmed = line.trimmed();
    // The leading space is looked for in the untrimmed line, since trimming removes it.
    if (trimmed.isEmpty() || line.startsWith(QLatin1Char(' ')))
        return;
    const auto same = std::find(_entries.begin(), _entries.end(), trimmed);
    if (same != _entries.end())
        _entries.erase(same);
    const std::size_t before = _entries.size();
    _entries.push_back(trimmed);
    // With 200 entries before the append, 200 - 199 = 1 is dropped.
    if (before > kMaxEntries - 1)
        _entries.erase(_entries.begin(), _entries.begin() + static_cast<std::ptrdiff_t>(before - (kMaxEntries - 1)));
    if (_onChanged)
        _onChanged(_entries);
}

std::vector<QString> CommandHistory::entries() const {
    return {_entries.rbegin(), _entries.rend()};
}

} // namespace zelvon
