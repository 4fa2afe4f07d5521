#include "core/device/secret_store.h"

#include <dlfcn.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDebug>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <qt6keychain/keychain.h>

#include "base/secret_text.h"
#include "crypto/encoding.h"

namespace zelvon {

SecretStoreError::SecretStoreError(std::string code, QString message, QString detail)
    : _code(std::move(code))
    , _message(std::move(message))
    , _detail(std::move(detail)) {
    _what = _message.toStdString();
}

namespace {

enum class StoreCall { read, write, remove };

struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
};

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

const QString secretsName = QStringLiteral("org.freedesktop.secrets");
// How long a call waits at most for the opening ahead; after it, the call goes on as it would without one.
constexpr std::chrono::milliseconds kPreparationWait{2000};
const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");

SecretStoreError unavailable(const QString& detail) {
    return SecretStoreError("unavailable",
                            QStringLiteral("The system's secret store could not be reached. Make sure a secret "
                                           "service is running and its keyring is unlocked, then try again."),
                            detail);
}

SecretStoreError accessDenied(const QString& detail) {
    return SecretStoreError(
        "access_denied",
        QStringLiteral("The system's secret store is locked or refused access. Unlock your keyring and try again."),
        detail);
}

template <typename JobType>
std::unique_ptr<JobType, DeleteLater> makeJob(const QString& service, const std::string& key) {
    std::unique_ptr<JobType, DeleteLater> job(new JobType(service));
    job->setAutoDelete(false);
    // Never keep secrets in a plain file when no secret service answers.
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(key));
    return job;
}

// Starts the job and waits for its end. The job starts on the next turn of the event loop, so the connection
// made while suspending is in place before it can finish. (The awaitable is named: GCC 12 destroys temporaries
// of a co_await expression twice.)
QCoro::Task<JobOutcome> runJob(QKeychain::Job* job) {
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await finished;
    co_return JobOutcome{job->error(), job->errorString()};
}

const char* callWord(StoreCall call) {
    switch (call) {
    case StoreCall::read:
        return "read";
    case StoreCall::write:
        return "write";
    case StoreCall::remove:
        return "delete";
    }
    return "use";
}

[[noreturn]] void raiseStoreError(const JobOutcome& outcome, StoreCall call, const std::string& key) {
    qWarning("Secret store: could not %s %s: %s (error %d)", callWord(call), key.c_str(),
             qPrintable(outcome.errorString), static_cast<int>(outcome.error));
    switch (outcome.error) {
    case QKeychain::NoBackendAvailable:
        throw unavailable(outcome.errorString);
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        throw accessDenied(outcome.errorString);
    default:
        break;
    }
    QString message;
    switch (call) {
    case StoreCall::read:
        message = QStringLiteral("This device's secure storage could not be read.");
        break;
    case StoreCall::write:
        message = QStringLiteral("This device's secure storage could not be written.");
        break;
    case StoreCall::remove:
        message = QStringLiteral("An entry of this device's secure storage could not be deleted.");
        break;
    }
    throw SecretStoreError("failed", message, outcome.errorString);
}

QFuture<void> runningPreparation();

// A call made while the service is still being opened ahead (prepareSecretService) waits for that opening, up to a
// bound, so that it uses the session being opened instead of opening a second one beside it at the same time.
QCoro::Task<> awaitPreparation() {
    const QFuture<void> running = runningPreparation();
    if (!running.isValid() || running.isFinished())
        co_return;
    QFutureWatcher<void> watcher;
    auto finished = qCoro(&watcher, &QFutureWatcherBase::finished, kPreparationWait);
    watcher.setFuture(running);
    co_await finished;
}

// The secret service lives on the session bus; without one no call can succeed.
void requireSessionBus() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw unavailable(bus.lastError().message());
}

QCoro::Task<QDBusMessage> callSecrets(const QString& path, const QString& interface, const QString& method,
                                      const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(secretsName, path, interface, method);
    message.setArguments(arguments);
    QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(message));
    auto finished = qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    co_await finished;
    co_return watcher.reply();
}

