/*
 * Builds the shared pieces of a screen: text labels, bars, pills, loading and empty pages, brand
 * images and a stack of pages. The builders hang their widgets in Qt's parent tree, which owns
 * them, and set object names and dynamic properties for the styling; the structs they return hold
 * plain pointers. The brand labels paint their pixmap when built and again on a palette change,
 * choosing the variant by the lightness of the window colour. A page stack needs its main page set
 * before others are pushed, because closing a page shows the last one left.
 */
#include "widgets/page_parts.h"

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "widgets/accessibility.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

namespace zelvon {

// Builds on plainTextLine, which sets the plain-text format, and adds the wrapping. A null
// textStyle leaves the property unset, as errorTextLabel needs, which marks its label with "state"
// instead.
QLabel* plainTextLabel(const QString& text, QWidget* parent, const char* objectName, const char* textStyle) {
    QLabel* label = plainTextLine(text, parent, objectName);
    label->setWordWrap(true);
    if (textStyle)
        label->setProperty("textStyle", QString::fromLatin1(textStyle));
    return label;
}

QLabel* plainTextLine(const QString& text, QWidget* parent, const char* objectName) {
    auto* label = new QLabel(text, parent);
    // QLabel's default format guesses from the content, so a text holding HTML tags could be drawn
    // as rich text; with this the tags show as typed.
    label->setTextFormat(Qt::PlainText);
    if (objectName)
        label->setObjectName(QString::fromLatin1(objectName));
    return label;
}

// The label starts empty and hidden, and setting its text does not show it: the caller has to do
// both.
QLabel* errorTextLabel(QWidget* parent, const QString& objectName, int maxLines) {
    QLabel* label = plainTextLabel(QString(), parent);
    label->setObjectName(objectName);
    label->setProperty("state", QStringLiteral("error"));
    // With a line spacing of 18 and maxLines 3 the cap is 18 * 3 + 2 = 56 pixels. Zero or less
    // sets no cap.
    if (maxLines > 0)
        label->setMaximumHeight(label->fontMetrics().lineSpacing() * maxLines + 2);
    label->hide();
    return label;
}

namespace {

// The brand's own colours, the same in every theme.
constexpr QRgb kBrandTeal = 0xff0f766e;
constexpr QRgb kBrandTealLight = 0xff2dd4bf;

// The square icon drawn at the size asked for: a rounded tile with the letter Z, lighter on dark backgrounds.
QPixmap drawBrandIcon(int size, bool dark, qreal ratio) {
    // The pixmap is sized in device pixels but painted in logical ones: size 44 at ratio 2
    // allocates 88 by 88 pixels, while the drawing below still counts to 44. The ratio has to be
    // set before the painter opens, which takes its scale from it.
    QPixmap image(QSize(size, size) * ratio);
    image.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, so without this the corners outside the rounded tile
    // could show leftovers.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(dark ? kBrandTealLight : kBrandTeal));
    painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.24, size * 0.24);
    QFont font;
    font.setBold(true);
    font.setPixelSize(qRound(size * 0.62));
    painter.setFont(font);
    // Text is drawn with the pen, which was switched off above to keep the tile free of an
    // outline.
    painter.setPen(dark ? QColor(0x0b, 0x1f, 0x1d) : QColor(Qt::white));
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QStringLiteral("Z"));
    return image;
}

// The logo: the icon, then the name, drawn in the text colour of the palette's brightness.
QPixmap drawBrandLogo(int height, bool dark, qreal ratio) {
    QFont font;
    font.setBold(true);
    font.setPixelSize(qRound(height * 0.56));
    const QString name = QStringLiteral("Zelvon");
    const int gap = height / 4;
    // The width depends on the name as measured in the font set above, so the font comes first. At
    // height 44 the font is 25 pixels (24.64 rounded), the gap 11, and the name starts at x = 55.
    const int width = height + gap + QFontMetrics(font).horizontalAdvance(name) + 2;
    QPixmap image(QSize(width, height) * ratio);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(0, 0, drawBrandIcon(height, dark, ratio));
    painter.setFont(font);
    painter.setPen(dark ? QColor(0xe6, 0xf2, 0xf0) : QColor(0x10, 0x24, 0x22));
    painter.drawText(QRectF(height + gap, 0, width - height - gap, height), Qt::AlignLeft | Qt::AlignVCenter, name);
    return image;
}

// Any name other than "icon" gives the logo. For the icon, the height is the side of the square.
QPixmap brandPixmap(const QString& name, bool dark, int height, qreal ratio) {
    return name == QLatin1String("icon") ? drawBrandIcon(height, dark, ratio) : drawBrandLogo(height, dark, ratio);
}

} // namespace

