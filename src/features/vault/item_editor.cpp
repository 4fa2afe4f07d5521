/*
 * Builds the form that creates or edits one vault item, checks what was typed and hands the result
 * to the app state to store. The constructor lays out only the inputs that the item's type needs,
 * and refresh() brings the derived parts (strength, length, approval section, Save button) in line
 * with the current choices. Approval choices are written into the held item as they are made,
 * while the typed texts stay in the widgets until save() gathers them into a changed copy.
 * showItemEditor() is the way in for callers: it shows the dialog as a page or a window, waits for
 * it to end and returns the stored item, or nothing if it was not accepted.
 */
#include "features/vault/item_editor.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/app_state.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/ssh/ssh_keys.h"

#include "features/vault/vault_screen.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/approval_gate.h"
#include "widgets/auth_frame.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/health_parts.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/snack_bar.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// One picker for the whole process, held in a function-local static so that it exists from its
// first use. While it is empty, importKey() falls back to the native file dialog.
ItemEditorDialog::KeyFilePicker& editorKeyFilePicker() {
    static ItemEditorDialog::KeyFilePicker picker;
    return picker;
}

// Returns an empty string when the dialog is cancelled, which importKey() takes as "do nothing".
// The name filter lets any file through, because private key files often have no extension.
QString editorNativeKeyFile(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("Import"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QStringLiteral("Private keys (*)"));
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Import"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

// The chip starts unchecked and therefore outlined. The toggled signal fires only on a change, so
// a later setChecked(true) is what turns it filled. The spoken name replaces labels such as "!@#",
// which a screen reader would read out badly.
QPushButton* editorChip(const QString& text, const QString& spoken, QWidget* parent) {
    auto* chip = new QPushButton(text, parent);
    chip->setCheckable(true);
    setAccessibleRole(chip, QAccessible::Button);
    chip->setProperty("chip", true);
    chip->setProperty("outlined", true);
    chip->setAccessibleName(spoken);
    // A chip that is on is drawn filled, one that is off outlined.
    QObject::connect(chip, &QPushButton::toggled, chip, [chip](bool on) {
        chip->setProperty("outlined", !on);
        // Qt does not restyle a widget when a dynamic property changes. Without this unpolish and
        // polish pair the chip would keep its old look.
        chip->style()->unpolish(chip);
        chip->style()->polish(chip);
    });
    return chip;
}

// Turns line counts into pixel limits, with 16 pixels on top of the text. With a line spacing of
// 17, limits of 5 and 10 lines give heights from 101 to 186. Set the font first, since the spacing
// is read only once here.
void editorSetLines(QPlainTextEdit* edit, int minLines, int maxLines) {
    const int line = edit->fontMetrics().lineSpacing();
    edit->setMinimumHeight(minLines * line + 16);
    edit->setMaximumHeight(maxLines * line + 16);
}

QPlainTextEdit* editorTextArea(const QString& text, const char* objectName, QWidget* parent) {
    auto* edit = new QPlainTextEdit(parent);
    edit->setObjectName(QString::fromLatin1(objectName));
    edit->setPlainText(text);
    // Tab moves on to the next field instead of typing a tab character, so keyboard users are not
    // stuck in the text area.
    edit->setTabChangesFocus(true);
    // Key texts have no spaces: they break anywhere instead of running past the edge.
    edit->setWordWrapMode(QTextOption::WrapAnywhere);
    return edit;
}

// The name as a key comment: trimmed, every run of white space one "-".
QString editorKeyComment(const QString& name) {
    // The pattern is compiled once and reused. Trimming comes before the replacement so that outer
    // spaces do not turn into dashes: "  my  web server " becomes "my-web-server". A blank name
    // gives an empty comment.
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    return name.trimmed().replace(spaces, QStringLiteral("-"));
}

QIcon editorSparkle(const QWidget* view) {
    const QColor colour = view->palette().color(QPalette::Text);
    return toggleSymbolIcon(Symbol::sparkle, colour, colour);
}

} // namespace

// The picker applies to each later import in the process, not to one dialog. Setting an empty one
// brings the native dialog back.
void ItemEditorDialog::setKeyFilePicker(KeyFilePicker picker) {
    editorKeyFilePicker() = std::move(picker);
}

