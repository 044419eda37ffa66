// INI objects of the configuration: an abstract base with typed accessors,
// a lock per object and the backup and repair machinery; TQVIniFile, which
// reads and writes the file at once; TQVMemIniFile, which keeps the whole
// file in memory with hashed lookups and writes it back safely.
//
// All texts inside are 8-bit strings in the system code page (UTF-8 here):
// sections, keys, values and file contents. File names are UTF-16 strings.
// Section and entry names compare without regard to case (simple Unicode
// upper-casing of the UTF-8 text); values compare exactly.
//
// Files on disk: F, and beside it F.bak (the previous version), F.bak2 (an
// older generation, at least a minute older), F.bak3 (a new version that
// could not be put into place), F.bak4 (kept for old installations; not
// written any more) and F.<number>.$$$ (temporary file of a write). Every
// write of a whole file goes to a temporary file in the same folder, is
// synced and then renamed over F, so F is always either the old or the new
// version and never missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "Basics.h"
#include "Classes.h"
#include "QVAnsiStrings.h"
#include "SysUtils.h"

// Failures of INI writes and loads; the message names the file.
QV_DECLARE_EXCEPTION(EQVIniFileException, Exception)

// Texts written for booleans.
extern const AnsiString QVIniBoolTexts[2]; // "0", "1"

// ---------------------------------------------------------------------------
// Base

class TQVCustomINIFile : public TObject {
public:
  // A name containing "?" raises "Bad INI filename: " + name under a
  // debugger; otherwise every "?" becomes "x".
  explicit TQVCustomINIFile(const UnicodeString& FileName);
  // The base ignores both flags.
  TQVCustomINIFile(const UnicodeString& FileName, bool AWriteableMemIniFile, bool ARepairCanReport);
  ~TQVCustomINIFile() override;
  TQVCustomINIFile(const TQVCustomINIFile&) = delete;
  TQVCustomINIFile& operator=(const TQVCustomINIFile&) = delete;

  virtual AnsiString ReadString(const AnsiString& Section, const AnsiString& Ident,
                                const AnsiString& Default) = 0;
  virtual void WriteString(const AnsiString& Section, const AnsiString& Ident,
                           const AnsiString& Value) = 0;
  // "0x"/"0X" + hex digits (3 characters or more) is hexadecimal; a text that
  // is no number gives the default.
  virtual int32_t ReadInteger(const AnsiString& Section, const AnsiString& Ident, int32_t Default);
  virtual void WriteInteger(const AnsiString& Section, const AnsiString& Ident, int32_t Value);
  virtual bool ReadBool(const AnsiString& Section, const AnsiString& Ident, bool Default);
  virtual void WriteBool(const AnsiString& Section, const AnsiString& Ident, bool Value);
  // Two hex digits per byte. Reading decodes into the stream at its position
  // and returns the bytes from that position to the stream's end (0 for an
  // empty text).
  virtual int32_t ReadBinaryStream(const AnsiString& Section, const AnsiString& Ident,
                                   TStream* Stream);
  // Empty text or a conversion error gives the default.
  virtual TDateTime ReadDate(const AnsiString& Section, const AnsiString& Ident, TDateTime Default);
  virtual TDateTime ReadDateTime(const AnsiString& Section, const AnsiString& Ident,
                                 TDateTime Default);
  virtual double ReadFloat(const AnsiString& Section, const AnsiString& Ident, double Default);
  virtual TDateTime ReadTime(const AnsiString& Section, const AnsiString& Ident, TDateTime Default);
  // Writes the stream's bytes from its position to its end.
  virtual void WriteBinaryStream(const AnsiString& Section, const AnsiString& Ident,
                                 TStream* Stream);
  virtual void WriteDate(const AnsiString& Section, const AnsiString& Ident, TDateTime Value);
  virtual void WriteDateTime(const AnsiString& Section, const AnsiString& Ident, TDateTime Value);
  virtual void WriteFloat(const AnsiString& Section, const AnsiString& Ident, double Value);
  virtual void WriteTime(const AnsiString& Section, const AnsiString& Ident, TDateTime Value);
  // Entry names of a section.
  virtual void ReadSection(const AnsiString& Section, TAnsiStrings* Strings) = 0;
  virtual void ReadSection(const AnsiString& Section, TStrings* Strings) = 0;
  // All section names / those that begin with Prefix (ASCII letters without
  // regard to case).
  virtual void ReadSections(TAnsiStrings* Strings) = 0;
  virtual void ReadSections(const AnsiString& Prefix, TAnsiStrings* Strings);
  // Lines name=value of a section.
  virtual void ReadSectionValues(const AnsiString& Section, TAnsiStrings* Strings) = 0;
  virtual void EraseSection(const AnsiString& Section) = 0;
  virtual void DeleteKey(const AnsiString& Section, const AnsiString& Ident) = 0;
  virtual void UpdateFile() = 0;
  virtual bool ValueExists(const AnsiString& Section, const AnsiString& Ident);
  // Longest value one key takes; longer settings continue in further keys.
  virtual int32_t MaxStringLength() { return 10000; }

