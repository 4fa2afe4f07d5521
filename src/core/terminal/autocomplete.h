// Completions for the command line being typed: recent commands, common command names and the options of a
// few tools.
#pragma once

#include <vector>

#include <QString>

namespace zelvon {

enum class SuggestionKind { history, command, argument };

const char* enumName(SuggestionKind kind);

struct Suggestion {
    // The whole command line it proposes.
    QString text{};
    SuggestionKind kind = SuggestionKind::history;

    bool operator==(const Suggestion& other) const = default;
    // The kind's name, ":" and the text.
    QString toString() const;
};

// The common command names offered for the first word, in order.
const std::vector<QString>& suggestedCommandNames();

// At most 8 suggestions for the line; history is the command history, newest first.
std::vector<Suggestion> suggest(const QString& line, const std::vector<QString>& history);

} // namespace zelvon