// Inputs that the type does not need are not created, so the other methods test pointers such as
// _password or _privateKey before use. Initial values are set before the change signals are
// connected, so that filling the form does not count as an edit.
ItemEditorDialog::ItemEditorDialog(AppState& state, VaultItem item, QWidget* parent)
    : QDialog(parent)
    , _state(state)
    , _item(std::move(item)) {
    setObjectName(QStringLiteral("itemEditor"));
    const QString title =
        (isNew() ? QStringLiteral("New ") : QStringLiteral("Edit ")) + vaultItemTypeDisplayName(_item.type).toLower();
    setWindowTitle(title);
    setAccessibleName(title);
    if (parent)
        resize(parent->size());

    // The target vault is fixed now: an existing item keeps its vault; a new one goes to the personal vault.
    if (!isNew())
        _targetVault = _item.vaultId;
    else if (state.keyringData && state.keyringData->personalVaultId)
        _targetVault = *state.keyringData->personalVaultId;
    else if (const auto usable = state.part<ItemQueries>().usableVaults(); !usable.empty())
        _targetVault = usable.front().id;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->setSpacing(space::none);
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("appBar"));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(space::s, space::s, space::l, space::s);
    QToolButton* close = makeBarButton(symbolIcon(Symbol::close, this), QStringLiteral("Close"),
                                       QStringLiteral("closeEditorButton"), bar);
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    barRow->addWidget(close);
    auto* heading = new Heading(title, bar);
    heading->setObjectName(QStringLiteral("editorTitle"));
    heading->setProperty("textStyle", QStringLiteral("titleLarge"));
    barRow->addWidget(heading, 1);
    _save = new QPushButton(QStringLiteral("Save"), bar);
    _save->setObjectName(QStringLiteral("saveItemButton"));
    _save->setProperty("filled", true);
    // Push buttons inside a QDialog are auto-default unless told otherwise, and Return in a line
    // edit could then press Save by accident.
    _save->setAutoDefault(false);
    // save() is a coroutine, so it is started as a view task rather than called as a plain slot.
    connect(_save, &QPushButton::clicked, this, [this] { startViewTask(this, save()); });
    barRow->addWidget(_save);
    outer->addWidget(bar);

    auto* body = new PageBody(this, formWidth);
    outer->addWidget(body, 1);
    QWidget* column = body->column();
    auto* form = new QWidget(column);
    _form = new QVBoxLayout(form);
    _form->setContentsMargins(margins(space::none));
    _form->setSpacing(space::m + space::xxs);
    body->addChild(form);

    _name = new QLineEdit(_item.name, form);
    _name->setObjectName(QStringLiteral("nameField"));
    _form->addWidget(_labelled(_name, QStringLiteral("Name"), {}, &_nameError));
    if (isNew())
        _name->setFocus();

    // The choice appears only for a new item with at least two usable vaults. With one vault, or
    // for an existing item, _vaultChoice is not created and _targetVault keeps the value set
    // above.
    const std::vector<Vault> usable = state.part<ItemQueries>().usableVaults();
    if (isNew() && usable.size() >= 2) {
        _vaultChoice = new QComboBox(form);
        _vaultChoice->setObjectName(QStringLiteral("saveInChoice"));
        for (const Vault& vault : usable) {
            // The vault id travels as the entry's data. The label is for display only and is never
            // turned back into a vault.
            _vaultChoice->addItem(state.part<ItemQueries>().vaultLabel(vault.id), vault.id);
            if (_targetVault == vault.id)
                _vaultChoice->setCurrentIndex(_vaultChoice->count() - 1);
        }
        // Connected after the entries are in, because adding the first entry already changes the
        // current index and would overwrite _targetVault. The refresh is needed since the new
        // vault may not allow approval.
        connect(_vaultChoice, &QComboBox::currentIndexChanged, this, [this](int index) {
            _targetVault = _vaultChoice->itemData(index).toString();
            refresh();
        });
        _form->addWidget(_labelled(_vaultChoice, QStringLiteral("Save in"),
                                   QStringLiteral("Everyone in the vault you pick can use it.")));
    }

    const bool login = _item.type == VaultItemType::login;
    if (login || _item.type == VaultItemType::apiKey) {
        _username = new QLineEdit(_item.username, form);
        _username->setObjectName(QStringLiteral("usernameField"));
        _form->addWidget(_labelled(_username, login ? QStringLiteral("Username or email")
                                                    : QStringLiteral("Key ID, client ID or account (optional)")));
        connect(_name, &QLineEdit::returnPressed, _username, qOverload<>(&QWidget::setFocus));

        _password = new SecretField(form);
        _password->setObjectName(QStringLiteral("passwordField"));
        // The plain text is obtained through _shownSecrets, which keeps track of the texts it made
        // so that the destructor can overwrite them. Other secrets in this form take the same
        // route.
        _password->setText(_shownSecrets.text(_item.password));
        _password->setFont(monospaceFont(13));
        _password->setSecretNoun(login ? QStringLiteral("password") : QStringLiteral("secret"));
        if (login) {
            QAction* generateAction = _password->addAction(editorSparkle(this), QLineEdit::TrailingPosition);
            generateAction->setObjectName(QStringLiteral("generatePasswordAction"));
            generateAction->setToolTip(QStringLiteral("Generate password"));
            generateAction->setText(QStringLiteral("Generate password"));
            // _generator is created further down, which is fine because this runs only when the
            // action is triggered. Opening the card makes a password at once and replaces whatever
            // was in the field.
            connect(generateAction, &QAction::triggered, this, [this] {
                _generator->show();
                generate();
            });
        }
        _form->addWidget(_labelled(_password,
                                   login ? QStringLiteral("Password") : QStringLiteral("Secret, token or key"), {},
                                   &_passwordError));
        if (login) {
            _strength = new StrengthMeter(0, form);
            _strength->setObjectName(QStringLiteral("strengthMeter"));
            _form->addWidget(_strength);
            // Covers typing as well as generated passwords, since setText() also emits
            // textChanged. The strength meter would otherwise show the score of an earlier text.
            connect(_password, &QLineEdit::textChanged, this, [this] { refresh(); });
            auto* breachCheck = new BreachCheckButton(_password->text(), form);
            _form->addWidget(breachCheck);
            // The button holds its own password, so it has to be told of each change or it would
            // check an old one.
            connect(_password, &QLineEdit::textChanged, breachCheck,
                    [this, breachCheck] { breachCheck->setPassword(_password->text()); });

            _generator = new QFrame(form);
            _generator->setObjectName(QStringLiteral("generatorCard"));
            _generator->setProperty("card", true);
            _generator->setFrameShape(QFrame::StyledPanel);
            auto* card = new QVBoxLayout(_generator);
            auto* lengthRow = new QHBoxLayout;
            _lengthLabel = plainTextLabel(QString(), _generator);
            lengthRow->addWidget(_lengthLabel);
            _length = new QSlider(Qt::Horizontal, _generator);
            _length->setObjectName(QStringLiteral("lengthSlider"));
            // The range is set before the value, because a slider clamps its value to the range in
            // force at that moment.
            _length->setRange(8, 64);
            _length->setSingleStep(1);
            _length->setValue(_options.length);
            _length->setAccessibleName(QStringLiteral("Password length"));
            lengthRow->addWidget(_length, 1);
            auto* again = withIcon(new QPushButton(QStringLiteral("Generate another"), _generator), Icon::refresh);
            again->setObjectName(QStringLiteral("generateAnotherButton"));
            again->setProperty("flat", true);
            again->setAutoDefault(false);
            lengthRow->addWidget(again);
            card->addLayout(lengthRow);
            auto* chips = new QHBoxLayout;
            _upper = editorChip(QStringLiteral("A–Z"), QStringLiteral("Capital letters"), _generator);
            _digits = editorChip(QStringLiteral("0–9"), QStringLiteral("Digits"), _generator);
            _symbols = editorChip(QStringLiteral("!@#"), QStringLiteral("Symbols"), _generator);
            _upper->setObjectName(QStringLiteral("upperChip"));
            _digits->setObjectName(QStringLiteral("digitsChip"));
            _symbols->setObjectName(QStringLiteral("symbolsChip"));
            for (QPushButton* chip : {_upper, _digits, _symbols})
                chips->addWidget(chip);
            chips->addStretch(1);
            card->addLayout(chips);
            // The chips take their state from _options before their signals are connected below.
            // In the other order, opening the editor would already call generate() and overwrite
            // the stored password.
            _upper->setChecked(_options.uppercase);
            _digits->setChecked(_options.digits);
            _symbols->setChecked(_options.symbols);
            // Each change of length makes a new password at once, and so does each chip. With the
            // slider's default tracking this happens during the drag too, not only when it is let
            // go.
            connect(_length, &QSlider::valueChanged, this, [this](int value) {
                _options.length = value;
                generate();
            });
            connect(again, &QPushButton::clicked, this, [this] { generate(); });
            connect(_upper, &QPushButton::toggled, this, [this](bool on) {
                _options.uppercase = on;
                generate();
            });
            connect(_digits, &QPushButton::toggled, this, [this](bool on) {
                _options.digits = on;
                generate();
            });
            connect(_symbols, &QPushButton::toggled, this, [this](bool on) {
                _options.symbols = on;
                generate();
            });
            // Stays hidden until the sparkle action is used, so editing a login does not suggest
            // that its password has to be replaced.
            _generator->hide();
            _form->addWidget(_generator);
        }

        _url = new QLineEdit(_item.url, form);
        _url->setObjectName(QStringLiteral("urlField"));
        // These hints only guide on-screen keyboards. They do not check or reject what is typed.
        _url->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
        _form->addWidget(_labelled(_url,
                                   login ? QStringLiteral("Website") : QStringLiteral("Where it is used (optional)"),
                                   login ? QStringLiteral("The browser extension fills this login only on exactly "
                                                          "this site.")
                                         : QString()));
    }

    if (_item.type == VaultItemType::sshKey) {
        auto* keyButtons = new QHBoxLayout;
        auto* import = withIcon(new QPushButton(QStringLiteral("Import from file"), form), Icon::folderOpen);
        import->setObjectName(QStringLiteral("importKeyButton"));
        import->setAutoDefault(false);
        auto* make = new QPushButton(editorSparkle(this), QStringLiteral("Generate new key"), form);
        make->setObjectName(QStringLiteral("generateKeyButton"));
        make->setAutoDefault(false);
        connect(import, &QPushButton::clicked, this, [this] { importKey(); });
        connect(make, &QPushButton::clicked, this, [this] { generateKey(); });
        keyButtons->addWidget(import);
        keyButtons->addWidget(make);
        keyButtons->addStretch(1);
        _form->addLayout(keyButtons);

        QFont keyFont = monospaceFont();
        // Comes to 9.375 points. The public key field below uses the same font, so both key texts
        // look alike.
        keyFont.setPointSizeF(12.5 * 0.75);
        _privateKey = editorTextArea(_shownSecrets.text(_item.privateKey), "privateKeyField", form);
        _privateKey->setFont(keyFont);
        _privateKey->setPlaceholderText(QLatin1String(kOpenSshPrivateKeyBegin));
        editorSetLines(_privateKey, 5, 10);
        // An error about the old key text no longer applies once the text changes. Connected after
        // the stored key was put in, so loading it does not trigger this.
        connect(_privateKey, &QPlainTextEdit::textChanged, this, [this] { _setKeyError({}); });
        _form->addWidget(_labelled(_privateKey, QStringLiteral("Private key"),
                                   QStringLiteral("Encrypted on this device before it is saved. The key file itself "
                                                  "can be deleted afterwards."),
                                   &_keyError));
        _passphrase = new SecretField(form);
        _passphrase->setObjectName(QStringLiteral("passphraseField"));
        _passphrase->setSecretNoun(QStringLiteral("passphrase"));
        _passphrase->setText(_shownSecrets.text(_item.passphrase));
        _form->addWidget(_labelled(_passphrase, QStringLiteral("Passphrase (if the key has one)")));
        _publicKey = editorTextArea(_item.publicKey, "publicKeyField", form);
        // The user cannot edit this field. Its text comes from the stored item, generateKey() or
        // checkKey(), and it can lag behind a hand-edited private key until the next check.
        _publicKey->setReadOnly(true);
        _publicKey->setFont(keyFont);
        editorSetLines(_publicKey, 2, 4);
        _form->addWidget(_labelled(_publicKey, QStringLiteral("Public key"),
                                   QStringLiteral("Worked out from the private key when you save.")));
    }

    _notes = editorTextArea(_shownSecrets.text(_item.notes), "notesField", form);
    // A note consists mainly of this text, so it starts at six lines instead of two. The upper
    // limit of twelve is the same for the other types.
    editorSetLines(_notes, _item.type == VaultItemType::note ? 6 : 2, 12);
    _form->addWidget(_labelled(_notes, QStringLiteral("Notes")));

    _form->addWidget(new SectionTitle(QStringLiteral("More fields"), form));
    auto* fieldsHost = new QWidget(form);
    _fieldsLayout = new QVBoxLayout(fieldsHost);
    _fieldsLayout->setContentsMargins(margins(space::none));
    _fieldsLayout->setSpacing(space::s);
    _form->addWidget(fieldsHost);
    for (const CustomField& field : _item.fields)
        addField(field);
    auto* add = new QPushButton(QStringLiteral("Add a field"), form);
    add->setIcon(symbolIcon(Symbol::plus, add));
    add->setObjectName(QStringLiteral("addFieldButton"));
    add->setProperty("flat", true);
    add->setAutoDefault(false);
    // A field added by hand starts out as secret, so showing its value openly takes a deliberate
    // step.
    connect(add, &QPushButton::clicked, this, [this] { addField(CustomField{{}, {}, true}); });
    _form->addWidget(add, 0, Qt::AlignLeft);

    // Left empty here. refresh() puts the approval section in and replaces it when its inputs
    // change.
    auto* accessHost = new QWidget(form);
    _accessLayout = new QVBoxLayout(accessHost);
    _accessLayout->setContentsMargins(margins(space::none));
    _form->addWidget(accessHost);

    // The first run fills in the strength meter, the length label and the approval section. It
    // comes last because it reads widgets created above.
    refresh();
}

