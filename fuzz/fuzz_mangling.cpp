// Mangled names: a listed name decoded by every decoder under the switches
// of the first byte; a substitution rule may follow the name after a NUL.
#include "SyncFileStuff.h"
#include "FuzzCommon.h"
#include "SyncMangling.h"

// Splits the input into a switch byte, a name and a rule, then passes the name through whole-item
// decoding, each single decoder and the plain name helpers. There is no expected result: a crash
// is the finding, and an Exception ends the input early, skipping the calls after it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TInput In(Data, Size);
  const uint8_t Mode = In.Byte();
  // Mode 0x15, for example, sets VMS, Paren and Wide16 and leaves the rest off.
  const bool VMS = Mode & 1, Right = Mode & 2, Paren = Mode & 4, EmptyZipCheck = Mode & 8;
  const bool Wide16 = Mode & 0x10;
  // A global that outlives the call, so it is set for every input, before any decoding; otherwise
  // a result would depend on the input before.
  ManglingUsesUTC = Mode & 0x20;
  const UnicodeString Name = fuzz::Wide(In.Part(), Wide16);
  const UnicodeString Rule = fuzz::Wide(In.Rest(), Wide16);
  try {
    DirType Item;
    bool EmptyZip = false;
    InitDirItemFromName(Name, Item, EmptyZip, VMS, Right, Paren);
    DirType Item2;
    InitDirItemFromName(Name, Item2, EmptyZip, false, false, false);
    // Puts the raw name back, whatever the set-up made of it, so that the decoder starts from the
    // full text.
    Item2.Name = Name;
    (void)DirTypeDecodeName(Item2, EmptyZip, VMS, Right, Paren, EmptyZipCheck);
    for (int Step = 0; Step < 7; ++Step) {
      // A fresh item for each step, so each decoder meets the whole name and not what an earlier
      // one left.
      DirType I;
      InitDirItemFromName(UnicodeString(), I, EmptyZip, false, false, false);
      I.Name = Name;
      switch (Step) {
      case 0:
        (void)DirTypeParsePartSuffix(I);
        break;
      case 1:
        (void)DirTypeDecodeZipSuffix(I, Right, EmptyZipCheck, EmptyZip);
        break;
      case 2:
        (void)DirTypeDecodeTimestamp(I, Right);
        break;
      case 3:
        (void)DirTypeDecodeCryptSuffix(I, Right);
        break;
      case 4:
        (void)DirTypeDecodeSizeSuffix(I, Right);
        break;
      case 5:
        (void)DirTypeDecodeVersion(I, VMS, Paren);
        break;
      case 6:
        (void)DirTypeApplyNameSubstitution(I, Rule, Right);
        break;
      }
    }
    TMangleFileTime Time = 0;
    (void)DecodeMangledNameEx(Name, VMS, Right, Paren);
    (void)DecodeMangledNameAndTime(Name, Time, VMS, Right, Paren);
    (void)NameHasEncodedTimestamp(Name);
    (void)MangledNamesMatch(Name, Rule, static_cast<int64_t>(Size));
    (void)HasMangledMarker(Name);
    (void)RemovePartSuffix(Name);
    (void)IsVmsVersionedName(Name);
    (void)StripVmsVersion(Name);
    (void)ExtractDollarNumber(Name);
    // Name is const and is used as it came by the calls above, so the substitution gets its own
    // copy.
    UnicodeString Path = Name;
    (void)ApplyNameSubstitution(Path, Rule, Mode & 0x40);
  } catch (const Exception&) {
  }
  return 0;
}
