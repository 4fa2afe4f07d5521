#include "core/ssh/ssh_connector.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include <libssh/libssh.h>

#include "base/secret_text.h"
#include "base/worker_outcome.h"
#include "core/api/api_exception.h"
#include "core/ssh/ssh_agent.h"
#include "crypto/encoding.h"

namespace zelvon {

namespace {

// Parsed private keys, freed with the list.
struct SshKeyList {
    std::vector<ssh_key> keys;
    SshKeyList() = default;
    SshKeyList(const SshKeyList&) = delete;
    SshKeyList& operator=(const SshKeyList&) = delete;
    ~SshKeyList() {
        for (ssh_key key : keys)
            ssh_key_free(key);
    }
};

// A secret text that is overwritten when the last holder lets go.
std::shared_ptr<std::string> sshSecretText(const SecretText& text) {
    return std::shared_ptr<std::string>(new std::string(text.view()), [](std::string* s) {
        wipe(*s);
        delete s;
    });
}

// isEncryptedPrivateKey for a key held as a secret, read where it lies.
bool sshKeyIsEncrypted(const SecretText& key);

// Whether a secret holds anything but blanks.
bool sshHasText(const SecretText& text) {
    return text.view().find_first_not_of(" \t\n\r\v\f") != std::string_view::npos;
}

enum class SshAuthOutcome { success, refused };

QString connectorFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        return e.message();
    } catch (const CryptoError& e) {
        return e.message();
    } catch (...) {
        return sshFailureText(failure);
    }
}

QString quotedItemName(const QString& name) {
    return QLatin1Char('"') + name + QLatin1Char('"');
}

QString sshHostAndPort(const Server& server) {
    return server.host + QLatin1Char(':') + QString::number(server.port);
}

TransportException sshConnectionFailure(const Server& server, const SshFailure& failure) {
    switch (failure.kind()) {
    case SshFailure::Kind::network:
        return TransportException(QStringLiteral("Could not connect to ") + sshHostAndPort(server) +
                                  QStringLiteral(". ") + failure.text());
    case SshFailure::Kind::timeout:
        return TransportException(QStringLiteral("Timed out connecting to ") + sshHostAndPort(server) +
                                  QStringLiteral("."));
    case SshFailure::Kind::protocol:
    case SshFailure::Kind::closed:
        break;
    }
    return TransportException(QStringLiteral("SSH error: ") + failure.text());
}

std::shared_ptr<SshKeyList> parseSshPrivateKey(const std::string& text, const std::string* passphrase) {
    auto list = std::make_shared<SshKeyList>();
    ssh_key key = nullptr;
    const int rc =
        ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr, nullptr, &key);
    if (rc != SSH_OK || !key)
        throw std::runtime_error("the private key could not be parsed");
    list->keys.push_back(key);
    return list;
}

