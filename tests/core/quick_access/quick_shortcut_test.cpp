/*
 * Pins down how a key combination is stored, shown, checked and offered in the tray menu. Stored
 * text goes through decode to a QuickShortcut, whose encode gives the text back, while fromKey
 * builds one from a Qt key press. reservedReason then tells whether the combination is free, and
 * buildTrayMenu combines the shortcut with the app stage to make the entries.
 */
#include <QStringList>
#include <gtest/gtest.h>

#include "core/app_state/tray_menu.h"
#include "core/quick_access/quick_shortcut.h"

namespace zelvon {
namespace {

// The flag letters are those of the stored form: m sets command, c control, a option and s shift.
// Their order doesn't matter, since each is only looked up in the text.
QuickShortcut shortcutOf(std::uint32_t usage, const char* label, const char* flags) {
    const QString f = QString::fromLatin1(flags);
    return QuickShortcut(usage, QString::fromLatin1(label), f.contains(u'm'), f.contains(u'c'), f.contains(u'a'),
                         f.contains(u's'));
}

TEST(QuickShortcut, TheDefaultEncodesDecodesAndLabels) {
    const QuickShortcut def = QuickShortcut::defaultShortcut();
    // The stored form is usage, modifier letters and label, split by bars. The usage is written in
    // decimal, so 458796 is 0x7002C.
    EXPECT_EQ(def.encode(), QStringLiteral("458796|ca|Space"));
    EXPECT_EQ(QuickShortcut::decode(def.encode()), def);
    EXPECT_EQ(def.label(), QStringLiteral("Ctrl+Alt+Space"));
    EXPECT_EQ(def.xKeysym(), 0x20u);
    // Given "cms", the label still reads Ctrl, Shift, Win: the names have a fixed order, and the
    // command flag shows as Win.
    EXPECT_EQ(shortcutOf(0x7000E, "K", "cms").label(), QStringLiteral("Ctrl+Shift+Win+K"));
}

TEST(QuickShortcut, DecodingRefusesWhatCannotBeRestored) {
    // Refused in turn: no fields at all, Shift as the only modifier, no modifier, no label field,
    // and a usage that isn't a number.
    for (const char* text : {"off", "458796|s|Space", "458796||Space", "458796|ca", "x|ca|Space"})
        EXPECT_FALSE(QuickShortcut::decode(QString::fromLatin1(text))) << text;
    EXPECT_FALSE(QuickShortcut::decode(std::nullopt));

    // Only the first two bars split the text, so a label may hold a bar itself and "Foo|Bar" stays
    // whole.
    const auto bar = QuickShortcut::decode(QStringLiteral("458796|cam|Foo|Bar"));
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->control() && bar->option() && bar->command() && !bar->shift());
    EXPECT_EQ(bar->keyLabel(), QStringLiteral("Foo|Bar"));
    EXPECT_EQ(QuickShortcut::decode(QStringLiteral("458796|ac|Space")),
              QuickShortcut::decode(QStringLiteral("458796|ca|Space")));
    // The label takes no part in equality.
    EXPECT_EQ(shortcutOf(0x7000E, "k", "c"), shortcutOf(0x7000E, "K", "c"));
}

TEST(QuickShortcut, ReservedCombinationsAreRefusedWithTheirReason) {
    // A reason of nullopt means the combination may be used.
    struct Case {
        QuickShortcut shortcut;
        std::optional<QString> reason;
    };
    const QString system = QStringLiteral("The system uses this shortcut.");
    const QString every = QStringLiteral("Every app uses this shortcut.");
    // The modifiers have to match exactly: Ctrl+Alt+Delete is taken, but adding Shift or Win frees
    // it, as Shift does for Ctrl+C. Shift alone with a key is refused for a different reason.
    for (const Case& c : {
             Case{shortcutOf(0x7004C, "Delete", "ca"), system},
             Case{shortcutOf(0x7002B, "Tab", "a"), system},
             Case{shortcutOf(0x7003D, "F4", "a"), system},
             Case{shortcutOf(0x7004C, "Delete", "cas"), std::nullopt},
             Case{shortcutOf(0x7004C, "Delete", "cam"), std::nullopt},
             Case{shortcutOf(0x70006, "C", "c"), every},
             Case{shortcutOf(0x70006, "C", "cs"), std::nullopt},
             Case{shortcutOf(0x7003E, "F5", "s"), QStringLiteral("Use Command, Control or Option with the key.")},
         })
        EXPECT_EQ(c.shortcut.reservedReason(), c.reason) << c.shortcut.label().toStdString();
}

TEST(QuickShortcut, KeysPressedBecomeShortcutsButModifiersAloneDoNot) {
    // Control is passed as held, so the refusal comes from the key itself and not from a lack of
    // modifiers.
    for (int key : {Qt::Key_CapsLock, Qt::Key_Shift, Qt::Key_Control, Qt::Key_Alt, Qt::Key_Meta})
        EXPECT_FALSE(QuickShortcut::fromKey(key, Qt::ControlModifier, QString()));
    const auto k = QuickShortcut::fromKey(Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("K"));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->label(), QStringLiteral("Ctrl+Shift+K"));
    // F5 types no text, so its label has to come from the key code.
    const auto f5 = QuickShortcut::fromKey(Qt::Key_F5, Qt::ControlModifier | Qt::AltModifier, QString());
    ASSERT_TRUE(f5);
    EXPECT_EQ(f5->label(), QStringLiteral("Ctrl+Alt+F5"));
    EXPECT_EQ(f5->xKeysym(), 0xffc2u);

