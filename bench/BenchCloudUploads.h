// The upload round the cloud side benchmarks share: a set of small files of
// bytes of their own, uploaded over as many connections of one job as the
// drive allows, checked against the service's dump, and the table of the
// program's times next to another client's.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "OrbProtocol.h"
#include "QVExceptionReport.h"
#include "QVJSON.h"
#include "QVMD5Utils.h"
#include "QVWideStrings.h"

namespace bench_uploads {

// The content of file K: Size bytes of its own.
inline std::string Content(int K, int Size) {
  std::string S(size_t(Size), '\0');
  uint32_t X = uint32_t(K) * 2654435761u + 7;
  for (char& C : S) {
    X = X * 1103515245u + 12345u;
    C = char(X >> 24);
  }
  return S;
}

inline std::string FileName(int K) {
  char B[32];
  std::snprintf(B, sizeof B, "f%05d.bin", K);
  return B;
}

// The local files (in Dir, their paths one a line in List) with their MD5s
// in lower-case hex, and their hashes as the service reports them.
struct TUploadSet {
  std::string Dir, List;
  int Files = 0, Size = 0;
  std::vector<std::string> Md5, Hash;
};

inline std::string Md5Hex(const std::string& C) {
  std::string H = MD5HexOfBuffer(C.data(), uint32_t(C.size()));
  for (char& Ch : H)
    if (Ch >= 'A' && Ch <= 'F') Ch = char(Ch - 'A' + 'a');
  return H;
}

// HashOf(Content): a file's hash as the service reports it.
template <class THashOf = std::string (*)(const std::string&)>
TUploadSet MakeSet(const std::string& Root, int Files, int Size, THashOf HashOf = Md5Hex) {
  TUploadSet S;
  S.Dir = Root + "/up";
  S.List = Root + "/up.list";
  S.Files = Files;
  S.Size = Size;
  ::mkdir(S.Dir.c_str(), 0700);
  std::ofstream L(S.List);
  for (int K = 0; K < Files; ++K) {
    const std::string C = Content(K, Size);
    std::ofstream(S.Dir + "/" + FileName(K), std::ios::binary) << C;
    L << S.Dir << "/" << FileName(K) << "\n";
    S.Md5.push_back(Md5Hex(C));
    S.Hash.push_back(HashOf(C));
  }
  return S;
}

inline std::string Text(TJSONObject* O, const char16_t* N) {
  TJSONValue* V = O ? O->GetValue(N) : nullptr;
  return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
}

// The service's dump ({"items":[{"path","size","md5"},..]}, the path and
// hash under the names PathKey and HashKey) holds below /Folder exactly
// the set; else what differs.
inline std::string CheckDump(const std::string& Dump, const std::string& Folder,
                             const TUploadSet& U, const char16_t* PathKey = u"path",
                             const char16_t* HashKey = u"md5") {
  const TBytes B(Dump.begin(), Dump.end());
  std::unique_ptr<TJSONObject> O(dynamic_cast<TJSONObject*>(
      TJSONObject::ParseJSONValue(B, 0, static_cast<int32_t>(B.size()), true)));
  auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
  std::map<std::string, std::pair<std::string, std::string>> Got;
  const std::string Prefix = "/" + Folder + "/";
  for (int32_t I = 0; A && I < A->Count(); ++I) {
    auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
    const std::string P = Text(E, PathKey);
    if (P.rfind(Prefix, 0) == 0)
      Got[P.substr(Prefix.size())] = {Text(E, u"size"), Text(E, HashKey)};
  }
  if (int(Got.size()) != U.Files)
    return Prefix + " holds " + std::to_string(Got.size()) + " items, not " +
           std::to_string(U.Files);
  for (int K = 0; K < U.Files; ++K) {
    auto It = Got.find(FileName(K));
    if (It == Got.end()) return Prefix + FileName(K) + " is missing";
    if (It->second.first != std::to_string(U.Size) || It->second.second != U.Hash[size_t(K)])
      return Prefix + FileName(K) + " has other bytes";
  }
  return {};
}

// The program: Parallel connections of one job (Connect(Slot, Base,
// First) as the benchmark makes them) share the files; the time. The
// engine lists the side before it copies.
template <class TSlot, class TConnect>
double ProgramUpload(TConnect&& Connect, const std::string& Folder, int Parallel,
                     const TUploadSet& U, std::string& Error) {
  TSlot Slot;
  std::vector<std::unique_ptr<TOrbProtocol>> Conns;
  Conns.push_back(Connect(Slot, "/" + Folder, true));
  Conns[0]->FTPChangeDir("/" + Folder);
  Conns[0]->FTPListDirectory("", 0, true, false, true);
  for (int I = 1; I < Parallel; ++I)
    Conns.push_back(Connect(Slot, "/" + Folder, false));
  std::atomic<int> Next{0};
  std::mutex ErrLock;
  const auto T0 = std::chrono::steady_clock::now();
  std::vector<std::thread> Threads;
  for (int I = 0; I < Parallel; ++I)
    Threads.emplace_back([&, I] {
      TOrbProtocol* P = Conns[size_t(I)].get();
      for (int K = Next++; K < U.Files; K = Next++) {
        try {
          const TFileTime Ts = TFileTime(int64_t(133500000000000000LL) + int64_t(K) * 10000000);
          P->FTPPut(UTF8Decode(U.Dir + "/" + FileName(K)), &Ts, nullptr,
                    "/" + Folder + "/" + FileName(K), U.Size, 0, nullptr);
        } catch (const std::exception& X) {
          std::lock_guard<std::mutex> G(ErrLock);
          if (Error.empty()) Error = FileName(K) + ": " + UTF8Encode(ExceptionMessage(X));
        }
      }
    });
  for (std::thread& T : Threads)
    T.join();
  const double S = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  for (auto& C : Conns)
    C->FTPDisconnect();
  return S;
}

// The official client's run (a command whose output is its time in
// seconds): that time, -1 when it failed; its output is printed then
// when SayWhy.
inline double OfficialClientSeconds(const std::string& Cmd, bool SayWhy = true) {
  FILE* P = ::popen(Cmd.c_str(), "r");
  if (!P) return -1;
  std::string Out;
  char Buf[512];
  while (std::fgets(Buf, sizeof Buf, P))
    Out += Buf;
  if (::pclose(P) != 0) {
    if (SayWhy) std::printf("official client: %s\n", Out.c_str());
    return -1;
  }
  return std::atof(Out.c_str());
}

inline double MedianOf(std::vector<double> V) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

// The rounds' table: the program's times next to the other client's
// (column Other, e.g. "curl_s"), their medians and the ratio.
inline void PrintTable(const TUploadSet& U, int Parallel, const std::vector<double>& Prog,
                       const std::vector<double>& Other, const char* OtherColumn) {
  std::printf("%d files of %d bytes, %d at once:\n", U.Files, U.Size, Parallel);
  std::printf("  round   program_s   %s\n", OtherColumn);
  for (size_t I = 0; I < Prog.size() && I < Other.size(); ++I)
    std::printf("  %5zu   %9.3f   %9.3f\n", I + 1, Prog[I], Other[I]);
  std::printf("  median  %9.3f   %9.3f   (%.2fx)\n", MedianOf(Prog), MedianOf(Other),
              MedianOf(Prog) / std::max(MedianOf(Other), 1e-9));
}

} // namespace bench_uploads