// Runs while the child widgets still exist: Qt deletes them in the QWidget destructor, after this
// body, so the stored pointers can still be used here.
ItemEditorDialog::~ItemEditorDialog() {
    // The texts of the form go with it: the fields are emptied, then the texts made for them overwritten.
    for (auto* check : findChildren<BreachCheckButton*>())
        check->setPassword(QString());
    clearSecretLineEdit(_password);
    clearSecretLineEdit(_passphrase);
    clearSecretTextArea(_privateKey);
    clearSecretTextArea(_notes);
    for (const FieldRow& row : _fields)
        clearSecretLineEdit(row.value);
    // Comes after the fields are emptied, because a QString handed to a widget can share its data
    // with the text it came from.
    _shownSecrets.wipe();
}

// Wraps the field in a host with caption, optional help and optional error line, and returns the
// host for the layout. The field becomes a child of that host. Set its object name before calling:
// the error label's name is derived from it, as in "nameField" giving "nameFieldError".
QWidget* ItemEditorDialog::_labelled(QWidget* field, const QString& label, const QString& help, QLabel** error) {
    auto* host = new QWidget(field->parentWidget());
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::xs);
    auto* caption = plainTextLabel(label, host, nullptr, "muted");
    // The buddy ties caption and field together for accessibility and shortcuts, next to the
    // accessible name set below.
    caption->setBuddy(field);
    layout->addWidget(caption);
    field->setParent(host);
    field->setAccessibleName(label);
    layout->addWidget(field);
    if (!help.isEmpty())
        layout->addWidget(plainTextLabel(help, host, nullptr, "muted"));
    if (error) {
        *error = errorTextLabel(host, field->objectName() + QStringLiteral("Error"));
        layout->addWidget(*error);
    }
    return host;
}

