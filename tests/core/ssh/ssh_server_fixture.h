// A real OpenSSH server on 127.0.0.1 for the tests of SSH connections and the sessions built over them: the
// suite's fixture, vault items and answers to hand a connector, and a terminal host that records what reaches it.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/api/api_exception.h"
#include "core/ssh/ssh_connector.h"
#include "core/terminal/terminal_host.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"

namespace zelvon::test {

// Stands in for everything a connector or terminal session asks of its surroundings, so a test
// decides each answer beforehand. The small coroutines give a fixed value or throw, and the loader
// and verifier wrap them as callbacks. TestHost keeps pins, histories and items in plain maps that
// a test fills before the call and reads afterwards. SshServerTest describes the running server
// and turns a failed connection into its sentence; its user key is created once and shared by the
// tests of a suite.
inline QCoro::Task<std::optional<VaultItem>> answerItem(std::optional<VaultItem> item) {
    co_return item;
}

// The co_return after the throw is never reached, but it makes this function a coroutine. The
// exception therefore travels in the returned task and appears where the task is awaited, not at
// the call.
inline QCoro::Task<std::optional<VaultItem>> refuseItem(QString sentence) {
    throw ApiException(sentence);
    co_return std::nullopt;
}

inline QCoro::Task<bool> answerTrust(bool trusted) {
    co_return trusted;
}

inline QCoro::Task<std::shared_ptr<SshCertificateIdentity>>
answerIdentity(std::shared_ptr<SshCertificateIdentity> identity) {
    co_return identity;
}

// The pointer must hold an exception, since rethrowing a null exception_ptr is undefined. As in
// refuseItem, the unreachable co_return keeps the failure inside the task.
inline QCoro::Task<std::shared_ptr<SshCertificateIdentity>> refuseIdentity(std::exception_ptr failure) {
    std::rethrow_exception(failure);
    co_return std::shared_ptr<SshCertificateIdentity>();
}

// The lambda owns a copy of the item, so the loader may be called repeatedly and outlive the
// caller's value; nullopt stands for no item.
inline SshItemLoader itemLoader(std::optional<VaultItem> item) {
    return [item] { return answerItem(item); };
}

// Trusts exactly the given pin line, and remembers the line it was asked about.
inline HostKeyVerifier trustOnly(QString pin, std::shared_ptr<QString> seen = nullptr) {
    return [pin, seen](QString type, QString fingerprint) {
        const QString line = hostKeyPinLine(type, fingerprint);
        // Recorded before the comparison, so a refused key can be inspected too. The shared
        // pointer lets the test read it however often the verifier was copied.
        if (seen)
            *seen = line;
        return answerTrust(line == pin);
    };
}

inline VaultItem keyItem(const QString& privateKey, const QString& passphrase = {}) {
    VaultItem item;
    // Matches the keyItemId that server() sets, so a host holding this item under its own id can
    // resolve that server's key.
    item.id = QStringLiteral("key1");
    item.type = VaultItemType::sshKey;
    item.name = QStringLiteral("Deploy key");
    item.privateKey = SecretText(privateKey);
    item.passphrase = SecretText(passphrase);
    item.secretsLoaded = true;
    return item;
}

inline VaultItem loginItem(const QString& password) {
    VaultItem item;
    item.id = QStringLiteral("login1");
    item.type = VaultItemType::login;
    item.name = QStringLiteral("Root login");
    item.password = SecretText(password);
    item.secretsLoaded = true;
    return item;
}

class TestHost : public TerminalHost {
public:
    bool demo = false;
    bool unlocked = true;
    std::map<QString, QString> pins;
    std::map<QString, std::vector<QString>> histories;
    std::map<QString, VaultItem> items;
    std::vector<QString> copied;
    // Must be set before a certificate is requested: calling an empty std::function throws
    // std::bad_function_call.
    std::function<SshCertificate(const QString& publicKeyLine)> issue;
    int certificateRequests = 0;

    bool isDemo() const override { return demo; }
    std::optional<QString> knownHost(const QString& serverId) const override {
        const auto it = pins.find(serverId);
        // nullopt means never pinned, which stays distinct from a pin stored as an empty string.
        return it == pins.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<> trustHost(QString serverId, QString pinLine) override {
        pins[serverId] = pinLine;
        co_return;
    }
    std::vector<QString> storedCommandHistory(const QString& serverId) const override {
        const auto it = histories.find(serverId);
        return it == histories.end() ? std::vector<QString>{} : it->second;
    }
    void storeCommandHistory(const QString& serverId, std::vector<QString> commands) override {
        histories[serverId] = std::move(commands);
    }
    bool hasItem(const QString& itemId) const override { return items.count(itemId) > 0; }
    QCoro::Task<VaultItem> revealItem(QString itemId) override {
        // A copy: QCoro moves from what co_return names.
        VaultItem item = items.at(itemId);
        co_return item;
    }
    QCoro::Task<SshCertificate> requestSshCertificate(QString, QString publicKeyLine) override {
        // Counted before issue runs, so a request whose issue throws is counted as well.
        ++certificateRequests;
        co_return issue(publicKeyLine);
    }
    bool isVaultUnlocked() const override { return unlocked; }
    void copySecret(const QString& text) override { copied.push_back(text); }
};

class SshServerTest : public SshdSuite {
protected:
    static void TearDownTestSuite() {
        // This static function hides the base's, so the base teardown has to be called by name.
        SshdSuite::TearDownTestSuite();
        delete userKeyText;
        // The pointer is shared by every suite built on this class; resetting it makes the next
        // one add its key again instead of using a deleted string.
        userKeyText = nullptr;
    }

    static Server server(const QString& user, int port = 0) {
        return Server{.id = QStringLiteral("srv1"),
                      .name = QStringLiteral("web"),
                      .host = QStringLiteral("127.0.0.1"),
                      .port = port ? port : sshd->port(),
                      .username = user,
                      .keyItemId = QStringLiteral("key1")};
    }
    // The failure sentence of a connection attempt that must fail.
    static QString failureOf(SshConnector connector) {
        try {
            runTask(connector.connect());
        } catch (const TransportException& e) {
            return e.message();
        }
        // Reached when connecting succeeds, so a test comparing sentences fails with readable
        // text. Exceptions other than TransportException pass through.
        return QStringLiteral("(connected)");
    }
    static QString userKey() {
        if (!userKeyText)
            userKeyText = new QString(sshd->addUserKey(QStringLiteral("id_user")));
        return *userKeyText;
    }

    inline static QString* userKeyText = nullptr;
};

} // namespace zelvon::test