// A search that finds nothing cannot tell an empty keyring from one it may not look into: the secret service
// answers "not found" for entries of a locked keyring, and for every entry when it has no keyring at all. So
// "not found" counts only while the default keyring exists and is unlocked; otherwise the store is unreadable.
QCoro::Task<> requireReadableKeyring() {
    // (Arguments are built before each co_await: GCC 12 cannot keep string literals alive across one.)
    const QVariantList aliasArguments{QVariant(QStringLiteral("default"))};
    const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
    const QString readAlias = QStringLiteral("ReadAlias");
    const QDBusMessage alias = co_await callSecrets(secretsPath, serviceInterface, readAlias, aliasArguments);
    if (alias.type() != QDBusMessage::ReplyMessage || alias.arguments().isEmpty())
        throw unavailable(alias.errorMessage());
    const QString collection = qvariant_cast<QDBusObjectPath>(alias.arguments().constFirst()).path();
    if (collection.isEmpty() || collection == QStringLiteral("/"))
        throw unavailable(QStringLiteral("The secret service has no default keyring"));
    const QVariantList lockedArguments{QVariant(QStringLiteral("org.freedesktop.Secret.Collection")),
                                       QVariant(QStringLiteral("Locked"))};
    const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString getMethod = QStringLiteral("Get");
    const QDBusMessage locked = co_await callSecrets(collection, propertiesInterface, getMethod, lockedArguments);
    if (locked.type() != QDBusMessage::ReplyMessage || locked.arguments().isEmpty())
        throw unavailable(locked.errorMessage());
    if (qvariant_cast<QDBusVariant>(locked.arguments().constFirst()).variant().toBool())
        throw accessDenied(QStringLiteral("The default keyring is locked"));
}

QCoro::Task<std::optional<std::string>> platformRead(QString service, std::string key) {
    requireSessionBus();
    // The keyring's state is asked at once, while the search waits for the service and runs: it is needed only when
    // nothing is found, and then its answer is there without two more calls after the search. (Its own connection
    // to the bus, not the keychain library's session.) Unawaited when the search finds the entry or fails.
    auto readable = requireReadableKeyring();
    co_await awaitPreparation();
    auto job = makeJob<QKeychain::ReadPasswordJob>(service, key);
    const JobOutcome outcome = co_await runJob(job.get());
    if (outcome.error == QKeychain::EntryNotFound) {
        co_await readable;
        co_return std::nullopt;
    }
    if (outcome.error != QKeychain::NoError)
        raiseStoreError(outcome, StoreCall::read, key);
    // The job keeps its own copy of the text, beyond reach; ours is converted without a temporary.
    QString text = job->textData();
    std::string value = utf8Exact(text);
    text = QString();
    co_return value;
}

QCoro::Task<> platformWrite(QString service, std::string key, std::string value) {
    requireSessionBus();
    co_await awaitPreparation();
    auto job = makeJob<QKeychain::WritePasswordJob>(service, key);
    QString text = QString::fromStdString(value);
    wipe(value);
    job->setTextData(text);
    const JobOutcome outcome = co_await runJob(job.get());
    // Once the job lets go of the text, ours is its only holder and can be overwritten.
    job->setTextData(QString());
    wipeText(text);
    if (outcome.error != QKeychain::NoError)
        raiseStoreError(outcome, StoreCall::write, key);
}

QCoro::Task<> platformRemove(QString service, std::string key) {
    requireSessionBus();
    co_await awaitPreparation();
    auto job = makeJob<QKeychain::DeletePasswordJob>(service, key);
    const JobOutcome outcome = co_await runJob(job.get());
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        raiseStoreError(outcome, StoreCall::remove, key);
    // A locked keyring answers a delete as done without deleting anything.
    co_await requireReadableKeyring();
}

void eraseWiped(std::map<std::string, std::string>& entries, const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end())
        return;
    wipe(it->second);
    entries.erase(it);
}

// libsecret's shared backend (the Secret Service proxy with its session) and the few GLib calls needed to wait
// for it, as their C interfaces declare them. The library is opened at run time, as the keychain library opens
// it, and is not linked: it stays optional.
using ReadyCallback = void (*)(void* source, void* result, void* userData);
using BackendGet = void (*)(int flags, void* cancellable, ReadyCallback callback, void* userData);
using BackendGetFinish = void* (*)(void* result, void** error);
using ContextNew = void* (*)();
using ContextPush = void (*)(void* context);
using ContextIteration = int (*)(void* context, int mayBlock);
using ErrorFree = void (*)(void* error);
constexpr int kSecretBackendOpenSession = 1 << 1;

struct BackendWait {
    BackendGetFinish finish;
    ErrorFree errorFree;
    bool done = false;
};

void backendReady(void* /*source*/, void* result, void* userData) {
    auto* wait = static_cast<BackendWait*>(userData);
    void* error = nullptr;
    // The reference answered is kept to the end: libsecret hands its backend to every later caller only while
    // someone holds it. A failure is dropped; the store's own calls meet it again and report it.
    wait->finish(result, &error);
    if (error)
        wait->errorFree(error);
    wait->done = true;
}

// The opening started by prepareSecretService, until it ends.
std::mutex preparationLock;
QFuture<void> preparation;

QFuture<void> runningPreparation() {
    const std::lock_guard<std::mutex> hold(preparationLock);
    return preparation;
}

} // namespace

