// What the shell shows besides the destination's page: the strip through which a browser extension asks to be
// paired, and the card through which the user answers a browser's request to fill, save or create a login.
#pragma once

#include <memory>

#include <QCoroTask>
#include <QFrame>
#include <QPointer>

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/bridge/fill_consents.h"

class QLabel;
class QPushButton;

namespace zelvon {

class LiveRegion;

// The bridge's pairing and fill questions as the shell reaches them on the state.
namespace shell_bridge {
// The fill request waiting for the user, or null.
std::shared_ptr<FillRequest> pendingFill(const AppState& state);
// Passes the user's decision to the fill consents; ignored for a request that no longer waits.
void answerFill(AppState& state, const std::shared_ptr<FillRequest>& request, FillDecision decision);
// The strip's "Ignore": the extension asks again on its next request.
void dismissExtensionRequest(AppState& state);
// Checks the local secret, then adds the extension to the approved ones and stores the keyring.
QCoro::Task<> approveExtension(AppState* state, QString extensionId, QString localSecret);
} // namespace shell_bridge

class ExtensionRequestStrip final : public QFrame {
    Q_OBJECT
public:
    static constexpr const char* message = "A browser extension wants to fill logins";

    explicit ExtensionRequestStrip(AppState& state, QWidget* parent = nullptr);

    // Shows the strip for the waiting extension, or hides it.
    void setExtension(const std::optional<QString>& extensionId);
    const QString& extensionId() const { return _extensionId; }

    QCoro::Task<> review();

private:
    AppState& _state;
    QString _extensionId;
    LiveRegion* _region;
    QLabel* _id;
};

class FillRequestCard final : public QFrame {
    Q_OBJECT
public:
    static constexpr int maxWidth = 380;
    static constexpr std::chrono::milliseconds readyDelay{1200};

    FillRequestCard(AppState& state, std::shared_ptr<FillRequest> request, QWidget* parent = nullptr);

    const std::shared_ptr<FillRequest>& request() const { return _request; }
    bool ready() const { return _ready; }
    // The texts of the card, for the request.
    static QString titleFor(const FillRequest& request);
    static QString detailFor(const FillRequest& request);
    static QString confirmLabelFor(BridgeAsk ask);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _setReady(bool ready);

    AppState& _state;
    std::shared_ptr<FillRequest> _request;
    QPushButton* _allowSite = nullptr;
    QPushButton* _confirm;
    bool _ready = false;
    bool _shownOnce = false;
    TimerHandle _readyTimer;
};

} // namespace zelvon
