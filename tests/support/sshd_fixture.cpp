/*
 * Runs a real OpenSSH server on a loopback port for tests, with its keys, configuration and
 * certificate authority in one temporary folder. start() makes these in turn and launches sshd
 * last, because sshd reads them; a step that fails ends the start with its reason. User keys and
 * certificates can be added while it runs. Stopping it and dropping its connections both find
 * sshd's child processes through /proc and kill them.
 */
#include "support/sshd_fixture.h"

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvon::test {

namespace {

const QString kSshd = QStringLiteral("/usr/sbin/sshd");
const QString kSshKeygen = QStringLiteral("/usr/bin/ssh-keygen");
const QString kPasswordUser = QStringLiteral("zelvon-ssh-test");
#ifdef ZELVON_SSHD_PASSWORD_SHIM
const QString kPasswordShim = QStringLiteral(ZELVON_SSHD_PASSWORD_SHIM);
#else
const QString kPasswordShim;
#endif
// The ids of "nobody", for the password account when the tests run as root.
constexpr unsigned kNobodyId = 65534;

// A random password for the server's own account: letters and digits only.
QString randomPassword() {
    // 57 characters, without l, I, O, 0 and 1; the minus one keeps the closing null out of the
    // draw. A byte of 200 gives 200 % 57 = 29, which is "E".
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString password;
    password.reserve(24);
    QFile random(QStringLiteral("/dev/urandom"));
    if (!random.open(QIODevice::ReadOnly))
        return {};
    for (const char byte : random.read(24))
        password.append(QLatin1Char(alphabet[static_cast<unsigned char>(byte) % (sizeof alphabet - 1)]));
    return password;
}

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof(addr);
    // Binding to port 0 makes the kernel pick a free port and getsockname() reads which. The
    // socket is closed again because sshd has to bind the port itself; 0 means failure.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

QString userName() {
    if (const passwd* pw = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return {};
}

// The process ids whose parent is one of the given ids, and theirs, recursively.
std::vector<pid_t> descendantsOf(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> table;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last one. "42 (a (b) c) S 7 ..." leaves "S 7 ...", whose
        // field 1 is the parent, 7.
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1)
            table.emplace_back(pid, static_cast<pid_t>(fields.at(1).toInt()));
    }
    // The table is in no order of descent, so passes repeat until one adds nothing. From root 5,
    // with 8 under 9 and 9 under 5, the first pass meets 8 too early and adds 9; the second adds
    // 8.
    std::set<pid_t> found{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& [pid, parent] : table)
            if (found.count(parent) && !found.count(pid)) {
                found.insert(pid);
                grew = true;
            }
    }
    found.erase(root);
    return {found.begin(), found.end()};
}

} // namespace

// Gives the exit code, or -1 when the program did not start within 10 seconds or crashed. Only
// standard output is captured.
int runProgram(const QString& program, const QStringList& arguments, QByteArray* output, const QByteArray& input) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return -1;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

std::unique_ptr<SshdFixture> SshdFixture::start(QString* whyNot) {
    auto reason = [&](const QString& text) {
        if (whyNot)
            *whyNot = text;
        return nullptr;
    };
    if (!QFileInfo::exists(kSshd) || !QFileInfo::exists(kSshKeygen))
        return reason(QStringLiteral("sshd or ssh-keygen is not installed (package openssh-server)"));
    std::unique_ptr<SshdFixture> fixture(new SshdFixture);
    if (!fixture->_dir.isValid())
        return reason(QStringLiteral("no temporary folder"));
    fixture->_user = userName();
    if (::geteuid() == 0) {
        // Privilege separation needs this folder when sshd runs as root.
        ::mkdir("/run/sshd", 0755);
    }
    // The folder's mode is widened because, as root, the password account has the ids of "nobody"
    // and this folder as its home, so others than the owner must be able to enter it.
    const QString dir = fixture->_dir.path();
    ::chmod(dir.toLocal8Bit().constData(), 0755);
    if (runProgram(kSshKeygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                QStringLiteral("-N"), QString(), QStringLiteral("-C"), QStringLiteral("test-ca"),
                                QStringLiteral("-f"), dir + QStringLiteral("/user_ca")}) != 0)
        return reason(QStringLiteral("ssh-keygen could not make the user CA"));
    QFile authorized(dir + QStringLiteral("/authorized_keys"));
    if (!authorized.open(QIODevice::WriteOnly))
        return reason(QStringLiteral("could not write authorized_keys"));
    authorized.close();
    if (!fixture->makeHostKey())
        return reason(QStringLiteral("ssh-keygen could not make the host key"));
    fixture->_port = freeLoopbackPort();
    if (fixture->_port == 0)
        return reason(QStringLiteral("no free loopback port"));
    if (!fixture->writeConfig())
        return reason(QStringLiteral("could not write sshd_config"));
    QString launchFailure;
    if (!fixture->launch(&launchFailure))
        return reason(launchFailure);
    return fixture;
}

