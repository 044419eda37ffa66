// Encrypted names on the right side: the mapping of plain list names to the
// encrypted names used on the right (booked in the entries so that every
// later call gives the same answer) and back.
#include <mutex>

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVFilenameTools.h"
#include "QVThreads.h"
#include "QVUtils.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncProfilePrepClass.h"

// Turns plain list names into the encrypted names of the right side and back. The PossiblyDecrypt
// methods undo the encryption and give names back as they are when FilenameEncryption is off.
// PossiblyEncryptPath goes the other way: it climbs from the item to the base folder, maps each
// folder first, then the name itself, and can book the result in the entry. A booked name is
// marked by efRightPathEncrypted and read back by later calls, while EncryptionCritSec guards the
// search for a free name together with its booking. Both directions share the one cipher made
// here.
TAESCryptoTransform* tSyncProfilePrep::NameCipher() {
  // Scanning and copier threads ask at the same time: the cipher is made once.
  static std::mutex Lock;
  std::lock_guard<std::mutex> G(Lock);
  // The password is read only when there is no cipher yet, so a later change of EncryptionPassword
  // has no effect here until FilenameDecrypter is reset.
  if (!FilenameDecrypter)
    FilenameDecrypter = std::make_shared<TAESCryptoTransform>(Native(EncryptionPassword));
  // The shared pointer stays the owner; callers borrow the cipher and must not delete it.
  return static_cast<TAESCryptoTransform*>(FilenameDecrypter.get());
}

UnicodeString tSyncProfilePrep::PossiblyDecryptFilename(const UnicodeString& AName) {
  if (!FilenameEncryption || IsSplitPartName(AName)) return AName;
  bool Ok = false;
  return DecryptFileName(AName, Native(EncryptionPassword), Ok, NameCipher());
}

UnicodeString tSyncProfilePrep::PossiblyDecryptFilenameKeepPath(const UnicodeString& AName,
                                                                const UnicodeString& ADelim) {
  // An empty delimiter means a backslash, and of a longer one only the first character counts.
  const char16_t D = ADelim.empty() ? u'\\' : ADelim[0];
  if (AName.find(D) == UnicodeString::npos) return PossiblyDecryptFilename(AName);
  // Only the last component is decrypted here; the folder part is joined back as it came.
  if (D == u'\\')
    return JoinPathParts(ExtractFilePathAny(AName),
                         PossiblyDecryptFilename(ExtractFileNameAny(AName)), u"\\");
  return JoinPathParts(ExtractURLPath(AName), PossiblyDecryptFilename(ExtractAfterLastSlash(AName)),
                       ADelim);
}

UnicodeString tSyncProfilePrep::PossiblyDecryptFilepath(const UnicodeString& AName,
                                                        const UnicodeString& ADelim) {
  if (!FilenameEncryption) return AName;
  bool Ok = false;
  // Unlike the KeepPath method, this hands the folders to decryption along with the name.
  return DecryptFilePath(AName, Native(EncryptionPassword), Ok, NameCipher(),
                         ADelim.empty() ? u'\\' : ADelim[0]);
}

UnicodeString tSyncProfilePrep::PossiblyDecryptAndDepart(const UnicodeString& AName) {
  // Removed twice because a part suffix can sit in two places: the inner call takes off one added
  // after encryption, the outer one a suffix that was already in the plain name.
  return RemovePartSuffix(PossiblyDecryptFilename(RemovePartSuffix(AName)));
}

UnicodeString tSyncProfilePrep::PossiblyDecryptAndDepartPath(const UnicodeString& AName,
                                                             const UnicodeString& ADelim) {
  return RemovePartSuffix(PossiblyDecryptFilepath(RemovePartSuffix(AName), ADelim));
}

int32_t tSyncProfilePrep::PossiblyDecryptedIndexOf(const TAlternateFileNames* sl,
                                                   const UnicodeString& w) {
  if (!sl) return -1;
  auto Reduce = [this](const UnicodeString& N) {
    const UnicodeString R = PossiblyDecryptAndDepart(N);
    return CaseSensitiveMode ? R : UpperCaseW(R);
  };
  // The wanted name and the listed names go through the same reduction, so encrypted or plain,
  // with or without part suffix, they meet in one form. The first match wins.
  const UnicodeString W = Reduce(w);
  for (int32_t i = 0; i < sl->Count(); ++i)
    if (Reduce(sl->GetNameByIndex(i)) == W) return i;
  return -1;
}