QToolButton* makeBarButton(const QIcon& icon, const QString& name, const QString& objectName, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIcon(icon);
    button->setToolTip(name);
    button->setAccessibleName(name);
    button->setAutoRaise(true);
    return button;
}

// The button is made with a null icon first, because the tint is read from the button's own
// palette and so needs the button to exist.
QToolButton* makeBarButton(Icon icon, const QString& name, const QString& objectName, QWidget* parent) {
    QToolButton* button = makeBarButton(QIcon(), name, objectName, parent);
    button->setIcon(tintedIcon(icon, button));
    return button;
}

PageBar makePageBar(QWidget* page, const QIcon& backIcon, const QString& title, std::function<void()> goBack,
                    const QString& titleStyle) {
    PageBar made;
    made.bar = new QWidget(page);
    made.bar->setObjectName(QStringLiteral("appBar"));
    made.row = new QHBoxLayout(made.bar);
    made.row->setContentsMargins(space::s, space::s, space::l, space::s);
    made.back = makeBarButton(backIcon, QStringLiteral("Back"), QStringLiteral("backButton"), made.bar);
    // The callback is kept inside the connection, which ends with the button or the bar. An empty
    // callback is allowed: the button is still shown, and a click does nothing.
    QObject::connect(made.back, &QToolButton::clicked, made.bar, [goBack = std::move(goBack)] {
        if (goBack)
            goBack();
    });
    made.row->addWidget(made.back);
    made.title = new Heading(title, made.bar);
    made.title->setObjectName(QStringLiteral("pageTitle"));
    if (!titleStyle.isEmpty())
        made.title->setProperty("textStyle", titleStyle);
    // The stretch gives the title the spare width, so controls added to the row later end up at
    // its far end.
    made.row->addWidget(made.title, 1);
    return made;
}

