#include "widgets/accessibility.h"

#include <cstdint>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMetaObject>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "widgets/theme.h"

namespace zelvon {

namespace {

Announcer* installedAnnouncer = nullptr;

// An invisible node of a window that carries announcements to the accessibility tree: a notification of no size
// whose name is the message, shown anew for its message.
class AnnouncementNode final : public QWidget {
public:
    explicit AnnouncementNode(QWidget* window)
        : QWidget(window) {
        setObjectName(QStringLiteral("accessibilityAnnouncement"));
        setFixedSize(0, 0);
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }
    // When it last carried a message: the least recent one carries the next.
    std::uint64_t used = 0;
};

// A screen reader reads an announcement's node when it comes to the event, which may be after the next message:
// the last few messages each keep a node of their own, so that none is read with another's text.
constexpr int kAnnouncementNodes = 4;

const char* const kRoleProperty = "zelvonAccessibleRole";

class AccessibleRole final : public QAccessibleWidget {
public:
    AccessibleRole(QWidget* widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override {
        QString value = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && value.isEmpty())
            if (auto* label = qobject_cast<QLabel*>(widget()))
                value = label->text();
        return value;
    }
};

QString withoutMnemonic(QString text) {
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(u'&');
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

// A button read by another role than its class gives it: it keeps its name, checked state and press.
class RoledButton final : public QAccessibleWidget {
public:
    RoledButton(QAbstractButton* button, QAccessible::Role role)
        : QAccessibleWidget(button, role) {}

    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }

    QString text(QAccessible::Text t) const override {
        QString value = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && value.isEmpty())
            value = withoutMnemonic(button()->text());
        if (t == QAccessible::Name && value.isEmpty())
            value = button()->toolTip();
        return value;
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (button()->isCheckable()) {
            const bool checked = button()->isChecked();
            if (role() == QAccessible::PageTab) {
                state.selectable = true;
                state.selected = checked;
            } else {
                state.checkable = true;
                state.checked = checked;
            }
        }
        if (button()->isDown())
            state.pressed = true;
        return state;
    }

    QStringList actionNames() const override {
        QStringList names{button()->isCheckable() && role() != QAccessible::PageTab ? toggleAction() : pressAction()};
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override {
        if (!button()->isEnabled())
            return;
        if (name == pressAction() || name == toggleAction())
            button()->click();
        else
            QAccessibleWidget::doAction(name);
    }
};

// A picture: its name, or the text of the action a button shows; nothing to press.
class Picture final : public QAccessibleWidget {
public:
    explicit Picture(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Graphic) {}

    QString text(QAccessible::Text t) const override {
        QString value = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && value.isEmpty())
            if (auto* button = qobject_cast<QToolButton*>(widget()); button && button->defaultAction())
                value = withoutMnemonic(button->defaultAction()->text());
        return value;
    }

