/*
 * Asks logind, seat by seat, which user is active there and keeps those whose session passes the
 * local-user check. A failed query about a seat or its session leaves that user out, so errors
 * shorten the list and never add to it.
 */
#include "uhid_helper/logind_sessions.h"

#include <cstdlib>
#include <cstring>

#include <systemd/sd-login.h>

namespace zelvon::uhid_helper {

namespace {

// A text that sd-login allocated, freed when the scope ends.
struct SdText {
    char* text = nullptr;
    ~SdText() { std::free(text); }
};

bool isLocalUserSession(const char* session) {
    if (sd_session_is_active(session) <= 0 || sd_session_is_remote(session) != 0)
        return false;
    SdText kind;
    return sd_session_get_class(session, &kind.text) >= 0 && kind.text && std::strcmp(kind.text, "user") == 0;
}

} // namespace

std::vector<uid_t> LogindSessions::activeUsers() {
    std::vector<uid_t> users;
    char** seats = nullptr;
    // A negative count means failure: the loop is skipped and the result is empty.
    const int count = sd_get_seats(&seats);
    for (int i = 0; i < count; ++i) {
        SdText seat{seats[i]};
        SdText session;
        uid_t user = 0;
        if (sd_seat_get_active(seat.text, &session.text, &user) >= 0 && session.text &&
            isLocalUserSession(session.text))
            users.push_back(user);
    }
    std::free(seats);
    return users;
}

} // namespace zelvon::uhid_helper
