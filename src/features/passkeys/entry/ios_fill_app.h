// The entry app of the iOS credential-provider extension: it reads one request (fill a password or a code, pick a
// login, sign in with a passkey, save a passkey), asks the user to unlock when the vault is locked, confirms, and
// hands the extension an answer ("complete") or a cancellation code ("cancel"). It then locks the vault again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "core/passkeys/entry_channels.h"
#include "core/passkeys/ios/ios_fill.h"
#include "core/passkeys/platform_passkey_signer.h"
#include "features/passkeys/entry/entry_views.h"

namespace zelvon {

class IosFillApp final : public EntryAppFrame {
    Q_OBJECT
public:
    // The state, the messenger and the vaults must outlive the app. Reads the request at once.
    IosFillApp(AppState& state, ChannelMessenger& messenger, PasskeyVault& passkeyVault, AutofillVault& autofillVault,
               QWidget* parent = nullptr);
    ~IosFillApp() override;

    // Made at its first use and kept.
    IosFill& fill();

    // Sends the one answer: the answer map when there is one, else "cancel" with the code.
    QCoro::Task<> finish(std::optional<Json> answer, std::string error);

protected:
    void choose() override;

private:
    QCoro::Task<> _load();

    IosAutofillChannel _channel;
    PlatformPasskeySigner _signer;
    PasskeyVault& _passkeyVault;
    AutofillVault& _autofillVault;
    std::unique_ptr<IosFill> _fill;
    std::optional<IosFillRequest> _request;
    bool _loaded = false;
};

} // namespace zelvon
