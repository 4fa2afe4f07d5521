// The entry app that answers one fill request of Android's autofill service: it reads the picked login and the
// asking app or page, asks the user to unlock when the vault is locked, checks the pick, confirms, and hands the
// native side the user name and password ("complete") or a sentence ("cancel"). It then locks the vault again.
#pragma once

#include <optional>

#include <QCoroTask>

#include "core/passkeys/android/android_fill.h"
#include "core/passkeys/entry_channels.h"
#include "features/passkeys/entry/entry_views.h"

namespace zelvon {

class AndroidFillApp final : public EntryAppFrame {
    Q_OBJECT
public:
    // The state, the messenger and the vault must outlive the app. Reads the request at once.
    AndroidFillApp(AppState& state, ChannelMessenger& messenger, AutofillVault& vault, QWidget* parent = nullptr);
    ~AndroidFillApp() override;

    // Sends the one answer: the login when there is one, else "cancel" with the sentence.
    QCoro::Task<> finish(QString error, std::optional<FilledLogin> result);

protected:
    void choose() override;
    void closeEvent(QCloseEvent* event) override;

private:
    QCoro::Task<> _load();

    AndroidAutofillChannel _channel;
    AutofillVault& _vault;
    AndroidFill _fill;
    std::optional<AndroidFillRequest> _request;
    bool _loaded = false;
};

} // namespace zelvon
