// The application's side of the Windows passkey plug-in: the channel "zelvon/windows_passkeys" to the runner, and
// the handler that checks the operating system's signature over each request and answers it with the CTAP2
// authenticator over the vault's passkeys.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QCoroTask>
#include <QString>

#include "core/passkeys/ctap2.h"
#include "core/passkeys/security_key_prompts.h"
#include "core/passkeys/windows_plugin.h"
#include "platform/method_channel.h"

namespace zelvon {

// One request from the runner.
struct WindowsPluginOperation {
    QString transactionId{};
    QString kind{};
    Bytes request{};
    Bytes requestSignature{};
    // The operating system's operation-signing public key (a BCRYPT public key blob).
    Bytes signingKey{};
    // The runner's own verdict on the signature.
    bool nativeSignatureOk = false;

    // A missing text reads as empty, a byte field that is missing or not bytes as empty bytes; nativeSignatureOk
    // only from exactly true.
    static WindowsPluginOperation fromMap(const ChannelMap& map);
};

class WindowsPluginHandler;

// The client of the runner's channel.
class MethodChannelWindowsPlugin final : public WindowsPluginClient {
public:
    static constexpr const char* channelName = "zelvon/windows_passkeys";
    // The relying-party id the plug-in is registered under.
    static constexpr const char* pluginRpId = "zelvon.app";

    // The messenger must outlive the client.
    explicit MethodChannelWindowsPlugin(ChannelMessenger& messenger);

    QCoro::Task<WindowsPasskeyStatus> status() override;
    QCoro::Task<bool> registerAuthenticator(Bytes authenticatorInfo) override;
    QCoro::Task<bool> unregisterAuthenticator() override;
    QCoro::Task<> replaceCredentials(std::vector<WindowsPluginCredential> credentials) override;
    QCoro::Task<> clearCredentials() override;
    QCoro::Task<> setLockStatus(bool unlocked) override;
    QCoro::Task<WindowsUvResult> verifyUser(QString hint, QString transactionId, QString userName) override;
    QCoro::Task<> bringToFront() override;
    QCoro::Task<> openSettings() override;

    // Answers the runner's "operation" and "cancel" calls with the handler, which must outlive the client.
    void listen(WindowsPluginHandler& handler);

private:
    // The answer, or none when the runner has no handler or answers an error (logged).
    QCoro::Task<std::optional<ChannelValue>> invoke(std::string method, ChannelValue arguments = {});

    MethodChannel _channel;
};

class WindowsPluginHandler {
public:
    static constexpr std::chrono::seconds requestLimit{180};

    // The plug-in client, prompts, vault and signer must outlive the handler. vaultReady: the stage is ready and
    // the first refresh since unlocking has finished.
    WindowsPluginHandler(QString name, WindowsPluginClient& plugin, SecurityKeyPrompts& prompts,
                         std::function<bool()> vaultReady, PasskeySigner& signer, PasskeyVault& vault,
                         Clock& clock = Clock::defaultClock());

    // The reply map of one request; every refusal is a reply. A failure inside the authenticator is raised.
    QCoro::Task<ChannelMap> handle(WindowsPluginOperation operation);
    // Cancels the pending request of that transaction; false when there is none.
    bool cancel(const QString& transactionId);
    bool hasPending() const { return !_pending.empty(); }

    // The reply for the authenticator's answer to a command (0x01 or 0x02).
    static ChannelMap decodeResponse(std::uint8_t command, ByteView response);

private:
    QString _name;
    WindowsPluginClient& _plugin;
    SecurityKeyPrompts& _prompts;
    std::function<bool()> _vaultReady;
    PasskeySigner& _signer;
    PasskeyVault& _vault;
    Clock& _clock;
    std::map<QString, std::shared_ptr<CtapRequestContext>> _pending;
};

// The user of one plug-in request: the main window comes to the front for each in-app question, and approval goes
// to Windows Hello first.
class WindowsPluginUser final : public SecurityKeyUser {
public:
    WindowsPluginUser(SecurityKeyPrompts& prompts, WindowsPluginClient& plugin, QString transactionId, Bytes request)
        : _prompts(prompts)
        , _plugin(plugin)
        , _transactionId(std::move(transactionId))
        , _request(std::move(request)) {}

    QCoro::Task<bool> unlock(SecurityKeyAsk ask, Signal stopped) override;
    QCoro::Task<std::optional<VaultItem>> choose(SecurityKeyAsk ask, std::vector<VaultItem> items,
                                                 Signal stopped) override;
    QCoro::Task<bool> confirm(SecurityKeyAsk ask, Signal stopped, bool verifiedJustNow) override;
    QCoro::Task<> inform(SecurityKeyAsk ask, QString message, Signal stopped) override;

private:
    SecurityKeyPrompts& _prompts;
    WindowsPluginClient& _plugin;
    QString _transactionId;
    // As received, before the command byte was added.
    Bytes _request;
};

} // namespace zelvon
