/*
 * Implements the small behaviours of the import data: telling blank records apart, overwriting
 * secrets and wording warnings and refusals. Wiping works from the result down to each record and
 * its fields, and depends on Qt's implicit sharing, since writing to a shared list would detach it
 * and overwrite only the new copy.
 */
#include "core/importers/import_record.h"

#include <algorithm>

#include "base/secret_text.h"

namespace zelvon {

// "Export.CSV" gives "csv", and "archive.tar.gz" gives "gz".
QString ImportInput::extension() const {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot + 1).toLower();
}

void ImportInput::wipe() {
    // The namespace is needed, because inside this method the plain name finds the method itself.
    zelvon::wipe(bytes);
}

bool ImportRecord::isEmpty() const {
    // Looked at through views, so that no trimmed copy is made; the checks that need no scan come first.
    const auto blank = [](const QString& text) { return QStringView(text).trimmed().isEmpty(); };
    // A password of spaces counts as content, since only the title, user name, notes and URLs are
    // trimmed. Tags, folder, attachments and passkeys are not looked at.
    return password.isEmpty() && totp.isEmpty() && fields.isEmpty() && privateKey.isEmpty() && blank(title) &&
           blank(username) && blank(notes) && std::all_of(urls.cbegin(), urls.cend(), blank);
}

void ImportRecord::wipeSecrets() {
    wipeText(password);
    wipeText(notes);
    wipeText(totp);
    wipeText(privateKey);
    // Looping over a shared list would detach it first, so a shared one is left alone.
    if (fields.isDetached())
        for (ImportField& field : fields)
            if (field.secret)
                wipeText(field.value);
}

void ImportParseResult::wipeSecrets() {
    if (!records.isDetached())
        return;
    for (ImportRecord& record : records)
        record.wipeSecrets();
}

QString ImportWarning::toString() const {
    if (where.isEmpty())
        return text;
    return where + QStringLiteral(": ") + text;
}

// _what is built from _message, as the parameter has been moved from by then; this needs _message
// declared first.
ImportFormatException::ImportFormatException(QString message)
    : _message(std::move(message))
    , _what(_message.toStdString()) {}

ImportPasswordRequired::ImportPasswordRequired(bool wrongPassword)
    : _wrongPassword(wrongPassword) {}

QString ImportPasswordRequired::toString() const {
    return _wrongPassword ? QStringLiteral("Wrong password for that file.") : QStringLiteral("The file is protected.");
}

const char* ImportPasswordRequired::what() const noexcept {
    return _wrongPassword ? "Wrong password for that file." : "The file is protected.";
}

} // namespace zelvon
