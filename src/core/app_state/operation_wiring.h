// Joins the operation groups of the state where an earlier group calls a later one through a hook slot: opening
// the vault runs the refresh and reads the side data, the refresh signs an ended access out. The program calls it
// once on its state; tests of one group leave the slots to their own stand-ins.
#pragma once

namespace zelvon {

class AppState;

// Installs every slot that is still empty; slots set before are kept.
void connectOperationGroups(AppState& state);

} // namespace zelvon