  // A section without entries counts as absent.
  bool SectionExists(const AnsiString& Section);
  // Several operations as one step.
  void EnterCriticalSection();
  void LeaveCriticalSection();

  // Moves F.bak aside to F.bak2 (see the .cpp); true when F.bak is free.
  // False without a change when F.bak already holds the bytes of F.
  bool ShiftBaks();
  // At most once an hour per program: backs F up to F.bak, repairs its lines
  // and writes them back (atomically); reports on the console, never raises.
  void Repair();
  // Repairs a line list in place and returns the report ("" when nothing was
  // done). RemovedLines, when given, gets the 1-based numbers (in the list as
  // it was passed) of the removed lines.
  AnsiString RepairStringList(TAnsiStringList* List, std::vector<int32_t>* RemovedLines = nullptr);

  const UnicodeString& FileName() const { return FFileName; }
  TQVCriticalSection* CS() const { return FCS; }

  // While held (counted, from any thread) changes stay in memory, readable
  // at once, and UpdateFile writes them only when the last hold is
  // released: a run writes the file once at its end, not at every step.
  void HoldWrites() { ++FHeld; }
  void ReleaseWrites() { --FHeld; }
  bool WritesHeld() const { return FHeld > 0; }

protected:
  UnicodeString FFileName;
  TQVCriticalSection* FCS = nullptr;
  std::atomic<int> FHeld{0};
};

// A class reference for callers that choose the INI class at run time.
using TQVIniFileClass = TQVCustomINIFile* (*)(const UnicodeString& FileName,
                                              bool AWriteableMemIniFile, bool ARepairCanReport);
template <class T>
TQVCustomINIFile* NewQVIniFile(const UnicodeString& FileName, bool AWriteableMemIniFile,
                               bool ARepairCanReport) {
  return new T(FileName, AWriteableMemIniFile, ARepairCanReport);
}

// ---------------------------------------------------------------------------
// Direct file access

// Every operation reads the file (parsed once and kept while the file on disk
// is unchanged) and every change rewrites it at once (temporary file, sync,
// rename). Read values lose surrounding blanks and one pair of surrounding
// quotation marks; written values lose trailing blanks. Lines the reader does
// not understand (comments, garbage) are kept as they are when rewriting.
class TQVIniFile : public TQVCustomINIFile {
public:
  explicit TQVIniFile(const UnicodeString& FileName);
  TQVIniFile(const UnicodeString& FileName, bool AWriteableMemIniFile, bool ARepairCanReport);
  ~TQVIniFile() override;

  AnsiString ReadString(const AnsiString& Section, const AnsiString& Ident,
                        const AnsiString& Default) override;
  // EQVIniFileException "Error <code> writing to INI file <F>", a line break, text.
  void WriteString(const AnsiString& Section, const AnsiString& Ident,
                   const AnsiString& Value) override;
  void ReadSection(const AnsiString& Section, TAnsiStrings* Strings) override;
  void ReadSection(const AnsiString& Section, TStrings* Strings) override;
  void ReadSections(TAnsiStrings* Strings) override;
  using TQVCustomINIFile::ReadSections;
  void ReadSectionValues(const AnsiString& Section, TAnsiStrings* Strings) override;
  // EQVIniFileException "Unable to write to <F>" on failure.
  void EraseSection(const AnsiString& Section) override;
  // A failure does not raise; it is reported on the console naming the file.
  void DeleteKey(const AnsiString& Section, const AnsiString& Ident) override;
  // Every change is written at once, except while writes are held: then
  // this writes the held changes, on the file as it is on disk by now.
  void UpdateFile() override;

protected:
  struct TDoc;
  // Parsed lines of the file as it is on disk now (Fresh: read again even
  // when it looks unchanged); the caller holds FCS.
  TDoc& Doc(bool Fresh = false);
  TDoc& DiskDoc(bool Fresh);
  // Change edits the lines and says whether it changed them; it runs on the
  // file as it is on disk under the file's write lock, and the result is
  // saved (SaveDoc). The caller holds FCS.
  void ChangeDoc(const std::function<bool(TDoc&)>& Change, const AnsiString& FailPrefix);
  // Writes the document's lines to F; raises EQVIniFileException.
  void SaveDoc(const AnsiString& FailPrefix);
  TDoc* FDoc = nullptr;
  // Changes made while writes were held, in order; under FCS.
  std::vector<std::function<bool(TDoc&)>> FPending;
};

// ---------------------------------------------------------------------------
// Hashing

struct TQVHashItem {
  TQVHashItem* Next;
  AnsiString Key;
  int32_t Value;
};

