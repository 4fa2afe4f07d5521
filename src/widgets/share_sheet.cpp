/*
 * Lets the user pick a vault and names the vault an item lives in, with labels and audience counts
 * taken from ItemQueries. The picker reads the vaults once, in its constructor, so an open sheet
 * does not follow later changes; choosing a row stores its id and accepts the dialog, which
 * resumes showVaultPicker. The badge instead hands AppScope a callback to refresh, which looks the
 * vault up again and replaces the pill when its wording has changed.
 */
#include "widgets/share_sheet.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QVBoxLayout>

#include "core/app_state/app_state.h"
#include "core/app_state/item_queries.h"

#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

VaultPickerDialog::VaultPickerDialog(AppState& state, const QString& currentVaultId, const QString& title,
                                     QWidget* parent)
    : QDialog(parent)
    , _list(new QListWidget(this)) {
    setObjectName(QStringLiteral("vaultPicker"));
    setWindowTitle(title);
    setAccessibleName(title);
    setMaximumWidth(maxWidth);
    setMinimumWidth(360);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new Heading(title, this);
    heading->setObjectName(QStringLiteral("vaultPickerTitle"));
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    heading->setProperty("textStyle", QStringLiteral("titleMedium"));
    layout->addWidget(heading);
    auto* intro =
        plainTextLabel(QStringLiteral("Everyone in the group you pick can use the item. It is re-encrypted for them "
                                      "on this device."),
                       this);
    intro->setProperty("textStyle", QStringLiteral("muted"));
    layout->addWidget(intro);

    _list->setObjectName(QStringLiteral("vaultPickerList"));
    _list->setAccessibleName(title);
    _list->setIconSize(QSize(24, 24));
    _list->setSpacing(space::xxs);
    auto& queries = state.part<ItemQueries>();
    const std::vector<Vault> usable = queries.usableVaults();
    for (const Vault& vault : usable) {
        const bool personal = vault.type == VaultType::personal;
        const QString subtitle = personal
                                     ? QStringLiteral("Only you")
                                     : QString::number(queries.vaultAudience(vault.id)) + QStringLiteral(" people");
        const QString label = queries.vaultLabel(vault.id);
        auto* row = new QListWidgetItem(symbolIcon(personal ? Symbol::person : Symbol::group, this),
                                        label + QLatin1Char('\n') + subtitle, _list);
        // The id travels with the row because the handlers below get only the row, and its visible
        // text is a label that need not identify a vault.
        row->setData(Qt::UserRole, vault.id);
        // The spoken text replaces the line break with a comma: a row showing "Family" over "4
        // people" is read as "Family, 4 people", and the current vault gets ", current" after it.
        row->setData(Qt::AccessibleTextRole, label + QStringLiteral(", ") + subtitle);
        if (vault.id == currentVaultId) {
            row->setSelected(true);
            row->setIcon(symbolIcon(Symbol::check, this));
            row->setData(Qt::AccessibleTextRole, label + QStringLiteral(", ") + subtitle + QStringLiteral(", current"));
            // Makes the current vault the starting point for the arrow keys. If no row has the
            // given id, nothing is marked.
            _list->setCurrentItem(row);
        }
    }
    const int rows = std::max<int>(1, int(usable.size()));
    // Reserves height for one to six rows: an empty list gets 52, three vaults get 156, and ten
    // get 312, with the rest reached by scrolling.
    _list->setMinimumHeight(std::min(rows, 6) * 52);
    // Activation covers the Enter key, while the click handler below makes a single click enough
    // where the platform activates on a double click. Where one click does both, the two handlers
    // store the same id. The id is stored before accept, since the waiting caller reads it once
    // the dialog has finished.
    connect(_list, &QListWidget::itemActivated, this, [this](QListWidgetItem* row) {
        _chosen = row->data(Qt::UserRole).toString();
        accept();
    });
    connect(_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* row) {
        _chosen = row->data(Qt::UserRole).toString();
        accept();
    });
    layout->addWidget(_list, 1);
    if (usable.size() < 2) {
        auto* note =
            plainTextLabel(QStringLiteral("Create an organization under Teams to share with other people."), this);
        note->setObjectName(QStringLiteral("vaultPickerNote"));
        note->setAlignment(Qt::AlignHCenter);
        layout->addWidget(note);
    }
}

QCoro::Task<std::optional<QString>> showVaultPicker(QWidget* context, QString currentVaultId, QString title) {
    auto* dialog = new VaultPickerDialog(AppScope::read(context), currentVaultId, title, dialogParent(context));
    // The dialog may be destroyed along with its parent while this waits, so it is reached through
    // a guarded pointer afterwards. A destroyed dialog counts as dismissed.
    QPointer<VaultPickerDialog> alive = dialog;
    auto shown = awaitDialog(dialog);
    const int result = co_await shown;
    if (result != QDialog::Accepted || !alive)
        co_return std::nullopt;
    co_return alive->chosen();
}

VaultBadge::VaultBadge(const QString& vaultId, QWidget* parent)
    : QWidget(parent)
    , _vaultId(vaultId) {
    setObjectName(QStringLiteral("vaultBadge"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    layout->addStretch(1);
    AppScope::of(this, [this] { refresh(); });
    // Makes the first pill, so the badge has its text as soon as it is constructed.
    refresh();
}

QString VaultBadge::text() const {
    return _pill ? _pill->label() : QString();
}

// An id that matches no vault in the state is shown as "Personal", the same as a vault of the
// personal type. The vault pointer refers into the state's own list and is used only within this
// call.
void VaultBadge::refresh() {
    const AppState& state = AppScope::read(this);
    const Vault* vault = nullptr;
    for (const Vault& candidate : state.vaults)
        if (candidate.id == _vaultId) {
            vault = &candidate;
            break;
        }
    QString label;
    Symbol icon = Symbol::person;
    QString role;
    if (!vault || vault->type == VaultType::personal) {
        label = QStringLiteral("Personal");
        icon = Symbol::person;
        role = QStringLiteral("muted");
    } else {
        auto& queries = AppScope::read(this).part<ItemQueries>();
        label = queries.vaultLabel(_vaultId) + QStringLiteral(" · ") +
                QString::number(queries.vaultAudience(_vaultId)) + QStringLiteral(" people");
        icon = Symbol::group;
        role = QStringLiteral("secondary");
    }
    // The label is enough to compare: shared vaults end in " people" and the personal one does
    // not, so the same label means the same icon and role. Returning here spares rebuilding the
    // pill on state changes that do not concern it.
    if (_pill && _pill->label() == label)
        return;
    // Deleting the old pill also takes it out of the layout, and on the first run there is none to
    // delete. The new one goes in at index 0, before the stretch, which keeps it at the start of
    // the line.
    delete _pill;
    _pill = new Pill(label, this, symbolIcon(icon, this), role);
    static_cast<QHBoxLayout*>(layout())->insertWidget(0, _pill);
}

} // namespace zelvon
