// Where an installation keeps its ops assets: the vendor tree under the
// installation prefix, the admin overrides under /etc/tessary/ops and the
// optional development tree under TESSARY_DEV_ASSETS. Apart from the tests of
// resolve_tool_impl_path, everything here only computes paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::ops {

inline constexpr std::string_view ADMIN_OPS_DIR = "/etc/tessary/ops";
inline constexpr std::string_view ADMIN_OPS_TOOLS_REGISTRY_PATH = "/etc/tessary/ops/tools.yaml";
inline constexpr std::string_view ADMIN_TOOLS_BIN_DIR = "/etc/tessary/ops/tools-bin";
inline constexpr std::string_view ADMIN_TOOLS_SPEC_DIR = "/etc/tessary/ops/tools-spec";
inline constexpr std::string_view ADMIN_USE_CASES_DIR = "/etc/tessary/ops/use-cases";

// Where /proc tells us the running executable is, fully resolved; empty when
// the host cannot tell.
std::string get_program_path();

// "/usr" or "/usr/local", from the components of the resolved program path.
std::string get_install_prefix(const std::optional<std::string>& program_path = std::nullopt);

// TESSARY_DEV_ASSETS, read at every call: absent when unset or blank, an
// absolute value as is, a relative one appended (not normalised) to the
// directory of the resolved program path.
std::optional<std::string> get_dev_assets_root(
    const std::optional<std::string>& program_path = std::nullopt);

// <prefix>/libexec/tessary/ops; the prefix defaults to get_install_prefix().
std::string get_vendor_ops_dir(const std::optional<std::string>& prefix = std::nullopt);
std::string get_vendor_ops_tools_registry_path(
    const std::optional<std::string>& prefix = std::nullopt);
std::string get_vendor_tools_dir(const std::optional<std::string>& prefix = std::nullopt);
std::string get_vendor_tools_spec_dir(const std::optional<std::string>& prefix = std::nullopt);
std::string get_vendor_use_cases_dir(const std::optional<std::string>& prefix = std::nullopt);

// <dev_root>/usr/libexec/tessary/ops, whatever the installation prefix.
std::string get_dev_vendor_ops_dir(const std::string& dev_root);
std::string get_dev_vendor_ops_tools_registry_path(const std::string& dev_root);
std::string get_dev_vendor_tools_dir(const std::string& dev_root);
std::string get_dev_vendor_tools_spec_dir(const std::string& dev_root);
// <dev_root>/etc/tessary/ops, the development twin of the admin directory.
std::string get_dev_ops_etc_dir(const std::string& dev_root);
std::string get_dev_ops_tools_registry_path(const std::string& dev_root);
std::string get_dev_tools_bin_dir(const std::string& dev_root);
std::string get_dev_ops_tools_spec_dir(const std::string& dev_root);

// The program for a tool implementation name: the first existing candidate
// of development override-style, development vendor-style and admin tools-bin,
// else the vendor path untested. Raises OSError when a candidate cannot be
// examined for a reason other than its absence.
std::string resolve_tool_impl_path(const std::string& impl,
                                   const std::optional<std::string>& prefix = std::nullopt,
                                   std::string_view admin_tools_bin_dir = ADMIN_TOOLS_BIN_DIR);

// What a path names, symbolic links followed.
enum class FileType { Absent, Regular, Directory, Other };

// Missing, reached through a non-directory or through a symbolic-link loop all
// count as Absent; any other failure to examine the path raises OSError.
FileType probe_file_type(const std::string& path);

// name appended to dir as a relative path; an absolute name replaces dir.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace tessary::ops
