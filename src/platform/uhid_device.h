// A HID device that this program makes through the kernel's uhid interface (/dev/uhid): here, the FIDO security
// key that the browsers of the desktop see. Reports from the host arrive on the event loop; reports to the host
// are written at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "base/bytes.h"

class QSocketNotifier;

namespace zelvon {

// Why the device could not be made.
struct UhidOpenFailure {
    enum Kind { missing, noPermission, other };
    Kind kind = other;
    // The system's words for the failure.
    QString detail{};
};

class UhidDevice : public QObject {
    Q_OBJECT

public:
    static constexpr const char* defaultPath = "/dev/uhid";

    using OnReport = std::function<void(ByteView report)>;

    // Opens the uhid node and creates a FIDO HID device (64-byte reports in and out) named name. onReport gets
    // each output report of the host without its report number.
    static std::unique_ptr<UhidDevice> open(const QString& name, OnReport onReport, UhidOpenFailure* failure,
                                            const QString& path = QString::fromLatin1(defaultPath),
                                            QObject* parent = nullptr);
    // Destroys the device and closes the node.
    ~UhidDevice() override;

    // One input report to the host (64 bytes). False when the kernel refused it.
    bool send(const Bytes& report);

private:
    UhidDevice(int fd, OnReport onReport, QObject* parent);
    void readEvent();

    int _fd;
    OnReport _onReport;
    QSocketNotifier* _notifier = nullptr;
};

} // namespace zelvon
