/*
 * Runs the update downloader against a local TLS server and checks what it fetches, refuses and
 * leaves on disk. The fixture joins a scripted server, a hand-moved clock, a temporary folder and
 * one client; a test installs a handler, starts a fetch or download, then looks at the result, the
 * server's request list and the folder. The artifact's size and checksum come from the bytes a
 * test calls signed, whatever the server then sends, so the two can be made to differ. Requests
 * and progress pile up within a test, so tests with several steps take a count first or clear the
 * list.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/updates/update_http.h"
#include "core/updates/update_refused.h"
#include "crypto/libcrypto.h"
#include "support/run_task.h"
#include "support/tls_test_server.h"

using namespace zelvon;
using namespace zelvon::test;
using namespace std::chrono_literals;

namespace {

// Makes repeatable bytes without a random source. Since 131 is odd, 256 neighbouring positions
// give 256 different values: index 0 gives 7, index 1 gives 138, index 2 gives 269 & 0xFF = 13.
// The buffer may start uninitialized because the loop writes each byte.
QByteArray updateHttpInstallerBytes(std::size_t size) {
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    for (std::size_t i = 0; i < size; ++i)
        bytes[static_cast<qsizetype>(i)] = static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

// Hashes the whole array in a single add. The expected checksums rest on the same stream class as
// sha256OfFile, which is why the last test ties that class to a published digest.
Bytes sha256Of(const QByteArray& bytes) {
    Sha256Stream hash;
    hash.add(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return hash.finish();
}

// The refusal a task raised; fails the test when it did not raise one.
template <typename T> UpdateRefused updateHttpRefusalOf(QCoro::Task<T>&& task) {
    try {
        runTask(std::move(task));
    } catch (const UpdateRefused& refusal) {
        return refusal;
    }
    // ADD_FAILURE records the failure and carries on, which a function that returns a value needs;
    // the fatal macros return without one. The refusal below is a filler, so a caller that expects
    // the kind unsupported still fails through this record.
    ADD_FAILURE() << "the task was not refused";
    return UpdateRefused(UpdateRefusal::unsupported, QString());
}

class UpdateHttpTest : public testing::Test {
protected:
    ManualClock clock;
    TlsTestServer server;
    QTemporaryDir dir;
    // Declared after the clock and the server because its initializer uses both. Members are
    // destroyed in reverse order, so the client also goes before the clock it points to.
    UpdateHttp http{UpdateHttpOptions{&clock, server.clientTls()}};
    // Pairs of bytes received and total, in the order reported. Nothing empties the list between
    // two downloads of the same test.
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;

    QString destination() const { return dir.filePath(QStringLiteral("Zelvon-2.1.0-345.deb")); }
    // Must match the name the downloader gives its unfinished file, or the link test would plant
    // its link where nothing looks.
    QString partial() const { return destination() + QStringLiteral(".download"); }

    // Describes the bytes the manifest would vouch for, not those the server will send. Tests of
    // bad downloads pass the good installer here and serve something else.
    UpdateArtifact artifactFor(const QByteArray& signedBytes, std::string_view path = "/files/zelvon.deb") const {
        return UpdateArtifact{server.url(path), static_cast<std::int64_t>(signedBytes.size()), sha256Of(signedBytes),
                              "deb"};
    }

    // Hands the task on without waiting for it, so a caller can run it to the end or watch it
    // midway. The callback holds this, so the fixture has to outlive the task.
    QCoro::Task<> download(const UpdateArtifact& artifact, std::set<std::string> allowed = {}) {
        return http.download(
            artifact, destination(), std::move(allowed),
            [this](std::int64_t received, std::int64_t total) { progress.emplace_back(received, total); });
    }

    // A file that cannot be opened reads as empty, so comparing with non-empty expected bytes
    // fails for a missing file as well.
    static QByteArray fileBytes(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

    // The folder holds nothing but what is listed.
    void expectFolderHolds(const QStringList& names) const {
        // Hidden files are listed too, so a leftover whose name starts with a dot would show up.
        // Folders are not listed.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), names);
    }
};

TEST_F(UpdateHttpTest, ManifestFetchFollowsSameHostRedirectsAndAsksForPlainBytes) {
    const QByteArray manifest = "{\"schema\":1}";
    server.setHandler([&](const TlsTestRequest& request) {
        if (request.path == "/stable/linux-x64.json")
            return TlsTestReply::redirect(302, "../mirror/linux-x64.json"); // relative, against the answering address
        if (request.path == "/mirror/linux-x64.json")
            return TlsTestReply::ok(manifest);
        // A redirect resolved wrongly ends here. The right one takes "../mirror/linux-x64.json"
        // from /stable/ up to the root and on to /mirror/linux-x64.json.
        return TlsTestReply::withStatus(404);
    });

    const Bytes body = runTask(http.getBytes(server.url("/stable/linux-x64.json"), 65'536));

    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(body.data()), static_cast<qsizetype>(body.size())), manifest);
    // One request for the first address and one for the redirect target. The loop then holds both
    // to the same headers, so following a redirect must not drop them.
    ASSERT_EQ(server.requests().size(), 2u);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("User-Agent"), "Zelvon-Updater");
        EXPECT_EQ(request.header("Accept"), "*/*");
        // Identity asks for an uncompressed body, so the size limit and the manifest's bytes refer
        // to what is sent.
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    }
}

