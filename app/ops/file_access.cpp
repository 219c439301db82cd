#include "ops/file_access.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "common/env.h"
#include "common/text.h"

namespace tessary::ops {

namespace {

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string child_of(const std::string& path, std::string_view name) {
  std::string out = path;
  if (out != "/") out += '/';
  out += name;
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> user_home(std::string_view user) {
  if (user.empty()) {
    std::string home = home_dir();
    if (home.empty()) return std::nullopt;
    return home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  std::string name(user);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> current_dir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

// Walks components left to right on top of an already canonical path.
class Resolver {
 public:
  explicit Resolver(bool strict) : strict_(strict) {}

  // Appends rest to path, resolving links; false on a loop or a failure.
  bool join(std::string& path, std::string_view rest) {
    for (std::string_view name : path_parts(rest)) {
      if (name == "..") {
        path = parent_of(path);
        continue;
      }
      std::string next = child_of(path, name);
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        if (strict_) return false;
        path = std::move(next);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        path = std::move(next);
        continue;
      }
      auto known = seen_.find(next);
      if (known != seen_.end()) {
        // Still being resolved: we came round to it again.
        if (!known->second) return false;
        path = *known->second;
        continue;
      }
      seen_[next] = std::nullopt;
      std::optional<std::string> target = read_link(next);
      if (!target || nesting_ >= MAX_LINK_NESTING) return false;
      std::string resolved = starts_with(*target, "/") ? "/" : path;
      ++nesting_;
      bool ok = join(resolved, *target);
      --nesting_;
      if (!ok) return false;
      seen_[next] = resolved;
      path = std::move(resolved);
    }
    return true;
  }

 private:
  bool strict_;
  int nesting_ = 0;
  // Links met so far: their resolution, or absent while it is in progress.
  std::map<std::string, std::optional<std::string>> seen_;
};

}  // namespace

std::optional<std::string> resolve_real(std::string_view p, bool strict) {
  if (p.find('\0') != std::string_view::npos) return std::nullopt;
  std::string expanded(p);
  if (starts_with(p, "~")) {
    std::size_t slash = p.find('/');
    std::string_view user = p.substr(1, slash == std::string_view::npos ? p.size() - 1 : slash - 1);
    std::optional<std::string> home = user_home(user);
    if (!home) return std::nullopt;
    expanded = *home + std::string(slash == std::string_view::npos ? "" : p.substr(slash));
  }
  std::string path = "/";
  if (!starts_with(expanded, "/")) {
    std::optional<std::string> cwd = current_dir();
    if (!cwd || !starts_with(*cwd, "/")) return std::nullopt;
    path = *cwd;
  }
  Resolver resolver(strict);
  if (!resolver.join(path, expanded)) return std::nullopt;
  return path;
}

bool _is_under(std::string_view path_real, std::string_view dir_real) {
  bool path_abs = starts_with(path_real, "/");
  bool dir_abs = starts_with(dir_real, "/");
  if (path_abs != dir_abs) return false;
  std::vector<std::string_view> req_parts = path_parts(path_real);
  std::vector<std::string_view> dir_parts = path_parts(dir_real);
  if (req_parts == dir_parts) return true;
  std::string common = path_abs ? "/" : "";
  for (std::size_t i = 0; i < req_parts.size() && i < dir_parts.size(); ++i) {
    if (req_parts[i] != dir_parts[i]) break;
    if (i > 0) common += '/';
    common += req_parts[i];
  }
  return common == dir_real;
}

bool policy_allowed(std::string_view req_real, const std::vector<std::string>& allow_dirs,
                    const std::vector<std::string>& deny_dirs) {
  for (const std::string& entry : deny_dirs) {
    std::optional<std::string> dir = resolve_real(entry, false);
    if (dir && _is_under(req_real, *dir)) return false;
  }
  for (const std::string& entry : allow_dirs) {
    std::optional<std::string> dir = resolve_real(entry, false);
    if (dir && _is_under(req_real, *dir)) return true;
  }
  return false;
}

}  // namespace tessary::ops
