// The single-instance layer: one running instance of the program per user; a later start finds the running
// instance's main window and asks it to show itself, or to open quick search.
#pragma once

#include <functional>
#include <memory>

#include <QString>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace zelvon {

// What a later start asks of the running instance.
enum class InstanceRequest {
    reopen,      // show the main window
    quickSearch, // open the quick-search window
};

class SingleInstance {
public:
    enum class Claim {
        first,          // this process is the only instance
        alreadyRunning, // another instance holds the claim
        unavailable,    // the claim could not be made at all; run unprotected
    };

    virtual ~SingleInstance() = default;

    // Claims the instance for this process; a successful claim lasts as long as the process.
    virtual Claim claim() = 0;
    // One attempt to find the running instance's main window; true when it was found.
    virtual bool findRunningWindow() = 0;
    // Lets the found window's process take the foreground.
    virtual void allowForeground() = 0;
    // Sends the request to the found window; false when it could not be sent.
    virtual bool postRequest(InstanceRequest request) = 0;
    // Shows, restores and raises the found window without a message.
    virtual void showRunningWindow() = 0;
    // First instance: makes this process's main window findable; every request that arrives runs onRequest.
    virtual bool listen(std::function<void(InstanceRequest)> onRequest) = 0;
};

// Linux: a lock file for the claim, and a local socket that stands for the main window. Both live in the
// user's private runtime folder, so only the same user can take the claim or send the message. Without a
// runtime folder they live in a folder of this user's own below the temporary folder ("zelvon-<uid>", mode
// 0700). A folder that is not this user's, or that others may write to, is refused: the claim is then
// unavailable and the program runs without it, so that no other user can keep it from starting.
class LocalSingleInstance final : public SingleInstance {
public:
    static constexpr const char* instanceName = "com.brindlemor.zelvon.instance";
    static constexpr const char* reopenMessage = "com.brindlemor.zelvon.reopen";
    static constexpr const char* quickSearchMessage = "com.brindlemor.zelvon.quick-search";

    // folder: where the lock file and the socket live; empty means the user's runtime folder.
    explicit LocalSingleInstance(QString folder = {});

    // The folder used when none is given: XDG_RUNTIME_DIR, else "zelvon-<uid>" in the temporary folder.
    static QString defaultFolder();
    // Makes sure the folder is fit to hold the claim: created (mode 0700) when missing, a real folder (not
    // a link), owned by this user and open to nobody else for writing. Answers false for anything else.
    static bool preparePrivateFolder(const QString& folder);
    ~LocalSingleInstance() override;

    Claim claim() override;
    bool findRunningWindow() override;
    void allowForeground() override;
    bool postRequest(InstanceRequest request) override;
    void showRunningWindow() override;
    bool listen(std::function<void(InstanceRequest)> onRequest) override;

    QString lockFilePath() const;
    QString windowSocketPath() const;

private:
    void _accept();

    QString _folder;
    std::unique_ptr<QLockFile> _lock;
    std::unique_ptr<QLocalSocket> _found;
    std::unique_ptr<QLocalServer> _server;
    std::function<void(InstanceRequest)> _onRequest;
};

} // namespace zelvon
