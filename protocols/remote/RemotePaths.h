// Server paths as bytes, "/"-separated and absolute.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

// Where the mask of a listing starts in Path, the joined key of Specifier:
// at a "*" or "?" of the last name, and only when Specifier holds one
// (folder names hold them as bytes like any other); npos when there is none.
inline size_t RemoteMaskStart(const std::string& Path, const std::string& Specifier) {
  if (Specifier.find_first_of("*?") == std::string::npos) return std::string::npos;
  const size_t Slash = Path.rfind('/');
  return Path.find_first_of("*?", Slash == std::string::npos ? 0 : Slash + 1);
}

inline std::string RemoteJoin(const std::string& Folder, const std::string& Name) {
  return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}

// Path with "." and ".." resolved as written and doubled "/" gone; Above
// tells that a ".." climbed over "/". A server would resolve them itself,
// past any folder the caller meant to stay in.
inline std::string RemoteCleanPath(const std::string& Path, bool& Above) {
  Above = false;
  std::string Out;
  for (size_t At = 0; At <= Path.size();) {
    const size_t End = std::min(Path.find('/', At), Path.size());
    const std::string_view Part(Path.data() + At, End - At);
    if (Part == "..") {
      if (Out.empty())
        Above = true;
      else
        Out.erase(Out.rfind('/'));
    } else if (!Part.empty() && Part != ".") {
      Out += '/';
      Out += Part;
    }
    At = End + 1;
  }
  return Out.empty() ? "/" : Out;
}

// Whether Path has a "." or ".." step to resolve.
inline bool RemoteHasDotSteps(const std::string& Path) {
  for (size_t At = 0; At < Path.size();) {
    const size_t End = std::min(Path.find('/', At), Path.size());
    const size_t N = End - At;
    if ((N == 1 || N == 2) && Path.compare(At, N, std::string(N, '.')) == 0) return true;
    At = End + 1;
  }
  return false;
}

// The fields of a line of a record file, at each tab.
inline std::vector<std::string> SplitAtTabs(const std::string& Line) {
  std::vector<std::string> Out(1);
  for (const char C : Line)
    if (C == '\t')
      Out.emplace_back();
    else
      Out.back() += C;
  return Out;
}

// A byte any part of a URL carries as it is: a letter, a digit, "-", ".",
// "_" or "~" (the unreserved characters of RFC 3986).
inline bool UrlUnreserved(unsigned char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
         C == '.' || C == '_' || C == '~';
}

// A byte the remote services' URL paths carry only as "%XX": a control, a
// byte outside ASCII, a blank, or one of " # % & * + < > ? @ \ (each
// service adds its own).
inline bool UrlPathEncoded(unsigned char C) {
  return C < 0x20 || C >= 0x7F ||
         std::string_view(" \"#%&*+<>?@\\").find(char(C)) != std::string_view::npos;
}

// Path with every byte Encoded picks as "%XX" (upper-case hex), as a URL
// carries it.
inline std::string PercentEncodeWhere(const std::string& Path, bool (*Encoded)(unsigned char)) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string R;
  R.reserve(Path.size());
  for (const char Ch : Path) {
    const auto C = static_cast<unsigned char>(Ch);
    if (Encoded(C)) {
      R += '%';
      R += Hex[C >> 4];
      R += Hex[C & 15];
    } else {
      R += Ch;
    }
  }
  return R;
}
