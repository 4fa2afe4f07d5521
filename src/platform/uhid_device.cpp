#include "platform/uhid_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#ifdef __linux__
#include <linux/uhid.h>
#endif

namespace zelvon {

namespace {

// The FIDO usage page with one 64-byte input report and one 64-byte output report.
constexpr std::uint8_t kFidoReportDescriptor[] = {
    0x06, 0xD0, 0xF1, // usage page FIDO alliance
    0x09, 0x01,       // usage CTAPHID
    0xA1, 0x01,       // collection application
    0x09, 0x20,       //   usage input report data
    0x15, 0x00,       //   logical minimum 0
    0x26, 0xFF, 0x00, //   logical maximum 255
    0x75, 0x08,       //   report size 8
    0x95, 0x40,       //   report count 64
    0x81, 0x02,       //   input (data, variable, absolute)
    0x09, 0x21,       //   usage output report data
    0x15, 0x00,       //   logical minimum 0
    0x26, 0xFF, 0x00, //   logical maximum 255
    0x75, 0x08,       //   report size 8
    0x95, 0x40,       //   report count 64
    0x91, 0x02,       //   output (data, variable, absolute)
    0xC0,             // end collection
};

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

#ifdef __linux__

std::unique_ptr<UhidDevice> UhidDevice::open(const QString& name, OnReport onReport, UhidOpenFailure* failure,
                                             const QString& path, QObject* parent) {
    // Non-blocking, so that a read with nothing waiting returns at once instead of stopping the
    // event loop.
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Copied first, since later calls may change errno.
        const int error = errno;
        if (failure) {
            // ENOENT gives missing, EACCES and EPERM give noPermission, and anything else, such as
            // EBUSY, gives other.
            failure->kind = error == ENOENT                     ? UhidOpenFailure::missing
                            : error == EACCES || error == EPERM ? UhidOpenFailure::noPermission
                                                                : UhidOpenFailure::other;
            failure->detail = errorText(error);
        }
        return nullptr;
    }
    // Zeroed as a whole, so the fields not set below reach the kernel as zero.
    uhid_event create{};
    create.type = UHID_CREATE2;
    const QByteArray utf8 = name.toUtf8();
    // A long name is cut to one byte less than the field, and the zero left there ends the string.
    // The cut counts bytes of UTF-8, not characters.
    std::memcpy(create.u.create2.name, utf8.constData(),
                std::min<std::size_t>(std::size_t(utf8.size()), sizeof(create.u.create2.name) - 1));
    create.u.create2.rd_size = sizeof(kFidoReportDescriptor);
    std::memcpy(create.u.create2.rd_data, kFidoReportDescriptor, sizeof(kFidoReportDescriptor));
    create.u.create2.bus = BUS_USB;
    create.u.create2.vendor = 0x1209;
    create.u.create2.product = 0x5a56;
    // An event goes to the kernel in one write, so a short count is a failure like -1. No object
    // owns the descriptor yet, so this branch has to close it.
    if (::write(fd, &create, sizeof(create)) != ssize_t(sizeof(create))) {
        const int error = errno;
        if (failure) {
            failure->kind = UhidOpenFailure::other;
            failure->detail = errorText(error);
        }
        ::close(fd);
        return nullptr;
    }
    // The constructor is private, which rules out make_unique. From here on the destructor closes
    // the descriptor.
    return std::unique_ptr<UhidDevice>(new UhidDevice(fd, std::move(onReport), parent));
}

UhidDevice::UhidDevice(int fd, OnReport onReport, QObject* parent)
    : QObject(parent)
    , _fd(fd)
    , _onReport(std::move(onReport)) {
    // A child of this object, so it needs no delete of its own.
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { readEvent(); });
}

UhidDevice::~UhidDevice() {
    // Tells the kernel to remove the device. The result is ignored because closing the descriptor
    // removes it too.
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    (void)!::write(_fd, &destroy, sizeof(destroy));
    ::close(_fd);
}

bool UhidDevice::send(const Bytes& report) {
    uhid_event input{};
    input.type = UHID_INPUT2;
    // The size is the report's own, cut to the field's capacity: a 64-byte report is sent as 64,
    // and a shorter one is not padded here.
    input.u.input2.size = std::uint16_t(std::min(report.size(), sizeof(input.u.input2.data)));
    std::memcpy(input.u.input2.data, report.data(), input.u.input2.size);
    // The whole structure is written whatever the report's size, so success means exactly
    // sizeof(input) bytes.
    return ::write(_fd, &input, sizeof(input)) == ssize_t(sizeof(input));
}

void UhidDevice::readEvent() {
    uhid_event event{};
    const ssize_t got = ::read(_fd, &event, sizeof(event));
    // Nothing waiting, or a failed read: no event to handle.
    if (got <= 0)
        return;
    // The kernel also sends events such as start, stop, open and close; they are read and dropped.
    // Further waiting events wake the notifier again.
    if (event.type == UHID_OUTPUT) {
        const std::uint8_t* data = event.u.output.data;
        std::size_t size = event.u.output.size;
        // Reports without numbers arrive with the report number 0 in front of them.
        if (size == 65 && data[0] == 0) {
            // With 65 bytes and a leading 0, the view starts one byte later and holds 64. A
            // 64-byte report that happens to begin with 0 is passed on whole.
            ++data;
            --size;
        }
        // The view points into the local event, so it is valid only during the call; a callback
        // that needs the bytes later must copy them.
        _onReport(ByteView(data, size));
    } else if (event.type == UHID_GET_REPORT) {
        // The host's request waits for an answer, so it is refused with an error rather than left
        // to time out. The id ties the reply to its request.
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        reply.u.get_report_reply.id = event.u.get_report.id;
        reply.u.get_report_reply.err = EIO;
        (void)!::write(_fd, &reply, sizeof(reply));
    } else if (event.type == UHID_SET_REPORT) {
        // Refused in the same way: data from the host is taken only as output reports.
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = event.u.set_report.id;
        reply.u.set_report_reply.err = EIO;
        (void)!::write(_fd, &reply, sizeof(reply));
    }
}

#else

std::unique_ptr<UhidDevice> UhidDevice::open(const QString&, OnReport, UhidOpenFailure* failure, const QString&,
                                             QObject*) {
    // Reported like an absent node, with no system text to go with it.
    if (failure)
        *failure = {UhidOpenFailure::missing, QString()};
    return nullptr;
}

UhidDevice::UhidDevice(int fd, OnReport onReport, QObject* parent)
    : QObject(parent)
    , _fd(fd)
    , _onReport(std::move(onReport)) {}

UhidDevice::~UhidDevice() = default;

// Keeps the class complete for the linker; open never hands out an object to call this on.
bool UhidDevice::send(const Bytes&) {
    return false;
}

void UhidDevice::readEvent() {}

#endif

} // namespace zelvon
