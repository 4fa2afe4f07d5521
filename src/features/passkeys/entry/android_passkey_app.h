// The entry app that answers one passkey request of Android's credential service: it reads and checks the request,
// asks the user to unlock when the vault is locked, confirms, and hands the platform the response JSON ("complete")
// or a failure code ("fail"). It then locks the vault again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "core/passkeys/android/android_passkeys.h"
#include "core/passkeys/entry_channels.h"
#include "crypto/p256.h"
#include "features/passkeys/entry/entry_views.h"

namespace zelvon {

class AndroidPasskeyApp final : public EntryAppFrame {
    Q_OBJECT
public:
    // The state, the messenger and the vault must outlive the app. Reads the request at once.
    AndroidPasskeyApp(AppState& state, ChannelMessenger& messenger, PasskeyVault& vault, QWidget* parent = nullptr);
    ~AndroidPasskeyApp() override;

    // Sends the one answer: the response JSON, else "fail" with the code and the sentence. Later calls do nothing.
    QCoro::Task<> finish(std::string error, std::optional<std::string> json, std::optional<QString> message);

protected:
    void choose() override;
    // Leaving the app is a cancellation.
    void closeEvent(QCloseEvent* event) override;

private:
    QCoro::Task<> _load();
    void _cancel();

    AndroidPasskeyChannel _channel;
    PasskeyVault& _vault;
    SoftwarePasskeySigner _signer;
    std::unique_ptr<PasskeyAuthenticator> _authenticator;
    std::unique_ptr<AndroidPasskeys> _flow;
    bool _loaded = false;
    std::optional<PreparedPasskeyRequest> _prepared;
    std::optional<PasskeyError> _error;
};

} // namespace zelvon
