/*
 * Computes where the ops assets of an installation lie. The program's own path is resolved through
 * links and split into components to choose the prefix /usr or /usr/local, and the vendor
 * locations are joined under that prefix. The development root is read from TESSARY_DEV_ASSETS at
 * each call, and a relative value hangs off the program's directory. resolve_tool_impl_path is the
 * one place that touches the filesystem: it probes development and admin candidates in order with
 * probe_file_type and falls back to the untested vendor path.
 */
#include "ops/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "ops/file_access.h"

namespace tessary::ops {

namespace {

// The program path with every link followed; the text itself when it cannot
// be resolved (a loop), so that the prefix rule still has something to read.
std::string resolved_program_path(const std::optional<std::string>& program_path) {
  std::string path = program_path ? *program_path : get_program_path();
  // An empty path is returned as is, without resolving. get_install_prefix then sees no components
  // and falls back to /usr.
  if (path.empty()) return path;
  return resolve_real(path, false).value_or(path);
}

// Path components with the root "/" first, as the prefix rule counts them.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  // The root counts as a component of its own, so "/usr/bin/x" gives "/", "usr", "bin", "x": four
  // parts.
  if (starts_with(path, "/")) parts.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    // Empty parts from doubled slashes and "." parts are dropped, so "//usr//local/./bin" reads
    // like "/usr/local/bin". A ".." is kept here and must already be resolved away.
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = end + 1;
  }
  return parts;
}

// "tool" gives ".", "/tool" gives "/", and "/home/dev/dist/tool" gives "/home/dev/dist".
std::string dirname_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string prefix_or_default(const std::optional<std::string>& prefix) {
  return prefix ? *prefix : get_install_prefix();
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  // An absolute name wins over dir, so an absolute impl passed to resolve_tool_impl_path names the
  // same path in every candidate.
  if (starts_with(name, "/") || dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out(dir);
  // No second slash is added after a trailing one: "/srv/a/" and "etc" give "/srv/a/etc".
  if (!ends_with(out, "/")) out += '/';
  out += name;
  return out;
}

std::string get_program_path() {
  std::string buf(4096, '\0');
  // readlink does not write a terminating NUL and returns the byte count.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // A result that fills the whole buffer may be cut short, so it counts as unknown, like a
  // failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<std::size_t>(n));
  return resolve_real(buf, false).value_or(buf);
}

std::string get_install_prefix(const std::optional<std::string>& program_path) {
  std::vector<std::string> parts = components(resolved_program_path(program_path));
  auto is_bin = [](const std::string& s) { return s == "bin" || s == "sbin"; };
  // At least four parts means the program lies below bin or sbin, not that it is the directory
  // itself. "/usr/bin" alone has three parts and falls through to the default.
  if (parts.size() >= 4 && parts[0] == "/" && parts[1] == "usr" && is_bin(parts[2])) return "/usr";
  // "/usr/local/bin" has four parts and fails both tests, so only a program below it, at five or
  // more parts, gives "/usr/local".
  if (parts.size() >= 5 && parts[0] == "/" && parts[1] == "usr" && parts[2] == "local" &&
      is_bin(parts[3]))
    return "/usr/local";
  return "/usr";
}

std::optional<std::string> get_dev_assets_root(const std::optional<std::string>& program_path) {
  const char* raw = std::getenv("TESSARY_DEV_ASSETS");
  if (!raw) return std::nullopt;
  std::string value = trim(raw);
  if (value.empty()) return std::nullopt;
  if (starts_with(value, "/")) return value;
  // With program /home/dev/dist/tool, "../assets" becomes "/home/dev/dist/../assets",
  // unnormalised.
  return join_path(dirname_of(resolved_program_path(program_path)), value);
}

std::string get_vendor_ops_dir(const std::optional<std::string>& prefix) {
  return join_path(prefix_or_default(prefix), "libexec/tessary/ops");
}
std::string get_vendor_ops_tools_registry_path(const std::optional<std::string>& prefix) {
  return join_path(get_vendor_ops_dir(prefix), "tools.yaml");
}
std::string get_vendor_tools_dir(const std::optional<std::string>& prefix) {
  return join_path(get_vendor_ops_dir(prefix), "tools-bin");
}
std::string get_vendor_tools_spec_dir(const std::optional<std::string>& prefix) {
  return join_path(get_vendor_ops_dir(prefix), "tools-spec");
}
std::string get_vendor_use_cases_dir(const std::optional<std::string>& prefix) {
  return join_path(get_vendor_ops_dir(prefix), "use-cases");
}

std::string get_dev_vendor_ops_dir(const std::string& dev_root) {
  return join_path(dev_root, "usr/libexec/tessary/ops");
}
std::string get_dev_vendor_ops_tools_registry_path(const std::string& dev_root) {
  return join_path(get_dev_vendor_ops_dir(dev_root), "tools.yaml");
}
std::string get_dev_vendor_tools_dir(const std::string& dev_root) {
  return join_path(get_dev_vendor_ops_dir(dev_root), "tools-bin");
}
std::string get_dev_vendor_tools_spec_dir(const std::string& dev_root) {
  return join_path(get_dev_vendor_ops_dir(dev_root), "tools-spec");
}
std::string get_dev_ops_etc_dir(const std::string& dev_root) {
  return join_path(dev_root, "etc/tessary/ops");
}
std::string get_dev_ops_tools_registry_path(const std::string& dev_root) {
  return join_path(get_dev_ops_etc_dir(dev_root), "tools.yaml");
}
std::string get_dev_tools_bin_dir(const std::string& dev_root) {
  return join_path(get_dev_ops_etc_dir(dev_root), "tools-bin");
}
std::string get_dev_ops_tools_spec_dir(const std::string& dev_root) {
  return join_path(get_dev_ops_etc_dir(dev_root), "tools-spec");
}

FileType probe_file_type(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // These errors mean nothing usable is there: a missing entry, a path through a regular file,
    // or too many links. Any other error, such as a denied search permission or a name too long,
    // is raised.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return FileType::Absent;
    raise_os_error(path);
  }
  if (S_ISREG(st.st_mode)) return FileType::Regular;
  if (S_ISDIR(st.st_mode)) return FileType::Directory;
  return FileType::Other;
}

std::string resolve_tool_impl_path(const std::string& impl,
                                   const std::optional<std::string>& prefix,
                                   std::string_view admin_tools_bin_dir) {
  std::vector<std::string> candidates;
  // Development candidates come first and only while TESSARY_DEV_ASSETS is set and not blank, the
  // override-style tree before the vendor-style one.
  if (std::optional<std::string> dev_root = get_dev_assets_root()) {
    candidates.push_back(join_path(get_dev_tools_bin_dir(*dev_root), impl));
    candidates.push_back(join_path(get_dev_vendor_tools_dir(*dev_root), impl));
  }
  candidates.push_back(join_path(admin_tools_bin_dir, impl));
  // The first candidate that exists wins, even if it is a directory or not executable, so the
  // install check can report what kind of entry it is.
  for (const std::string& candidate : candidates)
    if (probe_file_type(candidate) != FileType::Absent) return candidate;
  // The vendor path is returned without probing. For an absolute impl this is the impl itself.
  return join_path(get_vendor_tools_dir(prefix), impl);
}

}  // namespace tessary::ops
