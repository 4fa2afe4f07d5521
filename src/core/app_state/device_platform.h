// The words the running platform answers where the application names it: the device name registered when the
// user gives none, the platform word sent to the server, the update platform, and the entry questions of the
// mobile platforms. Product code asks this layer and never tests for a platform itself.
#pragma once

#include <QString>

namespace zelvon {

class DevicePlatform {
public:
    virtual ~DevicePlatform() = default;

    // The name this device registers under when the user gives none ("Linux PC").
    virtual QString defaultDeviceName() const = 0;
    // The platform word of this device's record on the server ("linux").
    virtual QString platformWord() const = 0;
    // The platform of the update manifests ("linux-x64").
    virtual QString updatePlatform() const = 0;

    // Whether the process was started to answer a platform request instead of showing the application. The
    // desktop builds answer no at once.
    virtual bool startedForAndroidAutofill() const { return false; }
    virtual bool startedForAndroidPasskey() const { return false; }
    virtual bool startedForIosAutofill() const { return false; }
};

// This build's platform.
class LinuxDevicePlatform final : public DevicePlatform {
public:
    QString defaultDeviceName() const override { return QStringLiteral("Linux PC"); }
    QString platformWord() const override { return QStringLiteral("linux"); }
    QString updatePlatform() const override { return QStringLiteral("linux-x64"); }
};

// The Windows words, for tests of what a Windows build sends and shows.
class WindowsDevicePlatform final : public DevicePlatform {
public:
    QString defaultDeviceName() const override { return QStringLiteral("Windows PC"); }
    QString platformWord() const override { return QStringLiteral("windows"); }
    QString updatePlatform() const override { return QStringLiteral("windows-x64"); }
};

// The platform this program runs on.
const DevicePlatform& runningPlatform();

} // namespace zelvon
