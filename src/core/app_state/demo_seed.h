// The sample data of the demo: on the first entry into a fresh demo server's vault, a team's vault is built
// through the application state's own operations (organization, admissions, groups, items, approvals, servers),
// and through the demo server's seeding operations for what other people would have done (colleagues and their
// requests, another person's organization, further devices). Every sample secret is sealed as a real one is.
#pragma once

#include <memory>

#include <QCoroTask>
#include <QString>

namespace zelvon {

class AppState;
class MockZelvonApi;

// The texts of the sample data that other parts of the demo (and its tests) refer to.
namespace demo_sample {
inline const QString organizationName = QStringLiteral("Brightwater Analytics");
inline const QString domain = QStringLiteral("brightwater.example");
inline const QString firstColleague = QStringLiteral("Maya Okafor");
inline const QString secondColleague = QStringLiteral("Tom Lindqvist");
inline const QString thirdColleague = QStringLiteral("Riley Chen");
inline const QString fourthColleague = QStringLiteral("Sam Patel");
inline const QString infrastructureGroup = QStringLiteral("Infrastructure");
inline const QString supportGroup = QStringLiteral("Support");
inline const QString sharedPassword = QStringLiteral("smpl-Birch-Hollowed-27");
inline const QString payrollReason = QStringLiteral("Need to correct the March payslip for a new starter.");
inline const QString bastionReason = QStringLiteral("Rotating the bastion host keys after the audit.");
} // namespace demo_sample

// Refreshes the unlocked account and fills the demo server with the sample data. The server makes every record
// in a fixed order; steps that do not depend on each other (the first refresh and the organization, the two
// groups, the items and the colleagues joining the groups, the bastion key and the deploy key's servers) run
// together, started in their order. No refresh runs beside a write whose result its listing could undo. The
// state must be unlocked with a signed-in user. A failing step ends the seed and passes the failure on, once the
// steps started with it have ended; what was made before it stays. A seed that succeeds ends with a refresh that
// lists everything it made.
QCoro::Task<> seedDemo(AppState& state, std::shared_ptr<MockZelvonApi> demo);

} // namespace zelvon