LoadingPage makeLoadingPage(QWidget* parent, const QString& name, int ringWidth, QWidget* below) {
    LoadingPage made;
    made.page = new QWidget(parent);
    auto* column = new QVBoxLayout(made.page);
    made.ring = new QProgressBar(made.page);
    // A range from 0 to 0 makes a QProgressBar show a busy state instead of a share done.
    made.ring->setRange(0, 0);
    made.ring->setMaximumWidth(ringWidth);
    made.ring->setAccessibleName(name);
    column->addStretch(1);
    column->addWidget(made.ring, 0, Qt::AlignHCenter);
    if (below) {
        // From here on the page owns the widget, whatever parent it had before, and deletes it
        // along with itself.
        below->setParent(made.page);
        column->addWidget(below, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    return made;
}

void showRunProgress(QProgressBar* bar, ProgressMilestones* milestones, int done, int total) {
    if (total == 0) {
        bar->setRange(0, 0);
    } else {
        // The range goes before the value, because QProgressBar ignores a value outside its range:
        // coming from a range of 0 to 10, a value of 20 out of 50 would be dropped if it were set
        // first.
        bar->setRange(0, total);
        bar->setValue(done);
    }
    milestones->setProgress(done, total);
}

PageStack::PageStack(QWidget* parent)
    : QStackedWidget(parent) {}

// Looks first for a stack directly under the view, so a screen finds its own stack before one that
// encloses it. Only then does it climb the parents, starting at the view itself, so a stack
// without a nested one answers itself.
PageStack* PageStack::of(QWidget* view) {
    if (!view)
        return nullptr;
    if (auto* own = view->findChild<PageStack*>(QString(), Qt::FindDirectChildrenOnly))
        return own;
    for (QWidget* at = view; at; at = at->parentWidget())
        if (auto* stack = qobject_cast<PageStack*>(at))
            return stack;
    return nullptr;
}

// Call this before any pushPage: popPage shows the page with the highest index, so the main page
// has to hold the lowest. The stored pointer is what popPage compares with to refuse removing it.
void PageStack::setMainPage(QWidget* main) {
    _main = main;
    addWidget(main);
}

// The opener is noted before the switch, since changing the current page can move the keyboard
// focus away from the control that opened it. popPage makes the matching call, focusAfterClosing,
// with the same page.
void PageStack::pushPage(QWidget* page) {
    rememberOpener(page);
    page->setParent(this);
    addWidget(page);
    setCurrentWidget(page);
    focusFirstControl(page);
}

// With main, A and B stacked, popPage() removes B and shows A, while popPage(A) takes A out from
// under B and leaves B showing. The main page, a page not in this stack and a page already popped
// are ignored, so a repeated call does no harm.
void PageStack::popPage(QWidget* page) {
    QWidget* top = page ? page : currentWidget();
    if (!top || top == _main || indexOf(top) < 0)
        return;
    removeWidget(top);
    // removeWidget neither hides nor deletes the page. The deletion is deferred so that a handler
    // of the page itself, such as its back button's, can return first, and so that the pointer is
    // still valid for focusAfterClosing below.
    top->hide();
    top->deleteLater();
    setCurrentWidget(widget(count() - 1));
    focusAfterClosing(top, currentWidget());
}

// Lightness runs from 0 to 255: a window colour of 32, 32, 32 has 32 and counts as dark, while
// exactly 128 counts as light.
bool isDarkPalette(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

void reserveErrorLine(QLabel* label) {
    // Applies the style sheet now, so that the measuring below uses the label's final font.
    label->ensurePolished();
    // The height of one line as the label lays out its own text.
    const QString text = label->text();
    label->setText(QStringLiteral("Xy"));
    // The sample text is short enough not to wrap at 1000 pixels, so this is the height of a
    // single line, including the label's own margins. The real text is put back straight after.
    const int line = label->heightForWidth(1000);
    label->setText(text);
    label->setMinimumHeight(std::max(line, label->fontMetrics().lineSpacing()));
    QSizePolicy policy = label->sizePolicy();
    // Layouts normally give a hidden widget no room, so the minimum height alone would not hold
    // the place.
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
}

// The families are tried in order, and the style hint steers the choice when none of them is
// installed.
QFont monospaceFont(int pointSize) {
    QFont font;
    font.setFamilies({QStringLiteral("monospace"), QStringLiteral("Menlo"), QStringLiteral("SF Mono"),
                      QStringLiteral("Consolas"), QStringLiteral("Roboto Mono"), QStringLiteral("DejaVu Sans Mono"),
                      QStringLiteral("Liberation Mono"), QStringLiteral("Courier New"), QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pointSize);
    return font;
}

// The layout is built on the column, so the column has to stay declared before it in the class.
// Column and host start without a parent: the row layout puts the column under the host, and
// setWidget hands the host to the scroll area.
PageBody::PageBody(QWidget* parent, int maxWidth)
    : QScrollArea(parent)
    , _maxWidth(maxWidth)
    , _column(new QWidget)
    , _layout(new QVBoxLayout(_column)) {
    setObjectName(QStringLiteral("pageBody"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    auto* host = new QWidget;
    host->setObjectName(QStringLiteral("pageHost"));
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(margins(space::none));
    row->setSpacing(space::none);
    // The column takes all the width up to its maximum; the two stretches share the rest, which centres it.
    row->addStretch(0);
    // Aligning to the top keeps the column at its own height instead of stretching it down the
    // viewport. In a 1000-pixel row with a maximum of 760, 120 pixels are left on each side.
    row->addWidget(_column, 1, Qt::AlignTop);
    row->addStretch(0);
    _column->setObjectName(QStringLiteral("pageColumn"));
    _column->setMaximumWidth(maxWidth);
    _column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    _layout->setContentsMargins(margins(padding));
    _layout->setAlignment(Qt::AlignTop);
    setWidget(host);
}

void PageBody::addChild(QWidget* child) {
    _layout->addWidget(child);
}

SectionTitle::SectionTitle(const QString& text, QWidget* parent)
    : QWidget(parent)
    , _heading(new Heading(text, this)) {
    setObjectName(QStringLiteral("sectionTitle"));
    _heading->setProperty("textStyle", QStringLiteral("titleSmall"));
    _heading->setProperty("role", QStringLiteral("muted"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(margins(space::none));
    row->addWidget(_heading, 1);
}

// The button is created on the first call and reused by later ones, which replace its label and
// its callback. Until then action() is null.
QPushButton* SectionTitle::setAction(const QString& label, std::function<void()> onClick) {
    if (!_action) {
        _action = new QPushButton(this);
        _action->setObjectName(QStringLiteral("sectionAction"));
        _action->setFlat(true);
        layout()->addWidget(_action);
    }
    _action->setText(label);
    _action->setAccessibleName(label);
    // Drops the earlier callback, which would otherwise run along with the new one. This also cuts
    // connections that a caller made to the button's signals, so those have to be made again after
    // each call.
    _action->disconnect();
    if (onClick)
        connect(_action, &QPushButton::clicked, this, [onClick = std::move(onClick)] { onClick(); });
    return _action;
}

// An empty role falls back to "muted". A semantic label goes on both the frame and the inner
// label, so that neither is announced by the shorter visible text.
Pill::Pill(const QString& label, QWidget* parent, const QIcon& icon, const QString& role, const QString& semanticLabel)
    : QFrame(parent)
    , _text(new QLabel(label, this)) {
    setObjectName(QStringLiteral("pill"));
    setProperty("role", role.isEmpty() ? QStringLiteral("muted") : role);
    // Maximum makes the size hint the upper limit, so a layout with spare width does not stretch
    // the pill.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(margins(space::s, space::xxs));
    row->setSpacing(space::xs);
    if (!icon.isNull()) {
        auto* image = new QLabel(this);
        image->setObjectName(QStringLiteral("pillIcon"));
        setIconPixmap(image, icon, 13);
        image->setAccessibleName(QString());
        row->addWidget(image);
    }
    _text->setObjectName(QStringLiteral("pillLabel"));
    _text->setTextFormat(Qt::PlainText);
    _text->setProperty("textStyle", QStringLiteral("labelSmall"));
    _text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(_text);
    setAccessibleName(semanticLabel.isEmpty() ? label : semanticLabel);
    if (!semanticLabel.isEmpty())
        _text->setAccessibleName(semanticLabel);
}

QString Pill::label() const {
    return _text->text();
}

EmptyState::EmptyState(const QIcon& icon, const QString& title, const QString& message, QWidget* parent,
                       const QString& actionLabel, std::function<void()> action)
    : QScrollArea(parent) {
    setObjectName(QStringLiteral("emptyState"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    auto* area = new QWidget;
    auto* outer = new QVBoxLayout(area);
    outer->addStretch(1);
    auto* block = new QWidget(area);
    _block = block;
    // This width holds until the first resizeEvent fits the block to the viewport.
    block->setFixedWidth(maxWidth);
    // The texts take the block's whole width and centre their lines; the icon and the button centre themselves.
    auto* column = new QVBoxLayout(block);
    auto* image = new QLabel(block);
    image->setObjectName(QStringLiteral("emptyIcon"));
    image->setProperty("role", QStringLiteral("muted"));
    if (!icon.isNull())
        setIconPixmap(image, icon, 40);
    image->setAlignment(Qt::AlignCenter);
    column->addWidget(image, 0, Qt::AlignHCenter);
    auto* heading = new Heading(title, block);
    heading->setObjectName(QStringLiteral("emptyTitle"));
    heading->setProperty("textStyle", QStringLiteral("titleMedium"));
    heading->setAlignment(Qt::AlignCenter);
    heading->setWordWrap(true);
    column->addWidget(heading);
    QLabel* text = plainTextLabel(message, block);
    text->setProperty("role", QStringLiteral("muted"));
    text->setObjectName(QStringLiteral("emptyMessage"));
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    if (!actionLabel.isEmpty()) {
        _button = new QPushButton(actionLabel, block);
        _button->setObjectName(QStringLiteral("emptyAction"));
        _button->setProperty("filled", true);
        // Read before the callback is moved into the connection below, after which it can no
        // longer be tested. Without an action label no button is made and actionButton() is null.
        _button->setEnabled(static_cast<bool>(action));
        if (action)
            connect(_button, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
        column->addWidget(_button, 0, Qt::AlignHCenter);
    }
    // Centred between stretches rather than by alignment: a layout asks an aligned item for its height at the
    // whole row's width, which for a narrower block is too few lines, and its texts were cut.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(block);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    setWidget(area);
}

// The block is as wide as the room allows up to its maximum, so its texts wrap at that width and take the height
// they need; a block sized by its own hint would wrap them at an arbitrary narrow width and cut them off.
void EmptyState::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    const QMargins margins = widget()->layout()->contentsMargins();
    // Measured on the viewport, because the inner widget cannot become narrower than the
    // fixed-width block and would keep it from shrinking. With margins of 9 on each side, a
    // viewport of 320 gives 302 and one of 800 gives 782, cut to 360; the lower bound of 1 covers
    // a viewport with no room.
    const int room = viewport()->width() - margins.left() - margins.right();
    _block->setFixedWidth(std::clamp(room, 1, maxWidth));
}

BrandMark::BrandMark(QWidget* parent)
    : QLabel(parent) {
    setObjectName(QStringLiteral("brandMark"));
    setAccessibleName(QStringLiteral("Zelvon"));
    setFixedHeight(44);
    setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    _load();
}

// The pixmap has its colours painted in, so a change of theme does not reach it until it is drawn
// again.
void BrandMark::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        _load();
}

void BrandMark::_load() {
    setPixmap(brandPixmap(QStringLiteral("logo"), isDarkPalette(palette()), 44, devicePixelRatioF()));
}

// The size is stored before _load runs, which reads it here and again on each palette change.
BrandIcon::BrandIcon(int size, QWidget* parent)
    : QLabel(parent)
    , _size(size) {
    setObjectName(QStringLiteral("brandIcon"));
    setAccessibleName(QStringLiteral("Zelvon"));
    setFixedSize(size, size);
    _load();
}

void BrandIcon::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        _load();
}

void BrandIcon::_load() {
    setPixmap(brandPixmap(QStringLiteral("icon"), isDarkPalette(palette()), _size, devicePixelRatioF()));
}

} // namespace zelvon
