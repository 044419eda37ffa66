// DEVELOPING.md is a map of the code as it stands: its table of library
// links is the one CMakeLists.txt makes, and its layout names every folder
// of the checkout's code.
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "AppTestSupport.h"

namespace {

using TLinks = std::map<std::string, std::set<std::string>>;

// The project's libraries of CMakeLists.txt (a folder each, and the ones
// that only gather others) with the project's libraries each links.
TLinks BuildLinks(std::map<std::string, std::string>& Folders) {
  const std::string Text = std::regex_replace(ReadFileText(SourceFolder() + "/CMakeLists.txt"),
                                              std::regex("#[^\n]*"), "");
  TLinks Links;
  const std::regex Library(R"(qv_library\((\w+)\s+([\w/]+)\))"),
      Gather(R"(add_library\((qv_\w+)\s+INTERFACE\))"),
      Link(R"(target_link_libraries\((\w+)([^)]*)\))"), Name(R"(\bqv_\w+)");
  for (std::sregex_iterator I(Text.begin(), Text.end(), Library), E; I != E; ++I) {
    Folders[(*I)[1]] = (*I)[2];
    Links[(*I)[1]];
  }
  for (std::sregex_iterator I(Text.begin(), Text.end(), Gather), E; I != E; ++I)
    Links[(*I)[1]];
  for (std::sregex_iterator I(Text.begin(), Text.end(), Link), E; I != E; ++I) {
    auto L = Links.find((*I)[1]);
    if (L == Links.end()) continue;
    const std::string Args = (*I)[2];
    for (std::sregex_iterator N(Args.begin(), Args.end(), Name), F; N != F; ++N)
      L->second.insert((*N)[0]);
  }
  return Links;
}

// The backticked names of a table cell.
std::set<std::string> Names(const std::string& Cell) {
  std::set<std::string> S;
  const std::regex Quoted("`([^`]+)`");
  for (std::sregex_iterator I(Cell.begin(), Cell.end(), Quoted), E; I != E; ++I)
    S.insert((*I)[1]);
  return S;
}

// The cells of a table row "| a | b | c |".
std::vector<std::string> Cells(const std::string& Row) {
  std::vector<std::string> C;
  std::string Cur;
  for (size_t I = 1; I < Row.size(); ++I) {
    if (Row[I] == '|') {
      C.push_back(Cur);
      Cur.clear();
    } else {
      Cur += Row[I];
    }
  }
  return C;
}

TEST(DeveloperMap, TheLinkTableIsTheBuildsAndTheLayoutNamesEveryFolder) {
  const std::string Map = ReadFileText(SourceFolder() + "/DEVELOPING.md");
  ASSERT_FALSE(Map.empty());
  std::map<std::string, std::string> Folders;
  const TLinks Built = BuildLinks(Folders);
  ASSERT_GT(Built.size(), 40u);

  const std::string Begin = "<!-- library links: begin -->", End = "<!-- library links: end -->";
  const size_t From = Map.find(Begin), To = Map.find(End);
  ASSERT_TRUE(From != std::string::npos && To != std::string::npos && From < To)
      << "DEVELOPING.md has no table between " << Begin << " and " << End;
  TLinks Drawn;
  std::istringstream Rows(Map.substr(From, To - From));
  for (std::string Row; std::getline(Rows, Row);) {
    if (Row.compare(0, 3, "| `") != 0) continue;
    const std::vector<std::string> C = Cells(Row);
    ASSERT_EQ(C.size(), 3u) << Row;
    const std::set<std::string> Lib = Names(C[0]);
    ASSERT_EQ(Lib.size(), 1u) << Row;
    Drawn[*Lib.begin()] = Names(C[2]);
    if (Folders.count(*Lib.begin()))
      EXPECT_EQ(Names(C[1]), std::set<std::string>{Folders[*Lib.begin()]}) << Row;
  }
  for (const auto& [Lib, Links] : Built) {
    ASSERT_EQ(Drawn.count(Lib), 1u) << Lib << " has no row in DEVELOPING.md's link table";
    EXPECT_EQ(Drawn[Lib], Links) << Lib << "'s links in DEVELOPING.md are not CMakeLists.txt's";
  }
  for (const auto& D : Drawn)
    EXPECT_EQ(Built.count(D.first), 1u) << D.first << " is no library of CMakeLists.txt";

  // The layout: each folder below the code's roots, and each of the
  // checkout's own, names a row.
  std::set<std::string> Laid;
  std::istringstream Layout(Map.substr(Map.find("## Layout"), From - Map.find("## Layout")));
  for (std::string Row; std::getline(Layout, Row);)
    if (Row.compare(0, 3, "| `") == 0)
      for (const std::string& N : Names(Cells(Row)[0]))
        Laid.insert(N);
  std::vector<std::string> Want;
  namespace fs = std::filesystem;
  for (const char* Root : {"platform", "Units", "protocols", "sync", "app", "tests"})
    for (const auto& E : fs::directory_iterator(SourceFolder() + "/" + Root))
      if (E.is_directory()) Want.push_back(std::string(Root) + "/" + E.path().filename().string());
  for (const char* Own : {"app", "tests", "bench", "fuzz", "examples", "docs", "cmake", "scripts"})
    Want.push_back(Own);
  for (const auto& [Lib, Folder] : Folders)
    Want.push_back(Folder);
  for (const std::string& F : Want)
    EXPECT_EQ(Laid.count(F), 1u) << F << " is missing from DEVELOPING.md's layout";
}

} // namespace