// Runs the sign-in on the connection's thread.
SshAuthOutcome authenticateSsh(ssh_session session, const std::shared_ptr<SshCertificateIdentity>& certificate,
                               const std::shared_ptr<SshKeyList>& keys, const std::shared_ptr<std::string>& password) {
    auto check = [&](int rc) {
        if (rc == SSH_AUTH_ERROR)
            throw SshFailure(SshFailure::Kind::protocol, QString::fromUtf8(ssh_get_error(session)));
        return rc == SSH_AUTH_SUCCESS;
    };
    if (check(ssh_userauth_none(session, nullptr)))
        return SshAuthOutcome::success;
    const int methods = ssh_userauth_list(session, nullptr);

    if (certificate) {
        if (!(methods & SSH_AUTH_METHOD_PUBLICKEY))
            return SshAuthOutcome::refused;
        SshIdentityAgent agent(certificate);
        const int agentSocket = agent.takeClientSocket();
        if (agentSocket < 0 || ssh_set_agent_socket(session, agentSocket) != SSH_OK)
            throw SshFailure(SshFailure::Kind::protocol, QStringLiteral("could not present the certificate"));
        return check(ssh_userauth_agent(session, nullptr)) ? SshAuthOutcome::success : SshAuthOutcome::refused;
    }

    if (keys) {
        if (!(methods & SSH_AUTH_METHOD_PUBLICKEY))
            return SshAuthOutcome::refused;
        for (ssh_key key : keys->keys)
            if (check(ssh_userauth_publickey(session, nullptr, key)))
                return SshAuthOutcome::success;
        return SshAuthOutcome::refused;
    }

    if (!password)
        return SshAuthOutcome::refused;
    // The password is offered once per sign-in method.
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        if (check(ssh_userauth_password(session, nullptr, password->c_str())))
            return SshAuthOutcome::success;
    }
    if (ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) {
        // The password as the answers hold it; overwritten when the sign-in is over, on every way out.
        QString secret = QString::fromUtf8(password->data(), static_cast<qsizetype>(password->size()));
        const WipeQStringOnExit wipingSecret(secret);
        bool passwordGiven = false;
        int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
        while (rc == SSH_AUTH_INFO) {
            std::vector<KeyboardInteractivePrompt> prompts;
            const int count = ssh_userauth_kbdint_getnprompts(session);
            for (int i = 0; i < count; ++i) {
                char echo = 0;
                const char* text = ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
                prompts.push_back({QString::fromUtf8(text ? text : ""), echo != 0});
            }
            const std::optional<std::vector<QString>> answers =
                keyboardInteractiveAnswers(prompts, secret, passwordGiven);
            if (!answers)
                return SshAuthOutcome::refused;
            for (std::size_t i = 0; i < answers->size(); ++i) {
                // Converted straight into a text of its size (no byte array left behind), wiped once libssh has it.
                std::string answer = utf8Exact((*answers)[i]);
                ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), answer.c_str());
                wipe(answer);
            }
            rc = ssh_userauth_kbdint(session, nullptr, nullptr);
        }
        if (check(rc))
            return SshAuthOutcome::success;
    }
    return SshAuthOutcome::refused;
}

} // namespace