    QStringList actionNames() const override { return {}; }
};

// A combo box named by its label, where the toolkit names it by its value on this desktop (and ties the label to it
// by a relation only): a control's name says what it is for. The value stays its value; its list and, when it
// takes typing, its line edit are its children, and it opens and closes its list as the toolkit's does.
class LabelledComboBox final : public QAccessibleWidget {
public:
    explicit LabelledComboBox(QComboBox* box)
        : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const QString label = box()->accessibleName();
            return label.isEmpty() ? text(QAccessible::Value) : label;
        }
        if (t == QAccessible::Value)
            return box()->isEditable() ? box()->lineEdit()->text() : box()->currentText();
        return QAccessibleWidget::text(t);
    }

    int childCount() const override { return box()->isEditable() ? 2 : 1; }
    QAccessibleInterface* child(int index) const override {
        if (index == 0)
            return QAccessible::queryAccessibleInterface(box()->view());
        if (index == 1 && box()->isEditable())
            return QAccessible::queryAccessibleInterface(box()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child)
            return -1;
        if (child->object() == box()->view())
            return 0;
        if (box()->isEditable() && child->object() == box()->lineEdit())
            return 1;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        if (box()->isEditable() && box()->lineEdit()->geometry().contains(box()->mapFromGlobal(QPoint(x, y))))
            return child(1);
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override { return box()->isEditable() ? child(1) : nullptr; }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& name) override {
        if (name != showMenuAction() && name != pressAction())
            return;
        if (box()->view()->isVisible())
            box()->hidePopup();
        else
            box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// A widget that is not a button but is pressed like one (a row that opens a page): pressed through activate().
class PressableWidget final : public QAccessibleWidget {
public:
    PressableWidget(QWidget* widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role) {}

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

    void doAction(const QString& name) override {
        if (name == pressAction()) {
            if (!widget()->isEnabled())
                return;
            // Through its activate(), or as Space pressed on it would.
            if (!QMetaObject::invokeMethod(widget(), "activate")) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
                QCoreApplication::sendEvent(widget(), &press);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
                QCoreApplication::sendEvent(widget(), &release);
            }
            return;
        }
        QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface* accessibleFactory(const QString& key, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    if (const QVariant role = widget->property(kRoleProperty); role.isValid()) {
        const auto chosen = static_cast<QAccessible::Role>(role.toInt());
        if (chosen == QAccessible::Graphic)
            return new Picture(widget);
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            return new RoledButton(button, chosen);
        static const QList<QAccessible::Role> pressed = {QAccessible::Button,      QAccessible::PageTab,
                                                         QAccessible::RadioButton, QAccessible::CheckBox,
                                                         QAccessible::Link,        QAccessible::MenuItem};
        if (pressed.contains(chosen))
            return new PressableWidget(widget, chosen);
        return new AccessibleRole(widget, chosen);
    }
    if (key == QLatin1String("zelvon::Heading"))
        return new AccessibleRole(widget, QAccessible::Heading);
    if (key == QLatin1String("zelvon::LiveRegion") || key == QLatin1String("zelvon::ProgressMilestones")) {
        auto* region = static_cast<LiveRegion*>(widget);
        return new AccessibleRole(widget, region->assertive() ? QAccessible::AlertMessage : QAccessible::StatusBar);
    }
    return nullptr;
}

// Puts our interface in place of whatever the toolkit made for the widget. The toolkit's own factories answer
// first for a class of its own (a plain QPushButton, a plain QWidget), and a client of the accessibility bus may
// have asked for a widget while it was still being constructed, when its class and name were not yet its own: the
// first answer is kept. The toolkit's cache can also still hold the interface of a widget that stood at this
// address before, made while it was being taken down and so never dropped: its object is gone, and asking its role
// would read the gone widget. Any of these is replaced.
void replaceAccessibleInterface(QWidget* widget, QAccessibleInterface* ours) {
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget)) {
        if (made == ours)
            return;
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
    QAccessible::registerAccessibleInterface(ours);
}

void installAccessibleFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(&accessibleFactory);
        return true;
    }();
    (void)installed;
}

} // namespace

Announcer& Announcer::current() {
    if (installedAnnouncer)
        return *installedAnnouncer;
    static AccessibleAnnouncer desktop;
    return desktop;
}

void Announcer::setCurrent(Announcer* announcer) {
    installedAnnouncer = announcer;
}

bool AccessibleAnnouncer::supports(QWidget* window) const {
    return window && QAccessible::isActive();
}

void AccessibleAnnouncer::send(QWidget* window, const QString& message, Qt::LayoutDirection direction, bool assertive) {
    if (!window)
        return;
    installAccessibleFactory();
    static std::uint64_t sent = 0;
    AnnouncementNode* node = nullptr;
    int nodes = 0;
    for (QObject* child : window->children())
        if (auto* made = dynamic_cast<AnnouncementNode*>(child)) {
            ++nodes;
            if (!node || made->used < node->used)
                node = made;
        }
    if (nodes < kAnnouncementNodes) {
        node = new AnnouncementNode(window);
        replaceAccessibleInterface(node, new AccessibleRole(node, QAccessible::Notification));
    }
    node->used = ++sent;
    node->setLayoutDirection(direction);
    // A notification that appears is what screen readers speak, with its name (and its description, were there
    // one); a renamed one they pass over. The desktop's screen reader speaks polite and assertive messages alike, at
    // once; an assertive one is raised as an alert as well, for clients that tell the two apart.
    node->hide();
    node->setAccessibleName(message);
    node->show();
    if (assertive) {
        QAccessibleEvent alert(node, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    installAccessibleFactory();
    widget->setProperty(kRoleProperty, int(role));
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget))
        if (made->isValid() && made->object() == widget && made->role() == role)
            return;
    replaceAccessibleInterface(widget, accessibleFactory(QString(), widget));
}