// Can be called repeatedly: it derives its output from the current state and rebuilds the approval
// section only when needed. It also changes state, by switching approval off when the target vault
// cannot be gated. That choice is lost for good, so going back to the first vault does not switch
// it on again.
void ItemEditorDialog::refresh() {
    if (_strength) {
        const QString password = _password->text();
        _strength->setVisible(!password.isEmpty());
        _strength->setScore(passwordStrength(password));
    }
    if (_lengthLabel)
        _lengthLabel->setText(QStringLiteral("Length ") + QString::number(_options.length));
    if (_length)
        _length->setAccessibleDescription(QString::number(_options.length) + QStringLiteral(" characters"));
    // Approval is possible only in a vault that can be gated.
    if (!_targetVault || !_state.part<ItemQueries>().canGate(*_targetVault))
        _item.onRequest = false;
    if (_accessLayout && _targetVault) {
        // The set sorts the ids and drops duplicates, so the key below does not depend on the
        // order in which approvers were picked.
        const std::set<QString> approvers(_item.approverIds.begin(), _item.approverIds.end());
        QString key =
            *_targetVault + QLatin1Char('|') + QString::number(_item.onRequest) + QString::number(_item.approvalExempt);
        for (const QString& id : approvers)
            key += QLatin1Char('|') + id;
        // The key sums up what the section is built from. Vault "v1" with approval on, no
        // exemption and approvers a and b gives "v1|10|a|b". An equal key keeps the widget, so
        // typing a password does not rebuild the section and take its focus away.
        if (key != _accessKey) {
            _accessKey = key;
            while (QLayoutItem* child = _accessLayout->takeAt(0)) {
                if (QWidget* widget = child->widget()) {
                    widget->hide();
                    // Deletion is deferred because refresh() may have been called from a callback
                    // of this very widget. Deleting it at once would destroy the object whose code
                    // is still running. Hiding it first keeps it from showing beside its
                    // replacement.
                    widget->deleteLater();
                }
                // The layout item belongs to the caller after takeAt(), and deleting it does not
                // delete the widget it held.
                delete child;
            }
            // Each callback changes _item and then calls refresh(), which sees a new key and
            // builds a section from the new values. The section itself does not have to keep the
            // lasting state.
            ApprovalAccessSection::Callbacks callbacks{[this](bool on) {
                                                           _item.onRequest = on;
                                                           refresh();
                                                       },
                                                       [this](bool on) {
                                                           _item.approvalExempt = on;
                                                           refresh();
                                                       },
                                                       [this](const QString& memberId, bool selected) {
                                                           // Removing the id first means that selecting it
                                                           // twice still leaves a single entry. A newly
                                                           // selected approver goes to the end of the list.
                                                           std::erase(_item.approverIds, memberId);
                                                           if (selected)
                                                               _item.approverIds.push_back(memberId);
                                                           refresh();
                                                       }};
            _accessLayout->addWidget(new ApprovalAccessSection(_state, *_targetVault, _item.type, isNew(),
                                                               _item.onRequest, _item.approvalExempt, approvers,
                                                               std::move(callbacks), _accessLayout->parentWidget()));
        }
    }
    // Save is off while a save is running. save() tests _saving as well, so a second call that
    // does not come from the button also ends early.
    _save->setEnabled(!_saving);
}

