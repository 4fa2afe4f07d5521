#include "features/terminal/ssh_connector.h"

#include <stdexcept>

#include <QByteArray>
#include <QRegularExpression>

#include <libssh/libssh.h>

#include "base/worker_outcome.h"
#include "core/api/api_exception.h"
#include "crypto/encoding.h"
#include "features/terminal/ssh_agent.h"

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

// isEncryptedPrivateKey for a key held as a secret; the text made for it is wiped on every way out.
bool sshKeyIsEncrypted(const SecretText& key);

// Whether a secret holds anything but blanks.
bool sshHasText(const SecretText& text) {
    return text.view().find_first_not_of(" \t\n\r\v\f") != std::string_view::npos;
}

enum class SshAuthOutcome { success, refused };

QString connectorFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TransportException& e) {
        return e.message();
    } catch (const ApiException& e) {
        return e.message();
    } catch (const CryptoError& e) {
        return e.message();
    } catch (const SshFailure& e) {
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Something went wrong.");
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
        const QString secret = QString::fromStdString(*password);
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
                std::string answer = (*answers)[i].toStdString();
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

bool sshKeyIsEncrypted(const SecretText& key) {
    QString text = key.toQString();
    try {
        const bool encrypted = isEncryptedPrivateKey(text);
        wipeText(text);
        return encrypted;
    } catch (...) {
        wipeText(text);
        throw;
    }
}

} // namespace

bool isEncryptedPrivateKey(const QString& privateKey) {
    if (privateKey.contains(QStringLiteral("-----BEGIN ENCRYPTED PRIVATE KEY-----")) ||
        privateKey.contains(QStringLiteral("Proc-Type: 4,ENCRYPTED")))
        return true;
    const QString begin = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----");
    const QString end = QStringLiteral("-----END OPENSSH PRIVATE KEY-----");
    const qsizetype start = privateKey.indexOf(begin);
    if (start < 0)
        return false;
    const qsizetype stop = privateKey.indexOf(end, start);
    if (stop < 0)
        throw std::runtime_error("unterminated OpenSSH private key");
    QString body = privateKey.mid(start + begin.size(), stop - start - begin.size());
    body.remove(QRegularExpression(QStringLiteral("\\s")));
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(body.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray& blob = decoded.decoded;
    static const QByteArray magic("openssh-key-v1", 15);
    if (!decoded || !blob.startsWith(magic) || blob.size() < magic.size() + 4)
        throw std::runtime_error("not an OpenSSH private key");
    const auto* p = reinterpret_cast<const std::uint8_t*>(blob.constData()) + magic.size();
    const std::uint32_t length =
        (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    if (length > static_cast<std::uint32_t>(blob.size() - magic.size() - 4))
        throw std::runtime_error("not an OpenSSH private key");
    const QByteArray cipher = blob.mid(magic.size() + 4, static_cast<qsizetype>(length));
    return cipher != QByteArrayLiteral("none");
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
