// The client version, shown by --version and sent with every request.
#pragma once

namespace tessary {

inline constexpr const char* CLIENT_VERSION = "V6.2-13";

}  // namespace tessary