// Replaces the field's text using _options and reveals it, so the user sees what was made. Setting
// the text already triggers a refresh through textChanged; the call at the end also covers the
// case where the text did not change.
void ItemEditorDialog::generate() {
    if (!_password)
        return;
    _password->setText(generatePassword(_options));
    _password->setRevealed(true);
    refresh();
}

// The key comment is taken from the name as it is now, and renaming the item later does not change
// it. Both key fields are replaced without asking, but nothing is stored until the user saves.
void ItemEditorDialog::generateKey() {
    const GeneratedSshKey key = generateEd25519Key(editorKeyComment(_name->text()));
    _privateKey->setPlainText(key.privateKey.trimmed());
    _publicKey->setPlainText(key.publicLine);
    // A passphrase left in the field belonged to the previous key and would otherwise be saved
    // with the new one.
    _passphrase->wipe();
    _setKeyError({});
    showMessage(this, QStringLiteral("New key created on this device. Add its public key to the server's "
                                     "authorized_keys."));
}

// Reads a chosen key file into the form. The early exits for cancelled, too large and unreadable
// files come before the first change to a field, so a failed read leaves the form as it was.
void ItemEditorDialog::importKey() {
    auto& picker = editorKeyFilePicker();
    const QString path = picker ? picker(this) : editorNativeKeyFile(this);
    if (path.isEmpty())
        return;
    QFile file(path);
    // Checked before opening, so that a huge file picked by mistake is turned away without being
    // read.
    if (QFileInfo(path).size() > maxKeyFileSize) {
        showMessage(this, QStringLiteral("That file is too large to be a key."), true);
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        showMessage(this, QStringLiteral("That file could not be read as text."), true);
        return;
    }
    QByteArray bytes = file.read(maxKeyFileSize + 1);
    // The decoder reports invalid UTF-8 through hasError(), where a plain conversion would put in
    // replacement characters and pass a binary file off as text.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    // The conversion to QString is complete at this point, so the raw bytes can be overwritten.
    // This comes before the error test so that it happens on both paths.
    bytes.fill('\0');
    if (decoder.hasError() || file.error() != QFileDevice::NoError) {
        showMessage(this, QStringLiteral("That file could not be read as text."), true);
        return;
    }
    _privateKey->setPlainText(text.trimmed());
    // The old public key does not belong to the new private key. If the check below fails, the
    // field stays empty instead of showing a mismatched pair.
    _publicKey->clear();
    _setKeyError({});
    // The file name is only a suggestion for a blank name, so "id_ed25519" is filled in but a name
    // already typed is kept.
    if (_name->text().trimmed().isEmpty())
        _name->setText(QFileInfo(path).fileName());
    // The result is not needed here. A key that fails the check, for instance because its
    // passphrase is still to be typed, stays in the field with its error, and save() checks it
    // again.
    checkKey();
}

