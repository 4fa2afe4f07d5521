// The local sessions as systemd-logind knows them.
#pragma once

#include "uhid_helper/uhid_relay.h"

namespace zelvon::uhid_helper {

class LogindSessions final : public LocalSessions {
public:
    // For each seat, the user of its active session when that session is an active, local user session (not a
    // greeter's, not a remote one).
    std::vector<uid_t> activeUsers() override;
};

} // namespace zelvon::uhid_helper
