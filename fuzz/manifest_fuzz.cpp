// The update manifest check must accept or refuse every input with an UpdateRefused, never crash, and never
// hand out a manifest outside its limits. The first byte picks how the rest is used:
//   bit 0 clear: the rest is the manifest, signed here with the fuzz release key, so that parsing is reached;
//   bit 0 set:   the rest is the manifest, a zero byte, then the signature file as given;
//   bit 1:       a valid signature line is appended to a given signature file;
//   bit 2:       the build is windows-x64 instead of linux-x64;
//   bit 3:       an issue time was seen before (an hour before now).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <date/date.h>
#include <sodium.h>

#include "core/updates/manifest_verifier.h"
#include "crypto/keys.h"
#include "crypto/sodium.h"

using namespace zelvon;

namespace {

// 2027-01-15T08:00:00Z; the seeds are dated around it.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));

const SignKeyPair& releaseKey() {
    static const SignKeyPair key = SignKeyPair::fromSeed(Bytes(32, 0x5a));
    return key;
}

std::string signatureLine(ByteView manifest) {
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, manifest.data(), manifest.size(), releaseKey().privateKey().data());
    return toBase64Url(signature);
}

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loaded = loadSodiumNow();
    if (!loaded)
        std::abort();
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const ByteView rest(data + 1, size - 1);

    ByteView manifest = rest;
    std::string signatureFile;
    if ((mode & 1) == 0) {
        signatureFile = signatureLine(manifest) + "\n";
    } else {
        const auto* zero = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
        const std::size_t split = zero ? static_cast<std::size_t>(zero - rest.data()) : rest.size();
        manifest = rest.first(split);
        const ByteView given = split < rest.size() ? rest.subspan(split + 1) : ByteView();
        signatureFile.assign(given.begin(), given.end());
        if (mode & 2)
            signatureFile += "\n" + signatureLine(manifest);
    }
    const UpdatePlatform platform = (mode & 4) ? UpdatePlatform{"windows", "x64"} : UpdatePlatform{"linux", "x64"};
    const std::optional<TimePoint> newest =
        (mode & 8) ? std::optional<TimePoint>(kNow - std::chrono::hours(1)) : std::nullopt;

    const ManifestVerifier verifier({Bytes(31, 1), releaseKey().bytes()}, platform, "stable");
    try {
        const UpdateManifest m = verifier.verify(manifest, asBytes(signatureFile), newest, kNow);
        check(manifest.size() <= ManifestVerifier::kMaxManifestBytes);
        check(m.build() >= 1);
        check(m.issuedAt() <= kNow + std::chrono::hours(24));
        check(!newest || m.issuedAt() >= *newest);
        check(m.releaseNotes().size() <= 8000);
        check(m.allowedHosts().size() <= 8);
        check(m.artifacts().size() <= 8);
        const std::vector<std::string>& kinds = installerKinds(platform.os);
        for (const UpdateArtifact& a : m.artifacts()) {
            check(a.size >= 1 && a.size <= 1'073'741'824);
            check(a.sha256.size() == 32);
            check(a.url.scheme() == QStringLiteral("https") && !a.url.host().isEmpty() && a.url.userInfo().isEmpty());
            check(std::find(kinds.begin(), kinds.end(), a.kind) != kinds.end());
        }
        (void)m.isNewerThan(AppVersion{"1.0.0", 1});
    } catch (const UpdateRefused&) {
    }
    return 0;
}