// Parses the private key with the typed passphrase and updates the public key from it. On failure
// it shows and announces the error, leaves the public key alone and returns false, which makes
// save() stop.
bool ItemEditorDialog::checkKey() {
    try {
        const SshKeyInfo info = inspectPrivateKey(_privateKey->toPlainText(), _passphrase->text());
        _setKeyError({});
        // A text that begins with the derived line is kept, so anything after it, such as a key
        // comment, is not lost. Otherwise the field belongs to another key, or is empty, and is
        // replaced.
        if (!_publicKey->toPlainText().startsWith(info.publicLine))
            _publicKey->setPlainText(info.publicLine);
        return true;
    } catch (const SshKeyError& e) {
        _setKeyError(e.message());
        announce(this, e.message(), true);
        return false;
    }
}

// An empty text clears and hides the error. The test for a missing label matters because the label
// is created only for SSH keys, and after the private key field is connected to this method.
void ItemEditorDialog::_setKeyError(const QString& error) {
    if (!_keyError)
        return;
    _keyError->setText(error);
    _keyError->setVisible(!error.isEmpty());
}

// Used both for stored fields and for the "Add a field" button. The value widget is created in the
// right kind from the start, and the toggle is set before it is connected, so no swap takes place
// while the row is built.
void ItemEditorDialog::addField(const CustomField& field) {
    auto* row = new QWidget(_fieldsLayout->parentWidget());
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::xs + space::xxs);
    FieldRow fieldRow{row, new QLineEdit(field.label, row), _makeFieldValue(row, field.secret), new QToolButton(row),
                      new QToolButton(row)};
    fieldRow.label->setPlaceholderText(QStringLiteral("Label"));
    fieldRow.label->setAccessibleName(QStringLiteral("Label"));
    fieldRow.label->setObjectName(QStringLiteral("fieldLabel"));
    setEnteredText(fieldRow.value, _shownSecrets.text(field.value));
    fieldRow.secret->setCheckable(true);
    fieldRow.secret->setChecked(field.secret);
    fieldRow.secret->setObjectName(QStringLiteral("fieldSecretToggle"));
    fieldRow.secret->setIcon(itemKindIcon(VaultItemType::login, this));
    fieldRow.remove->setObjectName(QStringLiteral("removeFieldButton"));
    fieldRow.remove->setIcon(symbolIcon(Symbol::close, this));
    layout->addWidget(fieldRow.label, 2);
    layout->addWidget(fieldRow.value, 3);
    layout->addWidget(fieldRow.secret);
    layout->addWidget(fieldRow.remove);
    _fields.push_back(fieldRow);
    _fieldsLayout->addWidget(row);
    // The handlers hold the row widget instead of its position, because positions shift when an
    // earlier row is removed.
    connect(fieldRow.secret, &QToolButton::toggled, this, [this, row](bool secret) { _setFieldSecret(row, secret); });
    connect(fieldRow.remove, &QToolButton::clicked, this, [this, row] {
        for (auto it = _fields.begin(); it != _fields.end(); ++it)
            if (it->row == row) {
                clearSecretLineEdit(it->value);
                // The iterator is invalid after the erase, so the loop has to end right here.
                _fields.erase(it);
                break;
            }
        row->hide();
        // Deferred because the click being handled comes from a button inside this row.
        row->deleteLater();
        // The remaining rows get new numbers: after the first of three is removed, "Remove field
        // 2" becomes "Remove field 1".
        _refreshFieldRows();
    });
    _refreshFieldRows();
}

