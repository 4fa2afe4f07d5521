// Loaded into the tests' own sshd only (LD_PRELOAD, set by SshdFixture): the password sign-in tests get an account
// of their own without a system account, a change to /etc/passwd or /etc/shadow, or PAM. For the one account name
// the fixture gives, the user and shadow lookups answer an entry made from the fixture's settings: its user and
// group ids, its home folder, /bin/sh, and the hash of the fixture's random password (read from a file only the
// fixture's user can read). Every other name goes to the C library. The settings come from sshd's environment,
// which it keeps when it re-runs itself for a connection and does not hand on to the sessions it starts.
#include <crypt.h>
#include <dlfcn.h>
#include <pwd.h>
#include <shadow.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct ShimAccount {
    bool ready = false;
    char name[256] = {};
    char home[4096] = {};
    char shell[16] = "/bin/sh";
    char placeholder[2] = "x";
    char empty[1] = "";
    char hash[CRYPT_OUTPUT_SIZE] = {};
    passwd user{};
    spwd shadow{};
};

ShimAccount shimAccount;
std::once_flag shimOnce;

// Copies the value of an environment variable; false when it is missing, empty or too long.
bool shimCopy(const char* variable, char* out, std::size_t room) {
    const char* value = std::getenv(variable);
    if (!value || !*value || std::strlen(value) >= room)
        return false;
    std::strcpy(out, value);
    return true;
}

// The password in the file the fixture names, without a final line feed; false when it cannot be read.
bool shimReadPassword(char* out, std::size_t room) {
    const char* path = std::getenv("ZELVON_TEST_SSHD_PASSWORD_FILE");
    std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file)
        return false;
    const std::size_t length = std::fread(out, 1, room - 1, file);
    std::fclose(file);
    out[length] = '\0';
    if (length > 0 && out[length - 1] == '\n')
        out[length - 1] = '\0';
    return out[0] != '\0';
}

void shimLoad() {
    ShimAccount& a = shimAccount;
    const char* uid = std::getenv("ZELVON_TEST_SSHD_UID");
    const char* gid = std::getenv("ZELVON_TEST_SSHD_GID");
    char password[256] = {};
    const bool readable = shimReadPassword(password, sizeof password);
    crypt_data data{};
    const char* hashed = readable ? crypt_r(password, "$6$zelvontestsshd$", &data) : nullptr;
    std::memset(password, 0, sizeof password);
    if (!hashed || hashed[0] == '*' || std::strlen(hashed) >= sizeof a.hash || !uid || !gid ||
        !shimCopy("ZELVON_TEST_SSHD_USER", a.name, sizeof a.name) ||
        !shimCopy("ZELVON_TEST_SSHD_HOME", a.home, sizeof a.home))
        return;
    std::strcpy(a.hash, hashed);
    a.user = passwd{a.name,
                    a.placeholder,
                    static_cast<uid_t>(std::strtoul(uid, nullptr, 10)),
                    static_cast<gid_t>(std::strtoul(gid, nullptr, 10)),
                    a.empty,
                    a.home,
                    a.shell};
    // Never changed, never expiring, no warning or inactivity period.
    a.shadow = spwd{a.name, a.hash, -1, -1, -1, -1, -1, -1, ~0UL};
    a.ready = true;
}

bool shimIsAccount(const char* name) {
    std::call_once(shimOnce, shimLoad);
    return name && shimAccount.ready && std::strcmp(name, shimAccount.name) == 0;
}

template <typename F> F shimNext(const char* symbol) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) passwd* getpwnam(const char* name) {
    if (shimIsAccount(name))
        return &shimAccount.user;
    static const auto next = shimNext<passwd* (*)(const char*)>("getpwnam");
    return next ? next(name) : nullptr;
}

__attribute__((visibility("default"))) spwd* getspnam(const char* name) {
    if (shimIsAccount(name))
        return &shimAccount.shadow;
    static const auto next = shimNext<spwd* (*)(const char*)>("getspnam");
    return next ? next(name) : nullptr;
}

} // extern "C"
