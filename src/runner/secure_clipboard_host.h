// The runner's side of the secure-clipboard channel: puts a secret that the application sends on the system
// clipboard with the marks that keep it out of clipboard histories, and answers whether that worked. It keeps
// no timer and no copy of the text: the application clears the clipboard itself.
#pragma once

#include <memory>
#include <string>

#include "platform/method_channel.h"

namespace zelvon {

class ChannelMessenger;
class Clipboard;

class SecureClipboardHost {
public:
    static constexpr const char* channelName = "zelvon/secure_clipboard";

    // Creates the process-wide host on the messenger and installs its handler. Creating it again replaces
    // (and destroys) the previous one. The clipboard must outlive the host.
    static SecureClipboardHost& create(ChannelMessenger& messenger, Clipboard& clipboard);
    // The host made last, or null.
    static SecureClipboardHost* current();
    // Ends the process-wide host (its handler goes with it).
    static void destroy();

    SecureClipboardHost(ChannelMessenger& messenger, Clipboard& clipboard);
    SecureClipboardHost(const SecureClipboardHost&) = delete;
    SecureClipboardHost& operator=(const SecureClipboardHost&) = delete;

    // "copySecret" with a map holding a string "text": answers the bool of writeSecret. Everything else gets
    // the not-implemented answer. "expiresInMs" is never read.
    void handleMethodCall(const MethodCall& call, MethodResult result);
    // Puts the UTF-8 text on the clipboard as a marked secret (bytes that are not UTF-8 become U+FFFD).
    bool writeSecret(const std::string& text);

private:
    MethodChannel _channel;
    Clipboard& _clipboard;
};

} // namespace zelvon