std::optional<std::vector<QString>> keyboardInteractiveAnswers(const std::vector<KeyboardInteractivePrompt>& prompts,
                                                               const QString& password, bool& passwordGiven) {
    if (prompts.empty())
        return std::vector<QString>{};
    if (prompts.size() == 1 && !prompts.front().echo && !passwordGiven) {
        passwordGiven = true;
        return std::vector<QString>{password};
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view kSshOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kSshOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kSshOpensshMagic{"openssh-key-v1\0", 15};

// The value of a standard Base64 character, or -1.
int sshBase64Value(char32_t c) {
    if (c >= U'A' && c <= U'Z')
        return static_cast<int>(c - U'A');
    if (c >= U'a' && c <= U'z')
        return static_cast<int>(c - U'a') + 26;
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0') + 52;
    if (c == U'+')
        return 62;
    if (c == U'/')
        return 63;
    return -1;
}

bool sshIsSpace(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
           (c > 0x7F && QChar::isSpace(c));
}

// The character at a position of the key: a UTF-16 code unit, or a byte of UTF-8.
template <typename View> char32_t sshAt(View key, qsizetype at) {
    if constexpr (std::is_same_v<View, std::string_view>)
        return static_cast<unsigned char>(key[static_cast<std::size_t>(at)]);
    else
        return key[at].unicode();
}

// Where the ASCII text `what` starts in the key at or after `from`, or -1.
template <typename View> qsizetype sshFind(View key, std::string_view what, qsizetype from) {
    const auto size = static_cast<qsizetype>(key.size());
    const auto length = static_cast<qsizetype>(what.size());
    for (qsizetype at = from; at + length <= size; ++at) {
        qsizetype k = 0;
        while (k < length && sshAt(key, at + k) == static_cast<unsigned char>(what[static_cast<std::size_t>(k)]))
            ++k;
        if (k == length)
            return at;
    }
    return -1;
}

// isEncryptedPrivateKey over a view of the key (UTF-16 or UTF-8). The key is read where it lies: the Base64 body
// is checked whole and only the first bytes of what it encodes (the format's magic and the cipher's name) are
// decoded, into a buffer on the stack, so no copy of the key or of the key it encodes is made.
template <typename View> bool sshKeyEncryptedIn(View key) {
    if (sshFind(key, "-----BEGIN ENCRYPTED PRIVATE KEY-----", 0) >= 0 || sshFind(key, "Proc-Type: 4,ENCRYPTED", 0) >= 0)
        return true;
    const qsizetype start = sshFind(key, kSshOpensshBegin, 0);
    if (start < 0)
        return false;
    const qsizetype stop = sshFind(key, kSshOpensshEnd, start);
    if (stop < 0)
        throw std::runtime_error("unterminated OpenSSH private key");
    // The magic, the cipher name's length and a name of up to four bytes ("none"): all that is read of the key.
    std::array<std::uint8_t, 23> head{};
    std::size_t decoded = 0;
    std::size_t total = 0;
    std::uint32_t bits = 0;
    int bitCount = 0;
    int padding = 0;
    for (qsizetype i = start + static_cast<qsizetype>(kSshOpensshBegin.size()); i < stop; ++i) {
        const char32_t c = sshAt(key, i);
        if (sshIsSpace(c))
            continue;
        if (c == U'=') {
            if (++padding > 2)
                throw std::runtime_error("not an OpenSSH private key");
            continue;
        }
        const int value = sshBase64Value(c);
        if (value < 0 || padding > 0)
            throw std::runtime_error("not an OpenSSH private key");
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            const auto byte = static_cast<std::uint8_t>((bits >> bitCount) & 0xFF);
            if (decoded < head.size())
                head[decoded++] = byte;
            ++total;
        }
    }
    const std::string_view seen(reinterpret_cast<const char*>(head.data()), decoded);
    if (total < kSshOpensshMagic.size() + 4 || seen.substr(0, kSshOpensshMagic.size()) != kSshOpensshMagic)
        throw std::runtime_error("not an OpenSSH private key");
    const std::uint8_t* p = head.data() + kSshOpensshMagic.size();
    const std::uint32_t length =
        (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    if (length > total - kSshOpensshMagic.size() - 4)
        throw std::runtime_error("not an OpenSSH private key");
    return length != 4 || seen.substr(kSshOpensshMagic.size() + 4, 4) != "none";
}

bool sshKeyIsEncrypted(const SecretText& key) {
    return sshKeyEncryptedIn(key.view());
}

} // namespace

bool isEncryptedPrivateKey(const QString& privateKey) {
    return sshKeyEncryptedIn(QStringView(privateKey));
}

std::optional<QString> approvedConnectionMismatch(const Server& server, const std::optional<QString>& host,
                                                  const std::optional<std::int64_t>& port,
                                                  const std::optional<QString>& user) {
    if (!host || !port || !user)
        return QStringLiteral("The certificate did not say which server it is for. Not connecting.");
    QStringList differences;
    if (host->trimmed().toLower() != server.host.trimmed().toLower() || *port != server.port)
        differences << QStringLiteral("address ") + server.host + QLatin1Char(':') + QString::number(server.port) +
                           QStringLiteral(" (approved: ") + *host + QLatin1Char(':') + QString::number(*port) +
                           QLatin1Char(')');
    if (*user != server.username)
        differences << QStringLiteral("user ") + server.username + QStringLiteral(" (approved: ") + *user +
                           QLatin1Char(')');
    if (differences.isEmpty())
        return std::nullopt;
    return quotedItemName(server.name) +
           QStringLiteral(" was changed and no longer matches what your organization approved: ") +
           differences.join(QStringLiteral(", ")) +
           QStringLiteral(". Not connecting. Ask an owner or admin to review this server.");
}

SshConnector::SshConnector(Server server, SshItemLoader loadItem, HostKeyVerifier verifyHostKey,
                           SshCertificateProvider certificateProvider)
    : _server(std::move(server))
    , _loadItem(std::move(loadItem))
    , _verifyHostKey(std::move(verifyHostKey))
    , _certificateProvider(std::move(certificateProvider)) {}

QCoro::Task<std::shared_ptr<SshClient>> SshConnector::connect() {
    const Server server = _server;
    std::shared_ptr<SshCertificateIdentity> certificate;
    std::shared_ptr<SshKeyList> keys;
    std::shared_ptr<std::string> password;

    // 1. What signs in.
    if (_certificateProvider) {
        std::optional<QString> failure;
        try {
            QCoro::Task<std::shared_ptr<SshCertificateIdentity>> providing = _certificateProvider();
            certificate = co_await providing;
        } catch (const TransportException&) {
            throw;
        } catch (...) {
            failure = connectorFailureText(std::current_exception());
        }
        if (failure)
            throw TransportException(QStringLiteral("Could not get an SSH certificate. ") + *failure);
        if (!certificate)
            throw TransportException(QStringLiteral("Could not get an SSH certificate. ") +
                                     QStringLiteral("No certificate was issued."));
    } else {
        std::optional<VaultItem> item;
        std::optional<QString> failure;
        if (_loadItem) {
            try {
                QCoro::Task<std::optional<VaultItem>> loading = _loadItem();
                item = co_await loading;
            } catch (...) {
                failure = connectorFailureText(std::current_exception());
            }
        }
        if (failure)
            throw TransportException(QStringLiteral("Could not get the sign-in for ") + server.name +
                                     QStringLiteral(" from your vault. ") + *failure);
        const bool isLogin = item && item->type == VaultItemType::login;
        const bool usable = item && (isLogin ? !item->password.empty() : sshHasText(item->privateKey));
        if (!usable) {
            if (!isLogin)
                throw TransportException(QStringLiteral("No SSH key or password is linked to ") + server.name +
                                         QStringLiteral(". Edit the server and pick one from your vault."));
            throw TransportException(quotedItemName(item->name) +
                                     QStringLiteral(" has no password. Add it to the vault item."));
        }
        if (isLogin) {
            password = sshSecretText(item->password);
        } else {
            const QString unreadable = QStringLiteral("The private key in ") + quotedItemName(item->name) +
                                       QStringLiteral(" could not be read. Check the key and its passphrase.");
            bool encrypted = false;
            try {
                encrypted = sshKeyIsEncrypted(item->privateKey);
            } catch (...) {
                throw TransportException(unreadable);
            }
            if (encrypted && item->passphrase.empty())
                throw TransportException(
                    quotedItemName(item->name) +
                    QStringLiteral(" is passphrase-protected. Add the passphrase to the vault item."));
            std::shared_ptr<std::string> keyText = sshSecretText(item->privateKey);
            std::shared_ptr<std::string> passphrase = encrypted ? sshSecretText(item->passphrase) : nullptr;
            bool parsed = true;
            try {
                QCoro::Task<std::shared_ptr<SshKeyList>> parsing = offThread<std::shared_ptr<SshKeyList>>(
                    [keyText, passphrase] { return parseSshPrivateKey(*keyText, passphrase.get()); });
                keys = co_await parsing;
            } catch (...) {
                parsed = false;
            }
            if (!parsed)
                throw TransportException(unreadable);
        }
    }

    // 2. The TCP connection and the handshake.
    std::shared_ptr<SshClient> client(new SshClient(server.host, static_cast<int>(server.port), server.username),
                                      [](SshClient* c) { c->deleteLater(); });
    std::optional<SshFailure> failed;
    SshHostKey hostKey;
    try {
        QCoro::Task<SshHostKey> shaking = client->handshake();
        hostKey = co_await shaking;
    } catch (const SshFailure& e) {
        failed = e;
    }
    if (failed) {
        client->close();
        throw sshConnectionFailure(server, *failed);
    }

    // 3. The host key.
    bool trusted = false;
    if (_verifyHostKey) {
        try {
            QCoro::Task<bool> verifying = _verifyHostKey(hostKey.type, hostKey.fingerprint);
            trusted = co_await verifying;
        } catch (...) {
            trusted = false;
        }
    }
    if (!trusted) {
        client->close();
        throw TransportException(QStringLiteral("Host key was not trusted. Connection cancelled."));
    }

    // 4. The sign-in.
    SshAuthOutcome outcome = SshAuthOutcome::refused;
    try {
        QCoro::Task<SshAuthOutcome> signingIn =
            client->run<SshAuthOutcome>([certificate, keys, password](ssh_session session) {
                return authenticateSsh(session, certificate, keys, password);
            });
        outcome = co_await signingIn;
    } catch (const SshFailure& e) {
        failed = e;
    }
    if (failed) {
        client->close();
        throw sshConnectionFailure(server, *failed);
    }
    if (outcome != SshAuthOutcome::success) {
        client->close();
        if (certificate)
            throw TransportException(
                QStringLiteral("The server rejected the certificate for ") + server.username +
                QStringLiteral(". It has to trust your organization's SSH certificate authority."));
        if (password)
            throw TransportException(QStringLiteral("The server rejected the password for ") + server.username +
                                     QStringLiteral(". Check the password in the vault item, or that the server "
                                                    "allows password sign-in."));
        throw TransportException(QStringLiteral("The server rejected the key for ") + server.username +
                                 QStringLiteral(". Make sure its public key is in authorized_keys."));
    }
    co_return client;
}

} // namespace zelvon