void openSecretService() {
    // As the store's calls do: without a session bus nothing is tried.
    if (!QDBusConnection::sessionBus().isConnected())
        return;
    void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return;
    const auto get = reinterpret_cast<BackendGet>(::dlsym(library, "secret_backend_get"));
    const auto finish = reinterpret_cast<BackendGetFinish>(::dlsym(library, "secret_backend_get_finish"));
    const auto contextNew = reinterpret_cast<ContextNew>(::dlsym(library, "g_main_context_new"));
    const auto push = reinterpret_cast<ContextPush>(::dlsym(library, "g_main_context_push_thread_default"));
    const auto iteration = reinterpret_cast<ContextIteration>(::dlsym(library, "g_main_context_iteration"));
    const auto errorFree = reinterpret_cast<ErrorFree>(::dlsym(library, "g_error_free"));
    if (!get || !finish || !contextNew || !push || !iteration || !errorFree)
        return;
    // The opening's replies are taken on a context of this thread's own, so that it never waits for a turn of the
    // window's event loop. The store's later calls run on the caller's context as before.
    void* context = contextNew();
    push(context);
    BackendWait wait{finish, errorFree};
    get(kSecretBackendOpenSession, nullptr, &backendReady, &wait);
    while (!wait.done)
        iteration(context, 1);
}

void prepareSecretService() {
    QPromise<void> promise;
    promise.start();
    {
        const std::lock_guard<std::mutex> hold(preparationLock);
        preparation = promise.future();
    }
    // Not waited for here: the store's calls that come before it ends wait for it (awaitPreparation).
    std::thread([done = std::move(promise)]() mutable {
        openSecretService();
        done.finish();
    }).detach();
}

// ---- PlatformSecretStore ----

QCoro::Task<std::optional<std::string>> PlatformSecretStore::read(std::string key) {
    co_return co_await platformRead(_service, std::move(key));
}

QCoro::Task<> PlatformSecretStore::write(std::string key, std::string value) {
    co_await platformWrite(_service, std::move(key), std::move(value));
}

QCoro::Task<> PlatformSecretStore::remove(std::string key) {
    co_await platformRemove(_service, std::move(key));
}

// ---- PlatformBiometricStore ----

QCoro::Task<bool> PlatformBiometricStore::isAvailable() {
    co_return false;
}

QCoro::Task<std::optional<std::string>> PlatformBiometricStore::read() {
    co_return std::nullopt;
}

QCoro::Task<> PlatformBiometricStore::write(std::string value) {
    wipe(value);
    throw SecretStoreError("unavailable", QStringLiteral("Biometric unlock is not available on this device."));
    co_return;
}

QCoro::Task<> PlatformBiometricStore::remove() {
    co_return;
}

// ---- MemorySecretStore ----

QCoro::Task<std::optional<std::string>> MemorySecretStore::read(std::string key) {
    auto it = _entries.find(key);
    if (it == _entries.end())
        co_return std::nullopt;
    // A copy of the right type: QCoro moves from an lvalue of another type given to co_return.
    co_return std::optional<std::string>(it->second);
}

QCoro::Task<> MemorySecretStore::write(std::string key, std::string value) {
    eraseWiped(_entries, key);
    _entries.emplace(std::move(key), std::move(value));
    co_return;
}

QCoro::Task<> MemorySecretStore::remove(std::string key) {
    eraseWiped(_entries, key);
    co_return;
}

MemorySecretStore::~MemorySecretStore() {
    for (auto& entry : _entries)
        wipe(entry.second);
}

// ---- MemoryBiometricStore ----

QCoro::Task<bool> MemoryBiometricStore::isAvailable() {
    co_return _available;
}

QCoro::Task<std::optional<std::string>> MemoryBiometricStore::read() {
    auto it = _entries.find(kBiometricKey);
    if (it == _entries.end())
        co_return std::nullopt;
    co_return std::optional<std::string>(it->second);
}

QCoro::Task<> MemoryBiometricStore::write(std::string value) {
    eraseWiped(_entries, kBiometricKey);
    _entries.emplace(kBiometricKey, std::move(value));
    co_return;
}

QCoro::Task<> MemoryBiometricStore::remove() {
    eraseWiped(_entries, kBiometricKey);
    co_return;
}

MemoryBiometricStore::~MemoryBiometricStore() {
    for (auto& entry : _entries)
        wipe(entry.second);
}

std::unique_ptr<SecretStore> defaultSecretStore() {
    return std::make_unique<PlatformSecretStore>();
}

std::unique_ptr<BiometricStore> defaultBiometricStore() {
    return std::make_unique<PlatformBiometricStore>();
}

} // namespace zelvon
