// The editor's key import: the file picker answers here, the key files come from the real ssh-keygen.
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>

#include "core/app_state/app_state.h"
#include "features/vault/item_editor.h"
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

} // namespace
} // namespace zelvon::test