namespace {

const char* const kDecorationProperty = "zelvonFieldDecoration";

} // namespace

QAction* addFieldDecoration(QLineEdit* field, const QIcon& icon, const QString& name) {
    auto* action = new QAction(icon, name, field);
    action->setProperty(kDecorationProperty, true);
    field->addAction(action, QLineEdit::LeadingPosition);
    for (QToolButton* button : field->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
        if (button->defaultAction() != action)
            continue;
        button->setFocusPolicy(Qt::NoFocus);
        // A click on it goes to the field.
        button->setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibleRole(button, QAccessible::Graphic);
    }
    return action;
}

bool isFieldDecoration(const QAction* action) {
    return action && action->property(kDecorationProperty).toBool();
}

void setFieldError(QWidget* field, const QString& error) {
    if (!field)
        return;
    const bool fresh = !error.isEmpty() && field->accessibleDescription() != error;
    field->setAccessibleDescription(error);
    field->setProperty("invalid", !error.isEmpty());
    if (fresh)
        announce(field, error, true);
}

namespace {

class KeyboardConventions final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish) {
            // A plain scroll area is no control: Tab goes straight to what it holds.
            if (auto* area = qobject_cast<QScrollArea*>(watched))
                area->setFocusPolicy(Qt::NoFocus);
            if (auto* box = qobject_cast<QComboBox*>(watched);
                box && !dynamic_cast<LabelledComboBox*>(QAccessible::queryAccessibleInterface(box)))
                replaceAccessibleInterface(box, new LabelledComboBox(box));
            return false;
        }
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat() ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        // Check boxes and radio buttons keep Return for the dialog's default button.
        if (!button || qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button) || !button->hasFocus() ||
            !button->isEnabled())
            return false;
        button->click();
        return true;
    }
};

} // namespace

void installKeyboardConventions(QApplication& application) {
    const QString name = QStringLiteral("zelvonKeyboardConventions");
    if (application.findChild<QObject*>(name, Qt::FindDirectChildrenOnly))
        return;
    auto* conventions = new KeyboardConventions(&application);
    conventions->setObjectName(name);
    application.installEventFilter(conventions);
}

