/*
 * Splits paths and lists directories with plain string work and readdir.
 */
#include "common/PathUtils.h"

#include <dirent.h>

#include <algorithm>

std::pair<std::string, std::string> splitPath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"./", path};
  // The slash stays with the directory, so joining both parts gives the path back; "a/b/" yields
  // {"a/b/", ""}.
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::vector<std::string> listDirectory(const std::string& directory) {
  std::vector<std::string> paths;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return paths;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") paths.push_back(directory + "/" + name);
  }
  closedir(dir);
  // readdir promises no order.
  std::sort(paths.begin(), paths.end());
  return paths;
}