    EXPECT_EQ(shortcutOf(0x7000E, "K", "ca").menuKeyEquivalent(), QStringLiteral("k"));
    EXPECT_EQ(QuickShortcut::defaultShortcut().menuKeyEquivalent(), QStringLiteral(" "));
    EXPECT_FALSE(f5->menuKeyEquivalent());
}

TEST(TrayMenu, EntriesFollowTheStageAndTheWorkingShortcut) {
    auto ids = [](const std::vector<TrayMenuEntry>& entries) {
        QStringList found;
        for (const TrayMenuEntry& entry : entries)
            found << entry.id;
        return found.join(u',');
    };
    const auto ready = buildTrayMenu(QuickShortcut::defaultShortcut(), AppStage::ready);
    EXPECT_EQ(ids(ready), QStringLiteral("open,quickSearch,lock,status,quit"));
    EXPECT_EQ(ready[1].label, QStringLiteral("Quick search"));
    EXPECT_TRUE(ready[1].shortcut);
    EXPECT_EQ(ready[3].label, QStringLiteral("Status: Unlocked"));
    EXPECT_FALSE(ready[3].enabled);
    EXPECT_TRUE(ready[3].separatorBefore && ready[4].separatorBefore && !ready[2].separatorBefore);

    // There is no lock entry while locked, so the status moves from index 3 to 2. Quick search
    // stays even without a shortcut.
    const auto locked = buildTrayMenu(std::nullopt, AppStage::locked);
    EXPECT_EQ(ids(locked), QStringLiteral("open,quickSearch,status,quit"));
    EXPECT_EQ(locked[2].label, QStringLiteral("Status: Locked"));

    // F5 has no menu key equivalent, and its keys are spelled out in the entry's label; the
    // default shortcut has one and leaves the label plain.
    const auto f5 = buildTrayMenu(shortcutOf(0x7003E, "F5", "ca"), AppStage::ready);
    EXPECT_EQ(f5[1].label, QStringLiteral("Quick search (Ctrl+Alt+F5)"));

    for (AppStage stage :
         {AppStage::setupDevice, AppStage::pendingApproval, AppStage::confirmAccountKey, AppStage::recoveryCode})
        EXPECT_EQ(buildTrayMenu(std::nullopt, stage)[2].label, QStringLiteral("Status: Setting up this device"));
    EXPECT_EQ(trayStatusLabel(AppStage::signedOut), QStringLiteral("Signed out"));
    EXPECT_EQ(trayStatusLabel(AppStage::loading), QStringLiteral("Starting"));
}

} // namespace
} // namespace zelvon
