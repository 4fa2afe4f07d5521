#include "features/vault/item_kind_view.h"

namespace zelvon {

QIcon itemKindIcon(VaultItemType type) {
    switch (type) {
    case VaultItemType::login:
        return QIcon::fromTheme(QStringLiteral("dialog-password"));
    case VaultItemType::sshKey:
        return QIcon::fromTheme(QStringLiteral("application-x-pem-key"), QIcon::fromTheme(QStringLiteral("key")));
    case VaultItemType::apiKey:
        return QIcon::fromTheme(QStringLiteral("application-certificate"));
    case VaultItemType::note:
        return QIcon::fromTheme(QStringLiteral("text-x-generic"));
    case VaultItemType::totp:
        return QIcon::fromTheme(QStringLiteral("accessories-calculator"));
    case VaultItemType::passkey:
        return QIcon::fromTheme(QStringLiteral("security-high"));
    }
    return {};
}

} // namespace zelvon
