#include <gtest/gtest.h>

#include "core/records/json_read.h"
#include "core/records/server_records.h"

using namespace zelvon;
using namespace std::chrono_literals;

namespace {

TEST(ServerEnums, ReadTheServersWordsAndFallBackForOthers) {
    EXPECT_EQ(deviceStatusFromWord("approved"), DeviceStatus::approved);
    EXPECT_EQ(deviceStatusFromWord("pending"), DeviceStatus::pending);
    EXPECT_EQ(orgRoleFromWord("owner"), OrgRole::owner);
    EXPECT_EQ(orgRoleFromWord("admin"), OrgRole::admin);
    EXPECT_EQ(vaultTypeFromWord("personal"), VaultType::personal);
    EXPECT_EQ(accessRequestStatusFromWord("approved"), AccessRequestStatus::approved);
    EXPECT_EQ(accessRequestStatusFromWord("denied"), AccessRequestStatus::denied);
    EXPECT_EQ(accessRequestStatusFromWord("expired"), AccessRequestStatus::expired);
    for (const Json& other : {Json("revoked"), Json("Approved"), Json("suspended"), Json(1), Json()}) {
        SCOPED_TRACE(other.dump());
        EXPECT_EQ(deviceStatusFromWord(other), DeviceStatus::revoked);
        EXPECT_EQ(orgRoleFromWord(other), OrgRole::member);
        EXPECT_EQ(vaultTypeFromWord(other), VaultType::group);
        EXPECT_EQ(accessRequestStatusFromWord(other), AccessRequestStatus::pending);
    }
    EXPECT_EQ(static_cast<int>(OrgRole::owner), 0);
    EXPECT_EQ(static_cast<int>(OrgRole::admin), 1);
    EXPECT_EQ(static_cast<int>(OrgRole::member), 2);
    EXPECT_EQ(toString(DeviceStatus::revoked), QStringLiteral("DeviceStatus.revoked"));
    EXPECT_EQ(toString(OrgRole::admin), QStringLiteral("OrgRole.admin"));
    EXPECT_EQ(toString(VaultType::group), QStringLiteral("VaultType.group"));
    EXPECT_EQ(toString(AccessRequestStatus::expired), QStringLiteral("AccessRequestStatus.expired"));
    EXPECT_STREQ(enumName(OrgRole::owner), "owner");
}

TEST(User, ReadsAnyIdAsTextAndStrictNames) {
    const User user = User::fromJson(Json::parse(R"({"id":17,"name":"Ada","email":"ada@example.test"})"));
    EXPECT_EQ(user.id, QStringLiteral("17"));
    EXPECT_EQ(user.name, QStringLiteral("Ada"));
    EXPECT_EQ(user.email, QStringLiteral("ada@example.test"));

    const User bare = User::fromJson(Json::parse(R"({"id":"u1","name":null})"));
    EXPECT_EQ(bare.id, QStringLiteral("u1"));
    EXPECT_TRUE(bare.name.isEmpty());
    EXPECT_TRUE(bare.email.isEmpty());

    EXPECT_THROW(User::fromJson(Json::parse(R"({"id":"u1","name":5})")), RecordTypeError);
    EXPECT_THROW(User::fromJson(Json::parse(R"({"id":"u1","email":["a"]})")), RecordTypeError);
}

TEST(RequestRecords, WriteTheirKeysInOrder) {
    const DeviceRegistration registration{QStringLiteral("Linux PC"), QStringLiteral("linux"), QStringLiteral("enc"),
                                          QStringLiteral("sig")};
    EXPECT_EQ(registration.toJson().dump(),
              R"({"name":"Linux PC","platform":"linux","public_encryption_key":"enc","public_signing_key":"sig"})");
    const MemberKey key{QStringLiteral("u2"), QStringLiteral("grant")};
    EXPECT_EQ(key.toJson().dump(), R"({"user_id":"u2","wrapped_key":"grant"})");

    RotationItem item;
    item.id = QStringLiteral("i9");
    item.itemKeyVersion = 4;
    item.wrappedItemKey = QStringLiteral("wrapped");
    item.encryptedMetadata = QStringLiteral("meta");
    item.targets = {{QStringLiteral("t"), QStringLiteral("target")}};
    EXPECT_EQ(item.toJson().dump(), R"({"id":"i9","wrapped_item_key":"wrapped","encrypted_metadata":"meta"})");
}

TEST(AccessRequest, IsActiveOnlyWhileApprovedAndNotExpired) {
    const TimePoint now = TimePoint(1'800'000'000s);
    AccessRequest request;
    request.status = AccessRequestStatus::approved;
    EXPECT_TRUE(request.isActive(now));
    request.expiresAt = now + 1s;
    EXPECT_TRUE(request.isActive(now));
    request.expiresAt = now;
    EXPECT_FALSE(request.isActive(now));
    request.expiresAt = now - 1s;
    EXPECT_FALSE(request.isActive(now));
    for (auto status : {AccessRequestStatus::pending, AccessRequestStatus::denied, AccessRequestStatus::expired}) {
        request.status = status;
        request.expiresAt.reset();
        EXPECT_FALSE(request.isActive(now)) << toString(status).toStdString();
    }
}

TEST(AccessRequest, ApprovedByUserPrefersTheServersWord) {
    AccessRequest request;
    request.approvedBy = {QStringLiteral("u1"), QStringLiteral("u2")};
    EXPECT_TRUE(request.approvedByUser(QStringLiteral("u2")));
    EXPECT_FALSE(request.approvedByUser(QStringLiteral("u3")));
    EXPECT_FALSE(request.approvedByUser(std::nullopt));
    request.approvedByMe = false;
    EXPECT_FALSE(request.approvedByUser(QStringLiteral("u2")));
    request.approvedByMe = true;
    EXPECT_TRUE(request.approvedByUser(std::nullopt));
}

} // namespace