SshdFixture::~SshdFixture() {
    stop();
}

bool SshdFixture::makeHostKey() {
    const QString dir = _dir.path();
    const QString key = dir + QStringLiteral("/host_ed25519");
    // ssh-keygen asks before it overwrites a key, and nobody is there to answer.
    QFile::remove(key);
    QFile::remove(key + QStringLiteral(".pub"));
    if (runProgram(kSshKeygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                QStringLiteral("-N"), QString(), QStringLiteral("-C"),
                                QStringLiteral("host-%1").arg(++_hostKeyGeneration), QStringLiteral("-f"), key}) != 0)
        return false;
    QByteArray listing;
    if (runProgram(kSshKeygen,
                   {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("sha256"), QStringLiteral("-f"),
                    key + QStringLiteral(".pub")},
                   &listing) != 0)
        return false;
    QFile pub(key + QStringLiteral(".pub"));
    if (!pub.open(QIODevice::ReadOnly))
        return false;
    // The pin joins the first word of the public key with the second of the listing: "ssh-ed25519
    // AAAA... host-1" and "256 SHA256:abc host-1 (ED25519)" make "ssh-ed25519 SHA256:abc".
    const QString type = QString::fromLatin1(pub.readAll()).section(QLatin1Char(' '), 0, 0);
    const QString fingerprint = QString::fromLatin1(listing).section(QLatin1Char(' '), 1, 1);
    _hostPin = type + QLatin1Char(' ') + fingerprint;
    return fingerprint.startsWith(QStringLiteral("SHA256:"));
}

