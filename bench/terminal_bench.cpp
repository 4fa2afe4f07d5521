// Terminal throughput and keystroke latency.
//   Throughput: 100 MB of shell output through a terminal session into its terminal model, against the same bytes
//   fed straight into libvterm (goal: the session reaches at least 0.8 of the raw feed), and into libvterm with a
//   scroll-back callback that keeps nothing (what libvterm's screen spends on each line that leaves the screen).
//   The session also reports the heap it holds with a full scroll-back.
//   Latency: one keystroke written to a shell over SSH on loopback until its echo has reached the terminal model
//   (needs sshd; skipped without it).
#include <string>
#include <vector>

#include <malloc.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>
#include <vterm.h>

#include "core/ssh/ssh_transport.h"
#include "core/terminal/terminal_host.h"
#include "features/terminal/terminal_session.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"

namespace zelvon {
namespace {

constexpr std::size_t kTotalBytes = 100u * 1024u * 1024u;
constexpr std::size_t kChunkBytes = 32u * 1024u;

// Shell-like output: coloured log lines of varying length, some non-ASCII text.
const std::string& sampleOutput() {
    static const std::string text = [] {
        std::string out;
        int i = 0;
        while (out.size() < kChunkBytes * 4) {
            out += "\033[32mINFO\033[0m  GET /api/vault/items/" + std::to_string(i * 7919) + " 200 " +
                   std::to_string(i % 97) + "ms \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9\r\n";
            if (i % 5 == 0)
                out += "drwxr-xr-x  2 deploy deploy  4096 Mar  9 12:00 releases-" + std::to_string(i) + "\r\n";
            ++i;
        }
        return out;
    }();
    return text;
}

// A transport that hands the session whatever the benchmark pushes.
class PushTransport : public TerminalTransport {
public:
    QCoro::Task<> connect(int, int) override { co_return; }
    void write(std::string_view) override {}
    void resize(int, int) override {}
    void close() override { finish(); }
    void push(const QByteArray& chunk) { emitOutput(chunk); }
};

// Feeds the sample straight into a libvterm screen, with the given screen callbacks (none for the bare parser).
void feedLibvterm(benchmark::State& state, const VTermScreenCallbacks* callbacks) {
    const std::string& sample = sampleOutput();
    for (auto _ : state) {
        VTerm* vt = vterm_new(24, 80);
        vterm_set_utf8(vt, 1);
        VTermScreen* screen = vterm_obtain_screen(vt);
        if (callbacks)
            vterm_screen_set_callbacks(screen, callbacks, nullptr);
        vterm_screen_enable_altscreen(screen, 1);
        vterm_screen_reset(screen, 1);
        std::size_t fed = 0;
        while (fed < kTotalBytes) {
            for (std::size_t offset = 0; offset < sample.size() && fed < kTotalBytes; offset += kChunkBytes) {
                const std::size_t n = std::min(kChunkBytes, sample.size() - offset);
                vterm_input_write(vt, sample.data() + offset, n);
                fed += n;
            }
        }
        vterm_free(vt);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTotalBytes));
}

void BM_RawLibvtermFeed(benchmark::State& state) {
    feedLibvterm(state, nullptr);
}
BENCHMARK(BM_RawLibvtermFeed)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same feed with a scroll-back callback that keeps nothing: libvterm's screen converts every cell of each line
// leaving the screen before it calls back, so this is the least a terminal kept on libvterm's screen with a
// scroll-back pays over the bare parser (the terminal model keeps its own screen on libvterm's state layer).
void BM_RawLibvtermFeedWithScrollbackCallback(benchmark::State& state) {
    static const VTermScreenCallbacks callbacks = [] {
        VTermScreenCallbacks c{};
        c.sb_pushline = [](int, const VTermScreenCell*, void*) { return 1; };
        return c;
    }();
    feedLibvterm(state, &callbacks);
}
BENCHMARK(BM_RawLibvtermFeedWithScrollbackCallback)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SessionIntoTerminalModel(benchmark::State& state) {
    const std::string& sample = sampleOutput();
    std::vector<QByteArray> chunks;
    for (std::size_t offset = 0; offset < sample.size(); offset += kChunkBytes)
        chunks.push_back(
            QByteArray(sample.data() + offset, static_cast<qsizetype>(std::min(kChunkBytes, sample.size() - offset))));
    std::size_t heapWithFullScrollback = 0;
    for (auto _ : state) {
        const std::size_t heapBefore = mallinfo2().uordblks;
        std::shared_ptr<PushTransport> transport;
        TerminalSession session(
            [&](HostKeyVerifier) {
                transport = makeTransport<PushTransport>();
                return transport;
            },
            CommandHistory(), {}, Server{});
        test::runTask(session.connect());
        std::size_t fed = 0;
        while (fed < kTotalBytes) {
            for (const QByteArray& chunk : chunks) {
                if (fed >= kTotalBytes)
                    break;
                transport->push(chunk);
                fed += static_cast<std::size_t>(chunk.size());
            }
        }
        benchmark::DoNotOptimize(session.emulator().scrollbackLines());
        heapWithFullScrollback = mallinfo2().uordblks - heapBefore;
        session.dispose();
        transport.reset();
        QCoreApplication::processEvents();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTotalBytes));
    // The heap that the session holds once the feed has filled the scroll-back (80 columns, 10,000 lines).
    state.counters["heap_bytes_full_scrollback"] = static_cast<double>(heapWithFullScrollback);
}
BENCHMARK(BM_SessionIntoTerminalModel)->Unit(benchmark::kMillisecond)->Iterations(3);

