// Server paths as bytes, "/"-separated and absolute.
#pragma once

#include <string>

// The folder of Path; "/" for a name at the top.
inline std::string RemoteParentOf(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos || Slash == 0) return "/";
  return Path.substr(0, Slash);
}

inline std::string RemoteNameOf(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

inline std::string RemoteJoin(const std::string& Folder, const std::string& Name) {
  return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}
