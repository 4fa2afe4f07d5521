// The full-window form in which a new item is created or an existing one changed: its name, the vault it goes
// into, the fields of its kind, notes and custom fields. Saving hands the edited item to the state, which seals
// and uploads it; the form keeps only its texts.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QDialog>
#include <QString>

#include "core/items/password_tools.h"
#include "core/records/vault_item.h"
#include "features/vault/shown_secrets.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class SecretField;
class StrengthMeter;

// The editor page. Closing it without saving discards every change.
class ItemEditorDialog final : public QDialog {
    Q_OBJECT
public:
    static constexpr int formWidth = 560;
    static constexpr qint64 maxKeyFileSize = 65536;

    // Chooses the key file to import; answers its path, or an empty text when none was chosen. The native
    // open-file dialog unless replaced (tests answer here).
    using KeyFilePicker = std::function<QString(QWidget* parent)>;
    static void setKeyFilePicker(KeyFilePicker picker);

    ItemEditorDialog(AppState& state, VaultItem item, QWidget* parent);
    ~ItemEditorDialog() override;

    // The item the state stored, once saved.
    const std::optional<VaultItem>& saved() const { return _saved; }
    bool isNew() const { return _item.id.isEmpty(); }
    const std::optional<QString>& targetVault() const { return _targetVault; }

    QCoro::Task<> save();
    void generate();
    void generateKey();
    void importKey();
    // Reads the private key; shows why it cannot be used. Answers whether it can.
    bool checkKey();
    void addField(const CustomField& field);

private:
    struct FieldRow {
        QWidget* row;
        QLineEdit* label;
        // A SecretField while the field is secret.
        QLineEdit* value;
        QToolButton* secret;
        QToolButton* remove;
    };

    void refresh();
    void _refreshFieldRows();
    QLineEdit* _makeFieldValue(QWidget* row, bool secret);
    // Makes the value of a custom field secret (a secret field) or visible (a plain line edit), keeping its text.
    void _setFieldSecret(QWidget* row, bool secret);
    void _setKeyError(const QString& error);
    QWidget* _labelled(QWidget* field, const QString& label, const QString& help = {}, QLabel** error = nullptr);
    bool _validate();

    AppState& _state;
    VaultItem _item;
    std::optional<VaultItem> _saved;
    std::optional<QString> _targetVault;
    PasswordOptions _options{};
    bool _saving = false;

    QVBoxLayout* _form = nullptr;
    QPushButton* _save = nullptr;
    QLineEdit* _name = nullptr;
    QLabel* _nameError = nullptr;
    QComboBox* _vaultChoice = nullptr;
    QLineEdit* _username = nullptr;
    SecretField* _password = nullptr;
    QLabel* _passwordError = nullptr;
    StrengthMeter* _strength = nullptr;
    QFrame* _generator = nullptr;
    QLabel* _lengthLabel = nullptr;
    QSlider* _length = nullptr;
    QPushButton* _upper = nullptr;
    QPushButton* _digits = nullptr;
    QPushButton* _symbols = nullptr;
    QLineEdit* _url = nullptr;
    QPlainTextEdit* _privateKey = nullptr;
    QLabel* _keyError = nullptr;
    SecretField* _passphrase = nullptr;
    QPlainTextEdit* _publicKey = nullptr;
    QPlainTextEdit* _notes = nullptr;
    QVBoxLayout* _fieldsLayout = nullptr;
    std::vector<FieldRow> _fields;
    // The approval settings, made again whenever they or the target vault change.
    QVBoxLayout* _accessLayout = nullptr;
    QString _accessKey;
    // The texts of the item's secrets put into the form; wiped with it. Declared last, so that it is destroyed
    // first, when the widgets have been emptied.
    ShownSecrets _shownSecrets;
};

// Opens the editor over the view's window; answers the saved item, or nothing when it was closed unsaved.
QCoro::Task<std::optional<VaultItem>> showItemEditor(QWidget* context, VaultItem item);

} // namespace zelvon
