// The one way secrets reach the clipboard. The runner is asked (over "zelvon/secure_clipboard") to put the
// text there with the marks that keep it out of clipboard histories; when it cannot, the text goes to the
// ordinary clipboard, and the caller learns so (and tells the user). 45 seconds later the clipboard is
// emptied, but only if it still holds our text.
//
// Only a keyed hash of the text is kept until the clear, never the text itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include "base/bytes.h"
#include "base/clock.h"
#include "platform/channel_messenger.h"

namespace zelvon {

class Clipboard;
class MethodChannel;

// Where a copied secret ended up.
enum class SecretCopy {
    marked,   // on the clipboard with the marks that keep it out of clipboard histories
    unmarked, // on the ordinary clipboard only: a clipboard history may keep it
    failed,   // the clipboard did not take it
};

class SecureClipboard {
public:
    static constexpr const char* channelName = "zelvon/secure_clipboard";
    static constexpr std::chrono::seconds clearDelay{45};

    // Both must outlive this object.
    SecureClipboard(Clipboard& clipboard, Clock& clock);
    ~SecureClipboard();
    SecureClipboard(const SecureClipboard&) = delete;
    SecureClipboard& operator=(const SecureClipboard&) = delete;

    // The module's end of the channels to the runner. Until it is attached (or when it is gone) secrets are
    // put on the program's own clipboard with the marks.
    void attach(ChannelMessenger& messenger);

    // Copies the secret and (re)starts the 45-second clear. Falls back to the ordinary clipboard when the
    // runner refuses, has no handler or answers an error, and answers where the secret went. Any other failure
    // of the call is raised, after the clear has been armed all the same.
    QCoro::Task<SecretCopy> copySecret(QString text);
    // Clears now if the clipboard still holds the secret copied last; forgets it either way. Never fails.
    void clear();

    // True while a copied secret waits for its clear.
    bool armed() const { return !_digest.empty(); }

    // The instance every view uses: the one installed with setGlobal, else one made on first use over the
    // default clipboard and clock (and attached to no messenger).
    static SecureClipboard& global();
    // Installs the global instance (null goes back to the one made on first use). Not owned.
    static void setGlobal(SecureClipboard* instance);

private:
    Bytes _digestOf(const QString& text) const;
    void _arm(const QString& text);

    Clipboard& _clipboard;
    Clock& _clock;
    QPointer<ChannelMessenger> _messenger;
    std::unique_ptr<MethodChannel> _channel;
    Bytes _hashKey;
    Bytes _digest;
    TimerHandle _timer;
    // Raised by every clear, so that a copy still on its way learns that a clear came in between.
    std::uint64_t _clears = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zelvon
