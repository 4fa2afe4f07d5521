// File transfer speed of a file session against OpenSSH's own sftp client, both on the same loopback sshd with the
// same cipher and account. Goals: downloads at least 1.1x and uploads at least 0.8x the speed of OpenSSH's sftp.
//   Size: ZELVON_SFTP_BENCH_MIB (MiB, default 1024); e.g. ZELVON_SFTP_BENCH_MIB=64 for a quick run.
//   First argument: 0 for text-like content (log lines), 1 for random bytes that do not compress. Second argument of
//   the session's runs: the compress switch (off: plain SFTP with pipelined reads; on: the mode the rules pick, gzip
//   for these files).
// The account is the test sshd's own account when it has one (its login shell is plain sh, so a remote command starts
// without the shell start-up files an administrator's account may carry; it runs as nobody when the benchmark runs
// as root), else the current user.
// Each run also reports client_cpu_s_per_GiB: the client side's processor time (OpenSSH's sftp and ssh processes, or
// this whole process) per GiB moved. Only the content a selected benchmark uses is written.
// Run pinned like every measurement here: taskset -c 2-7 build-bench/bench/zelvon_sftp_bench
#include <cstdlib>
#include <memory>
#include <random>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <libssh/libssh.h>

#include "core/sftp/sftp_session.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"

namespace zelvon {
namespace {

QCoro::Task<std::optional<VaultItem>> benchItem(std::optional<VaultItem> item) {
    co_return item;
}

QCoro::Task<> benchIgnorePin(QString) {
    co_return;
}

QCoro::Task<bool> benchTrust(bool trusted) {
    co_return trusted;
}

std::int64_t benchBytes() {
    const char* mib = std::getenv("ZELVON_SFTP_BENCH_MIB");
    const long long value = mib ? std::atoll(mib) : 1024;
    return static_cast<std::int64_t>(value > 0 ? value : 1024) * 1024 * 1024;
}

bool writeContent(const QString& path, std::int64_t size, bool noise) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::mt19937_64 random(noise ? 2 : 1);
    QByteArray block;
    const qsizetype blockSize = 4 * 1024 * 1024;
    std::int64_t left = size;
    while (left > 0) {
        block.clear();
        if (noise) {
            block.resize(blockSize);
            auto* words = reinterpret_cast<std::uint64_t*>(block.data());
            for (qsizetype i = 0; i < blockSize / 8; ++i)
                words[i] = random();
        } else {
            while (block.size() < blockSize)
                block += "2026-12-15 01:02:03 INFO GET /api/items/" + QByteArray::number(random() % 100000) + " 200 " +
                         QByteArray::number(random() % 900) + "ms user=" + QByteArray::number(random() % 5000) + "\n";
            block.truncate(blockSize);
        }
        const qsizetype now = static_cast<qsizetype>(std::min<std::int64_t>(left, block.size()));
        if (file.write(block.constData(), now) != now)
            return false;
        left -= now;
    }
    return true;
}

// Processor time of this process (all its threads) and of its waited-for children, in seconds: the client side's
// cost of a transfer, which a busy machine disturbs less than the elapsed time.
double ownProcessorSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
double childProcessorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
// Client processor seconds per GiB moved, as a counter.
void reportClientProcessor(benchmark::State& state, double seconds, std::int64_t size) {
    const double gib = static_cast<double>(state.iterations() * size) / (1024.0 * 1024 * 1024);
    state.counters["client_cpu_s_per_GiB"] = gib > 0 ? seconds / gib : 0;
}

struct BenchWorld {
    std::unique_ptr<test::SshdFixture> sshd;
    QTemporaryDir work;
    QString user;
    QString keyFile;
    VaultItem item;
    QString cipher;
    std::int64_t size = 0;
    QString error;
    bool textWritten = false;
    bool noiseWritten = false;

    QString local(const QString& name) const { return work.path() + QStringLiteral("/local/") + name; }
    QString remote(const QString& name) const { return work.path() + QStringLiteral("/remote/") + name; }
    static QString source(bool noise) { return noise ? QStringLiteral("noise.dat") : QStringLiteral("text.log"); }

    Server server() const {
        Server entry{.id = QStringLiteral("bench"),
                     .name = QStringLiteral("bench"),
                     .host = sshd->host(),
                     .port = sshd->port(),
                     .username = user,
                     .keyItemId = QStringLiteral("key1")};
        entry.hostKeyFingerprint = sshd->hostKeyPinLine();
        return entry;
    }

    // Writes the local and the remote copy of one kind of content, once.
    bool prepare(bool noise) {
        bool& written = noise ? noiseWritten : textWritten;
        if (!written)
            written =
                writeContent(local(source(noise)), size, noise) && writeContent(remote(source(noise)), size, noise);
        return written;
    }