QCoro::Task<std::optional<VaultItem>> benchItem(VaultItem item) {
    co_return std::optional<VaultItem>(std::move(item));
}

QCoro::Task<bool> benchTrust(bool trusted) {
    co_return trusted;
}

void BM_KeystrokeEchoOverSsh(benchmark::State& state) {
    QString why;
    std::unique_ptr<test::SshdFixture> sshd = test::SshdFixture::start(&why);
    if (!sshd) {
        state.SkipWithError(("no sshd: " + why.toStdString()).c_str());
        return;
    }
    VaultItem key;
    key.type = VaultItemType::sshKey;
    key.name = QStringLiteral("bench key");
    key.privateKey = SecretText(sshd->addUserKey(QStringLiteral("id_bench")));
    const QString pin = sshd->hostKeyPinLine();
    Server server{.id = QStringLiteral("bench"),
                  .name = QStringLiteral("bench"),
                  .host = sshd->host(),
                  .port = sshd->port(),
                  .username = sshd->currentUser()};
    TerminalSession session(
        [&](HostKeyVerifier) {
            return makeTransport<SshTransport>(
                SshCertificateProvider(), [key] { return benchItem(key); }, server,
                [pin](QString type, QString fingerprint) {
                    return benchTrust(hostKeyPinLine(type, fingerprint) == pin);
                });
        },
        CommandHistory(), {}, server);
    test::runTask(session.connect());
    if (session.status() != SessionStatus::connected) {
        state.SkipWithError(session.error().value_or(QStringLiteral("not connected")).toStdString().c_str());
        return;
    }
    // A quiet line: no prompt redraws, the echo of each key is all that comes back.
    session.send(QStringLiteral("stty -icanon; cat > /dev/null\r"));
    test::processEventsUntil([&] { return session.emulator().cursorLineText().isEmpty(); });
    int column = 0;
    for (auto _ : state) {
        const int before = session.emulator().cursor().column;
        session.send(QStringLiteral("x"));
        test::processEventsUntil([&] { return session.emulator().cursor().column != before; },
                                 std::chrono::seconds(10));
        if (++column >= 70) {
            state.PauseTiming();
            session.send(QStringLiteral("\r"));
            test::processEventsUntil([&] { return session.emulator().cursor().column == 0; });
            column = 0;
            state.ResumeTiming();
        }
    }
    session.dispose();
}
BENCHMARK(BM_KeystrokeEchoOverSsh)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

} // namespace
} // namespace zelvon
