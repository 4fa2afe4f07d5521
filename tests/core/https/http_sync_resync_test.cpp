// The item sync against a server that never lists the vaults: a warning, and a full resync once a day.
#include <QUrlQuery>
#include <QtGlobal>

#include "http_ops_fixture.h"

namespace zelvon {
namespace {

using test::ScriptedAnswer;
using test::SeenRequest;

bool hasSyncCursor(const SeenRequest& request) {
    const auto mark = request.target.find('?');
    return mark != std::string::npos &&
           QUrlQuery(QString::fromStdString(request.target.substr(mark + 1))).hasQueryItem(QStringLiteral("cursor"));
}

Json vaultlessPage(std::vector<int> ids) {
    Json items = Json::array();
    for (int id : ids)
        items.push_back(Json{{"id", id}, {"vault_id", id == 1 ? "kept" : "lost"}, {"encrypted_metadata", "m"}});
    return Json{{"items", std::move(items)}, {"next_cursor", "c1"}, {"has_more", false}};
}

std::vector<QString> resyncIds(const std::vector<EncryptedItem>& items) {
    std::vector<QString> ids;
    for (const EncryptedItem& item : items)
        ids.push_back(item.id);
    return ids;
}

QStringList capturedWarnings;

void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg)
        capturedWarnings.append(message);
}

class SyncWithoutVaultLists : public test::OpsServer {};

TEST_F(SyncWithoutVaultLists, WarnsAndResyncsInFullOnceADay) {
    Json full = vaultlessPage({1, 2});
    respond = [&](const SeenRequest& request) {
        return ScriptedAnswer{200, hasSyncCursor(request) ? vaultlessPage({}) : full};
    };
    capturedWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureWarning);
    EXPECT_EQ(resyncIds(run(api->items())), texts({"1", "2"}));
    qInstallMessageHandler(previous);
    ASSERT_EQ(capturedWarnings.size(), 1);
    EXPECT_TRUE(capturedWarnings[0].contains(QStringLiteral("no vault list"))) << capturedWarnings[0].toStdString();

    // The user lost the second vault: the server stops sending its items but says nothing of it.
    full = vaultlessPage({1});
    seen.clear();
    clock.advance(std::chrono::hours(23));
    EXPECT_EQ(resyncIds(run(api->items())), texts({"1", "2"}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(hasSyncCursor(seen[0]));

    seen.clear();
    clock.advance(std::chrono::hours(1));
    EXPECT_EQ(resyncIds(run(api->items())), texts({"1"}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(hasSyncCursor(seen[0]));
    EXPECT_FALSE(hasSyncCursor(seen[1]));

    // The day starts again from that full resync.
    seen.clear();
    clock.advance(std::chrono::hours(2));
    run(api->items());
    EXPECT_EQ(seen.size(), 1u);
}

} // namespace
} // namespace zelvon
