// Records every accessibility event the program sends while it lives, with every text that the event carries and
// that its object's interface answers at that moment: what a screen reader, or any other client of the
// accessibility bus, would be told.
#pragma once

#include <vector>

#include <QAccessible>
#include <QPointer>
#include <QStringList>

namespace zelvon::test {

// Switches the platform's accessibility on or off as a screen reader's arrival would; answers whether it now is.
bool setPlatformAccessibilityActive(bool active);

class AccessibilityRecorder {
public:
    struct Event {
        QAccessible::Event type;
        QPointer<QObject> object;
        QStringList texts;
        // Where a text event inserted or removed its text, or where the cursor went.
        int position = -1;
    };

    AccessibilityRecorder() {
        _current = this;
        _wasActive = QAccessible::isActive();
        setPlatformAccessibilityActive(true);
        _previous = QAccessible::installUpdateHandler(&record);
    }
    ~AccessibilityRecorder() {
        QAccessible::installUpdateHandler(_previous);
        setPlatformAccessibilityActive(_wasActive);
        _current = nullptr;
    }
    AccessibilityRecorder(const AccessibilityRecorder&) = delete;
    AccessibilityRecorder& operator=(const AccessibilityRecorder&) = delete;

    // The events whose texts hold the given text anywhere.
    std::vector<Event> carrying(const QString& text) const {
        std::vector<Event> out;
        for (const Event& event : events)
            for (const QString& said : event.texts)
                if (said.contains(text)) {
                    out.push_back(event);
                    break;
                }
        return out;
    }
    // The events of one type about one object (any object when null).
    std::vector<Event> of(QAccessible::Event type, const QObject* object = nullptr) const {
        std::vector<Event> out;
        for (const Event& event : events)
            if (event.type == type && (!object || event.object == object))
                out.push_back(event);
        return out;
    }

    std::vector<Event> events;

private:
    static void record(QAccessibleEvent* event) {
        if (!_current)
            return;
        Event recorded{event->type(), event->object(), {}};
        switch (event->type()) {
        case QAccessible::TextInserted:
            recorded.texts << static_cast<QAccessibleTextInsertEvent*>(event)->textInserted();
            recorded.position = static_cast<QAccessibleTextInsertEvent*>(event)->changePosition();
            break;
        case QAccessible::TextRemoved:
            recorded.texts << static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved();
            recorded.position = static_cast<QAccessibleTextRemoveEvent*>(event)->changePosition();
            break;
        case QAccessible::TextCaretMoved:
            recorded.position = static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition();
            break;
        case QAccessible::TextUpdated:
            recorded.texts << static_cast<QAccessibleTextUpdateEvent*>(event)->textRemoved()
                           << static_cast<QAccessibleTextUpdateEvent*>(event)->textInserted();
            break;
        case QAccessible::ValueChanged:
            recorded.texts << static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
            break;
        default:
            break;
        }
        if (QAccessibleInterface* node = event->accessibleInterface()) {
            for (const QAccessible::Text kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description})
                recorded.texts << node->text(kind);
            if (QAccessibleTextInterface* text = node->textInterface())
                recorded.texts << text->text(0, text->characterCount());
        }
        _current->events.push_back(recorded);
    }

    inline static AccessibilityRecorder* _current = nullptr;
    bool _wasActive = false;
    QAccessible::UpdateHandler _previous = nullptr;
};

} // namespace zelvon::test
