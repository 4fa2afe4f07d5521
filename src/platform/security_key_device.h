// The FIDO security key that the browsers of the desktop see, as this program holds it: a connection to the
// system's security-key service (zelvon-uhid-helper, started by its socket unit), which makes the HID device for
// the user of the active local session and relays its 64-byte reports. The program itself never opens /dev/uhid.
// Reports from the host arrive on the event loop; reports to the host are sent at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "base/bytes.h"
#include "base/uhid_wire.h"

class QSocketNotifier;

namespace zelvon {

// Why the device is not there.
struct SecurityKeyFailure {
    enum Kind {
        notInstalled, // no socket: the service is not installed
        notRunning,   // nobody listens on the socket, or the service ended without an answer
        refused,      // the service refused this user; detail says why
        failed,       // the service could not make the device, or ended it; detail says why
        other,        // the connection failed otherwise; detail holds the system's words
    };
    Kind kind = other;
    QString detail{};
};

class SecurityKeyDevice : public QObject {
    Q_OBJECT

public:
    using OnReport = std::function<void(ByteView report)>;
    // The device exists (no failure), or it is gone or was never made (the failure).
    using OnStatus = std::function<void(const std::optional<SecurityKeyFailure>& failure)>;

    // Connects to the service. Null, with `failure` filled in, when the connection cannot be made at once;
    // otherwise onStatus says later whether the device was made, and onReport gets each output report of the
    // host (64 bytes). After a failure reported through onStatus the object does nothing more.
    static std::unique_ptr<SecurityKeyDevice>
    connectTo(OnReport onReport, OnStatus onStatus, SecurityKeyFailure* failure,
              const QString& socketPath = QString::fromLatin1(uhid_wire::socketPath), QObject* parent = nullptr);
    // Closes the connection: the service destroys the device.
    ~SecurityKeyDevice() override;

    // Whether the service said the device exists (and has not ended it).
    bool ready() const { return _ready; }
    // One input report to the host (64 bytes; shorter ones are padded with zeros). False when it could not go.
    bool send(const Bytes& report);

private:
    SecurityKeyDevice(int fd, OnReport onReport, OnStatus onStatus, QObject* parent);
    void readMessages();
    void end(SecurityKeyFailure failure);

    int _fd;
    bool _ready = false;
    OnReport _onReport;
    OnStatus _onStatus;
    QSocketNotifier* _notifier = nullptr;
};

} // namespace zelvon
