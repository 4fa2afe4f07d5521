#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <memory>
#include <vector>

#include <QThreadPool>

#include "core/app_state/refresh_spare.h"

using namespace zelvon;

namespace {

// A list of two items, the first with more than the usual texts, each text in a buffer of its own.
std::vector<VaultItem> refreshSpareList() {
    std::vector<VaultItem> items(2);
    for (int i = 0; i < 2; ++i) {
        VaultItem& item = items[static_cast<std::size_t>(i)];
        item.id = QStringLiteral("item %1").arg(i);
        item.vaultId = QStringLiteral("vault");
        item.name = QStringLiteral("Name %1").arg(i);
        item.username = QStringLiteral("user %1").arg(i);
        item.url = QStringLiteral("https://%1.example").arg(i);
        item.publicKey = QStringLiteral("ssh-ed25519 AAAA %1").arg(i);
    }
    items[0].fields.push_back(CustomField{QStringLiteral("PIN"), SecretText("1"), false});
    items[0].approverIds = {QStringLiteral("u2")};
    items[0].onRequest = true;
    items[0].extraMetadata = Json{{"later", true}};
    return items;
}

std::array<QString*, 6> refreshSpareTexts(VaultItem& item) {
    return {&item.id, &item.vaultId, &item.name, &item.username, &item.url, &item.publicKey};
}

// Holds the one worker of the global pool until released, so that what is handed to it waits.
struct RefreshSpareHeldPool {
    std::latch release{1};
    int threads = QThreadPool::globalInstance()->maxThreadCount();

    RefreshSpareHeldPool() {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QThreadPool::globalInstance()->start([this] { release.wait(); });
    }
    ~RefreshSpareHeldPool() {
        release.count_down();
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
    }
};

} // namespace

// A replaced list comes back with its items emptied where they lie, but for the texts a refresh writes again, each
// in the buffer it had; what it hands over beside the list is let go.
TEST(RefreshSpare, AReplacedListComesBackEmptiedButForItsTexts) {
    RefreshSpare spare;
    std::vector<VaultItem> list = refreshSpareList();
    const VaultItem* array = list.data();
    const char16_t* name = reinterpret_cast<const char16_t*>(list[1].name.constData());
    auto garbage = std::make_shared<int>(7);
    const std::weak_ptr<int> watched = garbage;
    spare.dropOnWorker(std::move(list), std::move(garbage));
    QThreadPool::globalInstance()->waitForDone();

    EXPECT_TRUE(watched.expired());
    std::vector<VaultItem> back = spare.take();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.data(), array);
    EXPECT_EQ(back[1].name, QStringLiteral("Name 1"));
    EXPECT_EQ(reinterpret_cast<const char16_t*>(back[1].name.constData()), name);
    EXPECT_EQ(back[0].publicKey, QStringLiteral("ssh-ed25519 AAAA 0"));
    EXPECT_TRUE(back[0].fields.empty());
    EXPECT_TRUE(back[0].approverIds.empty());
    EXPECT_FALSE(back[0].onRequest);
    EXPECT_TRUE(back[0].extraMetadata.empty());
    EXPECT_TRUE(spare.take().empty());
}

// Once the vault locks, the kept array holds nothing of it: texts held alone are overwritten in their buffers and
// left empty, a text someone else holds as well is let go and keeps its value for them, and the ids go. A list
// handed over before the lock but emptied after it comes back the same.
TEST(RefreshSpare, TheLockLeavesNoTextInTheArray) {
    for (const bool handedBeforeTheLock : {false, true}) {
        SCOPED_TRACE(handedBeforeTheLock ? "handed over before the lock" : "kept before the lock");
        RefreshSpare spare;
        std::vector<VaultItem> list = refreshSpareList();
        const QString heldElsewhere = list[1].url;
        const char16_t* name = reinterpret_cast<const char16_t*>(list[0].name.constData());
        const qsizetype nameSize = list[0].name.size();
        if (handedBeforeTheLock) {
            const RefreshSpareHeldPool held;
            spare.dropOnWorker(std::move(list), nullptr);
            spare.forgetTexts();
        } else {
            spare.dropOnWorker(std::move(list), nullptr);
            QThreadPool::globalInstance()->waitForDone();
            spare.forgetTexts();
        }
        std::vector<VaultItem> back = spare.take();
        ASSERT_EQ(back.size(), 2u);
        for (VaultItem& item : back) {
            for (QString* text : refreshSpareTexts(item))
                EXPECT_TRUE(text->isEmpty());
            EXPECT_TRUE(item.id.isNull());
            EXPECT_TRUE(item.vaultId.isNull());
        }
        EXPECT_EQ(heldElsewhere, QStringLiteral("https://1.example"));
        EXPECT_TRUE(back[1].url.isNull());
        // The name's buffer is still the item's, every character of it overwritten.
        ASSERT_EQ(reinterpret_cast<const char16_t*>(back[0].name.constData()), name);
        ASSERT_GE(back[0].name.capacity(), nameSize);
        for (qsizetype i = 0; i < nameSize; ++i)
            EXPECT_EQ(name[i], u'\0') << i;
    }
}

// Taking the array while a replaced list is still being emptied into it: takeSettled waits for it (none), take
// does not (an empty array).
TEST(RefreshSpare, TakingWhileAListIsBeingEmptied) {
    RefreshSpare spare;
    {
        const RefreshSpareHeldPool held;
        spare.dropOnWorker(refreshSpareList(), nullptr);
        EXPECT_FALSE(spare.takeSettled().has_value());
        EXPECT_EQ(spare.take().capacity(), 0u);
    }
    const std::optional<std::vector<VaultItem>> settled = spare.takeSettled();
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(settled->size(), 2u);
}