void focusFirstControl(QWidget* page) {
    if (!page || !page->isVisible())
        return;
    for (QWidget* at = page->nextInFocusChain(); at && at != page; at = at->nextInFocusChain()) {
        if (!page->isAncestorOf(at))
            continue;
        if ((at->focusPolicy() & Qt::TabFocus) && at->isVisible() && at->isEnabled() && !at->focusProxy()) {
            at->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

void placeTabStopsBefore(QWidget* next, const QList<QWidget*>& blocks) {
    if (!next)
        return;
    const auto inBlocks = [&blocks](QWidget* widget) {
        for (QWidget* block : blocks)
            if (block && (block == widget || block->isAncestorOf(widget)))
                return true;
        return false;
    };
    // A widget whose focus goes to a proxy is reached through that proxy.
    const auto isStop = [](QWidget* widget) { return widget->focusPolicy() != Qt::NoFocus && !widget->focusProxy(); };
    QList<QWidget*> stops;
    for (QWidget* block : blocks) {
        if (!block || block->window() != next->window())
            continue;
        if (isStop(block))
            stops << block;
        for (QWidget* at = block->nextInFocusChain(); at && at != block; at = at->nextInFocusChain())
            if (block->isAncestorOf(at) && isStop(at))
                stops << at;
    }
    // The stop before them: the last one ahead of `next` outside the blocks.
    QWidget* anchor = nullptr;
    for (QWidget* at = next->previousInFocusChain(); at && at != next; at = at->previousInFocusChain()) {
        if (at->isWindow())
            break;
        if (!inBlocks(at) && isStop(at)) {
            anchor = at;
            break;
        }
    }
    for (QWidget* stop : std::as_const(stops)) {
        if (anchor)
            QWidget::setTabOrder(anchor, stop);
        anchor = stop;
    }
    if (anchor && isStop(next))
        QWidget::setTabOrder(anchor, next);
}

void rememberOpener(QWidget* page) {
    auto* opener = new QObject(page);
    opener->setObjectName(QStringLiteral("zelvonOpener"));
    opener->setProperty("widget", QVariant::fromValue(QPointer<QObject>(QApplication::focusWidget())));
}

void focusAfterClosing(QWidget* closed, QWidget* shown) {
    if (!shown)
        return;
    QObject* note =
        closed ? closed->findChild<QObject*>(QStringLiteral("zelvonOpener"), Qt::FindDirectChildrenOnly) : nullptr;
    const QPointer<QWidget> opener =
        note ? qobject_cast<QWidget*>(note->property("widget").value<QPointer<QObject>>().data()) : nullptr;
    if (opener && shown->isAncestorOf(opener) && opener->isVisible() && opener->isEnabled())
        opener->setFocus(Qt::OtherFocusReason);
    else
        focusFirstControl(shown);
}

QStringList RecordingAnnouncer::messages() const {
    QStringList out;
    for (const Announcement& a : announcements)
        out << a.message;
    return out;
}

void announce(QWidget* context, const QString& message, bool assertive) {
    if (message.isEmpty() || !context)
        return;
    QWidget* window = context->window();
    Announcer& announcer = Announcer::current();
    if (!window || !announcer.supports(window))
        return;
    announcer.send(window, message, context->layoutDirection(), assertive);
}

void announceOnDesktop(QWidget* context, const QString& message, bool assertive) {
    announce(context, message, assertive);
}

std::function<void(const QString& message)> announcerFor(QWidget* context) {
    QPointer<QWidget> window = context ? context->window() : nullptr;
    const bool supported = window && Announcer::current().supports(window);
    const Qt::LayoutDirection direction = context ? context->layoutDirection() : Qt::LeftToRight;
    return [window, supported, direction](const QString& message) {
        if (!supported || !window || message.isEmpty())
            return;
        Announcer::current().send(window, message, direction, false);
    };
}

QString spellOut(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[\\s-]+"));
    QStringList groups;
    for (const QString& group : text.split(separators, Qt::SkipEmptyParts)) {
        QStringList characters;
        for (const QChar c : group)
            characters << QString(c);
        groups << characters.join(u' ');
    }
    return groups.join(QStringLiteral(", "));
}

QString spellCharacters(const QString& text) {
    QStringList characters;
    for (const QChar c : text)
        characters << (c == u' ' ? QStringLiteral("space") : QString(c));
    return characters.join(u' ');
}

Heading::Heading(const QString& text, QWidget* parent)
    : QLabel(parent) {
    installAccessibleFactory();
    setTextFormat(Qt::PlainText);
    setText(text);
    setProperty("heading", true);
}

LiveRegion::LiveRegion(QWidget* child, const QString& message, bool assertive, QWidget* parent)
    : QWidget(parent)
    , _child(child)
    , _message(message)
    , _assertive(assertive) {
    installAccessibleFactory();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    if (child)
        layout->addWidget(child);
    setProperty("liveRegion", assertive ? QStringLiteral("assertive") : QStringLiteral("polite"));
}

void LiveRegion::setMessage(const QString& message) {
    if (message == _message)
        return;
    _message = message;
    if (_shownOnce)
        _announceNextFrame();
}

void LiveRegion::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (_shownOnce)
        return;
    _shownOnce = true;
    _announceNextFrame();
}

void LiveRegion::_announceNextFrame() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (isVisible())
                announceOnDesktop(this, _message, _assertive);
        },
        Qt::QueuedConnection);
}

ProgressMilestones::ProgressMilestones(const QString& label, int done, int total, QWidget* parent)
    : LiveRegion(nullptr, messageFor(label, done, total), false, parent)
    , _label(label) {
    setFixedSize(0, 0);
    setAccessibleName(message());
}

void ProgressMilestones::setProgress(int done, int total) {
    setMessage(messageFor(_label, done, total));
    setAccessibleName(message());
}

QString ProgressMilestones::messageFor(const QString& label, long long done, long long total) {
    if (total < 1 || done < 1)
        return label + QStringLiteral(" started");
    if (done >= total)
        return label + QStringLiteral(": all %1 done").arg(total);
    switch (done * 4 / total) {
    case 0:
        return label + QStringLiteral(" started");
    case 1:
        return label + QStringLiteral(": a quarter done");
    case 2:
        return label + QStringLiteral(": half done");
    default:
        return label + QStringLiteral(": three quarters done");
    }
}

} // namespace zelvon
