/*
 * Cleans paths as text, follows their symbolic links and tests whether one lies inside another.
 * The textual cleanup works on the string alone; link resolution applies it first, then walks the
 * components with lstat and readlink. Containment and relative paths both resolve their two
 * arguments and compare the component lists. Nothing is cached, so a result holds for the file
 * system as it was during the call.
 */
#include "config/PathResolution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace marquelle::paths {
namespace {

constexpr int kMaximumLinks = 40;  // as the kernel allows in one lookup

// Empty pieces are dropped, which is how leading, repeated and trailing slashes vanish: "/a//b/"
// gives "a" and "b". After a trailing slash, start equals the size, where substr is still valid
// and returns an empty piece.
void appendSplit(std::string_view path, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) {
      out.emplace_back(piece);
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
}

std::string join(const std::vector<std::string>& parts, bool absolute) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty() || absolute) {
      out += '/';
    }
    out += part;
  }
  // Reached with no parts, as after "a/..": the result must still be a usable path.
  if (out.empty()) {
    return absolute ? "/" : ".";
  }
  return out;
}

std::optional<std::string> readLink(const std::string& path, std::size_t sizeHint) {
  // The extra byte lets a link of the hinted length leave room in the buffer. Some file systems,
  // such as procfs, report size 0, hence the fixed start.
  std::string target(sizeHint > 0 ? sizeHint + 1 : 256, '\0');
  while (true) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      return std::nullopt;
    }
    // readlink cuts a long target without an error, so only a result shorter than the buffer is
    // known to be whole. A full one is read again with twice the room.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  appendSplit(path, out);
  return out;
}

std::string standardized(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  for (auto& piece : components(path)) {
    if (piece == ".") {
      continue;
    }
    if (piece == "..") {
      // ".." cancels a real name only. Leading ones in a relative path pile up, so "../../a" stays
      // as it is, while "/../a" becomes "/a".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(std::move(piece));
      }
      continue;
    }
    kept.push_back(std::move(piece));
  }
  return join(kept, absolute);
}

std::string lastComponent(std::string_view path) {
  const auto parts = components(path);
  return parts.empty() ? std::string(path.empty() ? "" : "/") : parts.back();
}

std::optional<std::string> resolved(std::string_view path) {
  std::string absolute(path);
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code error;
    const auto base = std::filesystem::current_path(error);
    if (error) {
      return std::nullopt;
    }
    absolute = base.string() + "/" + absolute;
  }
  // Components still to walk, the next one last.
  std::vector<std::string> pending = components(standardized(absolute));
  std::reverse(pending.begin(), pending.end());
  std::vector<std::string> done;
  int links = 0;
  while (!pending.empty()) {
    std::string piece = std::move(pending.back());
    pending.pop_back();
    if (piece == ".") {
      continue;
    }
    if (piece == "..") {  // only link targets bring these
      // done holds no unresolved links, so dropping its last entry gives the real parent folder.
      if (!done.empty()) {
        done.pop_back();
      }
      continue;
    }
    done.push_back(std::move(piece));
    const std::string current = join(done, true);
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      continue;  // a plain entry, or one that does not exist (kept as written)
    }
    // A link, dangling or not: what it points to is what opening the path reaches.
    if (++links > kMaximumLinks) {
      return std::nullopt;
    }
    const auto target = readLink(current, static_cast<std::size_t>(info.st_size));
    if (!target || target->empty()) {
      return std::nullopt;
    }
    // The target replaces the link's own name and is read from the folder holding it. With "/a/l"
    // pointing to "../b", done goes back to "a", ".." empties it and the result is "/b".
    done.pop_back();
    if (target->front() == '/') {
      done.clear();
    }
    auto targetParts = components(*target);
    // Inserted in reverse, so the target's first component is walked next, ahead of what remained
    // of the path.
    pending.insert(pending.end(), std::make_move_iterator(targetParts.rbegin()),
                   std::make_move_iterator(targetParts.rend()));
  }
  return join(done, true);
}

namespace {

std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> resolvedPair(std::string_view base,
                                                                                          std::string_view child) {
  const auto resolvedBase = resolved(base);
  const auto resolvedChild = resolved(child);
  if (!resolvedBase || !resolvedChild) {
    return std::nullopt;
  }
  auto baseParts = components(*resolvedBase);
  auto childParts = components(*resolvedChild);
  // The size test must come first: std::equal reads as many child parts as the base has.
  if (childParts.size() < baseParts.size() || !std::equal(baseParts.begin(), baseParts.end(), childParts.begin())) {
    return std::nullopt;
  }
  return std::pair{std::move(baseParts), std::move(childParts)};
}

}  // namespace

bool isContained(std::string_view candidate, std::string_view folder) {
  return resolvedPair(folder, candidate).has_value();
}

std::optional<std::string> relativePath(std::string_view base, std::string_view child) {
  const auto pair = resolvedPair(base, child);
  if (!pair) {
    return std::nullopt;
  }
  std::vector<std::string> rest(pair->second.begin() + static_cast<std::ptrdiff_t>(pair->first.size()),
                                pair->second.end());
  // join would turn an empty list into ".", so the same-folder case is answered separately.
  return rest.empty() ? std::string() : join(rest, false);
}

}  // namespace marquelle::paths
