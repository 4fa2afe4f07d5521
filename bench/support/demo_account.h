// What the benchmarks of the application state share: running a task to its end on this thread's event loop, and a
// signed-in, unlocked account on the demo server (no latency) that holds its personal vault key.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include "core/app_state/app_state.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/account_keys.h"
#include "crypto/key_wrap.h"

namespace zelvon::bench {

namespace detail {

// The task is taken by value, so the coroutine frame owns it while suspended; the pointers lead to
// locals of runBenchTask, which must stay alive until done turns true. A failure is stored instead
// of leaving the coroutine, so done is set on both paths and the polling loop ends.
template <typename T>
QCoro::Task<> finishBenchTask(QCoro::Task<T> inner, bool* done, std::optional<T>* result, std::exception_ptr* error) {
    try {
        result->emplace(co_await inner);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

inline QCoro::Task<> finishBenchTask(QCoro::Task<> inner, bool* done, std::exception_ptr* error) {
    try {
        co_await inner;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

} // namespace detail

// Runs the task on this thread's event loop until it ends; answers its value or raises its failure.
template <typename T> T runBenchTask(QCoro::Task<T> task) {
    bool done = false;
    std::optional<T> out;
    std::exception_ptr failure;
    auto running = detail::finishBenchTask(std::move(task), &done, &out, &failure);
    // processEvents returns once nothing is pending, so this polls instead of sleeping; a task
    // that has already finished skips the loop without handling any event.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Checked before the value is read, since after a failure out is empty and must not be
    // dereferenced.
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

inline void runBenchTask(QCoro::Task<> task) {
    bool done = false;
    std::exception_ptr failure;
    auto running = detail::finishBenchTask(std::move(task), &done, &failure);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (failure)
        std::rethrow_exception(failure);
}

// A signed-in, unlocked account on the demo server with no latency, holding its personal vault key; the keyring is
// locked with `localSecret`.
struct DemoBenchAccount {
    // Declared first because api and state are both given this clock: members are built from top
    // to bottom and destroyed in reverse. state comes last for the same reason, so it is gone
    // before profile removes the folder with the settings file.
    ManualClock clock;
    std::shared_ptr<MockZelvonApi> api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    KeySet account = KeySet::generate();
    KeySet deviceKeys = KeySet::generate();
    SymmetricKey personalKey = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 1);
    QTemporaryDir profile;
    std::unique_ptr<AppState> state;

    explicit DemoBenchAccount(const QString& localSecret = QStringLiteral("bench secret")) {
        MockServerCore& core = api->core();
        const DeviceRegistration registration{QStringLiteral("Bench PC"), QStringLiteral("linux"),
                                              QString::fromStdString(deviceKeys.box.encoded()),
                                              QString::fromStdString(deviceKeys.sign.encoded())};
        const AuthResult signedIn = core.login(registration, QStringLiteral("login password"), std::nullopt);
        const std::string userId = demoUserId.toStdString();
        core.createAccountKeys(account.exportPublic(),
                               QString::fromStdString(createAccountKeyStatement(account, userId)), signedIn.device.id,
                               QString::fromStdString(wrapAccountKeyForDevice(
                                   account, deviceKeys.box, signedIn.device.id.toStdString(), deviceKeys.sign, userId)),
                               QStringLiteral("master-password-copy"), QStringLiteral("recovery-code-copy"));
        // The personal vault key wrapped for the account's own box key. The vault id and the 1
        // passed to putVaultKeys must match those personalKey was generated with.
        const std::string grant = wrapVaultKeyForMember(personalKey, account.box, account.sign, userId);
        core.putVaultKeys(demoPersonalVaultId, 1, {MemberKey{demoUserId, QString::fromStdString(grant)}}, std::nullopt);

        const QString settings = QDir(profile.path()).filePath(QStringLiteral("settings.ini"));
        // openSettings captures the path by value because the callable is handed on in the options
        // and may run after this constructor's locals are gone.
        state = std::make_unique<AppState>(AppStateOptions{
            .clock = &clock,
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [settings] { return std::make_unique<FileSettingsStore>(settings); },
            .keyringMasterKeyMemory = 8192,
        });
        KeyringData data{.user = signedIn.user,
                         .token = signedIn.token,
                         .deviceId = signedIn.device.id,
                         .device = deviceKeys,
                         .account = account,
                         .baseUrl = QStringLiteral("demo")};
        data.personalVaultId = demoPersonalVaultId;
        // Waits for the keyring to be created, so data outlives the task; a failure is rethrown
        // here and the constructor does not complete.
        runBenchTask(state->keyring().create(data, LocalSecretKind::password, localSecret));
        state->keyringData = data;
        state->api = api;
        state->baseUrl = QStringLiteral("demo");
        state->user = signedIn.user;
        state->deviceId = signedIn.device.id;
        state->stage = AppStage::ready;
        // Put in directly, so a benchmark starts with the key at hand and need not unwrap the
        // grant first.
        state->_vaultKeys.emplace(demoPersonalVaultId, personalKey);
    }
};

} // namespace zelvon::bench
