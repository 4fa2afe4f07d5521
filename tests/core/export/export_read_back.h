// The check the export tests share: an item read back from an export holds what the exported item held.
#pragma once

#include <cstddef>

#include <gtest/gtest.h>

#include "core/records/vault_item.h"

namespace zelvon::test {

// The kind, the login and key fields, the custom fields and the servers' entries; the identifiers that an export
// leaves out or a save gives anew are for the caller to check.
inline void expectSameExportedContent(const VaultItem& back, const VaultItem& original) {
    EXPECT_EQ(back.type, original.type);
    EXPECT_EQ(back.username, original.username);
    EXPECT_EQ(back.password, original.password);
    EXPECT_EQ(back.url, original.url);
    EXPECT_EQ(back.notes, original.notes);
    EXPECT_EQ(back.publicKey, original.publicKey);
    EXPECT_EQ(back.privateKey, original.privateKey);
    EXPECT_EQ(back.passphrase, original.passphrase);
    ASSERT_EQ(back.fields.size(), original.fields.size());
    for (std::size_t i = 0; i < back.fields.size(); ++i) {
        EXPECT_EQ(back.fields[i].label, original.fields[i].label);
        EXPECT_EQ(back.fields[i].value, original.fields[i].value);
        EXPECT_EQ(back.fields[i].secret, original.fields[i].secret);
    }
    ASSERT_EQ(back.connections.size(), original.connections.size());
    for (std::size_t i = 0; i < back.connections.size(); ++i) {
        EXPECT_EQ(back.connections[i].name, original.connections[i].name);
        EXPECT_EQ(back.connections[i].host, original.connections[i].host);
        EXPECT_EQ(back.connections[i].port, original.connections[i].port);
        EXPECT_EQ(back.connections[i].username, original.connections[i].username);
        EXPECT_EQ(back.connections[i].notes, original.connections[i].notes);
    }
}

} // namespace zelvon::test
