#include "widgets/secure_clipboard.h"

#include <exception>

#include <QLoggingCategory>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include "platform/clipboard.h"
#include "platform/method_channel.h"

namespace zelvon {

Q_LOGGING_CATEGORY(secureClipboardLog, "zelvon.clipboard")

namespace {

SecureClipboard* installedSecureClipboard = nullptr;

bool sameDigest(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Overwrites a text's characters in place (its copies held elsewhere stay).
void overwriteText(QString& text) {
    text.fill(QChar(u'\0'));
    text.clear();
}

} // namespace

SecureClipboard::SecureClipboard(Clipboard& clipboard, Clock& clock)
    : _clipboard(clipboard)
    , _clock(clock) {
    _hashKey.resize(32);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(_hashKey.data()),
                                         reinterpret_cast<quint32*>(_hashKey.data() + _hashKey.size()));
}

SecureClipboard::~SecureClipboard() {
    *_alive = false;
}

void SecureClipboard::attach(ChannelMessenger& messenger) {
    _messenger = &messenger;
    _channel = std::make_unique<MethodChannel>(messenger, channelName);
}

QByteArray SecureClipboard::_digestOf(const QString& text) const {
    QByteArray utf8 = text.toUtf8();
    QByteArray digest = QMessageAuthenticationCode::hash(utf8, _hashKey, QCryptographicHash::Sha256);
    utf8.fill('\0');
    return digest;
}

void SecureClipboard::_arm(const QString& text) {
    _digest = _digestOf(text);
    _timer = _clock.schedule(std::chrono::duration_cast<Microseconds>(clearDelay), [this] { clear(); });
}

QCoro::Task<> SecureClipboard::copySecret(QString text) {
    std::weak_ptr<bool> alive = _alive;
    const std::uint64_t clearsBefore = _clears;
    bool marked = false;
    std::exception_ptr otherFailure;
    // A messenger that is gone would never answer.
    if (_channel && _messenger) {
        try {
            const QByteArray utf8 = text.toUtf8();
            std::string secret(utf8.constData(), static_cast<std::size_t>(utf8.size()));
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
    }
    if (!alive.lock())
        co_return;
    if (!marked && !otherFailure && !_clipboard.writeText(text))
        qCDebug(secureClipboardLog, "The ordinary clipboard did not take the secret");
    // The runner may have placed the text even when its answer could not be read: it is cleared all the same.
    _arm(text);
    overwriteText(text);
    // A clear (the vault locked) while the copy was on its way: the secret leaves at once.
    if (_clears != clearsBefore)
        clear();
    if (otherFailure)
        std::rethrow_exception(otherFailure);
}

void SecureClipboard::clear() {
    ++_clears;
    _timer.cancel();
    const QByteArray digest = std::exchange(_digest, QByteArray());
    if (digest.isEmpty())
        return;
    try {
        std::optional<QString> current = _clipboard.readText();
        if (!current)
            return;
        const bool ours = sameDigest(_digestOf(*current), digest);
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
