// What the program may do with a downloaded and verified installer: hand it to the operating system (after the
// installer's own code signature was checked where the system has one), only show the folder that holds it, or
// nothing at all for a packaged install that its store or package manager updates.
#pragma once

#include <memory>

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include "base/desktop_opener.h"
#include "core/updates/installer_signature.h"
#include "core/updates/update_config.h"

namespace zelvon {

enum class InstallMode {
    handOff,    // check the installer's code signature, then open it with the operating system
    revealOnly, // open the folder that holds the download; the user starts it
    none,       // neither download nor open installers; only report that a newer version exists
};

class UpdateInstaller {
public:
    virtual ~UpdateInstaller() = default;
    virtual InstallMode modeFor(const UpdatePlatform& platform, const UpdateConfig& config) const = 0;
    // Hands a verified installer to the operating system; refuses with UpdateRefused.
    virtual QCoro::Task<> install(QString installerPath) = 0;
    // Opens the folder that holds the installer; refuses with UpdateRefused.
    virtual QCoro::Task<> reveal(QString installerPath) = 0;
};

// The installer actions of the running system.
class SystemUpdateInstaller final : public UpdateInstaller {
public:
    // `publisher`: the subject a Windows installer's signing certificate must name. The opener and the signature
    // check default to the installed opener and the check of the running system.
    SystemUpdateInstaller(QString publisher, UpdatePlatform platform, DesktopOpener* opener = nullptr,
                          std::shared_ptr<InstallerSignatureCheck> signatureCheck = nullptr);

    const QString& publisher() const { return _publisher; }

    // Store install: none. macOS: hand-off. Windows: hand-off with a publisher, else reveal only. Linux: reveal
    // only. Anything else: none.
    InstallMode modeFor(const UpdatePlatform& platform, const UpdateConfig& config) const override;
    // Checks the installer's signature where the platform has one, then opens the installer. The program neither
    // waits for the installer nor quits.
    QCoro::Task<> install(QString installerPath) override;
    QCoro::Task<> reveal(QString installerPath) override;

private:
    QString _publisher;
    UpdatePlatform _platform;
    DesktopOpener* _opener;
    std::shared_ptr<InstallerSignatureCheck> _signatureCheck;
};

} // namespace zelvon
