// How the desktop knows the program: one application id for its desktop entry, icon, metadata, autostart entry
// and window; the name of the installed executable; and the switch with which a launcher opens quick search.
// The files in packaging/linux/ use the same names.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zelvon::desktop_identity {

// Reverse-DNS application id: "<id>.desktop" is the desktop entry, "<id>" the icon and the metadata's id.
inline constexpr std::string_view applicationId = "com.zelvon.Zelvon";
// The installed program, as entries that start it name it (found on the search path, never a build's folder).
inline constexpr std::string_view programName = "zelvon";
// Opens quick search: a first start opens it once the vault's state is known, a later start asks the running
// instance to open it.
inline constexpr std::string_view quickSearchSwitch = "--quick-search";

// Whether the arguments ask for quick search (the switch as a whole argument; the program name may be among them).
inline bool asksForQuickSearch(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), quickSearchSwitch) != arguments.end();
}

} // namespace zelvon::desktop_identity