TEST_F(UpdateHttpTest, RedirectsAreCheckedAgainstTheAllowedHostsAndHttps) {
    struct Case {
        const char* name;
        std::string location;
        // Must be filled in for each case, since the loop dereferences it without asking.
        std::optional<UpdateRefusal> refusal;
        const char* message;
    };
    // Another name for the same machine. A client that wrongly followed it could reach this very
    // server and be seen in the request count.
    const std::string elsewhere = server.urlText("/files/zelvon.deb", "localhost");
    const std::vector<Case> cases = {
        {"manifest to another host", elsewhere, UpdateRefusal::crossHostRedirect,
         "The update server redirected to a host it is not allowed to use."},
        {"manifest to plain http", "http://127.0.0.1:" + std::to_string(server.port()) + "/files/zelvon.deb",
         UpdateRefusal::insecureUrl, "The update address is not a secure (https) address."},
        {"manifest with user information", server.urlText("/files/zelvon.deb", "user@127.0.0.1"),
         UpdateRefusal::insecureUrl, "The update address is not a secure (https) address."},
        {"manifest without a usable target", "", UpdateRefusal::network,
         "The update server sent too many or invalid redirects."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const TlsTestRequest& request) {
            if (request.path == "/start")
                return TlsTestReply::redirect(301, c.location);
            // Answers success to other paths, so a redirect that was followed would end without a
            // refusal and fail the test.
            return TlsTestReply::ok("{}");
        });
        // The server keeps its requests from earlier cases, so the check below compares with this
        // count: one more, for /start itself.
        const std::size_t before = server.requests().size();
        const UpdateRefused refusal = updateHttpRefusalOf(http.getBytes(server.url("/start"), 65'536));
        EXPECT_EQ(refusal.kind(), *c.refusal);
        EXPECT_EQ(refusal.message().toStdString(), c.message);
        // The refused target was never asked.
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

// Shows that the redirect limit and the host check work separately: each refused download breaks
// just one of the two rules.
TEST_F(UpdateHttpTest, InstallerMayBeRedirectedToAManifestHostButNotPastFiveRedirects) {
    const QByteArray installer = updateHttpInstallerBytes(5000);
    // /hop/<n> redirects to /hop/<n-1>; /hop/0 redirects to the other host named by the manifest.
    server.setHandler([&](const TlsTestRequest& request) {
        if (request.path.starts_with("/hop/")) {
            // Skips the five characters of "/hop/", so "/hop/4" gives 4. From there the path runs
            // 4, 3, 2, 1, 0 and then the other host, which makes n + 1 redirects for a start at n.
            const int n = std::stoi(request.path.substr(5));
            if (n == 0)
                return TlsTestReply::redirect(307, server.urlText("/files/zelvon.deb", "localhost"));
            return TlsTestReply::redirect(308, "/hop/" + std::to_string(n - 1));
        }
        return TlsTestReply::ok(installer);
    });

    // Four hops and one to the other host: five redirects, followed.
    runTask(download(artifactFor(installer, "/hop/4"), {"LOCALHOST"}));
    EXPECT_EQ(fileBytes(destination()), installer);
    expectFolderHolds({QStringLiteral("Zelvon-2.1.0-345.deb")});

    // Without the manifest naming it, the other host is refused.
    QFile::remove(destination());
    UpdateRefused refusal = updateHttpRefusalOf(download(artifactFor(installer, "/hop/0")));
    EXPECT_EQ(refusal.kind(), UpdateRefusal::crossHostRedirect);

    // A sixth redirect is one too many.
    refusal = updateHttpRefusalOf(download(artifactFor(installer, "/hop/5"), {"localhost"}));
    EXPECT_EQ(refusal.kind(), UpdateRefusal::network);
    EXPECT_EQ(refusal.message(), QStringLiteral("The update server sent too many or invalid redirects."));
    expectFolderHolds({});
}

TEST_F(UpdateHttpTest, SmallFilesAreHeldToTheirLimit) {
    struct Case {
        const char* name;
        TlsTestReply reply;
        bool accepted;
    };
    TlsTestReply declaredTooLong = TlsTestReply::ok({});
    // One byte over the limit of 65,536. With the body held back and the clock standing still, the
    // refusal has to come from the declared length.
    declaredTooLong.declaredLength = 65'537;
    declaredTooLong.delivery = TlsTestReply::Delivery::stall; // not a byte of the body is sent
    TlsTestReply undeclaredTooLong = TlsTestReply::ok(QByteArray(65'537, 'x'));
    // With no length declared, the client can learn the size just by counting what arrives.
    undeclaredTooLong.undeclaredLength = true;
    TlsTestReply exact = TlsTestReply::ok(QByteArray(65'536, 'x'));
    exact.undeclaredLength = true;
    const std::vector<Case> cases = {
        {"declared over the limit", declaredTooLong, false},
        {"sent over the limit", undeclaredTooLong, false},
        {"exactly the limit", exact, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const TlsTestRequest&) { return c.reply; });
        if (c.accepted) {
            // The limit is inclusive: 65,536 bytes pass whole, while 65,537 are refused.
            EXPECT_EQ(runTask(http.getBytes(server.url("/stable/linux-x64.json"), 65'536)).size(), 65'536u);
        } else {
            const UpdateRefused refusal =
                updateHttpRefusalOf(http.getBytes(server.url("/stable/linux-x64.json"), 65'536));
            EXPECT_EQ(refusal.kind(), UpdateRefusal::tooLarge);
            EXPECT_EQ(refusal.message(), QStringLiteral("The update file is too large."));
        }
    }
}

TEST_F(UpdateHttpTest, UnexpectedStatusUntrustedServerAndPlainAddressesAreRefused) {
    server.setHandler([](const TlsTestRequest&) { return TlsTestReply::withStatus(503); });
    UpdateRefused refusal = updateHttpRefusalOf(http.getBytes(server.url("/stable/linux-x64.json"), 4096));
    EXPECT_EQ(refusal.kind(), UpdateRefusal::network);
    EXPECT_EQ(refusal.message(), QStringLiteral("The update server answered 503."));

    // A client that does not trust the test authority never gets an answer.
    UpdateHttp stranger{UpdateHttpOptions{&clock, std::nullopt}};
    // The server now answers properly, so the old 503 cannot be the cause. Both refusals are of
    // the kind network, and the message tells them apart.
    server.setHandler([](const TlsTestRequest&) { return TlsTestReply::ok("{}"); });
    refusal = updateHttpRefusalOf(stranger.getBytes(server.url("/stable/linux-x64.json"), 4096));
    EXPECT_EQ(refusal.kind(), UpdateRefusal::network);
    EXPECT_EQ(refusal.message(), QStringLiteral("The update server could not be reached."));

    // Taken after the earlier requests, so an unchanged count shows that the plain address was
    // refused before the server got a request.
    const std::size_t before = server.requests().size();
    refusal =
        updateHttpRefusalOf(http.getBytes(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.port())), 4096));
    EXPECT_EQ(refusal.kind(), UpdateRefusal::insecureUrl);
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(UpdateHttpTest, VerifiedInstallerAppearsUnderItsFinalNameWithProgress) {
    const QByteArray installer = updateHttpInstallerBytes(300'000);
    server.setHandler([&](const TlsTestRequest&) { return TlsTestReply::ok(installer); });

    runTask(download(artifactFor(installer)));

    EXPECT_EQ(fileBytes(destination()), installer);
    expectFolderHolds({QStringLiteral("Zelvon-2.1.0-345.deb")});
    // Has to be fatal: back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{300'000, 300'000}));
    // Strictly greater, so a report that repeats the same count fails too, for instance a second
    // one at 300,000.
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i].first, progress[i - 1].first);
}

TEST_F(UpdateHttpTest, InstallerThatFailsItsChecksNeverAppearsUnderItsFinalName) {
    const QByteArray installer = updateHttpInstallerBytes(200'000);
    QByteArray tampered = installer;
    // Flips the lowest bit of one byte and keeps the length, so the size checks pass and the
    // checksum alone can catch it.
    tampered[100'000] = static_cast<char>(tampered[100'000] ^ 1);
    QByteArray longer = installer + "x";
    TlsTestReply declaredLonger = TlsTestReply::ok(installer);
    // Declares 200,001 bytes against a signed size of 200,000 and then holds the body back, so the
    // refusal must come from the header.
    declaredLonger.declaredLength = installer.size() + 1;
    declaredLonger.delivery = TlsTestReply::Delivery::stall;
    TlsTestReply sentLonger = TlsTestReply::ok(longer);
    // Leaves the extra byte to be found while receiving, as no length gives it away beforehand.
    sentLonger.undeclaredLength = true;

    struct Case {
        const char* name;
        TlsTestReply reply;
        UpdateRefusal refusal;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"other bytes", TlsTestReply::ok(tampered), UpdateRefusal::hashMismatch,
         "The downloaded update does not match the signed checksum and was deleted."},
        {"declared longer", declaredLonger, UpdateRefusal::tooLarge,
         "The update download is larger than the signed size."},
        {"sent longer", sentLonger, UpdateRefusal::tooLarge, "The update download is larger than the signed size."},
        {"shorter", TlsTestReply::ok(installer.left(150'000)), UpdateRefusal::truncated,
         "The update download is incomplete."},
    };

    // An installer of an earlier download already lies at the destination: it stays until a download succeeds.
    const QByteArray earlier = "earlier verified installer";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The block closes the file before the download starts, so the earlier bytes are on
            // disk by then. Truncating gives each case the same starting point.
            QFile file(destination());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(earlier);
        }
        // Without this, the progress check at the end of the loop would also go over reports from
        // earlier cases.
        progress.clear();
        server.setHandler([&](const TlsTestRequest&) { return c.reply; });

        const UpdateRefused refusal = updateHttpRefusalOf(download(artifactFor(installer)));

        EXPECT_EQ(refusal.kind(), c.refusal);
        EXPECT_EQ(refusal.message().toStdString(), c.message);
        EXPECT_EQ(fileBytes(destination()), earlier);
        expectFolderHolds({QStringLiteral("Zelvon-2.1.0-345.deb")});
        // Nothing past the signed size was ever written.
        for (const auto& [received, total] : progress)
            EXPECT_LE(received, total);
    }
}

// A link planted at the partial file's name is removed, never written through; a folder that others may write is
// refused before anything is written.
TEST_F(UpdateHttpTest, ThePartialFileIsMadeNewInAFolderOnlyTheUserCanWrite) {
    const QByteArray installer = updateHttpInstallerBytes(100'000);
    server.setHandler([&](const TlsTestRequest&) { return TlsTestReply::ok(installer); });
    // A separate folder, so that the link's target does not count among the files expected beside
    // the installer.
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("untouched");
    }
    // Makes the partial name a link to the victim. A plain open for writing would follow it and
    // overwrite the victim, which the comparison after the download would reveal.
    ASSERT_TRUE(QFile::link(victim, partial()));

    runTask(download(artifactFor(installer)));
    EXPECT_EQ(fileBytes(destination()), installer);
    EXPECT_EQ(fileBytes(victim), QByteArray("untouched"));
    expectFolderHolds({QStringLiteral("Zelvon-2.1.0-345.deb")});

    ASSERT_TRUE(QFile::remove(destination()));
    const QFile::Permissions own = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // Keeps the owner's own rights, so the user could still write here. The refusal is therefore
    // about what group and others may do, not about a failed write.
    ASSERT_TRUE(QFile::setPermissions(dir.path(),
                                      own | QFile::WriteGroup | QFile::ExeGroup | QFile::WriteOther | QFile::ExeOther));
    const UpdateRefused refusal = updateHttpRefusalOf(download(artifactFor(installer)));
    EXPECT_EQ(refusal.kind(), UpdateRefusal::unsupported);
    // The helper's filler refusal has the kind unsupported as well, so the message shows that this
    // one came from the download.
    EXPECT_EQ(refusal.message(), QStringLiteral("The update could not be saved to disk."));
    expectFolderHolds({});
    ASSERT_TRUE(QFile::setPermissions(dir.path(), own));
}

TEST_F(UpdateHttpTest, SilentServersTimeOutOnTheClock) {
    const QByteArray installer = updateHttpInstallerBytes(100'000);
    TlsTestReply stalled = TlsTestReply::ok(installer);
    stalled.delivery = TlsTestReply::Delivery::stall;
    // Sends 40,000 of 100,000 bytes and then goes quiet with the connection still open, so the
    // client gets no error to react to.
    stalled.sentBytes = 40'000;
    server.setHandler([&](const TlsTestRequest&) { return stalled; });

    // A body that stops in the middle.
    auto out = startTask(download(artifactFor(installer)));
    // Waits for the last byte that will come before moving the clock, so the silence is measured
    // from a known point.
    ASSERT_TRUE(processEventsUntil([&] { return !progress.empty() && progress.back().first == 40'000; }));
    clock.advance(59s);
    // Gives a timeout that came too early the chance to act; without it the check below would pass
    // whatever the limit was. At 59 seconds the task must still wait, and at 61 it must end.
    processEvents();
    EXPECT_FALSE(out->done);
    clock.advance(2s);
    ASSERT_TRUE(processEventsUntil([&] { return out->done; }));
    try {
        // Raises the refusal stored in the finished task. The refusal helper does not fit here,
        // because it runs a task from its start.
        out->get();
        ADD_FAILURE() << "the stalled download was not refused";
    } catch (const UpdateRefused& refusal) {
        EXPECT_EQ(refusal.kind(), UpdateRefusal::network);
        EXPECT_EQ(refusal.message(), QStringLiteral("The update download was interrupted."));
    }
    expectFolderHolds({});

    // A server that never answers the request.
    server.setHandler([](const TlsTestRequest&) {
        TlsTestReply reply;
        reply.delivery = TlsTestReply::Delivery::silent;
        return reply;
    });
    const std::size_t before = server.requests().size();
    auto fetch = startTask(http.getBytes(server.url("/stable/linux-x64.json"), 4096));
    // No progress is reported for this fetch, so the arrival of the request marks the moment from
    // which the server is silent.
    ASSERT_TRUE(processEventsUntil([&] { return server.requests().size() > before; }));
    processEvents();
    clock.advance(61s);
    ASSERT_TRUE(processEventsUntil([&] { return fetch->done; }));
    try {
        fetch->get();
        ADD_FAILURE() << "the silent server was not refused";
    } catch (const UpdateRefused& refusal) {
        // Silence before an answer reads as not reached, whereas the body that stopped midway was
        // reported as interrupted.
        EXPECT_EQ(refusal.message(), QStringLiteral("The update server could not be reached."));
    }
}

TEST(UpdateSha256, FileDigestMatchesTheStreamOfItsBytes) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f"));
    // One byte more than 3,125 blocks of 64, so the last block hashed is a partial one.
    const QByteArray bytes = updateHttpInstallerBytes(200'001);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Writes out what is still buffered; reading the file by its path before this could miss the
    // end.
    file.close();
    // SHA-256 of "abc", to tie the stream to the standard.
    Sha256Stream abc;
    abc.add("abc", 3);
    EXPECT_EQ(toHex(abc.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256OfFile(path), sha256Of(bytes));
    // A missing file must raise a refusal and not yield the digest of empty input.
    EXPECT_THROW(sha256OfFile(dir.filePath(QStringLiteral("missing"))), UpdateRefused);
}

} // namespace
