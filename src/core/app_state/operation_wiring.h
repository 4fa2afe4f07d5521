// Joins the operation groups of the state where one group still calls another through a hook slot: opening the
// vault runs the refresh, polls the access requests and seeds the demo server; the refresh hands the listed items
// to the trash, polls the requests and starts key maintenance; creating an organization keys its groups. The
// program calls it once on its state; tests of one group leave the slots to their own stand-ins.
#pragma once

namespace zelvon {

class AppState;

// Installs every slot that is still empty; slots set before are kept.
void connectOperationGroups(AppState& state);

} // namespace zelvon