// Both kinds are returned as a QLineEdit. Whether a value is secret can later be told from its
// actual class, which _setFieldSecret() relies on.
QLineEdit* ItemEditorDialog::_makeFieldValue(QWidget* row, bool secret) {
    // A secret value is typed into a secret field, like every other secret: a plain line edit in password mode
    // would tell accessibility clients every character.
    QLineEdit* value = nullptr;
    if (secret) {
        auto* field = new SecretField(row);
        field->setSecretNoun(QStringLiteral("value"));
        value = field;
    } else {
        value = new QLineEdit(row);
    }
    value->setPlaceholderText(QStringLiteral("Value"));
    value->setAccessibleName(QStringLiteral("Value"));
    value->setObjectName(QStringLiteral("fieldValue"));
    return value;
}

// Swaps the value widget when the toggle changes, since hiding is a property of the widget class
// and not a mode. Rows that are not meant, or that already have the right kind of widget, are
// passed over.
void ItemEditorDialog::_setFieldSecret(QWidget* row, bool secret) {
    for (FieldRow& field : _fields) {
        if (field.row != row || secret == bool(qobject_cast<SecretField*>(field.value)))
            continue;
        QLineEdit* before = field.value;
        QLineEdit* after = _makeFieldValue(row, secret);
        // The value moves over as it is; the copy read here is overwritten unless the new widget shares it.
        QString text = enteredText(before);
        setEnteredText(after, text);
        wipeText(text);
        clearSecretLineEdit(before);
        // replaceWidget() returns the old layout item, which the caller now owns. It does not
        // delete the old widget, so that is done separately on the next line.
        delete row->layout()->replaceWidget(before, after);
        delete before;
        field.value = after;
        // A child added to a parent that is already visible stays hidden until it is shown.
        after->show();
        // A new widget joins the end of the tab order. This puts it back between the label and the
        // toggle, where its predecessor was.
        placeTabStopsBefore(field.secret, {after});
        break;
    }
    _refreshFieldRows();
}

// Called after a row is added, removed or toggled. The spoken names carry the row number because
// the buttons show only icons and would otherwise sound alike.
void ItemEditorDialog::_refreshFieldRows() {
    for (std::size_t i = 0; i < _fields.size(); ++i) {
        const FieldRow& row = _fields[i];
        const bool secret = row.secret->isChecked();
        const QString tip = secret ? QStringLiteral("Secret: hidden until asked for. Tap to make it visible")
                                   : QStringLiteral("Visible with the item. Tap to make it secret");
        row.secret->setToolTip(tip);
        row.secret->setAccessibleName(tip);
        const QString remove = QStringLiteral("Remove field ") + QString::number(i + 1);
        row.remove->setToolTip(remove);
        row.remove->setAccessibleName(remove);
    }
}

// Runs through its checks without stopping at the first failure, so that missing entries are
// marked together. A name of only spaces counts as missing, while a secret is not trimmed. A login
// may be saved without a password.
bool ItemEditorDialog::_validate() {
    bool valid = true;
    const bool nameMissing = _name->text().trimmed().isEmpty();
    _nameError->setText(nameMissing ? QStringLiteral("Give this item a name.") : QString());
    _nameError->setVisible(nameMissing);
    valid = valid && !nameMissing;
    if (_item.type == VaultItemType::apiKey) {
        const bool secretMissing = _password->text().isEmpty();
        _passwordError->setText(secretMissing ? QStringLiteral("Enter the secret to store.") : QString());
        _passwordError->setVisible(secretMissing);
        valid = valid && !secretMissing;
    }
    return valid;
}

