/*
 * Holds the single set of service slots, created on first use.
 */
#include "app/entry_services.h"

namespace zelvon {

EntryServices& entryServices() {
    static EntryServices services;
    return services;
}

} // namespace zelvon
