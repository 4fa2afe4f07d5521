// The readers of server answers over any JSON text read through the bounded reader: each answer reads or is
// refused as malformed (RecordTypeError), never a crash, however the answer nests.
#include <cstdint>
#include <string_view>

#include "base/json_parse.h"
#include "core/api/wire_decoders.h"
#include "core/records/json_read.h"

using namespace zelvon;

namespace {

// Takes one reader call per use, so a refusal ends that call alone and the readers after it still
// see the same answer. The result is dropped. An exception of another type is not caught here and
// leaves the fuzz target, which the fuzzer reports as a crash.
template <typename F> void tolerate(F&& read) {
    try {
        read();
    } catch (const RecordTypeError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input has no terminating zero, so the view carries its length.
    const Json answer = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (answer.is_discarded())
        return 0;
    // A fixed instant instead of the clock, so that a saved input gives the same result on each
    // replay.
    const TimePoint now{std::chrono::seconds(1'700'000'000)};
    const QString org = QStringLiteral("o1");
    // Stands outside the object check, so it meets JSON of any type: the input [1] reaches this
    // reader and none of those below.
    tolerate([&] { wire::role(answer); });
    // Readers of objects that the caller has checked to be objects.
    if (answer.is_object()) {
        tolerate([&] { wire::text(answer, "id"); });
        tolerate([&] { wire::optionalText(answer, "name"); });
        tolerate([&] { wire::twoFactor(answer); });
        tolerate([&] { wire::recoveryCodes(answer); });
        tolerate([&] { wire::accountKeyCopies(answer); });
        tolerate([&] { wire::targets(answer); });
        tolerate([&] { wire::isInvitedRow(answer); });
        tolerate([&] { wire::isDeviceCleared(answer); });
        tolerate([&] { wire::listingSummary(answer); });
        tolerate([&] { wire::trust(answer); });
        tolerate([&] { wire::groupKeyGrants(answer); });
        tolerate([&] { wire::minApprovals(answer); });
        // Both arguments are the same answer, so one input exercises both without having to be
        // split in two.
        tolerate([&] { wire::recoveryStatus(answer, answer); });
        tolerate([&] { wire::orgDeviceRequest(answer, org); });
        tolerate([&] { wire::member(answer); });
        tolerate([&] { wire::recoveryVaultCopy(answer); });
        tolerate([&] { wire::pendingInvitation(answer); });
        tolerate([&] { wire::user(answer); });
        tolerate([&] { wire::device(answer); });
        tolerate([&] { wire::item(answer); });
        tolerate([&] { wire::vault(answer); });
        tolerate([&] { wire::release(answer, now, 300); });
        tolerate([&] { wire::rotationItem(answer); });
        tolerate([&] { wire::deletedItem(answer); });
        tolerate([&] { wire::releaseEntry(answer); });
        tolerate([&] { wire::accessRequest(answer); });
        tolerate([&] { wire::securityAlert(answer); });
        tolerate([&] { wire::totpCode(answer, now); });
        tolerate([&] { wire::totpEscrowKey(answer); });
        tolerate([&] { wire::sshAuthority(answer); });
        tolerate([&] { wire::sshCertificate(answer); });
        tolerate([&] { wire::recoverySession(answer, org); });
    }
    // Refused answers end here too: zero lets the fuzzer keep the input in its corpus.
    return 0;
}
