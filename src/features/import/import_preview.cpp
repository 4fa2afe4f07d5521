/*
 * Shows what an import file holds before anything is imported, with the choices that shape the
 * import and the button that starts it. The constructor builds the widgets once and leaves most of
 * them blank; refresh() then fills them from the controller's current plan, and the list model and
 * its delegate draw the items from that same plan. The controls pass the user's choice to the
 * controller and do not update the page themselves, so refresh() has to run after a change for it
 * to show. Opening or closing the warnings is the exception: that state lives in the page, and its
 * handler calls refresh() directly.
 */
#include "features/import/import_preview.h"

#include <algorithm>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "core/app_state/item_queries.h"
#include "widgets/accessibility.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"
#include "widgets/transfer_files.h"

namespace zelvon {

namespace {

QFrame* previewCard(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setProperty("card", true);
    return card;
}

// The order here is the order of the segments on the page. The label also gives the button its
// object name with the spaces taken out, so "Import anyway" becomes "duplicates_Importanyway";
// changing a label changes that name too.
const std::pair<DuplicateMode, const char*> kPreviewModes[] = {
    {DuplicateMode::skip, "Skip"},
    {DuplicateMode::importAnyway, "Import anyway"},
    {DuplicateMode::update, "Update"},
};

// The switch has no default, which lets a compiler warn when a new mode is not handled. The return
// after it covers a value outside the listed modes and gives an empty text.
QString previewModeMeaning(DuplicateMode mode) {
    switch (mode) {
    case DuplicateMode::skip:
        return QStringLiteral("Logins you already have are left as they are.");
    case DuplicateMode::importAnyway:
        return QStringLiteral("A second copy is added next to the one you have.");
    case DuplicateMode::update:
        return QStringLiteral("The one you have is replaced with what is in the file (its password, notes and "
                              "fields). Opening it to re-encrypt is logged like any edit.");
    }
    return {};
}

// The pill for an item that has a match in the vault. It depends on the mode as well as on the
// item, so the same row reads differently once another mode is chosen.
QString previewMatchPill(DuplicateMode mode) {
    switch (mode) {
    case DuplicateMode::skip:
        return QStringLiteral("Already there: skipped");
    case DuplicateMode::importAnyway:
        return QStringLiteral("Already there");
    case DuplicateMode::update:
        return QStringLiteral("Will update");
    }
    return {};
}

} // namespace

QString importTypeLabel(VaultItemType type) {
    return vaultItemTypeDisplayName(type);
}

// Builds the notes in a fixed order, with the controller's notice first when there is one. A count
// of zero adds no line, so a plan with nothing special and no notice gives an empty list, and
// refresh() then hides the whole section.
QStringList importGoodToKnow(const ImportPlan& plan, const std::optional<QString>& notice) {
    QStringList lines;
    if (notice)
        lines << *notice;
    if (plan.folders > 0)
        lines << QStringLiteral("Zelvon has no folders: the folder of ") + transferPlural(plan.folders, "item") +
                     QStringLiteral(" is kept in a \"Folder\" field on the item.");
    if (plan.favorites > 0)
        lines << transferPlural(plan.favorites, "item was", "items were") +
                     QStringLiteral(" marked as favourites; Zelvon has no favourites, so that mark is not kept.");
    if (const int totp = plan.totpCount(); totp > 0)
        lines << transferPlural(totp, "login has", "logins have") +
                     QStringLiteral(" an authenticator key: each gets its authenticator code in Zelvon.");
    // The verb is chosen apart from the noun because other words stand between them: a count of 1
    // takes "is" and 2 or more take "are". Zero never gets this far.
    if (plan.keysKeptAsFields > 0)
        lines << transferPlural(plan.keysKeptAsFields, "authenticator key") + QStringLiteral(" Zelvon cannot use ") +
                     QStringLiteral("directly ") +
                     (plan.keysKeptAsFields == 1 ? QStringLiteral("is") : QStringLiteral("are")) +
                     QStringLiteral(" kept in a secret \"Authenticator key\" field.");
    if (plan.attachments > 0)
        lines << transferPlural(plan.attachments, "attachment") +
                     QStringLiteral(" not imported: Zelvon does not import files.");
    if (plan.passkeys > 0)
        lines << transferPlural(plan.passkeys, "passkey") +
                     QStringLiteral(" not imported: passkeys cannot be moved in an export file. Create new ones from "
                                    "Zelvon.");
    // The plan has no count for extra addresses, so they are recognised by the label of the field.
    // The space at the end of the prefix matters: "Website 2" matches, a field named just
    // "Website" does not. One match in any item is enough, and the search stops there.
    const bool extraSites = std::any_of(plan.items.begin(), plan.items.end(), [](const PlannedItem& planned) {
        return std::any_of(planned.item.fields.begin(), planned.item.fields.end(),
                           [](const CustomField& field) { return field.label.startsWith(QStringLiteral("Website ")); });
    });
    if (extraSites)
        lines << QStringLiteral("Extra web addresses of a login are kept as \"Website 2\", \"Website 3\" fields; "
                                "autofill uses the first one.");
    return lines;
}

// The order decides what stays visible when the list is collapsed, because refresh() then shows
// just the first lines. The totals, at most four of them, come before the plan's own warnings so
// that a long run of those cannot push them out of sight.
QStringList importWarningLines(const ImportPlan& plan) {
    QStringList lines;
    if (const int n = plan.emptyPasswordCount(); n > 0)
        lines << transferPlural(n, "login has", "logins have") + QStringLiteral(" no password.");
    if (const int n = plan.weakCount(); n > 0)
        lines << transferPlural(n, "login has a weak password", "logins have weak passwords") + QStringLiteral(".");
    if (const int n = plan.duplicateCount(); n > 0)
        lines << transferPlural(n, "login is", "logins are") +
                     QStringLiteral(" already in this vault (same site and username).");
    if (const int n = plan.duplicateInFileCount(); n > 0)
        lines << transferPlural(n, "login appears", "logins appear") + QStringLiteral(" more than once in the file.");
    for (const ImportWarning& warning : plan.warnings)
        lines << warning.toString();
    return lines;
}

// ---- The items ----

ImportItemsModel::ImportItemsModel(const ImportController& controller, QObject* parent)
    : QAbstractListModel(parent)
    , _controller(controller) {}

// A list has no children, so a valid parent has no rows. The answer is the count stored by the
// last reload(), not the plan's current size, so that the view sees the number change only inside
// a model reset.
int ImportItemsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : _rows;
}

