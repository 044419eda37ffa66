// The folder and file selection of a profile: sub-folder selection lists
// (optionally inverted into exclusions, optionally with file names), folder
// masks, file inclusion and exclusion masks, and the lists of items always
// included or always left out. Scanning threads query one selection at once;
// the queries only read it.
//
// Relative paths inside a selection use "\" as their delimiter whatever the
// side's own delimiter is ("/" on Linux): real paths are turned into that form
// before they are compared. In the stored sub-folder selection "/" separates
// the left list from the right list, so entries are written with "\".
#pragma once

#include <cstdint>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

using TBooleanDynArray = std::vector<bool>;
using TUnicodeStringDynArray = std::vector<UnicodeString>;

class tSyncSelection : public TObject {
public:
  tSyncSelection();
  ~tSyncSelection() override;
  tSyncSelection(const tSyncSelection&) = delete;
  tSyncSelection& operator=(const tSyncSelection&) = delete;

  // Relative paths (no leading "\") of items always included; sorted,
  // duplicates ignored, case-sensitive when the profile is; may be absent.
  TStringList* AdditionalItems = nullptr;
  // Upper-cased copy for a case-insensitive profile; the very same object as
  // AdditionalItems for a case-sensitive one.
  TStringList* AdditionalItemsUC = nullptr;
  TStringList* ExcludedItems = nullptr; // sorted; may be absent
  // One mask a line, each with its TMaskObject (MakeMaskObjects).
  TStringList* UseFileMaskList = nullptr;
  TStringList* UseExcludeFileMaskList = nullptr;
  TStringList* LeftSel = nullptr;
  TStringList* RightSel = nullptr;
  TBooleanDynArray LRecursive, RRecursive;
  TBooleanDynArray LObsolete, RObsolete;
  // "|name1|name2|" per entry; empty for all files.
  TUnicodeStringDynArray LSelFiles, RSelFiles;
  UnicodeString AdditionalSelectionString;
  UnicodeString TheFolderMasks;
  UnicodeString TheLeftPath, TheRightPath;
  bool UseSubfolderSelection = false;
  bool SubfolderSelInverted = false;

  void ClearFolderSel();
  void FreeFolderSel();
  void FreeMaskLists();
  // Creates the TMaskObject of every line of both mask lists; raises
  // EWideMaskException for a bad mask.
  void MakeMaskObjects();

  // Items separated by ";" or line breaks, each added to the left list as a
  // recursive entry.
  void AddFoldersToSelection(const UnicodeString& str);

  void DoPrepareFolderAndFileSelection(
      const UnicodeString& AFolderMasks, const UnicodeString& SubfolderSelections,
      const UnicodeString& OrigStoredLeftPath, const UnicodeString& RealLeftPath,
      const UnicodeString& RealRightPath, bool AUseSubfolderSelection,
      bool LeftFolderSelExcludesBasePath, bool RightFolderSelExcludesBasePath);

  // The mask test of one name; fullpath is its relative path.
  bool NameMatchesSelection(const UnicodeString& n, const UnicodeString& fullpath, bool isDir,
                            bool CheckParentExcluded, bool* PMatchesExclusion = nullptr,
                            bool* PIsGlobalExclusion = nullptr) const;

  // 0 not selected, 1 selected, 2 selected through an entry marked "?".
  int SelectedLevel(const UnicodeString& Path, const UnicodeString& Name,
                    const UnicodeString& ThisLeftPath, const UnicodeString& ThisRightPath,
                    bool isFolder, bool AdjustNamingRightToLeft, bool isRightSide,
                    bool ContainsBasePath) const;

  bool ItemIncludedByAdditionalItems(const UnicodeString& widename) const;
  bool ItemNotExcludedByAdditionalItemsOrParentMasks(const UnicodeString& widename) const;
  bool ParentNotExcludedByAdditionalItemsOrMasks(const UnicodeString& widename) const;

  // The deepest folder (relative, without leading and trailing "\") holding
  // every selected entry; empty for an inverted selection.
  UnicodeString GetCommonSelectionSubpath() const;
  UnicodeString GetCommonSelectionSubpathForSide(const TStringList* Sel) const;

  // One selection list as text for the run log.
  UnicodeString GetFolderSelectionsInfo(const UnicodeString& BasePath, const TStringList* Sel,
                                        const TBooleanDynArray& Recursive,
                                        const TBooleanDynArray& Obsolete,
                                        const TUnicodeStringDynArray& SelFiles) const;

private:
  // Tells this selection's current lists apart in the per-thread cache of
  // parent verdicts (renewed by each preparation).
  uint64_t FSerial = 0;
  int ListLevel(const UnicodeString& P, const UnicodeString& F, bool isFolder,
                const TStringList* Sel, const TBooleanDynArray& Recursive,
                const TBooleanDynArray& Obsolete, const TUnicodeStringDynArray& SelFiles,
                int Level) const;
};

// The common folder of two relative paths ("\" delimited); empty when none.
UnicodeString CommonSelectionPath(const UnicodeString& A, const UnicodeString& B);
