/*
 * Switches the platform plugin's accessibility through Qt's private platform interface and reads
 * the state back, so the caller gets false where no integration or accessibility object exists.
 */
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>

#include "support/accessibility_recorder.h"

namespace zelvon::test {

bool setPlatformAccessibilityActive(bool active) {
    QPlatformIntegration* integration = QGuiApplicationPrivate::platformIntegration();
    QPlatformAccessibility* accessibility = integration ? integration->accessibility() : nullptr;
    if (!accessibility)
        return false;
    accessibility->setActive(active);
    return QAccessible::isActive() == active;
}

} // namespace zelvon::test
