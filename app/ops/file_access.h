// File access of the built-in security tool: the path policy that decides
// which files may be read. Nothing here writes to the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::ops {

// Nesting of symbolic links, one inside another's target, that resolution
// follows before it gives up; guards the stack against pathological chains.
inline constexpr int MAX_LINK_NESTING = 1000;

// The canonical form of p: "~" and "~user" expanded, absolute, every link
// resolved, no ".", "..", repeated or trailing "/". Strict requires every
// component to exist and be reachable; non-strict keeps the unresolvable rest
// as written. Absent on a link loop or any other failure; never raises.
std::optional<std::string> resolve_real(std::string_view p, bool strict);

// True when path_real is dir_real or lies below it, by whole components.
bool _is_under(std::string_view path_real, std::string_view dir_real);

// Whether the canonical req_real may be read: no deny entry covers it and an
// allow entry does. Entries are resolved non-strictly at every call; an empty
// allow list allows nothing.
bool policy_allowed(std::string_view req_real, const std::vector<std::string>& allow_dirs,
                    const std::vector<std::string>& deny_dirs);

}  // namespace tessary::ops