// Brings the rows in line with the plan, where no plan counts as no rows. Call it after the plan
// or the duplicate mode changes, since pills and dimming depend on both.
void ImportItemsModel::reload() {
    const int rows = _controller.plan() ? static_cast<int>(_controller.plan()->items.size()) : 0;
    // With the same number of rows a repaint is enough, and a reset, which makes the view drop its
    // state, is avoided. The contents may still differ, so the whole range is announced: 5 rows
    // give index 0 to 4. With no rows there is no last index to name.
    if (rows == _rows) {
        if (rows > 0)
            Q_EMIT dataChanged(index(0), index(rows - 1));
        return;
    }
    // The count must change between these two calls; attached views rely on the old number until
    // the reset begins and ask for the new one when it ends.
    beginResetModel();
    _rows = rows;
    endResetModel();
}

QVariant ImportItemsModel::data(const QModelIndex& index, int role) const {
    // The row is checked against the plan itself because the stored count can be behind it. If the
    // view still has 10 rows and a new plan has 4 items, asking for row 7 before reload() gives an
    // empty value instead of reading past the end.
    if (!index.isValid() || !_controller.plan() || index.row() >= static_cast<int>(_controller.plan()->items.size()))
        return {};
    const PlannedItem& planned = _controller.plan()->items[static_cast<std::size_t>(index.row())];
    const VaultItem& item = planned.item;
    const DuplicateMode mode = _controller.duplicates();
    switch (role) {
    case Qt::DisplayRole:
        return item.name;
    // The second line of a row, made of the parts that exist. A login with the username "ann" at
    // example.com gives "ann · example.com"; without a site it is just "ann". The type is named
    // for anything but a login, and an item with no parts gives an empty text, which the delegate
    // draws as a single line.
    case detailRole: {
        QStringList parts;
        if (!item.username.isEmpty())
            parts << item.username;
        if (const std::optional<QString> host = siteHost(item.url))
            parts << *host;
        if (item.type != VaultItemType::login)
            parts << importTypeLabel(item.type);
        return parts.join(QStringLiteral(" · "));
    }
    // Both roles share one block so that the rules for the pills stay together; the role asked for
    // decides which list is returned. A missing password is reported for logins alone, since other
    // types can do without one.
    case pillsRole:
    case errorPillsRole: {
        QStringList plain;
        QStringList error;
        if (planned.existingId)
            plain << previewMatchPill(mode);
        if (!planned.totp.isEmpty())
            plain << QStringLiteral("Code");
        if (item.type == VaultItemType::login && item.password.empty())
            error << QStringLiteral("No password");
        if (planned.weak())
            error << QStringLiteral("Weak");
        return role == pillsRole ? plain : error;
    }
    // A row is faded when it has a match in the vault and the mode is to skip. Changing the mode
    // brings it back to full strength at the next reload().
    case dimmedRole:
        return planned.existingId.has_value() && mode == DuplicateMode::skip;
    case typeRole:
        return static_cast<int>(item.type);
    // The delegate paints the pills itself, so assistive tools learn of them through this text. It
    // reuses the other roles to stay equal to what is drawn. Empty entries are removed so that an
    // item without details does not leave two commas in a row.
    case Qt::AccessibleTextRole: {
        QStringList all{item.name, data(index, detailRole).toString()};
        all << data(index, pillsRole).toStringList() << data(index, errorPillsRole).toStringList();
        all.removeAll(QString());
        return all.join(QStringLiteral(", "));
    }
    default:
        return {};
    }
}

