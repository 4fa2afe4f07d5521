// Tests on a real X server: a virtual display (Xvfb) and peer programs on it. A peer is the test program itself,
// started again with one disabled test selected, that reads commands line by line on its standard input and
// answers each on its standard output behind a prefix of its own.
#pragma once

#include <chrono>
#include <functional>

#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>

namespace zelvon::test {

// Text passed on a command line or an answer line, in base64 so that spaces and any character survive.
QString lineEncoded(const QString& text);
QString lineDecoded(const QString& text);

// A virtual X display for the life of the object.
class VirtualDisplay {
public:
    VirtualDisplay() = default;
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    static bool available();
    // Starts Xvfb with one screen of this size; false, with the reason, when it does not come up.
    bool start(QSize size, QString* whyNot);
    // ":<n>", once started.
    QString name() const { return _name; }

private:
    QProcess _xvfb;
    QString _name;
};

// The peer's side: answers a line, and turns the event loop while it hands each command line to `handle` until
// it answers false, its input ends or `limit` has passed.
void peerAnswer(const char* prefix, const QString& line);
void servePeerCommands(const std::function<bool(const QString&)>& handle, std::chrono::milliseconds limit);

// The test's side of one peer.
class PeerProgram {
public:
    PeerProgram(const char* enablingVariable, const char* replyPrefix, std::chrono::milliseconds replyLimit);
    ~PeerProgram();
    PeerProgram(const PeerProgram&) = delete;
    PeerProgram& operator=(const PeerProgram&) = delete;

    // Starts this test program on `display` running only `peerTest`, with `extra` added to its environment; the
    // peer's first answer.
    QString start(const QString& display, const QString& peerTest, const QProcessEnvironment& extra = {});
    // The next answer, or empty when none comes in time or the peer ended.
    QString nextReply();
    QString ask(const QString& command);
    // Asks the peer to quit and waits for it; killed when it does not.
    void stop();
    QProcess::ProcessState state() const { return _process.state(); }
    QString errors() { return QString::fromUtf8(_process.readAllStandardError()); }

private:
    QProcess _process;
    const char* _variable;
    const char* _prefix;
    std::chrono::milliseconds _limit;
};

} // namespace zelvon::test
