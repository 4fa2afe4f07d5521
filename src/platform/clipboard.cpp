#include "platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace zelvon {

namespace {

Clipboard* installedClipboard = nullptr;

QClipboard* toolkitClipboard() {
    // The toolkit's clipboard exists only with a GUI application object.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

} // namespace

Clipboard& Clipboard::defaultClipboard() {
    if (installedClipboard)
        return *installedClipboard;
    static LinuxClipboard system;
    return system;
}

void Clipboard::setDefault(Clipboard* clipboard) {
    installedClipboard = clipboard;
}

bool LinuxClipboard::writeText(const QString& text) {
    QClipboard* clipboard = toolkitClipboard();
    if (!clipboard)
        return false;
    clipboard->setText(text, QClipboard::Clipboard);
    return true;
}

bool LinuxClipboard::writeSecret(const QString& text) {
    QClipboard* clipboard = toolkitClipboard();
    if (!clipboard)
        return false;
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QString::fromLatin1(passwordManagerHintFormat), QByteArray(passwordManagerHintSecret));
    // The clipboard takes the data over.
    clipboard->setMimeData(data, QClipboard::Clipboard);
    return true;
}

std::optional<QString> LinuxClipboard::readText() {
    QClipboard* clipboard = toolkitClipboard();
    if (!clipboard)
        return std::nullopt;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

bool MemoryClipboard::writeText(const QString& value) {
    if (refuseWrites)
        return false;
    text = value;
    markedSecret = false;
    writes.push_back({value, false});
    return true;
}

bool MemoryClipboard::writeSecret(const QString& value) {
    if (refuseWrites || refuseSecrets)
        return false;
    text = value;
    markedSecret = true;
    writes.push_back({value, true});
    return true;
}

std::optional<QString> MemoryClipboard::readText() {
    if (failReads)
        return std::nullopt;
    return text;
}

void MemoryClipboard::setTextFromOutside(const QString& value) {
    text = value;
    markedSecret = false;
}

} // namespace zelvon
