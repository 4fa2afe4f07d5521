#include "widgets/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMetaObject>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace zelvon {

namespace {

Announcer* installedAnnouncer = nullptr;

// The invisible node of a window that carries announcements to the accessibility tree.
class AnnouncementNode final : public QWidget {
public:
    explicit AnnouncementNode(QWidget* window)
        : QWidget(window) {
        setObjectName(QStringLiteral("accessibilityAnnouncement"));
        setFixedSize(0, 0);
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        show();
    }
    bool assertive = false;
};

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

QAccessibleInterface* accessibleFactory(const QString& key, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    if (key == QLatin1String("zelvon::Heading"))
        return new AccessibleRole(widget, QAccessible::Heading);
    if (key == QLatin1String("zelvon::LiveRegion") || key == QLatin1String("zelvon::ProgressMilestones")) {
        auto* region = static_cast<LiveRegion*>(widget);
        return new AccessibleRole(widget, region->assertive() ? QAccessible::AlertMessage : QAccessible::StatusBar);
    }
    if (widget->objectName() == QLatin1String("accessibilityAnnouncement"))
        return new AccessibleRole(widget, QAccessible::Notification);
    return nullptr;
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
    auto* node =
        window->findChild<AnnouncementNode*>(QStringLiteral("accessibilityAnnouncement"), Qt::FindDirectChildrenOnly);
    if (!node)
        node = new AnnouncementNode(window);
    node->setLayoutDirection(direction);
    node->assertive = assertive;
    node->setAccessibleDescription(assertive ? QStringLiteral("assertive") : QStringLiteral("polite"));
    node->setAccessibleName(message);
    QAccessibleEvent changed(node, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    if (assertive) {
        QAccessibleEvent alert(node, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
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
    layout->setContentsMargins(0, 0, 0, 0);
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