// Checks the form, builds the changed item, stores it and closes the dialog on success. On failure
// the dialog stays open with its texts, so the user can try again.
QCoro::Task<> ItemEditorDialog::save() {
    if (_saving)
        co_return;
    // The result is kept while the key check runs, so an SSH key item with both a missing name and
    // a bad key shows both errors at once.
    const bool valid = _validate();
    if (_item.type == VaultItemType::sshKey && !checkKey())
        co_return;
    if (!valid)
        co_return;
    // Checks once more whether the target vault can be gated, because the app state may have
    // changed since the last refresh. The approval values read below depend on it.
    refresh();
    // The dialog may be destroyed while the save is awaited. This pointer then turns null, which a
    // plain "this" would not.
    QPointer<ItemEditorDialog> self = this;
    // The secrets go from the widgets' texts straight into the item's own type.
    std::vector<CustomField> fields;
    // Only rows with a blank label and an empty value are dropped. A label without a value, or a
    // value without a label, is kept.
    for (const FieldRow& row : _fields) {
        const QString label = row.label->text().trimmed();
        if (label.isEmpty() && enteredText(row.value).isEmpty())
            continue;
        fields.push_back(CustomField{label, secretFromWidgetText(enteredText(row.value)), row.secret->isChecked()});
    }
    // Only inputs that exist for this type are set here, so an SSH key item, for example, gets no
    // change to its username or URL from this form.
    VaultItemChanges changes;
    changes.name = _name->text().trimmed();
    if (_username)
        changes.username = _username->text().trimmed();
    if (_url)
        changes.url = _url->text().trimmed();
    if (_password)
        changes.password = secretFromWidgetText(_password->text());
    if (_privateKey) {
        // White space around a pasted key is removed, as on import. Passwords, passphrases and
        // notes are taken exactly as typed, since spaces can be part of them.
        changes.privateKey = secretFromWidgetText(_privateKey->toPlainText().trimmed());
        changes.publicKey = _publicKey->toPlainText().trimmed();
        changes.passphrase = secretFromWidgetText(_passphrase->text());
    }
    changes.notes = secretFromWidgetText(_notes->toPlainText());
    changes.onRequest = _item.onRequest;
    // With approval off, an empty list is stored. The picked ids stay in _item, so switching
    // approval on again in the open form brings them back.
    changes.approverIds = _item.onRequest ? _item.approverIds : std::vector<QString>();
    changes.approvalExempt = _item.approvalExempt;
    changes.fields = std::move(fields);
    // _item itself is not replaced, so after a failed save a new attempt starts from the same
    // base.
    VaultItem edited = _item.copyWith(changes);
    const std::optional<QString> target = _targetVault;

    // Set before the refresh, which reads it to disable Save, and before the first await, where
    // other events can run.
    _saving = true;
    refresh();
    std::optional<VaultItem> stored;
    // Taken as a pointer of its own so that the storing work does not have to reach the state
    // through a dialog that may be gone.
    AppState* state = &_state;
    auto saving = guard(this, [state, edited, target, &stored]() -> QCoro::Task<> {
        // The inner coroutine captures nothing and gets its values as parameters, which are copied
        // into its own frame. Captures would live in the lambda object and could be gone when the
        // coroutine resumes. The out pointer refers to a local of save(), whose frame stays alive
        // while it awaits.
        return [](AppState* s, VaultItem item, std::optional<QString> vault,
                  std::optional<VaultItem>* out) -> QCoro::Task<> {
            auto storing = s->part<ItemSave>().saveItem(std::move(item), std::move(vault));
            *out = co_await storing;
        }(state, edited, target, &stored);
    });
    const bool ok = co_await saving;
    // From here on members may be touched only if the dialog still exists.
    if (!self)
        co_return;
    if (ok && stored) {
        // Set before accept(), because showItemEditor() reads the stored item once the dialog has
        // ended. _saving stays true on this path, so a finished editor cannot save a second time.
        _saved = std::move(stored);
        accept();
        co_return;
    }
    // Reached when the guarded work failed or gave no item. Clearing the flag before the refresh
    // makes Save usable again.
    _saving = false;
    refresh();
}

QCoro::Task<std::optional<VaultItem>> showItemEditor(QWidget* context, VaultItem item) {
    AppState& state = AppScope::read(context);
    // Inside the vault screen the editor is a page over it; elsewhere a window over the view's window.
    QPointer<VaultScreen> screen = VaultScreen::of(context);
    // Over the vault screen the dialog is created without a parent and then handed to pushPage().
    // Without a screen it gets a parent window, whose size the constructor takes over.
    auto* dialog = new ItemEditorDialog(state, std::move(item), screen ? nullptr : dialogParent(context));
    QPointer<ItemEditorDialog> alive = dialog;
    if (screen) {
        // A QDialog is a window of its own by default. Plain widget flags let it sit inside the
        // screen as a page.
        dialog->setWindowFlags(Qt::Widget);
        screen->pushPage(dialog);
    }
    auto shown = awaitDialog(dialog);
    const int result = co_await shown;
    std::optional<VaultItem> saved;
    // The dialog may have been destroyed while waiting, so both the pointer and the result are
    // checked. The item is copied out before the page is popped, and a closed or cancelled editor
    // leaves the result empty.
    if (alive && result == QDialog::Accepted)
        saved = alive->saved();
    if (screen && alive)
        screen->popPage(alive);
    co_return saved;
}

} // namespace zelvon
