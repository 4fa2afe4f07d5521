// The editor's key import (the file picker answers here, the key files come from the real ssh-keygen), and what
// its fields tell accessibility clients.
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "core/app_state/app_state.h"
#include "features/vault/item_editor.h"
#include "support/accessibility_recorder.h"
#include "widgets/secret_field.h"
#include "widgets/widget_test_support.h"

namespace zelvon::test {
namespace {

class ItemEditorImportTest : public ViewTest {
protected:
    void TearDown() override {
        ItemEditorDialog::setKeyFilePicker({});
        ViewTest::TearDown();
    }

    ItemEditorDialog* openEditor(const QString& name, const QString& publicKey = {}) {
        VaultItem item;
        item.type = VaultItemType::sshKey;
        item.name = name;
        item.publicKey = publicKey;
        auto* editor = new ItemEditorDialog(state, item, window.get());
        editor->show();
        return editor;
    }

    QString keygen(const QString& name, const QString& passphrase) {
        const QString path = dir.filePath(name);
        QProcess process;
        process.start(QStringLiteral("ssh-keygen"),
                      {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                       passphrase, QStringLiteral("-C"), QStringLiteral("laptop"), QStringLiteral("-f"), path});
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0);
        return path;
    }

    QString publicLineOf(const QString& path) {
        QFile file(path + QStringLiteral(".pub"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromUtf8(file.readAll()).trimmed().section(QLatin1Char(' '), 0, 1);
    }

    AppState state;
    QTemporaryDir dir;
};

TEST_F(ItemEditorImportTest, ImportedKeysAreCheckedAndNamed) {
    const QString encrypted = keygen(QStringLiteral("id_work"), QStringLiteral("open sesame"));
    ItemEditorDialog::setKeyFilePicker([&](QWidget*) { return encrypted; });

    // An unnamed item takes the file's name; the encrypted key asks for its passphrase.
    ItemEditorDialog* editor = openEditor(QString());
    editor->importKey();
    EXPECT_EQ(editor->findChild<QLineEdit*>(QStringLiteral("nameField"))->text(), QStringLiteral("id_work"));
    auto* error = editor->findChild<QLabel*>(QStringLiteral("privateKeyFieldError"));
    EXPECT_EQ(error->text(), QStringLiteral("This key is protected by a passphrase. Enter it below so the key can be "
                                            "used to connect."));
    ASSERT_FALSE(announcer.announcements.empty());
    EXPECT_EQ(announcer.announcements.back().message, error->text());
    EXPECT_TRUE(announcer.announcements.back().assertive);
    editor->findChild<SecretField*>(QStringLiteral("passphraseField"))->setText(QStringLiteral("open sesame"));
    EXPECT_TRUE(editor->checkKey());
    EXPECT_EQ(error->text(), QString());
    EXPECT_EQ(editor->findChild<QPlainTextEdit*>(QStringLiteral("publicKeyField"))->toPlainText(),
              publicLineOf(encrypted));

    // A named item keeps its name, and a public key that carries a comment after the derived line stays.
    const QString plain = keygen(QStringLiteral("id_plain"), QString());
    ItemEditorDialog::setKeyFilePicker([&](QWidget*) { return plain; });
    ItemEditorDialog* named = openEditor(QStringLiteral("deploy"));
    named->importKey();
    EXPECT_EQ(named->findChild<QLineEdit*>(QStringLiteral("nameField"))->text(), QStringLiteral("deploy"));
    auto* publicKey = named->findChild<QPlainTextEdit*>(QStringLiteral("publicKeyField"));
    EXPECT_EQ(publicKey->toPlainText(), publicLineOf(plain));
    publicKey->setPlainText(publicLineOf(plain) + QStringLiteral(" ops@laptop"));
    EXPECT_TRUE(named->checkKey());
    EXPECT_EQ(publicKey->toPlainText(), publicLineOf(plain) + QStringLiteral(" ops@laptop"));

    // Files that cannot be keys.
    QFile big(dir.filePath(QStringLiteral("big")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(ItemEditorDialog::maxKeyFileSize + 1, 'A'));
    big.close();
    QFile binary(dir.filePath(QStringLiteral("binary")));
    ASSERT_TRUE(binary.open(QIODevice::WriteOnly));
    binary.write(QByteArray("\xff\xfe\x00\x81 not text", 13));
    binary.close();
    const struct {
        QString path;
        QString message;
    } refused[] = {
        {big.fileName(), QStringLiteral("That file is too large to be a key.")},
        {binary.fileName(), QStringLiteral("That file could not be read as text.")},
    };
    for (const auto& c : refused) {
        ItemEditorDialog::setKeyFilePicker([&](QWidget*) { return c.path; });
        ItemEditorDialog* editorForFile = openEditor(QStringLiteral("kept"));
        editorForFile->importKey();
        EXPECT_EQ(shownMessage(), c.message);
        EXPECT_EQ(editorForFile->findChild<QPlainTextEdit*>(QStringLiteral("privateKeyField"))->toPlainText(),
                  QString());
        delete editorForFile;
    }
}

using ItemEditorSecretsTest = ViewTest;

// The values of the editor's custom fields; secret ones read through their secret field.
QStringList editorFieldValues(ItemEditorDialog* editor) {
    QStringList values;
    for (QLineEdit* value : editor->findChildren<QLineEdit*>(QStringLiteral("fieldValue")))
        values << enteredText(value);
    return values;
}

// Every field that holds a secret, in every kind of item the editor makes, custom fields included, whether the
// item brings it or the user marks a field secret: a secret field, never a plain line edit in password mode, which
// tells accessibility clients each character typed.
TEST_F(ItemEditorSecretsTest, EverySecretIsTypedIntoASecretField) {
    AppState state;
    struct Kind {
        VaultItemType type;
        QStringList secretFields;
    };
    const Kind kinds[] = {
        {VaultItemType::login, {QStringLiteral("passwordField")}},
        {VaultItemType::apiKey, {QStringLiteral("passwordField")}},
        {VaultItemType::sshKey, {QStringLiteral("passphraseField")}},
        {VaultItemType::note, {}},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(int(kind.type));
        VaultItem item;
        item.type = kind.type;
        item.name = QStringLiteral("Build box");
        item.fields = {CustomField{QStringLiteral("Region"), SecretText("eu-west"), false},
                       CustomField{QStringLiteral("Recovery"), SecretText("r3c-0v3ry"), true}};
        auto* editor = new ItemEditorDialog(state, item, window.get());
        editor->show();
        editor->addField(CustomField{QStringLiteral("Token"), SecretText("t0k3n"), true});
        editor->addField(CustomField{});

        const auto secretsAreSecretFields = [&](const QStringList& expectedSecretValues) {
            for (QLineEdit* edit : editor->findChildren<QLineEdit*>()) {
                const bool secretField = qobject_cast<SecretField*>(edit) != nullptr;
                EXPECT_TRUE(secretField || edit->echoMode() == QLineEdit::Normal) << edit->objectName().toStdString();
                if (kind.secretFields.contains(edit->objectName())) {
                    EXPECT_TRUE(secretField) << edit->objectName().toStdString();
                }
                if (edit->objectName() == QLatin1String("fieldValue")) {
                    EXPECT_EQ(secretField, expectedSecretValues.contains(enteredText(edit)))
                        << enteredText(edit).toStdString();
                }
            }
        };
        secretsAreSecretFields({QStringLiteral("r3c-0v3ry"), QStringLiteral("t0k3n")});
        EXPECT_EQ(editorFieldValues(editor),
                  (QStringList{QStringLiteral("eu-west"), QStringLiteral("r3c-0v3ry"), QStringLiteral("t0k3n"), {}}));

        // Marked secret, the plain one becomes a secret field; made visible, a secret one a plain line edit; each
        // keeps its value and its place in the row.
        const auto toggles = editor->findChildren<QToolButton*>(QStringLiteral("fieldSecretToggle"));
        ASSERT_EQ(toggles.size(), 4);
        toggles[0]->click();
        toggles[2]->click();
        secretsAreSecretFields({QStringLiteral("eu-west"), QStringLiteral("r3c-0v3ry")});
        EXPECT_EQ(editorFieldValues(editor),
                  (QStringList{QStringLiteral("eu-west"), QStringLiteral("r3c-0v3ry"), QStringLiteral("t0k3n"), {}}));
        auto* row = toggles[0]->parentWidget();
        auto* rowLayout = row->layout();
        EXPECT_EQ(rowLayout->indexOf(row->findChild<QLineEdit*>(QStringLiteral("fieldValue"))), 1);
        delete editor;
    }
}

// What a custom secret field tells accessibility clients while it is typed into, shown, hidden, and when the
// editor closes: that characters came and went, never the secret.
TEST_F(ItemEditorSecretsTest, ACustomSecretFieldSendsNoSecretToAccessibilityClients) {
    AppState state;
    VaultItem item;
    item.type = VaultItemType::login;
    item.name = QStringLiteral("Router");
    item.fields = {CustomField{QStringLiteral("Admin PIN"), SecretText("8812-Kq!"), true}};
    test::AccessibilityRecorder recorder;
    auto* editor = new ItemEditorDialog(state, item, window.get());
    editor->show();
    editor->addField(CustomField{QStringLiteral("Token"), {}, true});
    const auto values = editor->findChildren<SecretField*>(QStringLiteral("fieldValue"));
    ASSERT_EQ(values.size(), 2);
    const QString typed = QStringLiteral("Zq7#wX9!");
    values[1]->setFocus();
    QTest::keyClicks(values[1], typed);
    QTest::keyClick(values[1], Qt::Key_Backspace);
    EXPECT_EQ(editorFieldValues(editor), (QStringList{QStringLiteral("8812-Kq!"), typed.chopped(1)}));
    EXPECT_FALSE(recorder.of(QAccessible::TextInserted, values[1]).empty()) << "typing is still heard";
    delete editor;

    for (const QString& secret : {QStringLiteral("8812-Kq!"), typed})
        for (const QString& part : {secret.left(4), secret.mid(2, 4), secret.right(3)})
            EXPECT_TRUE(recorder.carrying(part).empty()) << part.toStdString();
}

} // namespace
} // namespace zelvon::test