// The height must be the same for each row: the view is told that its items are uniform, and
// refresh() works out the height of the list as rows times this value.
QSize ImportItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), rowHeight};
}

// Paints the row without the base class, so nothing is drawn for selection or focus. The painter
// is shared with the other rows, so the opacity, font and pen set here are undone by the restore
// at the end; leaving early without it would carry them into the next row.
void ImportItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Theme& theme = currentTheme();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (index.data(ImportItemsModel::dimmedRole).toBool())
        painter->setOpacity(0.55);
    const QRect row = option.rect.adjusted(12, 0, -12, 0);
    const auto type = static_cast<VaultItemType>(index.data(ImportItemsModel::typeRole).toInt());
    const QIcon icon = itemKindIcon(type, option.widget);
    // The icon is 22 wide and as high, and half of that is taken from the middle of the row to
    // centre it. The text starts 36 from the same edge, which leaves a gap of 14.
    icon.paint(painter, QRect(row.left(), row.center().y() - 11, 22, 22));

    // The pills, right to left, take their room first.
    QFont pillFont = option.font;
    pillFont.setPointSizeF(pillFont.pointSizeF() * 0.85);
    const QFontMetrics pillMetrics(pillFont);
    int right = row.right();
    // Draws one pill ending at "right" and moves "right" to where the next one ends. With right at
    // 400 and a text 44 wide, the pill is 60 wide and starts at 340, and the next one ends at 334.
    // The padding is 8 on each side and the gap is 6.
    const auto drawPill = [&](const QString& text, bool error) {
        const int width = pillMetrics.horizontalAdvance(text) + 16;
        const QRect box(right - width, row.center().y() - 11, width, 22);
        const QColor ink = error ? theme.color(ColorRole::error) : theme.color(ColorRole::onSurfaceVariant);
        QColor fill = ink;
        fill.setAlphaF(0.12);
        QPainterPath path;
        path.addRoundedRect(box, 11, 11);
        painter->fillPath(path, fill);
        painter->setPen(ink);
        painter->setFont(pillFont);
        painter->drawText(box, Qt::AlignCenter, text);
        right = box.left() - 6;
    };
    // The lists are walked backwards because drawing goes from right to left; this way they read
    // in their own order. Errors go first and so sit at the outer edge: "Will update", "Code", "No
    // password", "Weak" from left to right.
    const QStringList errors = index.data(ImportItemsModel::errorPillsRole).toStringList();
    for (auto it = errors.rbegin(); it != errors.rend(); ++it)
        drawPill(*it, true);
    const QStringList pills = index.data(ImportItemsModel::pillsRole).toStringList();
    for (auto it = pills.rbegin(); it != pills.rend(); ++it)
        drawPill(*it, false);

    const int textLeft = row.left() + 36;
    // The name gets what the pills left over, less a gap of 8. If right is 334 and the text starts
    // at 48, that is 278. In a narrow window the pills can use up the row, and the width is then
    // held at zero instead of going negative.
    const int textWidth = std::max(0, right - 8 - textLeft);
    const QString detail = index.data(ImportItemsModel::detailRole).toString();
    QFont nameFont = option.font;
    const QFontMetrics nameMetrics(nameFont);
    const QString name = nameMetrics.elidedText(index.data().toString(), Qt::ElideRight, textWidth);
    painter->setFont(nameFont);
    painter->setPen(theme.color(ColorRole::onSurface));
    if (detail.isEmpty()) {
        painter->drawText(QRect(textLeft, row.top(), textWidth, row.height()), Qt::AlignVCenter | Qt::AlignLeft, name);
    } else {
        // The two lines meet at the middle of the row. For a row 48 high starting at 0 the middle
        // is 23, so with a line height of 18 the name runs from 5 and the detail from 23. The
        // detail uses the height of the larger name font, which leaves it enough room.
        const int lineHeight = nameMetrics.height();
        const int top = row.center().y() - lineHeight;
        painter->drawText(QRect(textLeft, top, textWidth, lineHeight), Qt::AlignVCenter | Qt::AlignLeft, name);
        QFont detailFont = option.font;
        detailFont.setPointSizeF(detailFont.pointSizeF() * 0.9);
        painter->setFont(detailFont);
        painter->setPen(theme.color(ColorRole::onSurfaceVariant));
        painter->drawText(QRect(textLeft, top + lineHeight, textWidth, lineHeight), Qt::AlignVCenter | Qt::AlignLeft,
                          QFontMetrics(detailFont).elidedText(detail, Qt::ElideRight, textWidth));
    }
    painter->restore();
}

