/*
 * Rebuilds the typed command line by applying each keystroke to _line as a shell's line editor
 * would. When a key's effect cannot be known, tracking stops, and Enter then reports nothing but
 * starts a fresh, tracked line. A line may arrive over several feed calls, as the state stays
 * between them.
 */
#include "core/terminal/input_tracker.h"

#include <QRegularExpression>

namespace zelvon {

QString trimTrailingSpace(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}

QString deleteLastWord(const QString& line) {
    // For "git commit  " the match is "commit  ", leaving "git ".
    static const QRegularExpression lastWord(QStringLiteral("\\S*\\s*\\z"),
                                             QRegularExpression::UseUnicodePropertiesOption);
    QString out = line;
    const QRegularExpressionMatch match = lastWord.match(out);
    if (match.hasMatch())
        out.remove(match.capturedStart(), match.capturedLength());
    return out;
}

void InputLineTracker::reset() {
    _line.clear();
    _tracking = true;
}

std::vector<QString> InputLineTracker::feed(const QString& text) {
    QString input = text;
    // Paste markers are removed first, as their escape character would otherwise end tracking.
    input.remove(QStringLiteral("\033[200~"));
    input.remove(QStringLiteral("\033[201~"));

    std::vector<QString> entered;
    const qsizetype n = input.size();
    for (qsizetype i = 0; i < n;) {
        char32_t c = input.at(i).unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < n && input.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(input.at(i), input.at(i + 1));
            width = 2;
        }
        switch (c) {
        case 3:
        case 21:
            reset();
            break;
        case 8:
        case 127:
            if (!_line.isEmpty()) {
                // A character stored as a surrogate pair loses both halves.
                qsizetype drop = 1;
                if (_line.size() >= 2 && _line.back().isLowSurrogate() && _line.at(_line.size() - 2).isHighSurrogate())
                    drop = 2;
                _line.chop(drop);
            }
            break;
        case 10:
        case 13:
            // Leading spaces stay in the reported line; CommandHistory::add uses them to skip a
            // command.
            if (_tracking && !_line.trimmed().isEmpty())
                entered.push_back(trimTrailingSpace(_line));
            reset();
            break;
        case 23:
            _line = deleteLastWord(_line);
            break;
        case 4:
            if (_line.isEmpty())
                reset();
            break;
        case 5:
        case 11:
        case 12:
        case 17:
        case 19:
            break;
        default:
            // Later characters are still appended, but tracking stays off until a reset.
            if (c < 32) {
                _tracking = false;
                _line.clear();
            } else {
                _line.append(input.mid(i, width));
            }
        }
        i += width;
    }
    return entered;
}

} // namespace zelvon