bool SshdFixture::writeConfig() {
    const QString dir = _dir.path();
    QFile config(dir + QStringLiteral("/sshd_config"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Declared after the file, the stream is destroyed first and flushes into it; both are done
    // before launch() has sshd read the configuration.
    QTextStream out(&config);
    // The host key is named by its path, so replaceHostKey() can swap the key and leave this file
    // as it is. StrictModes is off because sshd would otherwise check the owner and mode of
    // authorized_keys and its folders.
    out << "Port " << _port << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "HostKey " << dir << "/host_ed25519\n"
        << "PidFile " << dir << "/sshd.pid\n"
        << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
        << "TrustedUserCAKeys " << dir << "/user_ca.pub\n"
        << "PubkeyAuthentication yes\n"
        << "PasswordAuthentication yes\n"
        << "PermitEmptyPasswords no\n"
        << "KbdInteractiveAuthentication no\n"
        << "UsePAM no\n"
        << "PermitRootLogin yes\n"
        << "StrictModes no\n"
        << "MaxAuthTries 20\n"
        << "PrintMotd no\n"
        << "PrintLastLog no\n"
        << "Banner none\n"
        << "UseDNS no\n"
        << "LogLevel VERBOSE\n"
        << "Subsystem sftp internal-sftp\n";
    return true;
}

bool SshdFixture::launch(QString* whyNot) {
    _sshd = std::make_unique<QProcess>();
    _sshd->setProcessChannelMode(QProcess::SeparateChannels);
    // Without the shim library sshd still runs and takes keys and certificates; only the password
    // account is missing. The password is made only once the library is known to exist. The
    // variables go to sshd, not to the test's own process.
    if (!kPasswordShim.isEmpty() && QFileInfo::exists(kPasswordShim) && writePasswordFile()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), kPasswordShim);
        environment.insert(QStringLiteral("ZELVON_TEST_SSHD_USER"), kPasswordUser);
        environment.insert(QStringLiteral("ZELVON_TEST_SSHD_PASSWORD_FILE"), passwordFile());
        environment.insert(QStringLiteral("ZELVON_TEST_SSHD_UID"), QString::number(accountUserId()));
        environment.insert(QStringLiteral("ZELVON_TEST_SSHD_GID"), QString::number(accountGroupId()));
        environment.insert(QStringLiteral("ZELVON_TEST_SSHD_HOME"), _dir.path());
        _sshd->setProcessEnvironment(environment);
    }
    // -D keeps sshd in the foreground, so the QProcess holds the listener's own process id; -e
    // sends its log to standard error, where the loop below looks for the listening line.
    _sshd->start(kSshd, {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"),
                         _dir.path() + QStringLiteral("/sshd_config")});
    if (!_sshd->waitForStarted(10000)) {
        if (whyNot)
            *whyNot = QStringLiteral("sshd did not start");
        return false;
    }
    _sshd->setReadChannel(QProcess::StandardError);
    QByteArray log;
    const QByteArray listening = QByteArrayLiteral("Server listening on 127.0.0.1 port");
    while (!log.contains(listening)) {
        // sshd has exited or has said nothing for 10 seconds, a limit for each wait and not for
        // the whole start. The remaining output is read first so that whyNot carries sshd's own
        // words.
        if (_sshd->state() != QProcess::Running || !_sshd->waitForReadyRead(10000)) {
            log += _sshd->readAllStandardError();
            if (whyNot)
                *whyNot = QStringLiteral("sshd did not start listening: ") + QString::fromLocal8Bit(log).trimmed();
            _sshd->kill();
            _sshd->waitForFinished(5000);
            _sshd.reset();
            return false;
        }
        log += _sshd->readAllStandardError();
    }
    // Keep reading the log so that sshd never blocks on a full pipe.
    QObject::connect(_sshd.get(), &QProcess::readyReadStandardError, _sshd.get(),
                     [process = _sshd.get()] { process->readAllStandardError(); });
    return true;
}

unsigned SshdFixture::accountUserId() {
    return ::geteuid() == 0 ? kNobodyId : ::geteuid();
}

unsigned SshdFixture::accountGroupId() {
    return ::geteuid() == 0 ? kNobodyId : ::getegid();
}

QString SshdFixture::passwordFile() const {
    return _dir.path() + QStringLiteral("/account-password");
}