// ---- The preview ----

ImportPreview::ImportPreview(ImportController& controller, QWidget* parent)
    : QWidget(parent)
    , _controller(controller) {
    // The pointers set below stay valid for the life of the page. Later updates change these
    // widgets in place; just the count pills and the lines of the two text lists are deleted and
    // made again.
    setObjectName(QStringLiteral("importPreview"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->setSpacing(space::none);
    _body = new PageBody(this);
    _body->setObjectName(QStringLiteral("importPreviewBody"));
    outer->addWidget(_body, 1);
    QWidget* column = _body->column();

    _fileLine = settingsLabel(QString(), column, QStringLiteral("muted"));
    _fileLine->setObjectName(QStringLiteral("importFileLine"));
    _body->addChild(_fileLine);
    _pills = new QWidget(column);
    _pills->setObjectName(QStringLiteral("importCountPills"));
    auto* pillRow = new QHBoxLayout(_pills);
    pillRow->setContentsMargins(margins(space::none, space::xs));
    pillRow->setSpacing(space::xs + space::xxs);
    _body->addChild(_pills);

    _body->addChild(new SectionTitle(QStringLiteral("Options"), column));
    auto* options = previewCard(column);
    options->setObjectName(QStringLiteral("importOptionsCard"));
    auto* optionColumn = new QVBoxLayout(options);
    optionColumn->setContentsMargins(margins(space::l, space::m));
    optionColumn->setSpacing(space::s);
    auto* vaultRow = new QHBoxLayout;
    auto* vaultLabel = settingsLabel(QStringLiteral("Import into"), options);
    vaultLabel->setWordWrap(false);
    vaultRow->addWidget(vaultLabel);
    _vault = new QComboBox(options);
    _vault->setObjectName(QStringLiteral("importVaultBox"));
    _vault->setAccessibleName(QStringLiteral("Import into"));
    vaultLabel->setBuddy(_vault);
    vaultRow->addWidget(_vault, 1);
    optionColumn->addLayout(vaultRow);
    // The activated signal comes from a choice by the user, not from code that sets the index, so
    // filling the box in refresh() does not write a vault back. The row number is looked up in
    // _vaultIds, which must have the same order as the box.
    connect(_vault, &QComboBox::activated, this, [this](int at) {
        if (at >= 0 && at < static_cast<int>(_vaultIds.size()))
            _controller.setVault(_vaultIds[static_cast<std::size_t>(at)]);
    });
    optionColumn->addWidget(settingsLabel(QStringLiteral("Already in the vault (same site and username)"), options));
    auto* segments = new QWidget(options);
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(margins(space::none));
    segmentRow->setSpacing(space::none);
    _duplicates = new QButtonGroup(this);
    _duplicates->setExclusive(true);
    for (const auto& [mode, label] : kPreviewModes) {
        auto* button = new QPushButton(QString::fromLatin1(label), segments);
        button->setObjectName(QStringLiteral("duplicates_") + QString::fromLatin1(label).remove(QLatin1Char(' ')));
        button->setCheckable(true);
        setAccessibleRole(button, QAccessible::RadioButton);
        button->setProperty("outlined", true);
        // The mode itself is the button's id. The click handler turns the id back into a mode, and
        // refresh() finds the button to check by the same number, so neither depends on the order
        // of the segments.
        _duplicates->addButton(button, static_cast<int>(mode));
        segmentRow->addWidget(button, 1);
    }
    connect(_duplicates, &QButtonGroup::idClicked, this,
            [this](int id) { _controller.setDuplicates(static_cast<DuplicateMode>(id)); });
    optionColumn->addWidget(segments);
    _duplicateMeaning = settingsLabel(QString(), options, QStringLiteral("muted"));
    _duplicateMeaning->setObjectName(QStringLiteral("importDuplicateMeaning"));
    optionColumn->addWidget(_duplicateMeaning);
    // The box and its explanation share a holder so that refresh() can hide both at once when the
    // file has no cards or identities.
    _cardsRow = new QWidget(options);
    auto* cardsColumn = new QVBoxLayout(_cardsRow);
    cardsColumn->setContentsMargins(space::none, space::xs, space::none, space::none);
    cardsColumn->setSpacing(space::xxs);
    _cards = new QCheckBox(QStringLiteral("Also import cards and identities as notes"), _cardsRow);
    _cards->setObjectName(QStringLiteral("importCardsBox"));
    // Uses clicked and not toggled, because refresh() sets the check mark from the controller and
    // that must not be reported back as a choice.
    connect(_cards, &QCheckBox::clicked, this, [this](bool on) { _controller.setIncludeCards(on); });
    cardsColumn->addWidget(_cards);
    _cardsText = settingsLabel(QString(), _cardsRow, QStringLiteral("muted"));
    _cardsText->setContentsMargins(space::xl + space::xxs, space::none, space::none, space::none);
    cardsColumn->addWidget(_cardsText);
    optionColumn->addWidget(_cardsRow);
    _body->addChild(options);

    _goodTitle = new SectionTitle(QStringLiteral("Good to know"), column);
    _body->addChild(_goodTitle);
    _good = new QWidget(column);
    _good->setObjectName(QStringLiteral("importGoodToKnow"));
    // The layout attaches itself to the widget given to it. refresh() fetches it again and casts
    // it to QVBoxLayout, so this type and the one for the warnings below must not change without
    // changing those casts.
    new QVBoxLayout(_good);
    _good->layout()->setContentsMargins(margins(space::none));
    _body->addChild(_good);

    _warnTitle = new SectionTitle(QStringLiteral("Warnings"), column);
    _body->addChild(_warnTitle);
    _warnings = new QWidget(column);
    _warnings->setObjectName(QStringLiteral("importWarnings"));
    new QVBoxLayout(_warnings);
    _warnings->layout()->setContentsMargins(margins(space::none));
    _body->addChild(_warnings);
    _warningsToggle = new QPushButton(column);
    _warningsToggle->setObjectName(QStringLiteral("importWarningsToggle"));
    _warningsToggle->setFlat(true);
    // The controller knows nothing of this switch, so the page has to redraw itself here.
    connect(_warningsToggle, &QPushButton::clicked, this, [this] {
        _warningsExpanded = !_warningsExpanded;
        refresh();
    });
    // The button sits in a row of its own, and refresh() hides that row by way of the button's
    // parent. The stretch keeps the button at its natural width on the left.
    auto* toggleRow = new QWidget(column);
    auto* toggleLayout = new QHBoxLayout(toggleRow);
    toggleLayout->setContentsMargins(margins(space::none));
    toggleLayout->addWidget(_warningsToggle);
    toggleLayout->addStretch(1);
    _body->addChild(toggleRow);

    auto* itemsTitle = new SectionTitle(QString(), column);
    _itemsTitle = itemsTitle->heading();
    _body->addChild(itemsTitle);
    _items = new QListView(column);
    _items->setObjectName(QStringLiteral("importItems"));
    _items->setAccessibleName(QStringLiteral("Items to import"));
    // Lets the view measure one row and use the result for the rest, which helps with large files
    // and holds because the delegate gives a fixed height.
    _items->setUniformItemSizes(true);
    _items->setSelectionMode(QAbstractItemView::NoSelection);
    _items->setFocusPolicy(Qt::TabFocus);
    _items->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list does not scroll by itself: refresh() makes it tall enough for its rows, so it moves
    // along with the rest of the page.
    _items->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _items->setFrameShape(QFrame::NoFrame);
    // A view does not take ownership of its model or its delegate, so each is given a parent that
    // deletes it. The model keeps a reference to the controller, which therefore has to outlive
    // this page.
    _model = new ImportItemsModel(_controller, this);
    _items->setModel(_model);
    _items->setItemDelegate(new ImportItemDelegate(_items));
    _body->addChild(_items);

    // The bar is added to the outer layout, not to the page body, so it keeps its place below the
    // body however long the item list is.
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("importPreviewBar"));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(space::l, space::s, space::l, space::m);
    _leftOut = settingsLabel(QString(), bar, QStringLiteral("muted"));
    _leftOut->setObjectName(QStringLiteral("importLeftOut"));
    barRow->addWidget(_leftOut, 1);
    _startOver = new QPushButton(QStringLiteral("Choose another file"), bar);
    _startOver->setObjectName(QStringLiteral("importStartOverButton"));
    _startOver->setProperty("outlined", true);
    connect(_startOver, &QPushButton::clicked, this, [this] { _controller.startOver(); });
    barRow->addWidget(_startOver);
    _import = new QPushButton(bar);
    _import->setObjectName(QStringLiteral("importStartButton"));
    _import->setProperty("filled", true);
    _import->setMinimumHeight(40);
    connect(_import, &QPushButton::clicked, this, [this] { startViewTask(this, _controller.start()); });
    barRow->addWidget(_import);
    outer->addWidget(bar);
}

// Taking an item out of a layout deletes neither the item nor its widget, so both are deleted
// here. The widgets go at once and not through deleteLater: the functions that collect the shown
// texts search the children and would otherwise find old lines next to new ones. It must not be
// called from a signal of a widget inside the layout.
void ImportPreview::_clear(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        delete item;
    }
}

