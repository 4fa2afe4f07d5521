// The keyring against the system's real Secret Service. CI runs it inside a private session that
// scripts/with-secret-service.sh starts (an unlocked GNOME Keyring on its own D-Bus session bus); where no usable
// Secret Service can be reached the test skips. Its entries are kept under a service name of their own, so a
// desktop's real keyring is never touched.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include "core/device/keyring.h"
#include "support/run_task.h"

using namespace zelvon;
using zelvon::test::runTask;

namespace {

// A secret as the Secret Service passes it: (session, parameters, value, content type).
struct DBusSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

} // namespace

Q_DECLARE_METATYPE(DBusSecret)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const DBusSecret& secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusSecret& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

const QString secretsName = QStringLiteral("org.freedesktop.secrets");
const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");

QDBusMessage callSecrets(const QString& path, const QString& interface, const QString& method,
                         const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(secretsName, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message);
}

QString defaultCollection() {
    const QDBusMessage reply =
        callSecrets(secretsPath, serviceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    return reply.arguments().isEmpty() ? QString()
                                       : qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
}

void lockCollection(const QString& collection) {
    const QDBusMessage reply = callSecrets(secretsPath, serviceInterface, QStringLiteral("Lock"),
                                           {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection)})});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

// Unlocks the private session's keyring without a prompt, through GNOME Keyring's own interface.
void unlockCollection(const QString& collection, const QByteArray& password) {
    qDBusRegisterMetaType<DBusSecret>();
    const QDBusMessage session = callSecrets(secretsPath, serviceInterface, QStringLiteral("OpenSession"),
                                             {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    ASSERT_EQ(session.type(), QDBusMessage::ReplyMessage) << session.errorMessage().toStdString();
    const DBusSecret master{
        qvariant_cast<QDBusObjectPath>(session.arguments().at(1)), {}, password, QStringLiteral("text/plain")};
    const QDBusMessage reply =
        callSecrets(secretsPath, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                    QStringLiteral("UnlockWithMasterPassword"),
                    {QVariant::fromValue(QDBusObjectPath(collection)), QVariant::fromValue(master)});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

KeyringData secretServiceSampleData() {
    KeyringData data{.user = User{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")},
                     .token = QStringLiteral("session-token"),
                     .deviceId = QStringLiteral("d7"),
                     .device = KeySet::generate()};
    data.baseUrl = QStringLiteral("https://vault.example.com");
    return data;
}

void checkKeyringLivesInTheSystemStore() {
    // Set by scripts/with-secret-service.sh: the password of its throwaway keyring.
    const QByteArray privatePassword = qgetenv("ZELVON_TEST_KEYRING_PASSWORD");
    auto store = std::make_shared<PlatformSecretStore>(QStringLiteral("Zelvon Tests"));
    auto biometrics = std::make_shared<PlatformBiometricStore>();
    const KeyringOptions options{.masterKeyMemory = 8192};
    try {
        runTask(store->remove(kKeyringRecordKey)); // a clean start, also after an interrupted run
    } catch (const SecretStoreError& error) {
        if (!privatePassword.isEmpty())
            FAIL() << "The private Secret Service is not usable: " << error.what() << " ("
                   << error.detail().toStdString() << ")";
        GTEST_SKIP() << "No usable Secret Service: " << error.what() << " (" << error.detail().toStdString() << ")";
    }

    // Create, then read back with a fresh keyring, then destroy.
    const KeyringData data = secretServiceSampleData();
    {
        Keyring keyring(store, biometrics, options);
        EXPECT_FALSE(runTask(keyring.exists()));
        runTask(keyring.create(data, LocalSecretKind::pin, QStringLiteral("284915")));
        runTask(keyring.writeSideData("seen", data.user.id, R"({"i1": true})"));
    }
    {
        Keyring keyring(store, biometrics, options);
        EXPECT_TRUE(runTask(keyring.exists()));
        EXPECT_EQ(runTask(keyring.secretKind()), LocalSecretKind::pin);
        EXPECT_THROW(runTask(keyring.unlockWithPassword(QStringLiteral("000000"))), WrongPassword);
        const KeyringData opened = runTask(keyring.unlockWithPassword(QStringLiteral("284915")));
        EXPECT_EQ(opened.toJson(), data.toJson());
        EXPECT_EQ(runTask(keyring.readSideData("seen", data.user.id)), R"({"i1": true})");
        runTask(keyring.destroy());
    }
    EXPECT_FALSE(runTask(Keyring(store, biometrics, options).exists()));
    EXPECT_EQ(runTask(store->read("zelvon.data.seen")), std::nullopt);

    if (privatePassword.isEmpty())
        return; // never lock a desktop's own keyring

    // A locked keyring hides its entries: the store reports it unreadable, never as an empty keyring.
    Keyring keyring(store, biometrics, options);
    runTask(keyring.create(data, LocalSecretKind::pin, QStringLiteral("284915")));
    const QString collection = defaultCollection();
    ASSERT_FALSE(collection.isEmpty());
    lockCollection(collection);
    try {
        Keyring fresh(store, biometrics, options);
        runTask(fresh.exists());
        ADD_FAILURE() << "a locked keyring read as readable";
    } catch (const SecretStoreError& error) {
        EXPECT_EQ(error.code(), "access_denied");
    }
    // A missing entry reads the same: the keyring's state, asked beside the search, turns "not found" into the
    // refusal.
    try {
        runTask(store->read("zelvon.data.never-written"));
        ADD_FAILURE() << "a missing entry of a locked keyring read as missing";
    } catch (const SecretStoreError& error) {
        EXPECT_EQ(error.code(), "access_denied");
    }
    EXPECT_THROW(runTask(store->remove("zelvon.data.seen")), SecretStoreError);
    unlockCollection(collection, privatePassword);
    EXPECT_TRUE(runTask(Keyring(store, biometrics, options).exists()));
    runTask(keyring.destroy());
}

TEST(SecretService, KeyringLivesInTheSystemStore) {
    checkKeyringLivesInTheSystemStore();
}

// The program opens the service on a thread of its own at start; the keychain library's calls then use that
// connection and session. Every answer, the locked keyring's refusal included, stays as without it. (Under ctest
// each test runs in a process of its own, so the one above meets a service nobody opened beforehand.)
TEST(SecretService, KeyringLivesInTheSystemStoreOpenedBeforehandOnAThread) {
    std::thread(openSecretService).join();
    checkKeyringLivesInTheSystemStore();
}

// The same, with the opening still under way when the first calls come: they wait for it rather than open a
// session of their own beside it, and answer as before.
TEST(SecretService, KeyringLivesInTheSystemStoreWhileTheServiceIsBeingOpened) {
    prepareSecretService();
    checkKeyringLivesInTheSystemStore();
}

} // namespace