    bool setUp() {
        QString why;
        sshd = test::SshdFixture::start(&why);
        if (!sshd) {
            error = QStringLiteral("no sshd: ") + why;
            return false;
        }
        size = benchBytes();
        user = sshd->currentUser();
        uid_t uid = ::getuid();
        gid_t gid = ::getgid();
        if (const auto account = sshd->passwordAccount()) {
            user = account->user;
            uid = account->userId;
            gid = account->groupId;
            // The account reads the fixture's authorized keys as itself.
            ::chmod(QFile::encodeName(sshd->folder()).constData(), 0711);
            ::chmod(QFile::encodeName(sshd->folder() + QStringLiteral("/authorized_keys")).constData(), 0644);
        }
        item.id = QStringLiteral("key1");
        item.type = VaultItemType::sshKey;
        item.name = QStringLiteral("Bench key");
        item.privateKey = SecretText(sshd->addUserKey(QStringLiteral("id_sftp_bench")));
        item.secretsLoaded = true;
        keyFile = work.path() + QStringLiteral("/key");
        QFile key(keyFile);
        if (!key.open(QIODevice::WriteOnly) ||
            key.write(item.privateKey.data(), static_cast<qint64>(item.privateKey.size())) < 0)
            return false;
        key.close();
        ::chmod(QFile::encodeName(keyFile).constData(), 0600);
        ::chmod(QFile::encodeName(work.path()).constData(), 0711);
        QDir().mkpath(work.path() + QStringLiteral("/local"));
        QDir().mkpath(work.path() + QStringLiteral("/remote"));
        if (::chown(QFile::encodeName(work.path() + QStringLiteral("/remote")).constData(), uid, gid) != 0) {
            error = QStringLiteral("could not hand the remote folder to ") + user;
            return false;
        }
        // The cipher libssh picks; OpenSSH's client is told to use the same.
        SshConnector connector(
            server(), [copy = item] { return benchItem(copy); }, [](QString, QString) { return benchTrust(true); });
        std::shared_ptr<SshClient> client = test::runTask(connector.connect());
        cipher = test::runTask(
            client->run<QString>([](ssh_session session) { return QString::fromUtf8(ssh_get_cipher_out(session)); }));
        client->close();
        return true;
    }
};

BenchWorld* benchWorldInstance = nullptr;

// Stops the server and removes the test files when the application ends.
void dropBenchWorld() {
    delete benchWorldInstance;
    benchWorldInstance = nullptr;
}

BenchWorld* world() {
    if (!benchWorldInstance) {
        benchWorldInstance = new BenchWorld;
        qAddPostRoutine(dropBenchWorld);
        if (!benchWorldInstance->setUp() && benchWorldInstance->error.isEmpty())
            benchWorldInstance->error = QStringLiteral("set-up failed");
    }
    return benchWorldInstance;
}

// Skips the benchmark when the world could not be set up or its files for this content could not be written.
void skipOnError(benchmark::State& state, BenchWorld& w, bool noise) {
    if (!w.error.isEmpty())
        state.SkipWithError(w.error.toStdString().c_str());
    else if (!w.prepare(noise))
        state.SkipWithError("could not write the test files");
}

std::unique_ptr<SftpSession> openBenchSession(BenchWorld& w) {
    const Server entry = w.server();
    const VaultItem key = w.item;
    auto session = std::make_unique<SftpSession>(
        [entry, key](HostKeyVerifier verifier) {
            return SshConnector(
                entry, [key] { return benchItem(key); }, std::move(verifier));
        },
        [](QString line) { return benchIgnorePin(std::move(line)); }, entry);
    test::runTask(session->connect());
    test::processEventsUntil([&] { return session->capabilities().has_value(); });
    test::runTask(session->openFolder(w.work.path() + QStringLiteral("/remote")));
    return session;
}

// One transfer by OpenSSH's sftp client: "get" or "put" of one file.
double openSshSeconds(BenchWorld& w, const QString& batchLine) {
    QElapsedTimer timer;
    timer.start();
    const int status = test::runProgram(
        QStringLiteral("sftp"),
        {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("-"), QStringLiteral("-P"),
         QString::number(w.sshd->port()), QStringLiteral("-i"), w.keyFile, QStringLiteral("-c"), w.cipher,
         QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
         QStringLiteral("StrictHostKeyChecking=no"), QStringLiteral("-o"),
         QStringLiteral("UserKnownHostsFile=/dev/null"), w.user + QStringLiteral("@") + w.sshd->host()},
        nullptr, (batchLine + QStringLiteral("\n")).toUtf8());
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    return status == 0 ? seconds : -1;
}

void BM_DownloadOpenSsh(benchmark::State& state) {
    BenchWorld& w = *world();
    const bool noise = state.range(0) == 1;
    skipOnError(state, w, noise);
    double processor = 0;
    for (auto _ : state) {
        QFile::remove(w.local(QStringLiteral("got")));
        const double before = childProcessorSeconds();
        const double seconds = openSshSeconds(w, QStringLiteral("get ") + w.remote(BenchWorld::source(noise)) +
                                                     QStringLiteral(" ") + w.local(QStringLiteral("got")));
        if (seconds < 0)
            state.SkipWithError("sftp failed");
        processor += childProcessorSeconds() - before;
        state.SetIterationTime(seconds);
    }
    reportClientProcessor(state, processor, w.size);
    state.SetBytesProcessed(state.iterations() * w.size);
    state.SetLabel((QStringLiteral("cipher ") + w.cipher).toStdString());
}

void BM_DownloadSession(benchmark::State& state) {
    BenchWorld& w = *world();
    const bool noise = state.range(0) == 1;
    skipOnError(state, w, noise);
    std::unique_ptr<SftpSession> session = openBenchSession(w);
    session->setCompress(state.range(1) == 1);
    std::optional<RemoteEntry> entry;
    for (const RemoteEntry& listed : session->entries())
        if (listed.name == BenchWorld::source(noise))
            entry = listed;
    if (!entry)
        state.SkipWithError("the remote file is not listed");
    const QString into = w.work.path() + QStringLiteral("/local/down");
    TransferMode mode = TransferMode::sftp;
    double processor = 0;
    for (auto _ : state) {
        QFile::remove(into + QLatin1Char('/') + entry->name);
        const double before = ownProcessorSeconds();
        QElapsedTimer timer;
        timer.start();
        std::shared_ptr<Transfer> transfer = session->download({*entry}, into).front();
        test::processEventsUntil([&] { return !transfer->isActive(); }, std::chrono::minutes(10));
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        processor += ownProcessorSeconds() - before;
        if (transfer->state != TransferState::done)
            state.SkipWithError(transfer->error.value_or(QStringLiteral("not done")).toStdString().c_str());
        mode = transfer->mode;
    }
    reportClientProcessor(state, processor, w.size);
    state.SetBytesProcessed(state.iterations() * w.size);
    state.SetLabel(
        (QStringLiteral("mode ") + transferModeLabel(mode) + QStringLiteral(", cipher ") + w.cipher).toStdString());
    session->dispose();
}

void BM_UploadOpenSsh(benchmark::State& state) {
    BenchWorld& w = *world();
    const bool noise = state.range(0) == 1;
    skipOnError(state, w, noise);
    double processor = 0;
    for (auto _ : state) {
        QFile::remove(w.remote(QStringLiteral("put")));
        const double before = childProcessorSeconds();
        const double seconds = openSshSeconds(w, QStringLiteral("put ") + w.local(BenchWorld::source(noise)) +
                                                     QStringLiteral(" ") + w.remote(QStringLiteral("put")));
        if (seconds < 0)
            state.SkipWithError("sftp failed");
        processor += childProcessorSeconds() - before;
        state.SetIterationTime(seconds);
    }
    reportClientProcessor(state, processor, w.size);
    state.SetBytesProcessed(state.iterations() * w.size);
    state.SetLabel((QStringLiteral("cipher ") + w.cipher).toStdString());
}

void BM_UploadSession(benchmark::State& state) {
    BenchWorld& w = *world();
    const bool noise = state.range(0) == 1;
    skipOnError(state, w, noise);
    std::unique_ptr<SftpSession> session = openBenchSession(w);
    session->setCompress(state.range(1) == 1);
    // The upload folder belongs to the account, like the rest of the remote side.
    if (!session->entries().empty() && !QFileInfo::exists(w.remote(QStringLiteral("up"))))
        test::runTask(session->makeDirectory(QStringLiteral("up")));
    test::runTask(session->openFolder(w.work.path() + QStringLiteral("/remote/up")));
    TransferMode mode = TransferMode::sftp;
    double processor = 0;
    for (auto _ : state) {
        QFile::remove(w.remote(QStringLiteral("up/") + BenchWorld::source(noise)));
        const double before = ownProcessorSeconds();
        QElapsedTimer timer;
        timer.start();
        std::shared_ptr<Transfer> transfer = session->upload({w.local(BenchWorld::source(noise))});
        test::processEventsUntil([&] { return !transfer->isActive(); }, std::chrono::minutes(10));
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        processor += ownProcessorSeconds() - before;
        if (transfer->state != TransferState::done)
            state.SkipWithError(transfer->error.value_or(QStringLiteral("not done")).toStdString().c_str());
        mode = transfer->mode;
    }
    reportClientProcessor(state, processor, w.size);
    state.SetBytesProcessed(state.iterations() * w.size);
    state.SetLabel(
        (QStringLiteral("mode ") + transferModeLabel(mode) + QStringLiteral(", cipher ") + w.cipher).toStdString());
    session->dispose();
}

BENCHMARK(BM_DownloadOpenSsh)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadSession)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadOpenSsh)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadSession)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace zelvon