namespace {

UnicodeString WithoutTrailing(const UnicodeString& S, char16_t D) {
  // Takes off one delimiter at most; a lone delimiter becomes an empty string.
  if (!S.empty() && S.back() == D) return S.substr(0, S.size() - 1);
  return S;
}

UnicodeString CharSetText(const std::set<char>& Set) {
  UnicodeString R;
  // The step through uint8_t matters where char is signed: byte 0xE9 would otherwise widen to
  // 0xFFE9 instead of 0x00E9.
  for (char c : Set)
    R += char16_t(uint8_t(c));
  return R;
}

} // namespace

// Works from the inside out by recursion. With an empty base, "a\b\c.txt" first asks for "a\b",
// which asks for "a", whose empty folder ends the climb; then "a", "b" and "c.txt" are mapped in
// that order.
UnicodeString tSyncProfilePrep::PossiblyEncryptPath(const UnicodeString& BasePath,
                                                    const UnicodeString& SubPath, bool isRight,
                                                    bool isFolder, const UnicodeString& Delim,
                                                    TFileListEntry* PFileRec,
                                                    bool ReserveAsOriginalName) {
  char16_t Dc = Delim.empty() ? u'\\' : Delim[0];
  if (Dc == u'\\' && IsURLPath(SubPath)) {
    if (IsDebuggerPresent()) throw Exception(u"Wrong delim.");
    Dc = u'/';
  }
  const UnicodeString D(1, Dc);
  const UnicodeString APath = WithoutTrailing(SubPath, Dc);
  const UnicodeString ABase = WithoutTrailing(BasePath, Dc);
  // This ends the recursion: an empty path, the base itself or a path outside the base comes back
  // unencrypted, though without its trailing delimiter.
  if (APath.empty() || APath == ABase || (!ABase.empty() && !IsSameOrSubPath(APath, ABase, false)))
    return APath;
  if (!FilenameEncryption || !isRight || (isFolder && !FoldernameEncryption)) return APath;

  const UnicodeString FolderRaw = ExtractFolderForDelim(APath, Dc);
  const UnicodeString Folder = WithoutTrailing(FolderRaw, Dc);
  const UnicodeString Name = ExtractNameForDelim(APath, Dc);
  if (Name.empty()) throw Exception(u"LFileName empty, APath=" + APath + u", ADelim=" + D);

  if (!PFileRec) {
    // The part of the folder below the base: base "\B" and folder "\B\x" give "\x". It is
    // decrypted before the search because the tree is keyed by plain names.
    const UnicodeString Rel = Folder.size() > ABase.size() ? Folder.substr(ABase.size()) : u"";
    PFileRec = FindAFile(PossiblyDecryptFilepath(Rel, D), Name, false, !CaseSensitiveMode,
                         ffDoNotCreate, nullptr, nullptr, nullptr, UnicodeString(), UnicodeString(),
                         AnsiString(), AnsiString(), cmUndetermined);
  }
  TFileListEntry* ParentEntry = PFileRec ? PFileRec->Parent : nullptr;
  // The folder chain is mapped and booked first, up to the base.
  // A leading delimiter of a relative path stays.
  const UnicodeString EncFolder =
      FolderRaw == D    ? D
      : Folder == APath ? UnicodeString()
                        : PossiblyEncryptPath(ABase, Folder, isRight, true, D, ParentEntry, true);

  const AnsiString Password = Native(EncryptionPassword);
  TAESCryptoTransform* Cipher = NameCipher();
  bool Ok = false;
  DecryptFileName(Name, Password, Ok, Cipher);
  // A name that decrypts is taken as encrypted already, so a path that was mapped before is not
  // encrypted a second time. Nothing is booked in this case.
  if (Ok) return JoinPathParts(EncFolder, Name, D);

  // The booked name is used again only if it still decrypts to this plain name; after a change of
  // name or password the search below makes a new one.
  if (PFileRec && (PFileRec->Flags & efRightPathEncrypted)) {
    const UnicodeString Booked = PFileRec->GetRightOriginalName(false);
    bool BookedOk = false;
    if (DecryptFileName(Booked, Password, BookedOk, Cipher) == Name && BookedOk)
      return JoinPathParts(EncFolder, Booked, D);
  }

  TFileListEntryList* Siblings = nullptr;
  // The encrypted name has to be unique among the entry's siblings: those in its parent's list, or
  // in FileTree for an entry at depth 0.
  if (ParentEntry)
    Siblings = ParentEntry->GetContainedFiles();
  else if (PFileRec && PFileRec->Depth != 0)
    throw Exception(u"Parent missing for " + APath);
  else
    Siblings = FileTree;
  const UnicodeString Forbidden =
      RightTraverser ? CharSetText(RightTraverser->GetDisallowedChars()) : UnicodeString();

  // Each n gives another candidate for the same plain name. If the one for n = 0 belongs to a
  // different sibling, n = 1 is tried, and so on up to 256.
  for (int32_t n = 0;; ++n) {
    if (n > 256) throw Exception(u"Unable to generate unique encrypted filename for " + APath);
    // Never the random variant: the same plain name must give the same
    // encrypted name in every run, or files could not be found again.
    const UnicodeString Candidate = EncryptFileName(Name, Password, false, Cipher, Forbidden, n);
    if (Candidate.empty()) throw Exception(u"Encrypted name empty for " + Name);
    // A slash would split the name into two path components on the right.
    if (Candidate.find(u'/') != UnicodeString::npos)
      throw Exception(u"Encrypted name " + Candidate + u" contains a slash for " + Name);
    bool Taken = false;
    // Case-sensitive names are equal only when their bytes are.
    const bool Exact = GetCaseSensitiveMode();
    const AnsiString CandidateUTF8 = Native(Candidate);
    {
      // Check and booking stay under one lock; otherwise two threads could both find a candidate
      // free and book it for different items.
      TCriticalSectionLock L(*EncryptionCritSec);
      if (Siblings)
        for (TFileListEntry* S : *Siblings) {
          if (!S || S == PFileRec || !(S->Flags & efRightPathEncrypted)) continue;
          if (Exact ? S->RightOriginalName() != CandidateUTF8
                    : CompareNames(Candidate, S->GetRightOriginalName(false)) != 0)
            continue;
          // Names are bytes: only the same plain name is the same item.
          if (S->GetName(false) != Name) {
            Taken = true;
            break;
          }
          if (IsDebuggerPresent()) ThreadLogLine(u"Item name twice in list: " + Name);
        }
      if (!Taken && ReserveAsOriginalName) {
        if (PFileRec) {
          // The right name known so far is kept as an alternate name before it is overwritten,
          // unless it equals the new name or the plain one, or is listed already.
          const UnicodeString Old = PFileRec->GetRightOriginalName(false);
          if (Old != Candidate && Old != PFileRec->GetName(false)) {
            if (!PFileRec->GetAlternateFileNames()) PFileRec->EnsureAlternateFileNames();
            TAlternateFileNames* Alts = PFileRec->GetAlternateFileNames();
            if (Alts->IndexOf(Old) < 0) AddWithFileListEntry(Alts, Old, PFileRec, true);
          }
          PFileRec->SetRightOriginalName(Candidate, nullptr, true);
          const UnicodeString Stored = PFileRec->GetRightOriginalName(false);
          if (Stored != Candidate)
            throw Exception(u"Internal Error Assigning Encrypted Name: " + Candidate + u" <> " +
                            Stored);
          // Set last, after the stored name was read back and found equal, since this flag makes
          // the name count in the sibling check and in the shortcut above.
          PFileRec->Flags |= efRightPathEncrypted;
        } else if (IsDebuggerPresent()) {
          ThreadLogLine(u"Cannot book this encrypted name because we do not have a PFileRec: " +
                        Candidate + u" for " + APath);
        }
      }
    }
    if (!Taken) return JoinPathParts(EncFolder, Candidate, D);
  }
}
