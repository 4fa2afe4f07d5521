// The runner's side of the Windows passkey plug-in: the authenticator object whose operations the operating system
// calls on its own threads, and the host of the channel "zelvon/windows_passkeys" through which the application
// answers them and drives the plug-in. What only Windows provides (the plug-in functions, CNG, Windows Hello, the
// window calls) sits behind PasskeyPluginPlatform.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "base/bytes.h"
#include "platform/method_channel.h"
#include "platform/windows_plugin_abi.h"

namespace zelvon {

using PluginGuid = std::array<std::uint8_t, 16>;

// The registry form of a GUID: braces, upper-case hexadecimal, 38 characters. The first three fields are
// little-endian in memory, as Windows keeps them.
std::string pluginGuidText(const PluginGuid& guid);

// A result of a platform call that answers bytes.
struct PluginBytesResult {
    std::int32_t hresult = hresult::ok;
    Bytes bytes{};
};

struct PluginCredentialDetails {
    Bytes credentialId{};
    std::u16string rpId{};
    std::u16string rpName{};
    Bytes userId{};
    std::u16string userName{};
    std::u16string userDisplayName{};
};

struct PluginAssertion {
    Bytes authenticatorData{};
    Bytes signature{};
    Bytes credentialId{};
    Bytes userId{};
    // Absent when empty.
    std::optional<std::u16string> userName{};
    std::optional<std::u16string> userDisplayName{};
};

// What only Windows provides. A function that the operating system lacks answers none.
class PasskeyPluginPlatform {
public:
    virtual ~PasskeyPluginPlatform() = default;

    virtual std::optional<PluginBytesResult> operationSigningPublicKey() = 0;
    virtual std::optional<PluginBytesResult> userVerificationPublicKey() = 0;
    // Whether the signature over the data verifies with the CNG public-key blob: SHA-256 of the data, then for an
    // "RSA1" blob RSA-PSS (SHA-256, a 32-byte salt), for any other blob ECDSA with the signature as r then s.
    // False for every failure, at once for a blob under 4 bytes, an empty signature or data over 4 GiB. Any thread
    // may call it; nothing is logged. Done with CNG's own calls, or their stand-ins where there is no CNG.
    virtual bool verifySignature(ByteView keyBlob, ByteView data, ByteView signature);

    // The result, and the state (1: enabled) through the out value.
    virtual std::optional<std::int32_t> authenticatorState(int& state) = 0;
    virtual std::optional<std::int32_t> addAuthenticator(const std::u16string& name,
                                                         const std::optional<std::u16string>& rpId,
                                                         ByteView authenticatorInfo) = 0;
    virtual std::optional<std::int32_t> removeAuthenticator() = 0;
    virtual std::optional<std::int32_t> removeAllCredentials() = 0;
    virtual bool canAddCredentials() = 0;
    virtual std::optional<std::int32_t> addCredentials(const std::vector<PluginCredentialDetails>& credentials) = 0;
    // Windows Hello for one operation; the bytes are its signature.
    virtual std::optional<PluginBytesResult> performUserVerification(std::uintptr_t window,
                                                                     const PluginGuid& transaction,
                                                                     const std::optional<std::u16string>& userName,
                                                                     const std::optional<std::u16string>& hint) = 0;
    virtual std::optional<PluginBytesResult> encodeMakeCredentialResponse(ByteView authenticatorData) = 0;
    virtual std::optional<PluginBytesResult> encodeGetAssertionResponse(const PluginAssertion& assertion) = 0;

    // Whether the program runs with a package identity.
    virtual bool packaged() = 0;
    // The main window, or 0; whether it is shown and in the foreground.
    virtual std::uintptr_t mainWindow() = 0;
    virtual bool mainWindowInFront() = 0;
    virtual void bringToFront() = 0;
    virtual void openSettings() = 0;
};

// A manual-reset event.
class PluginEvent {
public:
    void set();
    bool isSet() const;
    // Whether it was set within the limit.
    bool waitFor(std::chrono::milliseconds limit);

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _set = false;
};

// One forwarded request, shared by the waiting call and the channel's answer.
struct PluginOperation {
    PluginGuid transactionGuid{};
    std::string transactionId{};
    std::uintptr_t requestWindow = 0;
    Bytes request{};
    PluginEvent done{};
    std::atomic<bool> aborted{false};
    ChannelMap reply{};
};

// The plug-in's state shared by the authenticator, the channel host and running user verifications.
struct PasskeyPluginShared {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<PluginOperation>> pending;
    std::atomic<bool> unlocked{false};
    PluginEvent ready;
    // The UI thread's receiver of posted tasks and the channel; null after shutdown.
    QPointer<QObject> messageWindow;
    MethodChannel* channel = nullptr;
    PasskeyPluginPlatform* platform = nullptr;

    // Runs the task on the UI thread later; false when the plug-in has stopped.
    bool postToUiThread(std::function<void()> task);
};

// The operating system's request of one operation.
struct PluginOperationRequest {
    std::uintptr_t window = 0;
    PluginGuid transactionId{};
    Bytes requestSignature{};
    // 1: CTAP2 CBOR.
    int requestType = 1;
    Bytes encodedRequest{};
};

struct PluginCancelRequest {
    PluginGuid transactionId{};
    // The operating system's signature over the 16 bytes of the transaction id.
    Bytes requestSignature{};
};

// The authenticator object. Its operations block their (operating system) thread until the application answers.
class PluginAuthenticator {
public:
    explicit PluginAuthenticator(std::shared_ptr<PasskeyPluginShared> shared,
                                 std::chrono::milliseconds readyLimit = std::chrono::seconds(60),
                                 std::chrono::milliseconds replyLimit = std::chrono::seconds(240));

    std::int32_t makeCredential(const PluginOperationRequest* request, PluginBytesResult* response);
    std::int32_t getAssertion(const PluginOperationRequest* request, PluginBytesResult* response);
    // Forwards the cancel of a pending operation; refused unless the request's signature verifies.
    std::int32_t cancelOperation(const PluginCancelRequest* request);
    // 1 unlocked, 0 locked.
    std::int32_t getLockStatus(int* status);

private:
    std::int32_t runOperation(const char* kind, const PluginOperationRequest* request, PluginBytesResult* response);
    std::int32_t encodeResponse(const std::string& kind, const ChannelMap& reply, PluginBytesResult* response);
    void postCancel(const std::string& transactionId);

    std::shared_ptr<PasskeyPluginShared> _shared;
    std::chrono::milliseconds _readyLimit;
    std::chrono::milliseconds _replyLimit;
};

// The channel host: answers the application's calls on the UI thread.
class PasskeyPluginHost : public QObject {
    Q_OBJECT

public:
    static constexpr const char* channelName = "zelvon/windows_passkeys";

    // The messenger and the platform must outlive the host.
    PasskeyPluginHost(ChannelMessenger& messenger, PasskeyPluginPlatform& platform);
    ~PasskeyPluginHost() override;

    const std::shared_ptr<PasskeyPluginShared>& shared() const { return _shared; }
    void handleMethodCall(const MethodCall& call, MethodResult result);

private:
    ChannelValue status();
    bool addAuthenticator(const ChannelMap& arguments);
    bool replaceCredentials(const ChannelMap& arguments);
    void startUserVerification(const ChannelMap& arguments, MethodResult result);

    MethodChannel _channel;
    PasskeyPluginPlatform& _platform;
    std::shared_ptr<PasskeyPluginShared> _shared;
};

} // namespace zelvon
