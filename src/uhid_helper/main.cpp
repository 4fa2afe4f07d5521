// zelvon-uhid-helper: the security key's device for one connection of the program. systemd starts it for each
// connection to its socket (zelvon-uhid.socket, Accept=yes) and hands it the connection; it serves that one
// connection and ends.
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <systemd/sd-daemon.h>

#include "uhid_helper/logind_sessions.h"
#include "uhid_helper/uhid_relay.h"

int main() {
    // A program that went away shows as a failed send, not as the end of this process.
    std::signal(SIGPIPE, SIG_IGN);
    if (sd_listen_fds(1) != 1) {
        std::fputs("zelvon-uhid-helper: runs from its socket unit zelvon-uhid.socket, one connection at a time\n",
                   stderr);
        return 2;
    }
    zelvon::uhid_helper::LogindSessions sessions;
    return zelvon::uhid_helper::serveConnection(SD_LISTEN_FDS_START, sessions,
                                                [] { return ::open("/dev/uhid", O_RDWR | O_CLOEXEC); });
}