// Replaces the lines with the first "limit" ones: 7 lines with a limit of 3 give rows for 0, 1 and
// 2. The layout must already be set on a widget, which becomes the parent of the rows. The object
// name given to the text is how the lines are found again later.
void ImportPreview::_fillLines(QVBoxLayout* layout, const QStringList& lines, bool warning, int limit) {
    _clear(layout);
    QWidget* holder = layout->parentWidget();
    for (int i = 0; i < lines.size() && i < limit; ++i) {
        auto* row = new QWidget(holder);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(margins(space::xs, space::xxs));
        auto* mark = new QLabel(row);
        mark->setFixedWidth(20);
        mark->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        rowLayout->addWidget(mark, 0, Qt::AlignTop);
        auto* text = settingsLabel(lines[i], row);
        text->setObjectName(warning ? QStringLiteral("importWarningLine") : QStringLiteral("importGoodLine"));
        if (warning) {
            mark->setProperty("state", QStringLiteral("error"));
            text->setProperty("state", QStringLiteral("error"));
        }
        setIconPixmap(mark, warning ? Icon::warning : Icon::info, 16);
        rowLayout->addWidget(text, 1);
        layout->addWidget(row);
    }
}

// Can be called as often as needed, since it reads the controller and never changes it. Without a
// plan it returns early and leaves the page as it was.
void ImportPreview::refresh() {
    if (!_controller.plan())
        return;
    const ImportPlan& plan = *_controller.plan();
    const DuplicateMode mode = _controller.duplicates();
    // One selection supplies both the number skipped and the number on the import button, so the
    // two texts in the bar agree with each other and with the chosen mode.
    const auto [leftOut, selected] = plan.select(mode);
    AppState& state = _controller.state();
    const std::vector<Vault> vaults = state.part<ItemQueries>().usableVaults();

    _fileLine->setText(_controller.fileName() + QStringLiteral(" · read as ") + plan.sourceName);

    auto* pillRow = static_cast<QHBoxLayout*>(_pills->layout());
    // The old pills and the stretch at the end are removed together. The stretch has no widget,
    // and deleting a null pointer does nothing. A new stretch is added after the pills to keep
    // them to the left.
    while (QLayoutItem* item = pillRow->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& [type, count] : plan.counts())
        pillRow->addWidget(new Pill(QString::number(count) + QStringLiteral(" × ") + importTypeLabel(type), _pills,
                                    itemKindIcon(type, this)));
    if (const int totp = plan.totpCount(); totp > 0)
        pillRow->addWidget(new Pill(QString::number(totp) + QStringLiteral(" × authenticator code"), _pills,
                                    itemKindIcon(VaultItemType::totp, this)));
    pillRow->addStretch(1);

    _vaultIds.clear();
    _vault->blockSignals(true);
    _vault->clear();
    // Stays at -1 when no vault is chosen or the chosen one is not among the usable ones. A combo
    // box selects its first entry by itself when it is filled, so setting -1 afterwards is what
    // keeps it from showing a vault nobody picked.
    int current = -1;
    for (const Vault& vault : vaults) {
        // The id and the entry are added in the same step, so that row n of the box is always
        // _vaultIds[n], as the handler of the box expects.
        _vaultIds.push_back(vault.id);
        _vault->addItem(state.part<ItemQueries>().vaultLabel(vault.id));
        if (_controller.vaultId() && *_controller.vaultId() == vault.id)
            current = static_cast<int>(_vaultIds.size()) - 1;
    }
    _vault->setCurrentIndex(current);
    _vault->blockSignals(false);

    // Checking one button unchecks the others, since the group is exclusive. It does not send
    // idClicked, so the mode is not set a second time.
    if (QAbstractButton* button = _duplicates->button(static_cast<int>(mode))) {
        button->setChecked(true);
        transferSegmentStyle(button->parentWidget());
    }
    _duplicateMeaning->setText(previewModeMeaning(mode));

    const int cards = _controller.cardsAndIdentities();
    _cardsRow->setVisible(cards > 0);
    _cards->setChecked(_controller.includeCards());
    _cardsText->setText(transferPlural(cards, "card or identity", "cards and identities") +
                        QStringLiteral(" in the file. Zelvon has no card or identity items; each becomes a secure note "
                                       "with labelled secret fields."));

    const QStringList good = importGoodToKnow(plan, _controller.notice());
    _goodTitle->setVisible(!good.isEmpty());
    _good->setVisible(!good.isEmpty());
    _fillLines(static_cast<QVBoxLayout*>(_good->layout()), good, false, static_cast<int>(good.size()));

    const QStringList warnings = importWarningLines(plan);
    _warnTitle->setVisible(!warnings.isEmpty());
    _warnings->setVisible(!warnings.isEmpty());
    // The open or closed state is kept between refreshes. The toggle appears just when there are
    // more warnings than the collapsed list holds; with exactly that many, there is nothing left
    // to open.
    const int limit = _warningsExpanded ? static_cast<int>(warnings.size()) : collapsedWarnings;
    _fillLines(static_cast<QVBoxLayout*>(_warnings->layout()), warnings, true, limit);
    _warningsToggle->parentWidget()->setVisible(warnings.size() > collapsedWarnings);
    _warningsToggle->setText(_warningsExpanded ? QStringLiteral("Show fewer")
                                               : QStringLiteral("Show all ") + QString::number(warnings.size()) +
                                                     QStringLiteral(" warnings"));

    _itemsTitle->setText(QStringLiteral("Items (") + QString::number(plan.items.size()) + QStringLiteral(")"));
    // Must come before the height is set, because rowCount() gives the number stored by this call.
    // The other way round, the list would get the height for the previous plan.
    _model->reload();
    // An empty plan still gets the height of one row, so the list does not vanish from the page.
    _items->setFixedHeight(std::max(1, _model->rowCount()) * ImportItemDelegate::rowHeight + 4);

    _leftOut->setText(leftOut > 0 ? transferPlural(leftOut, "duplicate") + QStringLiteral(" skipped") : QString());
    const auto count = static_cast<long long>(selected.size());
    _import->setText(QStringLiteral("Import ") + transferPlural(count, "item"));
    // Importing needs at least one selected item, a chosen vault and a controller that is not
    // busy. If the mode leaves every item out, the button is off until another mode is picked and
    // the page is refreshed.
    _import->setEnabled(count > 0 && _controller.vaultId().has_value() && !_controller.busy());
}

// Reads the texts from the widgets themselves, so it gives what the last refresh() showed, not
// what the plan holds now.
QStringList ImportPreview::pillTexts() const {
    QStringList out;
    for (Pill* pill : _pills->findChildren<Pill*>())
        out << pill->label();
    return out;
}

// Searching by object name leaves out the icon labels, which are QLabels too but have no name.
QStringList ImportPreview::goodToKnowTexts() const {
    QStringList out;
    for (QLabel* line : _good->findChildren<QLabel*>(QStringLiteral("importGoodLine")))
        out << line->text();
    return out;
}

// Gives just the lines that have been made. While the list is collapsed, that is no more than
// collapsedWarnings, even if the plan has more.
QStringList ImportPreview::warningTexts() const {
    QStringList out;
    for (QLabel* line : _warnings->findChildren<QLabel*>(QStringLiteral("importWarningLine")))
        out << line->text();
    return out;
}

} // namespace zelvon