bool SshdFixture::writePasswordFile() {
    // Kept across launches, so an account handed out before replaceHostKey() still fits
    // afterwards.
    if (_password.isEmpty())
        _password = randomPassword();
    if (_password.isEmpty())
        return false;
    // Only this user may read it; the bytes written are overwritten (tests watch freed memory for secrets).
    const int descriptor = ::open(QFile::encodeName(passwordFile()).constData(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor < 0)
        return false;
    // Reserving the full size stops the string from moving as it grows, which would leave pieces
    // of the password where the fill below cannot reach. The alphabet is ASCII, so each character
    // fits one byte.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(_password.size()));
    for (const QChar c : _password)
        bytes.push_back(static_cast<char>(c.unicode()));
    const bool written = ::write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    std::fill(bytes.begin(), bytes.end(), '\0');
    ::close(descriptor);
    // A partial write counts as failure, and the cleared password makes passwordAccount() report
    // that there is no account.
    if (!written)
        _password.clear();
    return written;
}

void SshdFixture::stop() {
    if (!_sshd)
        return;
    const auto pid = static_cast<pid_t>(_sshd->processId());
    // The children go first: once sshd has ended they get another parent and can no longer be
    // found from its id.
    if (pid > 0) {
        for (pid_t child : descendantsOf(pid))
            ::kill(child, SIGKILL);
    }
    _sshd->terminate();
    if (!_sshd->waitForFinished(5000)) {
        _sshd->kill();
        _sshd->waitForFinished(5000);
    }
    _sshd.reset();
}

void SshdFixture::dropConnections() {
    if (!_sshd)
        return;
    const auto pid = static_cast<pid_t>(_sshd->processId());
    // A process that is not running has id 0, which is also the parent id of process 1; a walk
    // from 0 would gather the whole system.
    if (pid <= 0)
        return;
    // The listener lives on, so a client loses its connection without a goodbye and can connect
    // again at once.
    for (pid_t child : descendantsOf(pid))
        ::kill(child, SIGKILL);
}

bool SshdFixture::replaceHostKey() {
    // sshd loads its host key at startup, so it has to be relaunched. Port, configuration and
    // authorized keys stay as they were. On failure no sshd is left running.
    stop();
    if (!makeHostKey())
        return false;
    return launch(nullptr);
}

QString SshdFixture::addUserKey(const QString& name, const QString& passphrase, bool authorize, const QString& type) {
    const QString path = _dir.path() + QStringLiteral("/") + name;
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".pub"));
    QStringList args{QStringLiteral("-q"),
                     QStringLiteral("-t"),
                     type,
                     QStringLiteral("-N"),
                     passphrase,
                     QStringLiteral("-C"),
                     name,
                     QStringLiteral("-f"),
                     path};
    if (type == QStringLiteral("rsa"))
        args << QStringLiteral("-m") << QStringLiteral("PEM") << QStringLiteral("-b") << QStringLiteral("2048");
    if (runProgram(kSshKeygen, args) != 0)
        return {};
    QFile key(path);
    QFile pub(path + QStringLiteral(".pub"));
    // Unbuffered, so that QFile holds no copy of the private key that the fill below would miss.
    if (!key.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !pub.open(QIODevice::ReadOnly))
        return {};
    if (authorize) {
        QFile authorized(_dir.path() + QStringLiteral("/authorized_keys"));
        if (authorized.open(QIODevice::Append))
            authorized.write(pub.readAll());
    }
    // The key's bytes are overwritten once read: tests that watch freed memory for the key find no stale copy.
    QByteArray bytes = key.readAll();
    const QString text = QString::fromLatin1(bytes);
    bytes.fill('\0');
    return text;
}

QString SshdFixture::signCertificate(const QString& publicKeyLine, const QString& principal, const QString& validity) {
    static int serial = 0;
    // The number is shared by every fixture in the process and only keeps file names apart;
    // ssh-keygen names its result after the input, so cert-1.pub becomes cert-1-cert.pub.
    const QString base = _dir.path() + QStringLiteral("/cert-%1").arg(++serial);
    QFile pub(base + QStringLiteral(".pub"));
    if (!pub.open(QIODevice::WriteOnly))
        return {};
    pub.write(publicKeyLine.toLatin1() + '\n');
    pub.close();
    // sshd takes the certificate through TrustedUserCAKeys when the principal is the login name.
    // The validity goes to ssh-keygen unchanged, so a test can ask for an expired one with
    // "-2d:-1d".
    if (runProgram(kSshKeygen, {QStringLiteral("-q"), QStringLiteral("-s"), _dir.path() + QStringLiteral("/user_ca"),
                                QStringLiteral("-I"), QStringLiteral("test-certificate"), QStringLiteral("-n"),
                                principal, QStringLiteral("-V"), validity, base + QStringLiteral(".pub")}) != 0)
        return {};
    QFile cert(base + QStringLiteral("-cert.pub"));
    if (!cert.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(cert.readAll()).trimmed();
}

std::optional<SshdFixture::PasswordAccount> SshdFixture::passwordAccount(QString* whyNot) const {
    // launch() has a password made only when it found the shim library, so an empty one means no
    // account.
    if (_password.isEmpty()) {
        if (whyNot)
            *whyNot = QStringLiteral("the library that gives the test sshd its password account was not built (") +
                      kPasswordShim + QStringLiteral(")");
        return std::nullopt;
    }
    return PasswordAccount{kPasswordUser, _password, accountUserId(), accountGroupId()};
}

} // namespace zelvon::test
