#include "widgets/secure_clipboard.h"

#include <exception>

#include <QLoggingCategory>
#include <QRandomGenerator>

#include "base/bytes.h"
#include "base/secret_text.h"
#include "crypto/sodium.h"
#include "platform/clipboard.h"
#include "platform/method_channel.h"

namespace zelvon {

Q_LOGGING_CATEGORY(secureClipboardLog, "zelvon.clipboard")

namespace {

SecureClipboard* installedSecureClipboard = nullptr;

constexpr std::size_t kClipboardHashKeyBytes = 32;
constexpr std::size_t kClipboardDigestBytes = 32;

// Overwrites a text's characters in place (its copies held elsewhere stay).
void overwriteText(QString& text) {
    text.fill(QChar(u'\0'));
    text.clear();
}

} // namespace

SecureClipboard::SecureClipboard(Clipboard& clipboard, Clock& clock)
    : _clipboard(clipboard)
    , _clock(clock)
    , _hashKey(kClipboardHashKeyBytes) {
    // From the system's source: the clipboard is made at start-up, before the cryptography library has loaded.
    QRandomGenerator::system()->generate(_hashKey.begin(), _hashKey.end());
}

SecureClipboard::~SecureClipboard() {
    *_alive = false;
    wipe(_hashKey);
}

void SecureClipboard::attach(ChannelMessenger& messenger) {
    _messenger = &messenger;
    _channel = std::make_unique<MethodChannel>(messenger, channelName);
}

Bytes SecureClipboard::_digestOf(const QString& text) const {
    // The text's own UTF-16 is hashed where it lies: no converted copy is made, and the hashing state never
    // reaches the heap.
    const ByteView units(reinterpret_cast<const std::uint8_t*>(text.utf16()),
                         static_cast<std::size_t>(text.size()) * sizeof(char16_t));
    return keyedBlake2b({units}, _hashKey, kClipboardDigestBytes);
}

void SecureClipboard::_arm(const QString& text) {
    _digest = _digestOf(text);
    _timer = _clock.schedule(std::chrono::duration_cast<Microseconds>(clearDelay), [this] { clear(); });
}

QCoro::Task<SecretCopy> SecureClipboard::copySecret(QString text) {
    std::weak_ptr<bool> alive = _alive;
    const std::uint64_t clearsBefore = _clears;
    bool marked = false;
    std::exception_ptr otherFailure;
    // A messenger that is gone would never answer.
    if (_channel && _messenger) {
        try {
            // Made at its exact size, with no temporary byte array left behind.
            std::string secret = utf8Exact(text);
            ChannelMap arguments{{"text", ChannelValue(std::move(secret))},
                                 {"expiresInMs", std::int32_t(clearDelay.count() * 1000)}};
            auto call = _channel->call("copySecret", ChannelValue(std::move(arguments)));
            const ChannelValue answer = co_await call;
            marked = answer.is<bool>() && *answer.getIf<bool>();
        } catch (const MissingChannelHandler&) {
            marked = false;
        } catch (const ChannelMethodError& e) {
            qCDebug(secureClipboardLog, "The runner could not copy the secret (%s)", e.error().code.c_str());
            marked = false;
        } catch (...) {
            otherFailure = std::current_exception();
        }
    } else {
        // No runner: this program's own clipboard carries the marks itself.
        marked = _clipboard.writeSecret(text);
    }
    if (!alive.lock())
        co_return SecretCopy::failed;
    SecretCopy outcome = SecretCopy::marked;
    if (!marked && !otherFailure) {
        outcome = _clipboard.writeText(text) ? SecretCopy::unmarked : SecretCopy::failed;
        if (outcome == SecretCopy::failed)
            qCDebug(secureClipboardLog, "The ordinary clipboard did not take the secret");
    }
    // The runner may have placed the text even when its answer could not be read: it is cleared all the same.
    _arm(text);
    overwriteText(text);
    // A clear (the vault locked) while the copy was on its way: the secret leaves at once.
    if (_clears != clearsBefore)
        clear();
    if (otherFailure)
        std::rethrow_exception(otherFailure);
    co_return outcome;
}

void SecureClipboard::clear() {
    ++_clears;
    _timer.cancel();
    const Bytes digest = std::exchange(_digest, Bytes());
    if (digest.empty())
        return;
    try {
        std::optional<QString> current = _clipboard.readText();
        if (!current)
            return;
        const bool ours = equalBytes(_digestOf(*current), digest);
        overwriteText(*current);
        if (ours)
            _clipboard.writeText(QString());
    } catch (...) {
        // A clipboard that fails to be read or written is left as it is.
    }
}

SecureClipboard& SecureClipboard::global() {
    if (installedSecureClipboard)
        return *installedSecureClipboard;
    static SecureClipboard* made = new SecureClipboard(Clipboard::defaultClipboard(), Clock::defaultClock());
    return *made;
}

void SecureClipboard::setGlobal(SecureClipboard* instance) {
    installedSecureClipboard = instance;
}

} // namespace zelvon