class TQVStringHash : public TObject {
public:
  explicit TQVStringHash(uint32_t Size = 256);
  ~TQVStringHash() override;
  TQVStringHash(const TQVStringHash&) = delete;
  TQVStringHash& operator=(const TQVStringHash&) = delete;

  void Add(const AnsiString& Key, int32_t Value);
  void Clear();
  void Remove(const AnsiString& Key);
  bool Modify(const AnsiString& Key, int32_t Value);
  // -1 when absent.
  int32_t ValueOf(const AnsiString& Key);
  // The link that points at the first element with the key (its target is
  // nullptr when absent).
  TQVHashItem** Find(const AnsiString& Key);
  virtual uint32_t HashOf(const AnsiString& Key);

  std::vector<TQVHashItem*> Buckets;
};

// An 8-bit list with hashed IndexOf / IndexOfName (the last occurrence of a
// repeated key is found). Names compare without case unless CaseSensitive.
class TQVHashedStringList : public TAnsiStringList {
public:
  TQVHashedStringList() = default;
  ~TQVHashedStringList() override;

  int IndexOf(const AnsiString& S) const override;
  int IndexOfName(const AnsiString& Name) const override;
  void Changed() override;
  // The hashes follow the new case rule.
  void SetCaseSensitive(bool Value);
  void UpdateValueHash() const;
  void UpdateNameHash() const;

protected:
  mutable TQVStringHash* FValueHash = nullptr;
  mutable TQVStringHash* FNameHash = nullptr;
  mutable bool FValueHashValid = false;
  mutable bool FNameHashValid = false;
};

// The key under which INI names are compared without case: the simple
// Unicode upper case of the UTF-8 text (ASCII letters only for bytes that
// are not UTF-8).
AnsiString IniNameKey(const AnsiString& Name);

// ---------------------------------------------------------------------------
// Whole file in memory

class TQVMemIniFile : public TQVIniFile {
public:
  // Create(FileName, false, false): write-through.
  explicit TQVMemIniFile(const UnicodeString& FileName);
  // AWriteableMemIniFile: changes stay in memory until UpdateFile; false:
  // every change is also written to the file at once. ARepairCanReport has
  // no effect. Loading failures (an unreadable file) raise.
  TQVMemIniFile(const UnicodeString& FileName, bool AWriteableMemIniFile, bool ARepairCanReport);
  ~TQVMemIniFile() override;

  AnsiString ReadString(const AnsiString& Section, const AnsiString& Ident,
                        const AnsiString& Default) override;
  void WriteString(const AnsiString& Section, const AnsiString& Ident,
                   const AnsiString& Value) override;
  void ReadSection(const AnsiString& Section, TAnsiStrings* Strings) override;
  void ReadSection(const AnsiString& Section, TStrings* Strings) override;
  void ReadSections(TAnsiStrings* Strings) override;
  using TQVCustomINIFile::ReadSections;
  void ReadSectionValues(const AnsiString& Section, TAnsiStrings* Strings) override;
  void EraseSection(const AnsiString& Section) override;
  void DeleteKey(const AnsiString& Section, const AnsiString& Ident) override;
  // By the section's hashed names (and its case rule).
  bool ValueExists(const AnsiString& Section, const AnsiString& Ident) override;
  // Writeable mode: writes the memory copy when Changed (temporary file,
  // sync, backup, rename); raises EQVIniFileException naming the file.
  void UpdateFile() override;

  // Loads F, or the first existing of F.bak, F.bak2, F.bak3, F.bak4 when F is
  // missing (or holds nothing usable); repairs the lines.
  void LoadValues();
  void Clear();
  // "[name]", the section's lines, one empty line, for every section.
  void GetStrings(TAnsiStrings* List);
  void SetStrings(TAnsiStrings* List);
  void Rename(const UnicodeString& FileName, bool Reload);
  // The section's list (a new one appended under the name).
  TQVHashedStringList* AddSection(const AnsiString& Name);

  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);
  bool Changed() const { return FChanged; }
  bool WriteableMemIniFile() const { return FWriteableMemIniFile; }

protected:
  TQVHashedStringList* SectionOf(const AnsiString& Section) const;

  TQVHashedStringList* FSections = nullptr;
  const char* FEol = "\r\n"; // line break of the file as loaded
  bool FDestroyed = false;
  bool FChanged = false;
  bool FWriteableMemIniFile = false;
  bool FCaseSensitive = false;
};

// ---------------------------------------------------------------------------
// Safe whole-file write, also for other writers of configuration files:
// temporary file F.<n>.$$$ beside F (created exclusively), data, fsync, mode
// and owner of the existing F, rename over F, fsync of the folder. A symbolic
// link F stays a link: its target is replaced. Raises EQVIniFileException
// naming F.
void QVIniWriteFileAtomic(const UnicodeString& FileName, const AnsiString& Data);

// Program-wide times (UTC day fractions) of the last backup shift and the
// last repair; tests reset them.
void ResetIniMaintenanceTimes();
