/*
 * Answers which installer action suits a platform and configuration, and carries out opening the
 * installer or its folder through a desktop opener. The mode is only an answer: install and reveal
 * do not consult it, so a caller asks modeFor first and acts on the result. Failures reach whoever
 * awaits the task as exceptions.
 */
#include "core/updates/update_installer.h"

#include <QDir>
#include <QFileInfo>

#include "core/updates/update_refused.h"

namespace zelvon {

SystemUpdateInstaller::SystemUpdateInstaller(QString publisher, UpdatePlatform platform, DesktopOpener* opener,
                                             std::shared_ptr<InstallerSignatureCheck> signatureCheck)
    : _publisher(std::move(publisher))
    , _platform(std::move(platform))
    , _opener(opener)
    , _signatureCheck(std::move(signatureCheck)) {
    // A check passed in is kept on every platform; without one only Windows gets a default, and
    // elsewhere install goes straight to opening.
    if (!_signatureCheck && _platform.os == "windows")
        _signatureCheck = std::make_shared<AuthenticodeSignatureCheck>();
}

InstallMode SystemUpdateInstaller::modeFor(const UpdatePlatform& platform, const UpdateConfig& config) const {
    // Tested before the platform, so that a store install on macOS or Windows also gives none.
    if (config.storeInstall())
        return InstallMode::none;
    if (platform.os == "macos")
        return InstallMode::handOff;
    if (platform.os == "windows")
        return config.installerPublisher().isEmpty() ? InstallMode::revealOnly : InstallMode::handOff;
    if (platform.os == "linux")
        return InstallMode::revealOnly;
    return InstallMode::none;
}

QCoro::Task<> SystemUpdateInstaller::install(QString installerPath) {
    if (_signatureCheck) {
        auto checking = _signatureCheck->check(installerPath, _publisher);
        // An exception from the check leaves the coroutine here, before the opener is reached.
        co_await checking;
    }
    DesktopOpener& opener = _opener ? *_opener : DesktopOpener::defaultOpener();
    if (!opener.open(QUrl::fromLocalFile(QFileInfo(installerPath).absoluteFilePath())))
        throw UpdateRefused(UpdateRefusal::unsupported, QStringLiteral("The installer could not be opened."));
}

QCoro::Task<> SystemUpdateInstaller::reveal(QString installerPath) {
    const QString folder = QFileInfo(installerPath).absolutePath();
    DesktopOpener& opener = _opener ? *_opener : DesktopOpener::defaultOpener();
    if (!opener.open(QUrl::fromLocalFile(folder)))
        throw UpdateRefused(UpdateRefusal::unsupported,
                            QStringLiteral("The folder could not be opened. The update is in %1.")
                                .arg(QDir::toNativeSeparators(folder)));
    // Nothing is awaited here; this statement is what makes the function a coroutine.
    co_return;
}

} // namespace zelvon
