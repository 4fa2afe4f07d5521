/*
 * Keeps one host for the whole process and answers the application's requests to copy a secret. A
 * call comes in through the channel handler that the constructor installs, is checked in
 * handleMethodCall, and goes through writeSecret to the clipboard, whose answer travels back as
 * the result. All access to the host goes through one slot, which is empty before create and after
 * destroy.
 */
#include "runner/secure_clipboard_host.h"

#include <QLoggingCategory>
#include <QString>

#include "base/bytes.h"
#include "platform/clipboard.h"

namespace zelvon {

Q_LOGGING_CATEGORY(clipboardHostLog, "zelvon.runner.clipboard")

namespace {

std::unique_ptr<SecureClipboardHost>& hostSlot() {
    static std::unique_ptr<SecureClipboardHost> slot;
    return slot;
}

} // namespace

SecureClipboardHost& SecureClipboardHost::create(ChannelMessenger& messenger, Clipboard& clipboard) {
    // The old channel object goes first, so that it does not remove the handler the new one installs.
    hostSlot().reset();
    hostSlot() = std::make_unique<SecureClipboardHost>(messenger, clipboard);
    return *hostSlot();
}

SecureClipboardHost* SecureClipboardHost::current() {
    return hostSlot().get();
}

void SecureClipboardHost::destroy() {
    hostSlot().reset();
}

SecureClipboardHost::SecureClipboardHost(ChannelMessenger& messenger, Clipboard& clipboard)
    : _channel(messenger, channelName)
    , _clipboard(clipboard) {
    _channel.setMethodCallHandler(
        [this](const MethodCall& call, MethodResult result) { handleMethodCall(call, std::move(result)); });
}

void SecureClipboardHost::handleMethodCall(const MethodCall& call, MethodResult result) {
    // The arguments are searched only when the method name matches. Another method, a missing
    // "text" and a "text" of another type all end in the same answer below.
    const ChannelValue* text = call.method == "copySecret" ? call.arguments.find("text") : nullptr;
    if (!text || !text->is<std::string>()) {
        result.notImplemented();
        return;
    }
    result.success(writeSecret(*text->getIf<std::string>()));
}

bool SecureClipboardHost::writeSecret(const std::string& text) {
    // The length is passed along, so a zero byte inside the secret does not end it early.
    QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const bool written = _clipboard.writeSecret(value);
    // Our own copy of the secret goes; the clipboard keeps its own.
    value.fill(QChar(u'\0'));
    if (!written)
        qCDebug(clipboardHostLog, "The clipboard did not take the secret");
    return written;
}

} // namespace zelvon
