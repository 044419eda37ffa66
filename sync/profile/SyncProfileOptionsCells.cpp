// The cells of the options string, in one table that
// tSyncProfileBase::OptionsString writes by and tSyncProfileBase::LoadOptions
// reads by, with the readings every older version character needs.
#include <cmath>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVFilenameTools.h"
#include "ProtocolRecords.h"
#include "QVUtils.h"
#include "SideQuirks.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileEvents.h"
#include "SyncProfileOptions.h"
#include "SyncProfileOptionsTable.h"
#include "SyncProfileSchedule.h"
#include "SyncProfileStorage.h"
#include "SyncTimeWindows.h"

// Converts a profile's settings to and from one fixed-width text in which a setting is found by
// its one-based character position. A single ordered table describes the cells; OptionsString
// walks it and appends the cells in turn, while LoadOptions walks it over the padded text, with
// the version character deciding how older contents are understood. Generic cells go through
// WriteOptionsCell and ReadOptionsCell by kind, and a row can name its own writer or reader
// instead. Loading runs in order: both paths, the cells before 2043, the protocol block of each
// side, the rules that need both blocks, then the remaining cells. Many readers depend on settings
// that rows at lower positions have already filled, so the row order is part of the format.
bool TOptionsLoad::From(char C) const {
  return r.From(C);
}

namespace {

using P_ = tSyncProfileBase;
using K = TCellKind;

// Gives the single-bit mask for a set flag and 0 otherwise, so that several calls can be joined
// with |. B(true, 6) is 64.
uint32_t B(bool F, int Bit) {
  return F ? (1u << Bit) : 0u;
}
bool CodeBit(uint8_t Code, int N) {
  return (Code >> N) & 1;
}
// Plain flags are stored as the letters J and N. Several cells that now hold a bit set were once
// such a flag, and their readers use this test to tell the two forms apart.
bool IsJN(char C) {
  return C == 'J' || C == 'N';
}

// Texts whose encoding the version does not settle are judged by their bytes: valid UTF-8 is
// decoded as such, anything else goes through the ANSI conversion. Pure ASCII gives the same
// result either way.
UnicodeString FromSystemCP(const AnsiString& A) {
  return IsValidUTF8(A.data(), A.size()) ? UTF8Decode(A) : AnsiBytesToWide(A);
}

// The name cells at 2531 and 2541 hold 10 bytes, which these three names exceed: "Google Drive"
// has 12. They are stored under short forms that ProtocolNameIn turns back, so a new short form
// has to be added to both functions. Other names pass unchanged and meet the length check in
// WriteProtocolName.
AnsiString ProtocolNameOut(const AnsiString& N) {
  if (N == "Google Drive") return "Google";
  if (N == "Amazon Cloud Drive") return "ACD";
  if (N == "OneDrive for Business") return "OneDrBus";
  return N;
}

// A stored protocol name back, with the path changes some renamings need.
void ProtocolNameIn(AnsiString& N, UnicodeString& Path) {
  // A provider whose interface was replaced reads as its successor.
  if (const TProviderQuirk* Q = FindProviderQuirk(skExternal, N); Q && Q->Successor) {
    // The provider's name is also a folder segment of the stored path, so it is exchanged there
    // together with the name. If only one of them changed, path and protocol name would point to
    // different providers.
    ReplaceTextKeepCase(Path, UTF8Decode(Q->Provider) + U("/"), UTF8Decode(Q->Successor) + U("/"),
                        true, false);
    N = Q->Successor;
  } else if (N == "OneDriveDE") {
    // Here only the name changes; the path is left as it was loaded.
    N = "Sharepoint";
  } else if (N == "Google") {
    N = "Google Drive";
  } else if (N == "ACD") {
    N = "Amazon Cloud Drive";
  } else if (N == "OneDrBus") {
    N = "OneDrive for Business";
  } else if (N == "SkyDrive") {
    N = "OneDrive";
    if (Path.starts_with(U("ext://")))
      Path = ReplaceAll(Path, LoginMarker + U("SkyDrive/"), LoginMarker + U("OneDrive/"));
  }
}

void GDocsToProtocolPath(UnicodeString& Path, TFTPSettings& F) {
  if (!Path.starts_with(U("GDOCS://"))) return;
  const UnicodeString Rest = Path.substr(8);
  const size_t M = Rest.find(LoginMarker);
  if (M != UnicodeString::npos)
    Path = U("ext://") + Rest.substr(0, M + LoginMarker.size()) + U("Google Drive/") +
           Rest.substr(M + LoginMarker.size());
  else
    Path = U("ext://Google Drive/") + Rest;
  // Name, method and flag are set along with the path, because the new address needs all of them.
  // This runs from the reader of cell 2541, after the protocol blocks, so these values replace
  // what the blocks read from the string.
  F.sExternalProtocolName = "Google Drive";
  F.FTPMethod = 16;
  F.FTPFlags |= 0x10000;
}

AnsiString SpeedLimitToText(const TAdvancedSpeedLimit& A) {
  return AdvancedSpeedLimitText(A);
}

TAdvancedSpeedLimit DefaultSpeedLimit() {
  TAdvancedSpeedLimit A;
  DefaultAdvancedSpeedLimit(A);
  return A;
}

// One side's protocol block of the reader.
struct TSidePos {
  // One-based start positions of one side's cells. User is the 48-character account cell, OldUser
  // the 24-character one used before version '"'. The three flag positions belong to three
  // generations: Flags6 is six digits wide, Flags3 three digits, OldFlags a single character.
  // ReadProtocolSide picks among them by version.
  int32_t ProxyType, ProxyHost, ProxyPort, User, OldUser, Password, Port, Method, Stamp, Abs, Auth,
      Flags6, Flags3, OldFlags;
  // 0 for the left side and 1 for the right. It selects the side's bit in the shared cell 1755 and
  // is added to 2 and 4 there to reach the text mode and folder renaming bits.
  int PassiveBit;
};
// Initialized by order, so the numbers must follow the field order above. Flags6 and Flags3 are
// both 1394 on this side: the old three-digit cells of left and right stood side by side at 1394
// and 1397, and the six-digit left cell now covers both.
const TSidePos LeftPos{1859, 1860, 1896, 511,  1901, 1926, 1314, 1008,
                       1010, 1013, 1006, 1394, 1394, 1004, 0};
// The right side's six-digit flags stand at 2739, since the left side's wider cell took over 1397.
// The old account position 1993 is now the start of the run-as domain cell, so it may be read as
// an account only for the old versions.
const TSidePos RightPos{1951, 1952, 1988, 560,  1993, 2018, 1319, 1009,
                        1011, 1014, 1007, 2739, 1397, 1005, 1};

// An enumeration cell: Code - Base within 0 .. Max, else the default (logged).
template <class E>
E EnumAt(const TOptionsReader& r, const char* Setting, int32_t Pos, int Base, int Max, E Default) {
  // The subtraction is done in int, so a character below the base gives a negative number instead
  // of wrapping to a large one. With Base 32 and Max 3, code 34 gives 2, while codes 31 and 36 are
  // reported and give the default.
  const int V = int(r.Code(Pos)) - Base;
  if (V < 0 || V > Max) {
    r.Bad(Setting, Pos, 1, U("out of range; the default is used"));
    return Default;
  }
  return static_cast<E>(V);
}

// Code - Base of a bit-set cell; a character below its base is damaged and
// reads as no flag set.
uint8_t BitsAt(const TOptionsReader& r, const char* Setting, int32_t Pos, int Base) {
  // Needed where the base shares bits with the flags, as 65 does: the base must be subtracted
  // before single bits mean anything. Code 67 with base 65 gives 2, so just bit 1 is set.
  const int V = int(r.Code(Pos)) - Base;
  if (V < 0) {
    // A blank is what a short string holds here.
    if (r.At(Pos) != ' ') r.Bad(Setting, Pos, 1, U("below its base; no flag is set"));
    return 0;
  }
  return static_cast<uint8_t>(V);
}

// ---------------------------------------------------------------------------
// Row builders

TOptionsCell Cell(int32_t Pos, int16_t Width, K Kind, const char* Setting, TCellField F) {
  // Sets what every row has; the other members keep the defaults of TOptionsCell until the chained
  // calls in the table change them. The width must be the number of characters the writer really
  // produces, because the next row's position is checked against it.
  return {.Pos = Pos, .Width = Width, .Kind = Kind, .Setting = Setting, .Field = F};
}
TOptionsCell Flag(int32_t Pos, const char* Setting, TCellField F) {
  return Cell(Pos, 1, K::Flag, Setting, F);
}
// One character holding the value plus Base. With base 32 the value 5 is stored as code 37. Bases
// such as 128 or 132 leave room below for negative values or for codes of an older form.
TOptionsCell Offset(int32_t Pos, int16_t Base, const char* Setting, TCellField F) {
  return Cell(Pos, 1, K::Offset, Setting, F).With(&TOptionsCell::Base, Base);
}
TOptionsCell Decimal(int32_t Pos, int16_t Width, const char* Setting, TCellField F,
                     int64_t Default) {
  return Cell(Pos, Width, K::Decimal, Setting, F).With(&TOptionsCell::Default, Default);
}
// Min, Max and Default are used by the reader; WriteOptionsCell passes only the value and the
// width to the writer.
TOptionsCell B224(int32_t Pos, int16_t Width, const char* Setting, TCellField F, int64_t Min,
                  int64_t Max, int64_t Default) {
  return {.Pos = Pos,
          .Width = Width,
          .Kind = K::Base224,
          .Setting = Setting,
          .Field = F,
          .Default = Default,
          .Min = Min,
          .Max = Max};
}
// Three base-224 digits read as a plain integer. Unlike the Base224 kind it has no range and no
// default, but a Bias can be set so that negative values can be stored.
TOptionsCell B224Int(int32_t Pos, const char* Setting, TCellField F) {
  return Cell(Pos, 3, K::Base224Int, Setting, F);
}
TOptionsCell Stamp(int32_t Pos, const char* Setting, TCellField F) {
  return Cell(Pos, 5, K::TimeStamp, Setting, F);
}
// Base has a second meaning for this kind: it carries the number of decimals for the writer. The
// reader takes only position and width.
TOptionsCell Real(int32_t Pos, int16_t Width, int16_t Decimals, const char* Setting, TCellField F) {
  return Cell(Pos, Width, K::Real, Setting, F).With(&TOptionsCell::Base, Decimals);
}
// The row has no field of its own, since each listed bit names its field. The span refers to the
// constant arrays further up, which live as long as the program, so a temporary array must not be
// passed here.
TOptionsCell Bits(int32_t Pos, int16_t Base, const char* Setting, std::span<const TCellBit> Bs) {
  return Cell(Pos, 1, K::Bits, Setting, {})
      .With(&TOptionsCell::Base, Base)
      .With(&TOptionsCell::Bits, Bs);
}
// For cells whose form no kind covers. A null reader also sets NotRead, which makes
// ReadOptionsCell skip the row; such a cell is either picked up by another reader, as the paths
// and proxy hosts are, or has nothing to load.
TOptionsCell Special(int32_t Pos, int16_t Width, const char* Setting,
                     void (*W)(const TOptionsSave&, P_&), void (*R)(const TOptionsLoad&, P_&)) {
  return Cell(Pos, Width, K::Special, Setting, {})
      .Writer(W)
      .Reader(R)
      .With(&TOptionsCell::NotRead, R == nullptr);
}

// With Inverted the stored bit is 1 when the setting is false. A cell without the bit then loads
// the setting as true.
TCellBit Bt(int8_t N, TCellField F, bool Inverted = false) {
  return {.Bit = N, .Field = F, .Inverted = Inverted};
}
// For a bit added to an existing cell later. In strings older than From the bit is not looked at
// and the setting gets the older value.
TCellBit BtSince(int8_t N, TCellField F, char From, bool Older) {
  return {.Bit = N, .Field = F, .From = From, .OlderValue = Older};
}
// A small number inside a bit set, taking Width bits from bit N upward. With N = 3 and Width = 2
// the value 2 is stored as 16.
TCellBit BtField(int8_t N, int8_t Width, TCellField F) {
  return {.Bit = N, .Field = F, .Width = Width};
}

// The macros wrap a member of the profile into a TCellField. Which one fits depends on the row's
// kind: NUM supplies Get and Set, REAL, WIDE and NARROW the reference to a floating, wide text or
// byte text member. The switches in WriteOptionsCell and ReadOptionsCell call the accessor of the
// kind without testing it, so a row with the wrong macro would call an empty one.
#define NUM QV_CELL_NUM
#define REAL QV_CELL_REAL
#define WIDE QV_CELL_WIDE
#define NARROW QV_CELL_NARROW

// Stored forms of values that the writer folds into their cells.
int64_t Mod224(int64_t V) {
  // The second modulo makes negative input positive: -1 becomes 223 and 224 becomes 0. With base
  // 32 the highest code is then 32 + 223 = 255, which just fits a character.
  return ((V % 224) + 224) % 224;
}
int64_t Mod200(int64_t V) {
  return ((V % 200) + 200) % 200;
}
int64_t Mod10(int64_t V) {
  // Leaves a single digit from 0 to 9 for a cell one character wide, also for negative input: -1
  // gives 9.
  return ((V % 10) + 10) % 10;
}
int64_t Rem10(int64_t V) {
  // Keeps the sign, unlike Mod10. The proxy types it is used for are raised to at least 0 in
  // OptionsString before the cells are written.
  return V % 10;
}
int64_t Rem100000(int64_t V) {
  // Keeps the last five digits so that the number fits a five-character cell: 123456 is stored as
  // 23456.
  return V % 100000;
}
int64_t Clamp100(int64_t V) {
  return std::clamp<int64_t>(V, 0, 100);
}
int64_t AtMost100(int64_t V) {
  return std::min<int64_t>(V, 100);
}
int64_t SecsOrZero(int64_t V) {
  // A value outside a minute is stored as 0, not cut to the nearest limit: 75 gives 0. ReadSecs
  // treats too large values differently and reduces them to 59.
  return V >= 0 && V <= 59 ? V : 0;
}
int64_t AbsAtMost9(int64_t V) {
  return std::min<int64_t>(V < 0 ? -V : V, 9);
}
int64_t AsUnsigned32(int64_t V) {
  // A negative 32-bit flag word arrives here extended to 64 bits. Taken as unsigned it stays
  // within 32 bits, so -1 is stored as 4294967295, which six base-224 digits can hold. The reader
  // casts the number back to int32_t and gets -1 again.
  return static_cast<uint32_t>(V);
}

// ---------------------------------------------------------------------------
// Cells with rules of their own

// The flags of the bit-set cell at Pos as its row lists them.
void ReadBitsAt(int32_t Pos, const TOptionsLoad& L, P_& P);

void WritePath(const TOptionsSave& S, const UnicodeString& Path) {
  // Login data inside the address is converted before the text is cut to the cell, with
  // S.EncryptPassword passed on from the caller of OptionsString. LoadOptions undoes this with
  // UnprotectLoginInUrl after reading the text.
  S.w.SettingText(ProtectLoginInUrl(Path, S.EncryptPassword), 255);
}
void WriteLeftPath(const TOptionsSave& S, P_& P) {
  WritePath(S, P.StoredLeftPath);
}
void WriteRightPath(const TOptionsSave& S, P_& P) {
  WritePath(S, P.StoredRightPath);
}

// The account cells hold the network connection's account or the proxy's.
void WriteUser(TOptionsWriter& w, const TNetworkConnection& C, const TFTPSettings& F) {
  // One cell serves two owners, and MakeConnection decides which. ReadProtocolSide applies the
  // same flag, loaded from 1217 or 1218, so writer and reader have to keep the same choice. The
  // connection's name is wide text and needs encoding; the proxy's is stored as bytes. Scrambled
  // text takes one position more than its given length, which is why the rows say 49 for 48
  // characters.
  w.Scrambled(C.MakeConnection ? EncodeSettingText(C.Username, 48) : F.sProxyUser, 48);
}
void WritePassword(TOptionsWriter& w, const TNetworkConnection& C, const TFTPSettings& F) {
  // Follows the same ownership rule as the account cell, with 24 characters in a cell of 25.
  w.Scrambled(C.MakeConnection ? EncodeSettingText(C.Password, 24) : F.sProxyPassword, 24);
}
void WriteUser1(const TOptionsSave& S, P_& P) {
  WriteUser(S.w, P.Connection1, P.LeftFTPSettings);
}
void WriteUser2(const TOptionsSave& S, P_& P) {
  WriteUser(S.w, P.Connection2, P.RightFTPSettings);
}
void WritePassword1(const TOptionsSave& S, P_& P) {
  WritePassword(S.w, P.Connection1, P.LeftFTPSettings);
}
void WritePassword2(const TOptionsSave& S, P_& P) {
  WritePassword(S.w, P.Connection2, P.RightFTPSettings);
}
// Strings shorter than 2045 characters held the file masks at 511 to 1020.
void ReadOldMasks(const TOptionsLoad& L, P_& P) {
  // L0 is the length before padding, so it tells how long the stored string really was. In longer
  // strings positions 511 onward hold account data, network paths and other cells, and reading
  // them as masks would load nonsense.
  if (L.L0 >= 2045) return;
  // Masks the profile already has are kept; the string fills in only an empty one. The include
  // masks cover 511 to 765, the exclude masks 766 to 1020.
  if (P.StoredFileMasks.empty()) P.StoredFileMasks = FromSystemCP(L.r.Text(511, 255));
  if (P.StoredExcludeFileMasks.empty()) P.StoredExcludeFileMasks = FromSystemCP(L.r.Text(766, 255));
}

void ReadCheckpointBits(const TOptionsLoad& L, P_& P) {
  if (L.From('I')) {
    // The bits are taken from the raw character, because base 32 is bit 5 and no setting uses that
    // bit. Code 49 is 32 + 16 + 1: bit 0 is set, and (49 >> 3) % 4 is 2, the number for
    // RemoveCheckpoints. This cell is not left to ReadBits because that number needs a range
    // check.
    const uint8_t c = L.r.Code(611);
    P.CompleteCopyIf = CodeBit(c, 0);
    P.RemoveOldIncrementals = CodeBit(c, 1);
    P.BuildAllIncrementalsAgainstCheckpoints = CodeBit(c, 2);
    const int RC = (c >> 3) % 4;
    P.RemoveCheckpoints = RC <= rcAllUnneeded ? static_cast<tRemoveCheckpoints>(RC) : rcDWMQ;
    P.KeepOnlyXIfAllBlocksChange = CodeBit(c, 6);
  } else {
    // Values for strings that have no such cell. All five settings are assigned, so nothing
    // remains from an earlier load.
    P.CompleteCopyIf = true;
    P.RemoveOldIncrementals = P.BuildAllIncrementalsAgainstCheckpoints = false;
    P.RemoveCheckpoints = rcDWMQ;
    P.KeepOnlyXIfAllBlocksChange = false;
  }
}

// The versions folder's UTF-8 bytes 1 to 49 stand at 1119, 50 to 129 at 629.
void WriteVersionsFolderTail(const TOptionsSave& S, P_& P) {
  const AnsiString VF = UTF8Encode(P.StoredVersionsFolder);
  // substr raises an exception when the start lies beyond the end, so a folder of up to 49 bytes
  // is written as an empty tail. Of longer names bytes 50 to 129 are stored and the rest is cut
  // off.
  S.w.Text(VF.size() > 49 ? VF.substr(49, 80) : AnsiString(), 80);
}
void WriteVersionsFolderHead(const TOptionsSave& S, P_& P) {
  S.w.Text(UTF8Encode(P.StoredVersionsFolder).substr(0, 49), 49);
}
void ReadVersionsFolder(const TOptionsLoad& L, P_& P) {
  // Both pieces are joined before trimming and decoding. The cut after byte 49 can fall inside a
  // multi-byte character or next to a blank, and handling the halves separately would damage
  // either. Older strings have just the 49-byte head, in UTF-8 from "D" on.
  if (L.From('T'))
    P.StoredVersionsFolder = UTF8DecodeLenient(TrimAnsi(L.r.Cell(1119, 49) + L.r.Cell(629, 80)));
  else if (L.From('D'))
    P.StoredVersionsFolder = UTF8DecodeLenient(L.r.Text(1119, 49));
  else
    P.StoredVersionsFolder = FromSystemCP(L.r.Text(1119, 49));
}

void WriteEmailAttach(const TOptionsSave& S, P_& P) {
  // Two flags share one letter: J stands for NoLogFileAttach alone, L for EmailDontAttachFile
  // alone, K for both and N for neither.
  S.w.Char(P.NoLogFileAttach ? (P.EmailDontAttachFile ? 'K' : 'J')
                             : (P.EmailDontAttachFile ? 'L' : 'N'));
}
void ReadEmailAttach(const TOptionsLoad& L, P_& P) {
  const char c = L.r.At(710);
  P.NoLogFileAttach = c == 'J' || c == 'K';
  P.EmailDontAttachFile = c == 'K' || c == 'L';
}

// The run-as account moved to side keys from version "1".
void WriteDoRunAsUser(const TOptionsSave& S, P_& P) {
  S.w.Flag(P.DoRunAsUser);
}
void ReadRunAsAccount(const TOptionsLoad& L, P_& P) {
  const TOptionsReader& r = L.r;
  // The newest form is tested first, because a string from "1" on also passes the test for "#". In
  // the newer form 915 is just a flag and the characters after it belong to other cells.
  if (L.From('1')) {
    P.DoRunAsUser = r.Flag(915);
  } else if (L.From('#') && r.Text(915, 25).size() > 1) {
    // An account is taken only when the cell holds more than one character. Name, password and
    // domain come from three places, with the domain standing far away at 1993; the cell for that
    // position has no reader of its own.
    P.RunAsUser = DecodeSettingText(r.Unscrambled(915, 24), r.IsUTF8());
    P.RunAsPassword = DecodeSettingText(r.Unscrambled(940, 24), r.IsUTF8());
    P.RunAsDomain = DecodeSettingText(r.Unscrambled(1993, 24), r.IsUTF8());
    // The old form had no separate switch, so the account counts as in use when a name was found.
    P.DoRunAsUser = !P.RunAsUser.empty();
  } else {
    P.RunAsUser.clear();
    P.RunAsPassword.clear();
    P.RunAsDomain.clear();
    P.DoRunAsUser = false;
  }
}
void WriteRunAsDomain(const TOptionsSave& S, P_& P) {
  S.w.Scrambled(EncodeSettingText(P.RunAsDomain, 24), 24);
}

void WriteSSHCompression(const TOptionsSave& S, P_& P) {
  // Level, cipher and block flags are packed over base 32. Level 6 with AutoAdjustCiphers gives 32
  // + 6 + 16 = 54. Levels above 9 are stored as 9, which keeps them inside the low four bits.
  S.w.Char(static_cast<char>(32 + std::min<int>(P.SSHOpt.CompressionLevel, 9) +
                             16 * P.SSHOpt.AutoAdjustCiphers +
                             64 * P.SSHOpt.AutoAdjustTransferBlock));
}
// Before "9" every SSH option takes its default.
void ReadSSHCompression(const TOptionsLoad& L, P_& P) {
  if (!L.From('9')) {
    // This cell has the lowest position of the SSH cells, so the defaults are in place before the
    // later ones are read. Those rows leave their setting alone for versions before "9" and
    // thereby keep the defaults set here.
    P.DefaultSSHOptions();
    return;
  }
  // Code 54 gives level 54 % 16 = 6, and 54 / 16 = 3 has its low bit set, so AutoAdjustCiphers is
  // on. The base of 32 adds 2 to that quotient and does not touch the low bit.
  const uint8_t c = L.r.Code(953);
  P.SSHOpt.CompressionLevel = c % 16;
  P.SSHOpt.AutoAdjustCiphers = (c / 16) & 1;
  P.SSHOpt.AutoAdjustTransferBlock = (c / 64) & 1;
}

void ReadRightCertificateName(const TOptionsLoad& L, P_& P) {
  AnsiString& N = P.RightFTPSettings.sCertificateName;
  // The word "none" stands for no certificate. OptionsString puts it in place of an empty name as
  // well, so a profile gets the same value after saving and after loading.
  N = L.From('$') ? L.r.Text(965, 20) : AnsiString();
  if (N.empty()) N = "none";
}

void ReadDeletionWarnings(const TOptionsLoad& L, P_& P) {
  if (L.From('&')) {
    // Base 132 lets negative numbers be stored: -10 is code 122. Before "4" a stored 0 is turned
    // into -10 for the count and -40 for the percentage. The cell at 987 is read here too, which
    // is why its own row is marked as read elsewhere.
    P.WarnDeleting = int(L.r.Code(985)) - 132;
    if (!L.From('4') && P.WarnDeleting == 0) P.WarnDeleting = -10;
    P.WarnDeletingFolderPerc = int(L.r.Code(987)) - 132;
    if (!L.From('4') && P.WarnDeletingFolderPerc == 0) P.WarnDeletingFolderPerc = -40;
  } else {
    P.WarnDeleting = 10;
    P.WarnDeletingFolderPerc = 40;
  }
}

// A blank marks the unused cell of the FTP flags of old strings.
void WriteNothing(const TOptionsSave& S, P_&) {
  // The two positions 1004 and 1005 are skipped, not written. Without moving the position, the
  // check for the next cell at 1006 would raise. ReadProtocolSide still takes these positions as
  // the FTP flags of strings before "B".
  S.w.SetPos(S.w.Pos() + 2);
}

void WriteHoursOld(const TOptionsSave& S, P_& P) {
  S.w.Decimal("HoursOld", P.GetMinutesOld(), 6);
}
void ReadHoursOld(const TOptionsLoad& L, P_& P) {
  P.HoursOld = double(L.r.Decimal("HoursOld", 1015, 6, 0)) / 3600.0;
}

void ReadSecs(const TOptionsLoad& L, P_& P) {
  // A blank or a lower code means no seconds. Codes that would give more than 59 are cut, so code
  // 95 gives 59, not 63.
  P.Secs = L.r.Code(1023) > 32 ? std::min(int(L.r.Code(1023)) - 32, 59) : 0;
}

// The time of day at 994 defaults to the next run just read.
void ReadNextRun(const TOptionsLoad& L, P_& P) {
  const TOptionsReader& r = L.r;
  const bool Stamps = r.Version() >= 32;
  // Strings before version 32 have no time stamp here, and the next run is worked out from the
  // whole string by a helper. OrigTimeOfDay is then left as it is.
  P.NextDateTime = Stamps ? r.TimeStamp(1026) : OptionsStringNextDateTime(L.S);
  // The next run must be known before the fallback can use it. That is why 994 is handled in the
  // reader of 1026 and not at its own, earlier row.
  if (Stamps)
    P.OrigTimeOfDay = TrimAnsi(r.Cell(994, 5)).empty() ? P.NextDateTime : r.TimeStamp(994);
}

// Before "M" the cells at 1031 and 1032 held listing time-zone hours.
void ReadFolderMaskBits(const TOptionsLoad& L, P_& P) {
  const TOptionsReader& r = L.r;
  // Long strings use the cell for flags. The case mode came later than the first flag and is read
  // as false before "k".
  if (L.Len > 2738) {
    P.SplitJobWithFolderMask = CodeBit(r.Code(1031), 0);
    P.CaseSensitiveMode = L.From('k') && CodeBit(r.Code(1031), 1);
  }
  if (!L.From('M') && r.Version() >= 32) {
    // The old cell held whole hours around 124, converted here to minutes: code 126 gives (126 -
    // 124) * 60 = 120. Codes below 100 are not such an offset and give 0. From "M" the offsets
    // come from the cells at 1758 and 1761.
    P.LeftFTPSettings.ListingTimezoneOffsetMinutes =
        r.Code(1031) >= 100 ? (int(r.Code(1031)) - 124) * 60 : 0;
    P.RightFTPSettings.ListingTimezoneOffsetMinutes =
        r.Code(1032) >= 100 ? (int(r.Code(1032)) - 124) * 60 : 0;
  }
}

void ReadMins(const TOptionsLoad& L, P_& P) {
  P.Mins = int32_t(L.r.Decimal("Mins", 1054, 4, 0));
  // Days and hours stand just before the minutes, so all three are loaded at this point. An
  // implausible interval is treated as damaged: days and hours become 0 and repeating is switched
  // off, while the minutes are kept.
  if (P.Days > 400 || P.Hours > 1200) {
    P.Days = P.Hours = 0;
    P.RepeatAfter = false;
  }
}

void WriteCopyCheck(const TOptionsSave& S, P_& P) {
  // CompareAgainDuringCopying is stored only together with the existence check. If the check is
  // off, the letter is N and the second flag reads as false afterwards.
  S.w.Char(P.CheckExistenceDuringCopying ? (P.CompareAgainDuringCopying ? 'K' : 'J') : 'N');
}
void ReadCopyCheck(const TOptionsLoad& L, P_& P) {
  if (L.From(')')) {
    P.CheckExistenceDuringCopying = L.r.At(1058) != 'N';
    P.CompareAgainDuringCopying = L.r.At(1058) == 'K';
  } else {
    P.CheckExistenceDuringCopying = true;
  }
}

void ReadZipBits(const TOptionsLoad& L, P_& P) {
  const uint8_t c = L.r.Code(1059);
  // Cleared first because these three are not assigned on every branch below. UseDBPaths and
  // DBPathsVerified are not part of this: before "2" they stay as they were.
  P.DontTimestampZIPs = P.ReplaceZIPPackages = P.TimeWindow.IgnoreTimeWindowOnWeekends = false;
  if (L.From('2')) {
    P.DontTimestampZIPs = CodeBit(c, 0);
    P.ReplaceZIPPackages = CodeBit(c, 1);
    P.TimeWindow.IgnoreTimeWindowOnWeekends = CodeBit(c, 2);
    P.UseDBPaths = CodeBit(c, 4);
    P.DBPathsVerified = CodeBit(c, 6);
  } else if (L.From('+')) {
    // Between "+" and "2" the cell was a plain flag for this one setting. The bit test must not be
    // used on it, as the letter J would also show set bits.
    P.DontTimestampZIPs = L.r.Flag(1059);
  }
  // Added to the cell later than the bits above, so it has a version test of its own. Subtracting
  // 32 does not change bit 3.
  P.UseTargetDate = L.From('6') && CodeBit(uint8_t(c - 32), 3);
}

// Position 1067 is written but always read as false.
void ReadAlwaysUnattended(const TOptionsLoad&, P_& P) {
  P.AlwaysUnattended = false;
}

void ReadMoveBits(const TOptionsLoad& L, P_& P) {
  if (L.From('A')) {
    ReadBitsAt(1070, L, P);
    // The bit has just been loaded; for strings before "J" it counts only if the program setting
    // AllowDeleteNonMatching is "1". Otherwise it is switched off, so an old profile does not
    // begin to delete files because of it.
    P.DeleteNonMatchingFilters =
        P.DeleteNonMatchingFilters &&
        (L.From('J') || ReadSettingAnsi(U("AllowDeleteNonMatching"), U("Main")) == "1");
  } else {
    // Before "A" the cell was a plain flag for moved files. The settings that came with the bit
    // set get fixed values, CheckFreeSpace being the one that is on.
    P.DetectMovedFiles = L.r.Flag(1070);
    P.DetectRenamedFiles = P.Disabled = P.EmailAlways = P.DeleteNonMatchingFilters = false;
    P.CheckFreeSpace = true;
  }
}

void WriteExactMirror(const TOptionsSave& S, P_& P) {
  // One letter for two flags: J sets both, D the deletions alone, F the overwriting of newer files
  // alone, N neither.
  S.w.Char(P.ExactMirrorDeletes ? (P.ExactMirrorOverwritesNewerFiles ? 'J' : 'D')
                                : (P.ExactMirrorOverwritesNewerFiles ? 'F' : 'N'));
}
// Sets only: the constructor's values stand for "N".
void ReadExactMirror(const TOptionsLoad& L, P_& P) {
  const char c = L.r.At(1072);
  if (c == 'D' || c == 'J') P.ExactMirrorDeletes = true;
  if (c == 'F' || c == 'J') P.ExactMirrorOverwritesNewerFiles = true;
}

void ReadUnattendedBits(const TOptionsLoad& L, P_& P) {
  const TOptionsReader& r = L.r;
  // Before "X" five separate flags stood at 1073 to 1077. From "X" on they are bits of the first
  // cell, and the four positions after it hold CacheControlSeconds, so the old flags must not be
  // read there.
  if (L.From('X')) {
    ReadBitsAt(1073, L, P);
  } else {
    P.CreateEmptyFolders = r.Flag(1073);
    P.UA_OverwriteReadOnly = r.Flag(1074);
    P.UA_OverwriteLarger = r.Flag(1075);
    P.UA_OverwriteNewer = r.Flag(1076);
    P.UA_DeleteFiles = r.Flag(1077);
    P.FilterByLastAccess = false;
  }
}

void WriteEmailOverride(const TOptionsSave& S, P_& P) {
  // EmailFilesOverride is stored as 2 minus its value in bits 2 and 3: value 0 is stored as 2 and
  // value 2 as 0. A cell with both bits clear therefore stands for value 2.
  S.w.Bits("EmailFilesOverride", 48,
           B(P.RestrictLeftToRight, 0) | B(P.RestrictRightToLeft, 1) |
               (static_cast<uint32_t>(2 - std::clamp<int>(P.EmailFilesOverride, 0, 2)) << 2) |
               B(P.AddRecipients, 6));
}
void ReadEmailOverride(const TOptionsLoad& L, P_& P) {
  const uint8_t c = L.r.Code(1086);
  P.RestrictLeftToRight = CodeBit(c, 0);
  P.RestrictRightToLeft = CodeBit(c, 1);
  // Two bits can hold 3, which would give -1. No such state exists, so it is reported and the
  // setting keeps the value it had.
  const int E = 2 - ((c >> 2) % 4);
  if (E >= 0)
    P.EmailFilesOverride = static_cast<TCheckBoxState>(E);
  else
    L.r.Bad("EmailFilesOverride", 1086, 1, U("out of range; the default is used"));
  P.AddRecipients = CodeBit(c, 6);
}

void ReadCacheBits(const TOptionsLoad& L, P_& P) {
  if (L.From('-')) {
    ReadBitsAt(1087, L, P);
    // The program-wide setting SyncNeverShareDatabase overrules the stored bit, so with it
    // switched on the profile loads without a separate database name.
    P.HasSeparateNameForDatabase =
        P.HasSeparateNameForDatabase && !ProgramSettings.SyncNeverShareDatabase;
  } else {
    P.CacheDestination = P.DoubleCheckCacheHoles = P.CacheSource = P.HasSeparateNameForDatabase =
        P.DBReadOnly = false;
  }
}

void ReadLastRun(const TOptionsLoad& L, P_& P) {
  // The Original fields start out equal to the loaded state, so LastRun has to be assigned first.
  P.LastRun = L.r.Real("LastRun", 1088, 20);
  P.OriginalLastRun = P.LastRun;
  P.OriginalLastRunReport = P.LastRunReport;
}

void WriteVersion(const TOptionsSave& S, P_&) {
  // The current version is what gets written, whatever version the profile was loaded from. The
  // older readings in the table therefore matter for loading only, and a change to a cell's form
  // needs a new version character.
  S.w.Char(OptionsCurrentVersion);
}
void WriteEndMark(const TOptionsSave& S, P_&) {
  S.w.Char('Z');
}

// The time window arrived with version 31.
void WriteMinTime(const TOptionsSave& S, P_& P) {
  S.w.TimeOfDay(P.TimeWindow.MinTime, true);
}
void WriteMaxTime(const TOptionsSave& S, P_& P) {
  S.w.TimeOfDay(P.TimeWindow.MaxTime, true);
}
TDateTime WindowTimeAt(const TOptionsLoad& L, int32_t Pos) {
  bool InUse = false;
  // The in-use result is not needed for these two times. Strings before 31 have no window and give
  // 0 without looking at the cell.
  return L.r.Version() >= 31 ? L.r.TimeOfDay(Pos, InUse) : 0;
}
void ReadMinTime(const TOptionsLoad& L, P_& P) {
  P.TimeWindow.MinTime = WindowTimeAt(L, 1169);
}
void ReadMaxTime(const TOptionsLoad& L, P_& P) {
  P.TimeWindow.MaxTime = WindowTimeAt(L, 1172);
}
void ReadWindowBits(const TOptionsLoad& L, P_& P) {
  if (L.r.Version() >= 31) {
    ReadBitsAt(1175, L, P);
    // Bit 4 once meant DoNotDemangle for both sides together. From "F" each side has a bit in cell
    // 1388, and from "J" bit 4 here means CleanUpVersions. Base 65 has to be subtracted first,
    // because adding it carries from one bit into the next.
    const int c = int(L.r.Code(1175)) - 65;
    if (!L.From('F')) P.DoNotDemangleLeft = P.DoNotDemangleRight = c >= 0 && CodeBit(uint8_t(c), 4);
  } else {
    P.AlwaysAppend = P.TimeWindow.UseTimeWindow = P.TimeWindow.StopRunningProfiles =
        P.LargerMeansNewer = P.DoNotDemangleLeft = P.DoNotDemangleRight = P.AutoResume =
            P.MangleUTC = false;
  }
}

// The stored value carries bit 0x20; before "k" bit 0x04 as well.
void WriteSecurityFlag2(const TOptionsSave& S, P_& P) {
  // The character '$' is code 0x24, the same value the reader falls back to. A flag of 0 or less
  // is thus stored as the default and comes back as 0x24.
  S.w.Char(P.SecurityFlag2 > 0 ? static_cast<char>((P.SecurityFlag2 | 0x20) & 0xFF) : '$');
}
void ReadSecurityFlag2(const TOptionsLoad& L, P_& P) {
  const uint8_t c = L.r.Code(1178);
  // Bits 0x20 and 0x04 together are the default, used for strings before "-" and for a zero
  // character.
  P.SecurityFlag2 = L.From('-') ? (c == 0 ? 0x24 : c) : 0x24;
  if (!L.From('k')) P.SecurityFlag2 |= 4;
}

void ReadHTMLBits(const TOptionsLoad& L, P_& P) {
  if (L.From('.')) {
    ReadBitsAt(1179, L, P);
  } else {
    // Strings without HTML settings get a fixed set of values. The rows at 1180 and 1184 leave
    // their settings alone before ".", so the parse limit of 1000 and the two link actions
    // assigned here remain in force.
    P.HTMLParseAll = P.HTMLHEAD = P.HTMLPreciseData = P.HTMLAvoidDynamic =
        P.HTMLDownloadIndexPages = P.HTMLAssumeLocalFilesExist = true;
    P.HTMLPreferLocalCopy = false;
    P.HTMLParseLimit = 1000;
    P.HTMLAboveBaseFolder = P.HTMLOtherDomains = laIgnore;
  }
}

// The right side's number has four bits, of which the cell holds up to 13.
void WriteFTPCommandNumbers(const TOptionsSave& S, P_& P) {
  // Adding 16 and taking the remainder again makes a negative number fall into 0 to 15 as well.
  const int L = ((P.LeftFTPSettings.FTPCommandNumber % 16) + 16) % 16;
  int R = ((P.RightFTPSettings.FTPCommandNumber % 16) + 16) % 16;
  // The highest character code is 255, and 32 + 15 + 16 * 13 is exactly 255. With 14 or 15 the sum
  // could pass it and the cell would read back as something else, so 13 is stored and the change
  // is logged.
  if (R > 13) {
    LogProfileStoreProblem(P.Name, U("setting FTPCommandNumber value ") + IntToStr(R) +
                                       U(" does not fit its cell at position 1183, stored as 13"));
    R = 13;
  }
  S.w.Char(static_cast<char>(32 + L + 16 * R));
}
void ReadFTPCommandNumbers(const TOptionsLoad& L, P_& P) {
  if (L.From('/')) {
    // The base is a multiple of 16 and drops out of the left number. Left 5 and right 2 are stored
    // as 32 + 5 + 32 = 69; 69 % 16 is 5 and (69 - 32) / 16 is 2.
    P.LeftFTPSettings.FTPCommandNumber = L.r.Code(1183) % 16;
    P.RightFTPSettings.FTPCommandNumber = ((int(L.r.Code(1183)) - 32) / 16) % 16;
  } else {
    // Old strings have no number, so both sides get 5 if the program setting FTPCommand holds any
    // text, else 0.
    const int N = ReadSettingAnsi(U("FTPCommand"), U("Main")).empty() ? 0 : 5;
    P.LeftFTPSettings.FTPCommandNumber = P.RightFTPSettings.FTPCommandNumber = N;
  }
}

void WriteLinkActions(const TOptionsSave& S, P_& P) {
  // The first action takes bits 0 and 1, the second bits 2 and 3, and DelayDeletions bit 6. Bit 5
  // belongs to the base of 32.
  S.w.Char(static_cast<char>(32 + (P.HTMLAboveBaseFolder & 3) + 4 * (P.HTMLOtherDomains & 3) +
                             64 * P.DelayDeletions));
}
void ReadLinkActions(const TOptionsLoad& L, P_& P) {
  if (!L.From('.')) return;
  const uint8_t d = BitsAt(L.r, "HTMLAboveBaseFolder", 1184, 32);
  // Two bits can hold 3, which is not used as an action, so it is lowered to 2.
  P.HTMLAboveBaseFolder = static_cast<TLinkAction>(std::min(d % 4, 2));
  P.HTMLOtherDomains = static_cast<TLinkAction>(std::min((d / 4) % 4, 2));
  P.DelayDeletions = CodeBit(L.r.Code(1184), 6);
}

// An additional time not in use is three blanks.
template <int I> void WriteAdditionalTime(const TOptionsSave& S, P_& P) {
  S.w.TimeOfDay(P.AdditionalTimes[I], P.UseAdditionalTimes[I]);
}
template <int I> void ReadAdditionalTime(const TOptionsLoad& L, P_& P) {
  bool InUse = false;
  // The times are counted from 1 and stand three characters apart: for I = 3 the cell begins at
  // 1186 + 6 = 1192. The in-use state comes back through InUse, which is false for a blank cell.
  P.AdditionalTimes[I] = L.r.TimeOfDay(1186 + 3 * (I - 1), InUse);
  P.UseAdditionalTimes[I] = InUse;
}

void ReadKeyExchange(const TOptionsLoad& L, P_& P) {
  // The set has grown from one character to five base-224 digits. Before "9" nothing is assigned
  // here, and the defaults from ReadSSHCompression remain.
  int64_t& A = P.SSHOpt.KeyExchangeAlgorithms;
  if (L.From('c'))
    A = L.r.B224N("KeyExchangeAlgorithms", 1198, 5, 1, 1048575, 0x3F);
  else if (L.From('9'))
    A = int(L.r.Code(1198)) - 32;
  if (L.From('9')) {
    // The two algorithms behind these bits are switched on for strings before "e". The range check
    // comes after that, so an old character below its base, which gives a negative number, still
    // ends up as the default 0x3F.
    if (!L.From('e')) A |= 0x30;
    if (A < 1 || A > 0xFFFFF) A = 0x3F;
  }
}

// "N" and "Y" of old strings, else bit 0 and bit 1.
template <int N> void WriteReconnect(const TOptionsSave& S, P_& P) {
  const TNetworkConnection& C = N == 1 ? P.Connection1 : P.Connection2;
  // Gives codes 32 to 35. None of them is a letter, so the reader can still recognize the N and Y
  // of old strings by the character itself, without asking for the version.
  S.w.Char(static_cast<char>(32 + C.Reconnect + 2 * C.AvoidPing));
}
template <int N> void ReadReconnect(const TOptionsLoad& L, P_& P) {
  TNetworkConnection& C = N == 1 ? P.Connection1 : P.Connection2;
  const char c = L.r.At(N == 1 ? 1213 : 1214);
  // The letters must be tested before the bits. Y is code 89 with bit 0 set and bit 1 clear, but N
  // is 78 with bit 1 set, which would wrongly switch on AvoidPing.
  if (c == 'N') {
    C.Reconnect = C.AvoidPing = false;
  } else if (c == 'Y') {
    C.Reconnect = true;
    C.AvoidPing = false;
  } else {
    C.Reconnect = CodeBit(uint8_t(c), 0);
    C.AvoidPing = CodeBit(uint8_t(c), 1);
  }
}

void WriteMustBeVol(const TOptionsSave& S, P_& P) {
  S.w.Text(UTF8Encode(P.MustBeVol), 30);
}
void ReadMustBeVol(const TOptionsLoad& L, P_& P) {
  // Written as UTF-8, while older strings may hold system code page text. Both are accepted by
  // looking at the bytes.
  P.MustBeVol = FromSystemCP(L.r.Text(1219, 30));
}

// Before "?" the monitoring flags counted only for normally scheduled runs.
void ReadMonitorBits(const TOptionsLoad& L, P_& P) {
  if (L.From(';'))
    ReadBitsAt(1256, L, P);
  else
    P.CheckNetwork = L.r.Flag(1256);
  // Both flags are combined with ScheduledNormally, loaded from 1024, before it is cleared.
  // Clearing it first would switch monitoring off in every old profile.
  if (!L.From('?')) {
    P.CheckNetwork = P.CheckNetwork && P.ScheduledNormally;
    P.MonitorChanges = P.MonitorChanges && P.ScheduledNormally;
    P.ScheduledNormally = false;
  }
}

// Before version 96 the SSL version cell also held the authentication
// retries.
template <int Side> void ReadSSLVersion(const TOptionsLoad& L, P_& P) {
  TFTPSettings& F = Side == 0 ? P.LeftFTPSettings : P.RightFTPSettings;
  const char s = L.r.At(Side == 0 ? 1263 : 1266);
  // The digits 0 to 3 are valid in any version, higher codes only from "-" on. The comparison uses
  // the unsigned byte, because codes above 127 would be negative as a char and would fail it.
  int SSL = (s >= '0' && s <= '3') || (L.From('-') && uint8_t(s) >= '0') ? int(uint8_t(s)) - 48 : 0;
  if (!L.From('_') && SSL < 3) SSL = 3;
  if (!L.From('`')) {
    // Values from 10 up mean SSL version 3 with the retries added on top: the character '<' is 60,
    // giving 12, so 2 retries and version 3. Without such a value the retries are 2. From version
    // 96 on ReadAuthRetries sets them.
    if (SSL >= 10) {
      F.AuthRetries = SSL - 10;
      SSL = 3;
    } else {
      F.AuthRetries = 2;
    }
  }
  F.NewSSLVersion = SSL;
}

void WriteSharesFlag(const TOptionsSave& S, P_& P) {
  // Bit 0 marks a stored value, so a flag of 6 is written as 7 and comes back as 7. Values below 3
  // are written as a blank.
  S.w.Char(P.SharesFlag < 3 ? ' ' : static_cast<char>((P.SharesFlag | 1) & 0xFF));
}
void ReadSharesFlag(const TOptionsLoad& L, P_& P) {
  const uint8_t c = L.r.Code(1268);
  // A blank is 32 with bit 0 clear and therefore means no stored value. Codes above 127 are
  // refused in the same way. Both end as 1, so the loaded flag is at least 1.
  P.SharesFlag = (c & 1) == 0 || c > 127 ? 0 : c;
  if (P.SharesFlag == 0) P.SharesFlag = 1;
}

void ReadRetryBits(const TOptionsLoad& L, P_& P) {
  if (L.From('\'')) {
    ReadBitsAt(1271, L, P);
  } else {
    const char c = L.r.At(1271);
    // The old cell could hold a letter or a digit: N and 0 switch the file retry off, anything
    // else switches it on, and 2 also asks for endless reruns.
    P.RetryFileList = c != 'N' && c != '0';
    P.RetryProfile = false;
    P.InfiniteReruns = c == '2';
    P.ContinueAfterInterimIncomplete = false;
  }
}

void ReadCompareBits(const TOptionsLoad& L, P_& P) {
  // As a byte: with the top bit (extra streams, on by default) a char is
  // negative, and the cell's other settings were lost at every load.
  if (L.r.Code(1325) >= 'A') {
    // The base is subtracted before the bits are looked at. With base 65, bits 0 and 3 are stored
    // as 65 + 9 = 74; the raw code 74 has bits 1, 3 and 6 set instead.
    const uint8_t c = uint8_t(L.r.Code(1325) - 65);
    P.BinaryCompMode = CodeBit(c, 0) ? bcmStandard : bcmNone;
    P.PreserveLastAccess = CodeBit(c, 3);
    P.LeftRemoteListing = CodeBit(c, 4);
    P.RightRemoteListing = CodeBit(c, 5);
    // Before "^" the bit did not exist, and extra streams were copied.
    P.CopyADS = L.From('^') ? CodeBit(c, 7) : true;
  } else {
    P.BinaryCompMode = bcmNone;
    P.CopyADS = true;
  }
}

void ReadReplaceBits(const TOptionsLoad& L, P_& P) {
  // The version and the letter are both tested. An old string can already hold the bit set, in
  // which case the character is neither J nor N and is read as bits.
  if (!L.From('_') && IsJN(L.r.At(1327))) {
    P.DontReplaceFiles = L.r.Flag(1327);
    P.DontAddFiles = P.AlwaysCopy = P.RedownloadServerModifiedUploads =
        P.ProcessFoundFoldersOnlyIfExistOnBothSides = false;
  } else {
    ReadBitsAt(1327, L, P);
  }
}

// Bit 5 (DetectServerSizeMods) is taken together with the conflict cell 1374.
void ReadFolderMaskScanBits(const TOptionsLoad& L, P_& P) {
  const uint8_t c = BitsAt(L.r, "TimeFilterFiles", 1329, 65);
  const uint8_t V = L.r.Version();
  P.ScanWholeTreeForFolderMasks = CodeBit(c, 0);
  P.IncludeAllSubfoldersOfMatchingFolders = CodeBit(c, 1);
  // Filtering folders by time needs the time filter itself. FilterTimestamps at 1313 has been
  // loaded by then.
  P.TimeFilterFolders = CodeBit(c, 2) && P.FilterTimestamps;
  P.FollowFileJunctionPoints = CodeBit(c, 3);
  P.SplitResourceForks = CodeBit(c, 4);
  // The bit for files is valid after version "]". In strings of exactly that version, any
  // character at 1361 other than N switches the file filter on as well. Earlier strings have no
  // bit and the filter applies to files.
  if (L.From('^') || (L.From(']') && V > uint8_t(']')))
    P.TimeFilterFiles = CodeBit(c, 7);
  else if (V == uint8_t(']'))
    P.TimeFilterFiles = CodeBit(c, 7) || L.r.At(1361) != 'N';
  else
    P.TimeFilterFiles = true;
  // A time filter that covers neither files nor folders would have no effect, so files are taken.
  if (!P.TimeFilterFiles && !P.TimeFilterFolders) P.TimeFilterFiles = true;
}

void ReadFlatRightBits(const TOptionsLoad& L, P_& P) {
  // Before "A" the cell can be a plain flag for FlatRightSide alone. The settings that came with
  // the bits are then off, except that temporary files are ignored.
  if (!L.From('A') && IsJN(L.r.At(1332))) {
    P.FlatRightSide = L.r.Flag(1332);
    P.FlatRightCopyLatest = P.SpecifyVSSWriters = P.UseDifferentRemoteServicePaths =
        P.PropagateFolderTimestampsUp = P.SpeedUpFolderMask = false;
    P.RealTimeIgnoreTempFiles = true;
  } else {
    ReadBitsAt(1332, L, P);
  }
}

void WriteSpecifyNextRun(const TOptionsSave& S, P_& P) {
  // The cell is stored the wrong way round: J means that no next run is specified. The reader
  // negates it again.
  S.w.Flag(!P.SpecifyNextRun);
}
void ReadSpecifyNextRun(const TOptionsLoad& L, P_& P) {
  // Before "6" the same cell also decided V3UseSimplChecked, here without the negation.
  P.V3UseSimplChecked = L.From('6') ? false : L.r.Flag(1339);
  P.SpecifyNextRun = !L.r.Flag(1339);
}

void ReadMoveFilesMode(const TOptionsLoad& L, P_& P) {
  // The mode is worked out by a helper from the whole string, not from the one character at 1358.
  P.MoveFilesMode = tMoveModes(OptionsStringMoveFilesMode(L.S));
}

void ReadStartUpBits(const TOptionsLoad& L, P_& P) {
  // Before "g" the cell can be a plain flag for running at shutdown. The other settings of the
  // cell get their values here and the function returns, since a letter must not be taken apart
  // into bits.
  if (!L.From('g') && IsJN(L.r.At(1360))) {
    P.RunUponShutDown = L.r.Flag(1360);
    P.RunUponStartUp = P.AvoidLockedFilesRerun = P.IgnoreMissingFiles = false;
    P.SizeConflictAction = scaAsk;
    return;
  }
  ReadBitsAt(1360, L, P);
  const int A = (L.r.Code(1360) >> 2) % 8;
  if (A <= scaCopyLargerFile) {
    P.SizeConflictAction = TSizeConflictAction(A);
  } else {
    L.r.Bad("SizeConflictAction", 1360, 1, U("out of range; the default is used"));
    P.SizeConflictAction = scaAsk;
  }
}

void ReadScanningThreads(const TOptionsLoad& L, P_& P) {
  // In strings of version "]" the letter N at this place means no threads; as a number it would be
  // 78 - 32 = 46. Earlier strings have no count and get 0. A character below the base would be
  // negative and is raised to 0.
  if (L.From('^'))
    P.ScanningThreads = int(L.r.Code(1361)) - 32;
  else if (L.r.Version() == uint8_t(']'))
    P.ScanningThreads = L.r.At(1361) == 'N' ? 0 : int(L.r.Code(1361)) - 32;
  else
    P.ScanningThreads = 0;
  if (P.ScanningThreads < 0) P.ScanningThreads = 0;
}

void ReadShutDownBits(const TOptionsLoad& L, P_& P) {
  if (!L.From('h') && IsJN(L.r.At(1372)))
    P.UseReferenceList = L.r.Flag(1372);
  else
    ReadBitsAt(1372, L, P);
  // Assigned after the bit set on purpose: ReadBitsAt has already copied bit 6, but before "K"
  // that bit does not count and the setting is true.
  P.DatabaseMustBeOutdated = L.From('K') ? CodeBit(L.r.Code(1372), 6) : true;
}

void ReadDateConflictBits(const TOptionsLoad& L, P_& P) {
  const char c = L.r.At(1374);
  // Strings before "," use the digits 0 to 5 here. Another character in such a string is no
  // action, and the function leaves with the defaults.
  if (!((c >= '0' && c <= '5') || L.From(','))) {
    P.DCAction = dcaTakeNewest;
    P.BothNewConflictCheckArchiveFlagAndTimestamp = true;
    return;
  }
  const int n = int(uint8_t(c)) - 48;
  if (n < 0) {
    if (c != ' ') L.r.Bad("DCAction", 1374, 1, U("below its base; the defaults are used"));
    P.DCAction = dcaTakeNewest;
  } else {
    // The low three bits are the action, the others are flags. Code 89 gives 89 - 48 = 41 = 1 + 8
    // + 32: action 1, BothNewConflict on and DetectUnchangedLeft on. A number above dcaPrompt is
    // replaced by taking the newest.
    const int A = n % 8;
    P.DCAction = A <= dcaPrompt ? TDCActions(A) : dcaTakeNewest;
    P.BothNewConflict = CodeBit(uint8_t(n), 3);
    P.BothNewConflictCheckArchiveFlagAndTimestamp = CodeBit(uint8_t(n), 4);
    P.DetectUnchangedLeft = CodeBit(uint8_t(n), 5);
    P.DetectUnchangedRight = CodeBit(uint8_t(n), 6);
  }
  // This setting is stored in the cell at 1329 but is valid only together with a readable conflict
  // cell, so it is fetched from there. Base 65 must be subtracted before testing the bit.
  const int S = int(L.r.Code(1329)) - 65;
  P.DetectServerSizeMods = S >= 0 && CodeBit(uint8_t(S), 5);
  // Comes last because it replaces a value taken from the bits above. Strings before "," did not
  // store these two settings.
  if (!L.From(',')) {
    P.MaxBothNewPercentage = 1;
    P.BothNewConflictCheckArchiveFlagAndTimestamp = true;
  }
}

void ReadStructConflictAction(const TOptionsLoad& L, P_& P) {
  const char c = L.r.At(1376);
  // Digits 0 to 3 are accepted in any version, the higher ones from ":" on. Anything else counts
  // as 0 without being logged.
  int A = (c >= '0' && c <= '3') || (L.From(':') && c >= '4') ? c - '0' : 0;
  if (A > scaDeletePermanently) {
    L.r.Bad("SCAction", 1376, 1, U("out of range; the default is used"));
    A = 0;
  }
  // The old delete action lives on as a number in stored strings and is turned into the current
  // one, so the rest of the program need not know it.
  if (A == scaOldDelete) A = scaDelete;
  P.SCAction = TSCActions(A);
}

void ReadDeletionBits(const TOptionsLoad& L, P_& P) {
  const uint8_t c = L.r.Code(1388);
  // The bits of this cell were added one at a time, so each has its own starting version, which a
  // single version on the row could not express. Some are false in older strings, while this one
  // is true before ">".
  P.DeleteOlderVersionsPermanently = L.From('>') ? CodeBit(c, 0) : true;
  if (L.From('F')) {
    // Before "F" both settings come from cell 1175, read earlier, and must not be overwritten
    // here.
    P.DoNotDemangleLeft = CodeBit(c, 1);
    P.DoNotDemangleRight = CodeBit(c, 2);
  }
  P.DontDoubleCheckDeletions = L.From('G') && CodeBit(c, 3);
  P.DeleteNonMatchingMasks = L.From('J') && CodeBit(c, 4);
  P.DeleteDeselected = L.From('d') && CodeBit(c, 6);
  // Three cases: from "b" the bit counts, from "C" until then the setting is false, and before "C"
  // it stays as it was.
  if (L.From('C')) P.IgnoreDeletionErrors = L.From('b') && CodeBit(c, 7);
}

void ReadPartialBits(const TOptionsLoad& L, P_& P) {
  if (L.From('C')) {
    ReadBitsAt(1400, L, P);
  } else {
    // Old strings do not store the setting; it follows from others that are already loaded. It is
    // on when a time window stops running profiles, resuming is on, and at least one side is not
    // local. The stored paths must be set by then, because the side's abilities come from them.
    P.TimeWindow.InterruptMiddleOfFile =
        P.TimeWindow.UseTimeWindow && P.TimeWindow.StopRunningProfiles && P.AutoResume &&
        (!P.StoredSideCaps(false).Local || !P.StoredSideCaps(true).Local);
    P.DontFallBackFromPartial = false;
  }
}

void WriteOverrideRecipients(const TOptionsSave& S, P_& P) {
  S.w.Text(EscapeSettingText(P.OverrideRecipients), 253);
}
// Before "G" the recipients stood at 609 to 708.
void ReadOverrideRecipients(const TOptionsLoad& L, P_& P) {
  const bool New = L.From('G');
  P.OverrideRecipients = New ? UnescapeSettingText(L.r.Text(1401, 253)) : L.r.Text(609, 100);
  // An address list without "@" cannot be used and is cleared. OptionsString applies the same rule
  // before saving, so such a text is not written back either.
  if (!P.OverrideRecipients.empty() && P.OverrideRecipients.find('@') == AnsiString::npos) {
    L.r.Bad("OverrideRecipients", New ? 1401 : 609, New ? 253 : 100,
            U("holds no \"@\"; it is cleared"));
    P.OverrideRecipients.clear();
  }
}

void ReadKeepHowManyBackupFiles(const TOptionsLoad& L, P_& P) {
  P.KeepHowManyBackupFiles = int32_t(L.r.Decimal("KeepHowManyBackupFiles", 1655, 8, 3));
  // A stored 0 is taken as the default of 3, like a number that cannot be read.
  if (P.KeepHowManyBackupFiles == 0) P.KeepHowManyBackupFiles = 3;
}

void WriteWeekdays(const TOptionsSave& S, P_& P) {
  S.w.Weekdays(P.TimeWindow.Weekdays);
}
void ReadWeekdays(const TOptionsLoad& L, P_& P) {
  if (L.From('(')) {
    P.TimeWindow.Weekdays = L.r.Weekdays(1663);
  } else {
    // The old byte is the day mask plus 1. A mask of 0 would allow no day at all and is read as
    // 0x7F, all seven days: code 1 gives every day, code 4 gives mask 3 with two days.
    const uint8_t D = uint8_t(L.r.Code(1663) - 1);
    P.TimeWindow.Weekdays = D == 0 ? 0x7F : D;
  }
}

// A blank at 1330 marks a string older than the move action.
void ReadMoveAction(const TOptionsLoad& L, P_& P) {
  // The cell at 1330 is otherwise a flag and holds J or N, so a blank shows the older form. The
  // action is then chosen by direction: adjusting happens on the right for a profile that copies
  // from left to right only, else on the left.
  if (L.r.At(1330) == ' ') {
    P.MVAction = P.LeftToRight && !P.RightToLeft ? mvaAdjustOnRight : mvaAdjustOnLeft;
  } else {
    const char c = L.r.At(1664);
    // Characters outside 0 to 4 are not logged; they give the smart adjustment.
    P.MVAction = c >= '0' && c <= '4' ? TMVActions(c - '0') : mvaSmartAdjust;
  }
}

void ReadSelectSameFolders(const TOptionsLoad& L, P_& P) {
  P.SelectSameFoldersOnBothSides = L.r.Flag(1701);
  // The date range is worked out here because all the cells it can depend on, the day counts at
  // 1342 and 1350 and the dates at 1668 and 1683, have been read by this position.
  P.UpdateDateRange();
}

void ReadIncludeTimeInFolderNames(const TOptionsLoad& L, P_& P) {
  // A character that is neither J nor N means that the setting was not stored, and it is then on.
  P.IncludeTimeInCreatedFolderNames = IsJN(L.r.At(1753)) ? L.r.Flag(1753) : true;
}

// The protocol flags of this cell are read by the protocol blocks.
void ReadMonitoringRunOnlyOnce(const TOptionsLoad& L, P_& P) {
  P.MonitoringRunOnlyOnce = L.From('c') && CodeBit(L.r.Code(1755), 7);
}

// The stored value carries bit 0x40.
void WriteSecurityFlag(const TOptionsSave& S, P_& P) {
  // Bit 0x40 marks a stored value. A flag of 0 or less is written as a blank, code 32, which lacks
  // the bit and is read back as 0x40.
  S.w.Char(P.SecurityFlag > 0 ? static_cast<char>((P.SecurityFlag | 0x40) & 0xFF) : ' ');
}
void ReadSecurityFlag(const TOptionsLoad& L, P_& P) {
  P.SecurityFlag = (L.r.Code(1756) & 0x40) ? L.r.Code(1756) : 0x40;
}

// From "J" to before "f" bits 2 and 3 held the storage classes.
void ReadVerifyBits(const TOptionsLoad& L, P_& P) {
  if (!L.From('J')) return;
  ReadBitsAt(1757, L, P);
  // ReadBitsAt ignores bits 2 and 3, since the list for this cell does not name them. They are
  // picked up here for the range of versions that used them; from "f" on the classes have cells of
  // their own at 2630 and 2631.
  if (!L.From('f')) {
    P.LeftFTPSettings.StorageClass = CodeBit(L.r.Code(1757), 2);
    P.RightFTPSettings.StorageClass = CodeBit(L.r.Code(1757), 3);
  }
}

void WritePackages(const TOptionsSave& S, P_& P) {
  // K stands for packages named after the profile, J for packages without that, N for none. The
  // naming choice is lost when packages are off.
  S.w.Char(P.UseZIPPackages ? (P.UseProfileNameForPackage ? 'K' : 'J') : 'N');
}
void ReadPackages(const TOptionsLoad& L, P_& P) {
  P.UseZIPPackages = L.r.At(1767) == 'J' || L.r.At(1767) == 'K';
  P.UseProfileNameForPackage = L.r.At(1767) == 'K';
}

void ReadFilesPerPackage(const TOptionsLoad& L, P_& P) {
  // The cell kept its five characters, but changed from decimal digits to base-224 digits, which
  // allow counts far above 99999. The default changed with it, from 250 to 25000.
  if (L.From('h')) {
    P.FilesPerPackage = int32_t(L.r.B224N("FilesPerPackage", 1768, 5, 1, 2147483647, 25000));
  } else {
    P.FilesPerPackage = int32_t(L.r.Decimal("FilesPerPackage", 1768, 5, 250));
    if (P.FilesPerPackage < 1) P.FilesPerPackage = 250;
  }
}

// The package size at 1033 needs UseZIPPackages of 1767.
void ReadPackageSizes(const TOptionsLoad& L, P_& P) {
  P.MaxSizeForPackage = L.r.Decimal("MaxSizeForPackage", 1773, 13, 5242880);
  // Sizes below 100 bytes are taken as damaged or unset and replaced by 5242880, which is 5 MB.
  if (P.MaxSizeForPackage < 100) P.MaxSizeForPackage = 5242880;
  if (!L.From('H') && !P.UseZIPPackages) {
    // Without packages an old string's value does not count, and the limit becomes 1099511627776
    // bytes, or 1 TB.
    P.MaxPackageSize = 1099511627776LL;
  } else {
    P.MaxPackageSize = L.r.Decimal("MaxPackageSize", 1033, 13, 5242880);
    // A package limit below 4096 bytes is replaced by 524288000, which is 500 MB. This differs
    // from the 5242880 that is used when the digits cannot be read.
    if (P.MaxPackageSize < 4096) P.MaxPackageSize = 524288000;
  }
}

// Continuous runs pause at least five seconds.
void ReadTimestampBits(const TOptionsLoad& L, P_& P) {
  // No version test is needed here. The base of 48 sets bits 4 and 5 in every character of the new
  // form, while J (0x4A) and N (0x4E) have both clear, so a letter can only be the old flag.
  if (IsJN(L.r.At(1790)))
    P.IgnoreTimestamp = L.r.Flag(1790);
  else
    ReadBitsAt(1790, L, P);
  // ContinuousSync has just been read from this cell, and the pause cells at 1256 to 1258 and 1269
  // come before it. A pause of 2 seconds becomes 5; one of a minute is not changed.
  if (P.ContinuousSync) {
    P.UseMinimumPause = true;
    if (P.PauseHours == 0 && P.PauseMinutes == 0 && P.PauseSeconds < 5) P.PauseSeconds = 5;
  }
}

void WriteNameTimestamps(const TOptionsSave& S, P_& P) {
  // J stands for time stamps in names together with FilenameEncodingEvenIfNotSynthetic, K for time
  // stamps alone, N for none. The second setting is not stored without the first.
  S.w.Char(P.StoreTimestampInFileNameR ? (P.FilenameEncodingEvenIfNotSynthetic ? 'J' : 'K') : 'N');
}
void ReadNameTimestamps(const TOptionsLoad& L, P_& P) {
  P.StoreTimestampInFileNameR = L.r.At(1791) != 'N';
  P.FilenameEncodingEvenIfNotSynthetic = L.r.Flag(1791);
}

void ReadEncryptionLevel(const TOptionsLoad& L, P_& P) {
  P.EncryptionLevel = int32_t(L.r.Decimal("EncryptionLevel", 1793, 1, 0));
  // Levels 1 and 2 are no longer used as such and are raised to 6.
  if (P.EncryptionLevel == 1 || P.EncryptionLevel == 2) P.EncryptionLevel = 6;
}

void WriteEncryptionPassword(const TOptionsSave& S, P_& P) {
  S.w.Scrambled(EncodeSettingTextMarked(P.EncryptionPassword, 63), 63);
}
// From "j" a password already loaded from its side key is kept.
void ReadEncryptionPassword(const TOptionsLoad& L, P_& P) {
  // The cell covers positions 1794 to 1857, so a shorter original string does not contain it
  // completely and the password is cleared. The length before padding has to be used, as the
  // padded string is longer.
  if (L.L0 < 1857) {
    P.EncryptionPassword.clear();
    return;
  }
  if (L.From('j') && !P.EncryptionPassword.empty()) return;
  // From "E" the text is encoded and needs decoding; before that the bytes were stored as they
  // were.
  P.EncryptionPassword = L.From('E') ? DecodeSettingText(L.r.Unscrambled(1794, 63), L.r.IsUTF8())
                                     : FromSystemCP(L.r.Unscrambled(1794, 63));
}

template <int Side> void WriteProxyHost(const TOptionsSave& S, P_& P) {
  S.w.Scrambled((Side == 0 ? P.LeftFTPSettings : P.RightFTPSettings).sProxyHost, 35);
}
template <int Side> void WriteCertificatePassword(const TOptionsSave& S, P_& P) {
  S.w.Scrambled((Side == 0 ? P.LeftFTPSettings : P.RightFTPSettings).sCertificatePassword, 24);
}
void ReadRightCertificatePassword(const TOptionsLoad& L, P_& P) {
  if (!L.From('$')) return;
  const AnsiString Pw = L.r.Unscrambled(1901, 24);
  // The member holds UTF-8 bytes. From "E" the cell has them directly, while the older encoded
  // form is decoded to wide text and converted once more.
  P.RightFTPSettings.sCertificatePassword =
      L.From('E') ? Pw : UTF8Encode(DecodeSettingText(Pw, L.r.IsUTF8()));
}

void ReadRemoteUnzip(const TOptionsLoad& L, P_& P) {
  // A string that ends before position 2046 has no such flag, and packages at 1767 decide instead:
  // a profile that used them then is taken to use the remote service.
  P.UseRemoteUnzipService = L.L0 < 2046 ? P.UseZIPPackages : L.r.Flag(2046);
}

void ReadRealtimeDelay(const TOptionsLoad& L, P_& P) {
  // The three digits occupy 2129 to 2131, so the string must reach 2131. A missing value, and one
  // outside 0 to 36000 seconds, gives 5.
  P.RealtimeDelaySeconds = L.From('Y') && L.Len >= 2131 ? L.r.B224(2129) : 5;
  if (P.RealtimeDelaySeconds < 0 || P.RealtimeDelaySeconds > 36000) P.RealtimeDelaySeconds = 5;
}

void ReadExternalCopyingTool(const TOptionsLoad& L, P_& P) {
  P.ExternalCopyingTool = L.Len >= 2139 ? L.r.Text(2132, 8) : AnsiString();
}

void ReadExternalToolMaxParallel(const TOptionsLoad& L, P_& P) {
  // The character counts from '0', and the result is forced into 1 to 30. Shorter strings leave
  // the setting as it is.
  if (L.Len >= 2525) P.ExternalToolMaxParallel = std::clamp(int(L.r.Code(2524)) - 48, 1, 30);
}

// Short strings take the interval from the schedule.
void ReadMonitoringInterval(const TOptionsLoad& L, P_& P) {
  // Without the cell, a profile that does nothing but check the network takes over its old
  // interval: 2 minutes and 30 seconds give 150. The others get 20 seconds. ReadMonitorBits has
  // already adjusted the flags tested here.
  if (L.Len >= 2527)
    P.MonitoringIntervalSeconds = L.r.B224(2525);
  else
    P.MonitoringIntervalSeconds =
        P.ScheduledNormally || P.MonitorChanges || P.ContinuousSync || !P.CheckNetwork
            ? 20
            : P.Mins * 60 + P.Secs;
}

void ReadConflictNameBits(const TOptionsLoad& L, P_& P) {
  if (L.Len > 2528) {
    ReadBitsAt(2528, L, P);
  } else {
    // What strings without this cell stand for: numbers are added on conflicts and both protective
    // settings are on, while user name, time and fast database mode are off.
    P.ConflictsAddNumber = P.ConflictsIfExistsAddNumber = P.UseGlobalExclusions =
        P.PreventZeroByteReplacements = true;
    P.ConflictsAddUser = P.ConflictsAddTime = P.DBFastMode = false;
  }
}

void ReadZipCompressionLevel(const TOptionsLoad& L, P_& P) {
  if (L.Len > 2529) {
    P.ZipCompressionLevel = int(L.r.Code(2529)) - 32;
    if (P.ZipCompressionLevel < 0 || P.ZipCompressionLevel > 3) P.ZipCompressionLevel = 3;
  } else {
    // The level for strings without the cell depends on whether packages are used, which was read
    // at 1767. An unknown level in a present cell gives 3 in both cases.
    P.ZipCompressionLevel = P.UseZIPPackages ? 1 : 3;
  }
}

// Before "g" junctions are followed only with reparse points processed.
void ReadReparseBits(const TOptionsLoad& L, P_& P) {
  if (L.Len > 2530)
    ReadBitsAt(2530, L, P);
  else
    P.DeleteBeforeCopying = true;
  // Placed after the bit set because it needs ProcessReparsePoints from it.
  // FollowFileJunctionPoints comes from the earlier cell at 1329 and is taken back here.
  if (!L.From('g') && !P.ProcessReparsePoints)
    P.FollowFileJunctionPoints = P.FollowDirectoryJunctionPoints = false;
}

template <int Side> void WriteProtocolName(const TOptionsSave& S, P_& P) {
  // The short form is taken first and measured afterwards, so "Google Drive" passes as "Google". A
  // name that is still too long raises, and OptionsString then returns no string at all.
  const AnsiString N =
      ProtocolNameOut((Side == 0 ? P.LeftFTPSettings : P.RightFTPSettings).sExternalProtocolName);
  // The stored field holds 10 bytes: a longer name would name another
  // protocol when read back.
  if (N.size() > 10)
    throw ERangeError(u"The protocol name " + UTF8Decode(N) +
                      u" is longer than the 10 characters a profile keeps (ExtProt)");
  S.w.Text(N, 10);
}
template <int Side> void ReadProtocolName(const TOptionsLoad& L, P_& P) {
  TFTPSettings& F = Side == 0 ? P.LeftFTPSettings : P.RightFTPSettings;
  // The two names end at 2550, and both are read only from a string that reaches beyond that. The
  // path goes along because some renamed providers also appear in it.
  if (L.Len > 2550) {
    F.sExternalProtocolName = L.r.Text(Side == 0 ? 2531 : 2541, 10);
    ProtocolNameIn(F.sExternalProtocolName, Side == 0 ? P.StoredLeftPath : P.StoredRightPath);
  }
  // Whatever the length, once both names are in.
  if (Side == 1) {
    // This must follow the reading of both names: it assigns a protocol name itself, and reading
    // the cell afterwards would replace it again.
    GDocsToProtocolPath(P.StoredLeftPath, P.LeftFTPSettings);
    GDocsToProtocolPath(P.StoredRightPath, P.RightFTPSettings);
  }
}

void ReadLeftCertificateName(const TOptionsLoad& L, P_& P) {
  // Name and password of the left certificate fill 2551 to 2595 and came together, so the same
  // length test stands in both readers.
  if (L.Len <= 2595) return;
  P.LeftFTPSettings.sCertificateName = L.r.Text(2551, 20);
  if (P.LeftFTPSettings.sCertificateName.empty()) P.LeftFTPSettings.sCertificateName = "none";
}
void ReadLeftCertificatePassword(const TOptionsLoad& L, P_& P) {
  if (L.Len > 2595) P.LeftFTPSettings.sCertificatePassword = L.r.Unscrambled(2571, 24);
}

void ReadSFTPVersions(const TOptionsLoad& L, P_& P) {
  if (!L.From('9')) return;
  // A set of seven version bits. An empty or impossible set, as well as a string too short for it,
  // gives 0x7F with all seven versions allowed.
  const int64_t Set = L.Len >= 2598 ? L.r.B224(2596) : 0;
  P.SSHOpt.SFTPVersionSet = Set >= 1 && Set <= 127 ? uint8_t(Set) : uint8_t(0x7F);
}

// Before version 96 the retries came with the SSL version (1263, 1266).
template <int Side> void ReadAuthRetries(const TOptionsLoad& L, P_& P) {
  const int32_t Pos = Side == 0 ? 2608 : 2609;
  if (L.From('`'))
    (Side == 0 ? P.LeftFTPSettings : P.RightFTPSettings).AuthRetries =
        L.Len >= Pos ? int(L.r.Code(Pos)) - 48 : 2;
}

// Between "9" and "c" the sets were 2-digit numbers at 1199 and 1201.
void ReadPublicKeyAlgorithms(const TOptionsLoad& L, P_& P) {
  // In the older form 1198 held one character for the key exchange, followed by two digits for the
  // public keys and two for the MACs. The key exchange set now fills these five positions, so
  // reading 1199 in a newer string would return parts of another set.
  if (L.From('c'))
    P.SSHOpt.PublicKeyAlgorithms = L.r.B224N("PublicKeyAlgorithms", 2610, 5, 1, 2097151, 0x1FFFFF);
  else if (L.From('9'))
    P.SSHOpt.PublicKeyAlgorithms = L.r.B224N("PublicKeyAlgorithms", 1199, 2, 1, 2097151, 0x1FFFFF);
}
// An empty algorithm set gives every SSH option its default.
void ReadMACAlgorithms(const TOptionsLoad& L, P_& P) {
  TSSHOptions& O = P.SSHOpt;
  if (L.From('c'))
    O.MACAlgorithms = L.r.B224N("MACAlgorithms", 2615, 5, 1, 524287, 0x7FFFF);
  else if (L.From('9'))
    O.MACAlgorithms = L.r.B224N("MACAlgorithms", 1201, 2, 1, 524287, 0x7FFFF);
  // This is the last of the four algorithm sets to be read, so they can be checked together here.
  // One empty set would leave no algorithm to agree on, and the defaults replace all SSH options,
  // not just the empty one.
  if (O.EncryptionAlgorithms == 0 || O.KeyExchangeAlgorithms == 0 || O.MACAlgorithms == 0 ||
      O.PublicKeyAlgorithms == 0)
    P.DefaultSSHOptions();
  // Done after the check, so the additional bit is also present when the defaults were put in, and
  // cannot hide an empty set from the check.
  if (!L.From('a')) O.KeyExchangeAlgorithms |= 8;
}

void ReadSplitLargeFiles(const TOptionsLoad& L, P_& P) {
  if (!L.From('d')) return;
  P.SplitLargeFiles = L.r.B224N("SplitLargeFiles", 2620, 10, 0, -1, 0);
  // A split size under 10485760 bytes, or 10 MB, is too small and switches splitting off. 0
  // already means off.
  if (P.SplitLargeFiles > 0 && P.SplitLargeFiles < 10485760) P.SplitLargeFiles = 0;
}

template <int Side> void ReadStorageClass(const TOptionsLoad& L, P_& P) {
  if (L.From('f'))
    (Side == 0 ? P.LeftFTPSettings : P.RightFTPSettings).StorageClass =
        uint8_t(std::max(0, int(L.r.Code(Side == 0 ? 2630 : 2631)) - 32));
}

void WriteSpeedLimit(const TOptionsSave& S, P_& P) {
  // Seven days with three numbers of five characters each make 105, and one more character says
  // whether the limit is active.
  S.w.Text(SpeedLimitToText(P.AdvSpeedLimit), 106);
}
// A value that is no single's 32 bits damages the whole cell: the defaults.
void ReadSpeedLimit(const TOptionsLoad& L, P_& P) {
  if (L.Len < 2737) {
    P.AdvSpeedLimit = DefaultSpeedLimit();
    return;
  }
  const AnsiString T = L.r.Cell(2632, 106);
  // The numbers are collected here first and copied into the profile only after the whole cell has
  // proved readable, so a damaged cell cannot leave a mixture of stored and default days.
  float V[21];
  for (int i = 0; i < 21; ++i) {
    const AnsiString D = T.substr(5 * size_t(i), 5);
    // Five base-224 digits can express more than the 32-bit pattern needed for a single. The
    // larger numbers are caught here, before the conversion.
    if (Base224CharsToIntN(D, 5, 0, -1, 0) > INT32_MAX) {
      L.r.Bad("AdvSpeedLimit", 2632, 106, U("not a speed limit; the defaults are used"));
      P.AdvSpeedLimit = DefaultSpeedLimit();
      return;
    }
    V[i] = Base224CharsToSingle(D);
  }
  for (int d = 0; d < 7; ++d) {
    // The numbers stand day by day as start, end and speed. Day 2 uses numbers 6, 7 and 8, which
    // are the characters at offsets 30 to 44 of the cell.
    P.AdvSpeedLimit.FromTimes[d] = V[3 * d];
    P.AdvSpeedLimit.ToTimes[d] = V[3 * d + 1];
    P.AdvSpeedLimit.MBPerSec[d] = V[3 * d + 2];
  }
  P.AdvSpeedLimit.Active = IsYesTextAnsi(T.substr(105, 1));
}

// Shorter strings take the modes from the older owner and permission flags.
void ReadLinuxOwnerMode(const TOptionsLoad& L, P_& P) {
  // 2894 is the last position of the Linux cells, so the owner, permission and text cells are
  // taken together or not at all. In shorter strings the older copy-owner setting gives mode 1 or
  // 0.
  P.LinuxOwnerMode = L.Len >= 2894 ? EnumAt(L.r, "LinuxOwnerMode", 2745, 32, 3, lomInheritFromDest)
                                   : tLinuxOwnerModes(P.CopyOwner() ? 1 : 0);
}
void ReadLinuxPermissionMode(const TOptionsLoad& L, P_& P) {
  P.LinuxPermissionMode = L.Len >= 2894
                              ? EnumAt(L.r, "LinuxPermissionMode", 2746, 32, 7, lpmInheritFromDest)
                              : tLinuxPermissionModes(P.CopyPermissions() ? 1 : 0);
}
// UTF-8 whatever the version.
template <int Which> void ReadLinuxText(const TOptionsLoad& L, P_& P) {
  // One template serves the three text cells, with Which selecting the cell. Shorter strings leave
  // all three texts as they are.
  if (L.Len < 2894) return;
  if (Which == 0) P.SetToLinuxOwner = L.r.SettingTextUTF8(2747, 64);
  if (Which == 1) P.SetToLinuxGroup = L.r.SettingTextUTF8(2811, 64);
  if (Which == 2) P.SetLinuxPermissions = L.r.SettingTextUTF8(2875, 20);
}

// ---------------------------------------------------------------------------
// The bit sets

const TCellBit Bits611[] = {Bt(0, NUM(CompleteCopyIf)), Bt(1, NUM(RemoveOldIncrementals)),
                            Bt(2, NUM(BuildAllIncrementalsAgainstCheckpoints)),
                            BtField(3, 2, NUM(RemoveCheckpoints)),
                            Bt(6, NUM(KeepOnlyXIfAllBlocksChange))};
// The lists are complete for writing. For reading, this row has its own function, and version
// rules found there are not repeated in the list. A new bit therefore has to be added in both
// places.
const TCellBit Bits1031[] = {Bt(0, NUM(SplitJobWithFolderMask)), Bt(1, NUM(CaseSensitiveMode))};
// Read by the generic way, so the version rules stand with the bits: in strings before "O" the
// first setting is true, before "k" the second is false.
const TCellBit Bits1032[] = {BtSince(0, NUM(ExcludeMasksIgnoreTotally), 'O', true),
                             BtSince(1, NUM(RunOnlyIfNeitherSideEmpty), 'k', false)};
const TCellBit Bits1059[] = {Bt(0, NUM(DontTimestampZIPs)),
                             Bt(1, NUM(ReplaceZIPPackages)),
                             Bt(2, NUM(TimeWindow.IgnoreTimeWindowOnWeekends)),
                             Bt(3, NUM(UseTargetDate)),
                             Bt(4, NUM(UseDBPaths)),
                             Bt(6, NUM(DBPathsVerified))};
// Bit 5 is left out here and in the other lists over base 32, since the base itself occupies it.
// Wait is stored inverted, so a blank cell means waiting.
const TCellBit Bits1061[] = {BtSince(0, NUM(Remove12Versioning), '@', false),
                             Bt(1, NUM(TolerateDisconnections)),
                             Bt(2, NUM(Wait), true),
                             BtSince(3, NUM(RemoveParenthesizedVersions), '7', false),
                             BtSince(4, NUM(UseCheckboxesInPreview), '7', false),
                             BtSince(6, NUM(IntervalIsIdleTimeBetweenRuns), '7', false)};
// CheckFreeSpace is inverted: the bit says that the check is off, and cells written without it
// keep the check on.
const TCellBit Bits1070[] = {Bt(0, NUM(DetectMovedFiles)),
                             Bt(1, NUM(DetectRenamedFiles)),
                             Bt(2, NUM(Disabled)),
                             Bt(3, NUM(EmailAlways)),
                             Bt(4, NUM(DeleteNonMatchingFilters)),
                             Bt(6, NUM(CheckFreeSpace), true)};
const TCellBit Bits1073[] = {Bt(0, NUM(CreateEmptyFolders)), Bt(1, NUM(UA_OverwriteReadOnly)),
                             Bt(2, NUM(UA_OverwriteLarger)), Bt(3, NUM(UA_OverwriteNewer)),
                             Bt(4, NUM(UA_DeleteFiles)),     Bt(6, NUM(RealtimeFolderMode)),
                             Bt(7, NUM(FilterByLastAccess))};
const TCellBit Bits1087[] = {Bt(0, NUM(CacheDestination)), Bt(1, NUM(DoubleCheckCacheHoles)),
                             BtSince(2, NUM(CacheSource), 'Z', false),
                             Bt(3, NUM(HasSeparateNameForDatabase)), Bt(6, NUM(DBReadOnly))};
// Over base 65 neighbouring bits can all be used, because the base is subtracted before the bits
// are read. Bit 4 has a version limit since it had another meaning in older strings, which
// ReadWindowBits handles.
const TCellBit Bits1175[] = {Bt(0, NUM(AlwaysAppend)),
                             Bt(1, NUM(TimeWindow.UseTimeWindow)),
                             Bt(2, NUM(TimeWindow.StopRunningProfiles)),
                             Bt(3, NUM(LargerMeansNewer)),
                             BtSince(4, NUM(CleanUpVersions), 'J', false),
                             Bt(5, NUM(AutoResume)),
                             Bt(6, NUM(MangleUTC))};
const TCellBit Bits1179[] = {Bt(0, NUM(HTMLParseAll)),
                             Bt(1, NUM(HTMLHEAD)),
                             Bt(2, NUM(HTMLPreciseData)),
                             Bt(3, NUM(HTMLPreferLocalCopy)),
                             Bt(4, NUM(HTMLAvoidDynamic)),
                             Bt(5, NUM(HTMLDownloadIndexPages)),
                             Bt(6, NUM(HTMLAssumeLocalFilesExist))};
const TCellBit Bits1256[] = {Bt(0, NUM(CheckNetwork)),
                             Bt(1, NUM(MonitorChanges)),
                             Bt(2, NUM(RunCompletelyOnce)),
                             Bt(3, NUM(UseMinimumPause)),
                             Bt(4, NUM(EmailIfNothing)),
                             Bt(6, NUM(RealTimeDeletions)),
                             BtSince(7, NUM(FoldernameEncryption), 'd', false)};
const TCellBit Bits1261[] = {Bt(0, NUM(AttributeComparison)),
                             Bt(1, NUM(ExtendedAttributeComparison)),
                             Bt(2, NUM(EnforceHardLinks)),
                             Bt(3, NUM(TakeOwnershipAllowed)),
                             Bt(4, NUM(DetectHardLinks)),
                             Bt(6, NUM(IgnoreGlobalLimits)),
                             BtSince(7, NUM(FilenameEncryption), 'd', false)};
const TCellBit Bits1271[] = {
    Bt(0, NUM(RetryFileList)),   Bt(1, NUM(RetryProfile)),
    Bt(2, NUM(InfiniteReruns)),  Bt(3, NUM(ContinueAfterInterimIncomplete)),
    Bt(6, NUM(RealTimeRenames)), BtSince(7, NUM(EncryptExistingNames), 'd', false)};
const TCellBit Bits1325[] = {Bt(0, NUM(BinaryCompMode)), Bt(3, NUM(PreserveLastAccess)),
                             Bt(4, NUM(LeftRemoteListing)), Bt(5, NUM(RightRemoteListing)),
                             Bt(7, NUM(CopyADS))};
const TCellBit Bits1327[] = {Bt(0, NUM(DontReplaceFiles)),
                             Bt(1, NUM(DontScanDest)),
                             Bt(2, NUM(DontAddFiles)),
                             Bt(3, NUM(AlwaysCopy)),
                             Bt(6, NUM(RedownloadServerModifiedUploads)),
                             Bt(7, NUM(ProcessFoundFoldersOnlyIfExistOnBothSides))};
const TCellBit Bits1329[] = {Bt(0, NUM(ScanWholeTreeForFolderMasks)),
                             Bt(1, NUM(IncludeAllSubfoldersOfMatchingFolders)),
                             Bt(2, NUM(TimeFilterFolders)),
                             Bt(3, NUM(FollowFileJunctionPoints)),
                             Bt(4, NUM(SplitResourceForks)),
                             Bt(5, NUM(DetectServerSizeMods)),
                             Bt(7, NUM(TimeFilterFiles))};
const TCellBit Bits1332[] = {Bt(0, NUM(FlatRightSide)),
                             Bt(1, NUM(FlatRightCopyLatest)),
                             Bt(2, NUM(PropagateFolderTimestampsUp)),
                             Bt(3, NUM(RealTimeIgnoreTempFiles), true),
                             Bt(4, NUM(SpecifyVSSWriters)),
                             Bt(6, NUM(UseDifferentRemoteServicePaths)),
                             Bt(7, NUM(SpeedUpFolderMask))};
const TCellBit Bits1360[] = {Bt(0, NUM(RunUponShutDown)), Bt(1, NUM(RunUponStartUp)),
                             BtField(2, 2, NUM(SizeConflictAction)),
                             Bt(6, NUM(AvoidLockedFilesRerun)), Bt(7, NUM(IgnoreMissingFiles))};
const TCellBit Bits1372[] = {Bt(0, NUM(UseReferenceList)),
                             Bt(1, NUM(ShutDownWhenRunViaScheduler)),
                             Bt(2, NUM(ShutDownWhenRunUnattended)),
                             Bt(3, NUM(ShutDownWhenRunAttended)),
                             Bt(4, NUM(ConflictsAddDollar)),
                             Bt(6, NUM(DatabaseMustBeOutdated)),
                             Bt(7, NUM(ZipTopLevelFoldersSeparately))};
const TCellBit Bits1374[] = {BtField(0, 3, NUM(DCAction)), Bt(3, NUM(BothNewConflict)),
                             Bt(4, NUM(BothNewConflictCheckArchiveFlagAndTimestamp)),
                             Bt(5, NUM(DetectUnchangedLeft)), Bt(6, NUM(DetectUnchangedRight))};
const TCellBit Bits1377[] = {Bt(0, NUM(MakeBackupFile)),
                             Bt(1, NUM(DontDeleteFiles)),
                             Bt(2, NUM(FilterByCreation)),
                             Bt(3, NUM(PartialRemoteOneByOne)),
                             Bt(4, NUM(MoveByCopying)),
                             Bt(6, NUM(BypassOSFileBuffering)),
                             Bt(7, NUM(IgnoreDeletingFolderErrors))};
const TCellBit Bits1388[] = {Bt(0, NUM(DeleteOlderVersionsPermanently)),
                             Bt(1, NUM(DoNotDemangleLeft)),
                             Bt(2, NUM(DoNotDemangleRight)),
                             Bt(3, NUM(DontDoubleCheckDeletions)),
                             Bt(4, NUM(DeleteNonMatchingMasks)),
                             Bt(6, NUM(DeleteDeselected)),
                             Bt(7, NUM(IgnoreDeletionErrors))};
const TCellBit Bits1400[] = {Bt(0, NUM(TimeWindow.InterruptMiddleOfFile)),
                             Bt(1, NUM(DontFallBackFromPartial)),
                             Bt(2, NUM(LeftFolderSelExcludesBasePath)),
                             Bt(3, NUM(RightFolderSelExcludesBasePath)),
                             Bt(4, NUM(VersioningOnlyRight)),
                             Bt(6, NUM(LabelTargetVolume)),
                             BtSince(7, NUM(IgnoreAccessDeniedFiles), 'b', false)};
// Base 64 occupies bit 6, so bit 5 is free for use here and bit 6 is missing. Left and right
// settings alternate, which lets ReadProtocolSide reach the right side's bit by adding 1.
const TCellBit Bits1755[] = {Bt(0, NUM(LeftFTPSettings.PassiveMode)),
                             Bt(1, NUM(RightFTPSettings.PassiveMode)),
                             Bt(2, NUM(LeftFTPSettings.ASCIIMode)),
                             Bt(3, NUM(RightFTPSettings.ASCIIMode)),
                             Bt(4, NUM(LeftFTPSettings.FTPCanRenameFolders)),
                             Bt(5, NUM(RightFTPSettings.FTPCanRenameFolders)),
                             Bt(7, NUM(MonitoringRunOnlyOnce))};
// Bits 2 and 3 are missing because strings from "J" to before "f" kept the storage classes there.
const TCellBit Bits1757[] = {Bt(0, NUM(VerifyAfterCopy)), Bt(1, NUM(RetryOnFailedVerification)),
                             Bt(4, NUM(RemoteMD5VerificationLeft)),
                             Bt(6, NUM(RemoteMD5VerificationRight)),
                             BtSince(7, NUM(IgnoreAccessDeniedFolders), 'b', false)};
const TCellBit Bits1790[] = {
    Bt(0, NUM(IgnoreTimestamp)),         Bt(1, NUM(IgnoreSeconds)),
    Bt(2, NUM(AdjustTimestampOnly)),     Bt(3, NUM(ContinuousSync)),
    Bt(6, NUM(CleanUpUmlautDuplicates)), BtSince(7, NUM(StripReadOnlyAttr), 'b', false)};
const TCellBit Bits2528[] = {Bt(0, NUM(ConflictsAddNumber)),
                             Bt(1, NUM(ConflictsAddUser)),
                             Bt(2, NUM(ConflictsAddTime)),
                             Bt(3, NUM(ConflictsIfExistsAddNumber)),
                             Bt(4, NUM(DBFastMode)),
                             BtSince(6, NUM(UseGlobalExclusions), '[', true),
                             BtSince(7, NUM(PreventZeroByteReplacements), '[', true)};
// The two inverted settings, DeleteBeforeCopying and ProcessReparsePoints, are on when their bits
// are clear.
const TCellBit Bits2530[] = {
    Bt(0, NUM(VersionTimestampNaming)),         Bt(1, NUM(VersionKeepOneUnrenamed)),
    Bt(2, NUM(DeleteBeforeCopying), true),      Bt(3, NUM(FollowDirectoryJunctionPoints)),
    Bt(4, NUM(ProcessReparsePoints), true),     Bt(6, NUM(CopyOtherReparsePoints)),
    Bt(7, NUM(IgnoreInternetConnectivityCheck))};

// ---------------------------------------------------------------------------
// The table

const std::vector<TOptionsCell>& Table() {
  // Built on the first call and shared afterwards. The rows must stand in ascending order without
  // gaps, each starting where the previous one ends: 1 + 255 = 256, 256 + 255 = 511. The writer
  // checks this at every cell, ReadBitsAt searches by it, and LoadOptions splits the table at
  // 2043. Changing a width moves everything behind it and breaks the stored strings.
  static const std::vector<TOptionsCell> T = {
      Special(1, 255, "StoredLeftPath", WriteLeftPath, nullptr),
      Special(256, 255, "StoredRightPath", WriteRightPath, nullptr),
      Special(511, 49, "Connection1.Username", WriteUser1, ReadOldMasks),
      Special(560, 49, "Connection2.Username", WriteUser2, nullptr),
      Offset(609, 32, "CPStrategy", NUM(CPStrategy))
          .Range(0, cpRelativeToPreceding, cpRelativeToPrevHigherOneMaxMonth, true)
          .Since('I', cpRelativeToPrevHigherOneMaxMonth),
      Offset(610, 32, "NewCPInterval", NUM(NewCPInterval))
          .Range(0, cAllTime, cWeek, true)
          .Since('I', cWeek),
      Bits(611, 32, "RemoveCheckpoints", Bits611).Reader(ReadCheckpointBits),
      Offset(612, 32, "CompleteCopyThreshold", NUM(CompleteCopyThreshold)).Since('I', 90),
      B224Int(613, "RemoveIncrementalsOlderThanDays", NUM(RemoveIncrementalsOlderThanDays))
          .Since('I', 90),
      B224Int(616, "SettingTimezoneOffsetMinutes",
              NUM(RightFTPSettings.SettingTimezoneOffsetMinutes))
          .Biased(2000)
          .Since('M', 0),
      Stamp(619, "LastTimezoneDetectedAt", REAL(LeftFTPSettings.LastTimezoneDetectedAt)).Since('N'),
      Stamp(624, "LastTimezoneDetectedAt", REAL(RightFTPSettings.LastTimezoneDetectedAt))
          .Since('N'),
      Special(629, 80, "StoredVersionsFolder", WriteVersionsFolderTail, nullptr),
      Flag(709, "NoEmail", NUM(NoEmail)),
      Special(710, 1, "NoLogFileAttach", WriteEmailAttach, ReadEmailAttach),
      Flag(711, "EmailOnlyWhenError", NUM(EmailOnlyWhenError)),
      Flag(712, "PartialFileUpdating", NUM(PartialFileUpdating)),
      Flag(713, "UseRemoteMD5Service", NUM(UseRemoteMD5Service)),
      Flag(714, "PartialFastMode", NUM(PartialFastMode)),
      Cell(715, 100, K::SettingText, "Connection1.NetworkPath", WIDE(Connection1.NetworkPath))
          .Since('#', 0),
      Cell(815, 100, K::SettingText, "Connection2.NetworkPath", WIDE(Connection2.NetworkPath))
          .Since('#', 0),
      Special(915, 1, "DoRunAsUser", WriteDoRunAsUser, ReadRunAsAccount),
      Cell(916, 32, K::SettingText, "TargetDomain", WIDE(TargetDomain)).Since('3', 0),
      Stamp(948, "TargetDate", REAL(TargetDate)).Since('6', 0),
      Special(953, 1, "SSHOpt.CompressionLevel", WriteSSHCompression, ReadSSHCompression),
      B224(954, 5, "EncryptionAlgorithms", NUM(SSHOpt.EncryptionAlgorithms), 1, 0, 0x1F7EFEFFFLL)
          .Since('9'),
      B224(959, 3, "DownloadBlockSize", NUM(SSHOpt.DownloadBlockSize), 512, 1073741823, 8192)
          .Since('9'),
      B224(962, 3, "UploadBlockSize", NUM(SSHOpt.UploadBlockSize), 512, 1073741823, 32768)
          .Since('9'),
      Cell(965, 20, K::Text, "RightFTPSettings.sCertificateName",
           NARROW(RightFTPSettings.sCertificateName))
          .Reader(ReadRightCertificateName),
      Offset(985, 132, "WarnDeleting", NUM(WarnDeleting))
          .Clamp(-100, 255 - 132)
          .Reader(ReadDeletionWarnings),
      Flag(986, "WarnDeletingFolder", NUM(WarnDeletingFolder)).Since('&', true),
      Offset(987, 132, "WarnDeletingFolderPerc", NUM(WarnDeletingFolderPerc))
          .Clamp(-100, 255 - 132)
          .ReadElsewhere(),
      Decimal(988, 5, "MaxSecondsDiff", NUM(MaxSecondsDiff), 2),
      Flag(993, "HandleMissedJobs", NUM(HandleMissedJobs)),
      Stamp(994, "OrigTimeOfDay", REAL(OrigTimeOfDay)).ReadElsewhere(),
      Decimal(999, 5, "RandomDelay", NUM(RandomDelay), 0),
      Special(1004, 2, "none", WriteNothing, nullptr),
      Offset(1006, 32, "SSHAuth", NUM(LeftFTPSettings.SSHAuth)).ReadElsewhere(),
      Offset(1007, 32, "SSHAuth", NUM(RightFTPSettings.SSHAuth)).ReadElsewhere(),
      Offset(1008, 128, "FTPMethod", NUM(LeftFTPSettings.FTPMethod)).ReadElsewhere(),
      Offset(1009, 128, "FTPMethod", NUM(RightFTPSettings.FTPMethod)).ReadElsewhere(),
      Offset(1010, 48, "FTPSetTimestamp", NUM(LeftFTPSettings.FTPSetTimestamp)).ReadElsewhere(),
      Offset(1011, 48, "FTPSetTimestamp", NUM(RightFTPSettings.FTPSetTimestamp)).ReadElsewhere(),
      Flag(1012, "Monthly", NUM(Monthly)),
      Flag(1013, "LeftFTPSettings.AbsolutePath", NUM(LeftFTPSettings.AbsolutePath)).ReadElsewhere(),
      Flag(1014, "RightFTPSettings.AbsolutePath", NUM(RightFTPSettings.AbsolutePath))
          .ReadElsewhere(),
      Special(1015, 6, "HoursOld", WriteHoursOld, ReadHoursOld),
      Flag(1021, "IgnoreSmallTimeDifferences", NUM(IgnoreSmallTimeDifferences)),
      Flag(1022, "IgnoreExactHourDifferences", NUM(IgnoreExactHourDifferences)),
      Offset(1023, 32, "Secs", NUM(Secs)).Stored(SecsOrZero).Reader(ReadSecs),
      Flag(1024, "ScheduledNormally", NUM(ScheduledNormally)),
      Flag(1025, "RepeatAfter", NUM(RepeatAfter)),
      Stamp(1026, "NextDateTime", REAL(NextDateTime)).Reader(ReadNextRun),
      Bits(1031, 32, "SplitJobWithFolderMask", Bits1031).Reader(ReadFolderMaskBits),
      Bits(1032, 32, "ExcludeMasksIgnoreTotally", Bits1032),
      Decimal(1033, 13, "MaxPackageSize", NUM(MaxPackageSize), 5242880).ReadElsewhere(),
      Decimal(1046, 4, "Days", NUM(Days), 0),
      Decimal(1050, 4, "Hours", NUM(Hours), 0),
      Decimal(1054, 4, "Mins", NUM(Mins), 0).Reader(ReadMins),
      Special(1058, 1, "CheckExistenceDuringCopying", WriteCopyCheck, ReadCopyCheck),
      Bits(1059, 32, "DontTimestampZIPs", Bits1059).Reader(ReadZipBits),
      Flag(1060, "DatabaseSafe", NUM(DatabaseSafe)),
      Bits(1061, 32, "Remove12Versioning", Bits1061),
      Decimal(1062, 4, "WaitMinutes", NUM(WaitMinutes), 0),
      Flag(1066, "Subfolders", NUM(Subfolders)),
      Flag(1067, "AlwaysUnattended", NUM(AlwaysUnattended)).Reader(ReadAlwaysUnattended),
      Flag(1068, "RightToLeft", NUM(RightToLeft)),
      Flag(1069, "LeftToRight", NUM(LeftToRight)),
      Bits(1070, 32, "DetectMovedFiles", Bits1070).Reader(ReadMoveBits),
      Flag(1071, "UseSubfolderSelection", NUM(UseSubfolderSelection)),
      Special(1072, 1, "ExactMirrorDeletes", WriteExactMirror, ReadExactMirror),
      Bits(1073, 32, "CreateEmptyFolders", Bits1073).Reader(ReadUnattendedBits),
      B224(1074, 4, "CacheControlSeconds", NUM(RightFTPSettings.CacheControlSeconds), 0, -1, 0)
          .Since('X'),
      B224Int(1078, "CopyOnly", NUM(CopyOnly)).Since('*', 0),
      Offset(1081, 32, "MaxBothNewPercentage", NUM(MaxBothNewPercentage))
          .Stored(Mod200)
          .Range(0, 100, 1)
          .Since(','),
      Flag(1082, "StoredUseWindowsAPIForProfile", NUM(StoredUseWindowsAPIForProfile))
          .Since('-', false),
      Cell(1083, 1, K::Char, "LeftDriveCheckedForUSB", NUM(LeftDriveCheckedForUSB)),
      Cell(1084, 1, K::Char, "RightDriveCheckedForUSB", NUM(RightDriveCheckedForUSB)),
      Flag(1085, "NoDriveMissingEmail", NUM(NoDriveMissingEmail)),
      Special(1086, 1, "EmailFilesOverride", WriteEmailOverride, ReadEmailOverride),
      Bits(1087, 48, "CacheDestination", Bits1087).Reader(ReadCacheBits),
      Real(1088, 20, 10, "LastRun", REAL(LastRun)).Reader(ReadLastRun),
      Flag(1108, "RecycleOverwrittenFiles", NUM(RecycleOverwrittenFiles)),
      Flag(1109, "RecycleDeletedFiles", NUM(RecycleDeletedFiles)),
      Flag(1110, "HiddenFiles", NUM(HiddenFiles)),
      Flag(1111, "HiddenFolders", NUM(HiddenFolders)),
      Flag(1112, "MultipleVersions", NUM(MultipleVersions)),
      Decimal(1113, 4, "MaxVersions", NUM(MaxVersions), 2),
      Flag(1117, "UseVersionsFolder", NUM(UseVersionsFolder)),
      Flag(1118, "OlderSubfolder", NUM(OlderSubfolder)),
      Special(1119, 49, "StoredVersionsFolder", WriteVersionsFolderHead, ReadVersionsFolder),
      Special(1168, 1, "version", WriteVersion, nullptr),
      Special(1169, 3, "TimeWindow.MinTime", WriteMinTime, ReadMinTime),
      Special(1172, 3, "TimeWindow.MaxTime", WriteMaxTime, ReadMaxTime),
      Bits(1175, 65, "UseTimeWindow", Bits1175).Reader(ReadWindowBits),
      Offset(1176, 32, "RefreshCacheEvery", NUM(RefreshCacheEvery)).Stored(Clamp100).Since('-', 0),
      Offset(1177, 32, "CacheNotRefreshedCounter", NUM(CacheNotRefreshedCounter))
          .Stored(Clamp100)
          .Since('-', 0),
      Special(1178, 1, "SecurityFlag2", WriteSecurityFlag2, ReadSecurityFlag2),
      Bits(1179, 65, "HTMLParseAll", Bits1179).Reader(ReadHTMLBits),
      B224Int(1180, "HTMLParseLimit", NUM(HTMLParseLimit)).Since('.'),
      Special(1183, 1, "FTPCommandNumber", WriteFTPCommandNumbers, ReadFTPCommandNumbers),
      Special(1184, 1, "HTMLAboveBaseFolder", WriteLinkActions, ReadLinkActions),
      Offset(1185, 48, "SizeUnit", NUM(SizeUnit)).Stored(AbsAtMost9).Range(0, 3, 2),
      Special(1186, 3, "AdditionalTimes[1]", WriteAdditionalTime<1>, ReadAdditionalTime<1>),
      Special(1189, 3, "AdditionalTimes[2]", WriteAdditionalTime<2>, ReadAdditionalTime<2>),
      Special(1192, 3, "AdditionalTimes[3]", WriteAdditionalTime<3>, ReadAdditionalTime<3>),
      Special(1195, 3, "AdditionalTimes[4]", WriteAdditionalTime<4>, ReadAdditionalTime<4>),
      B224(1198, 5, "KeyExchangeAlgorithms", NUM(SSHOpt.KeyExchangeAlgorithms), 1, 1048575, 0x3F)
          .Reader(ReadKeyExchange),
      B224(1203, 4, "SFTPBufferSize", NUM(SSHOpt.SFTPBufferSize), 1024, 1073741823, 131072)
          .Since('9'),
      B224(1207, 2, "PipelineLength", NUM(SSHOpt.PipelineLength), 1, 16383, 32).Since('9'),
      Offset(1209, 32, "RealTimeDeletionsSafetyDelay", NUM(RealTimeDeletionsSafetyDelay))
          .Since('<', 10),
      B224Int(1210, "MaximumReruns", NUM(MaximumReruns)).Since('=', 1),
      Special(1213, 1, "Connection1.Reconnect", WriteReconnect<1>, ReadReconnect<1>),
      Special(1214, 1, "Connection2.Reconnect", WriteReconnect<2>, ReadReconnect<2>),
      Flag(1215, "Connection1.Disconnect", NUM(Connection1.Disconnect)),
      Flag(1216, "Connection2.Disconnect", NUM(Connection2.Disconnect)),
      Flag(1217, "Connection1.MakeConnection", NUM(Connection1.MakeConnection)).Since('#', false),
      Flag(1218, "Connection2.MakeConnection", NUM(Connection2.MakeConnection)).Since('#', false),
      Special(1219, 30, "MustBeVol", WriteMustBeVol, ReadMustBeVol),
      Stamp(1249, "LastRunNoError", REAL(LastRunNoError)),
      Flag(1254, "ZipDirectlyToDest", NUM(ZipDirectlyToDest)),
      Flag(1255, "CheckDestWriteable", NUM(CheckDestWriteable)),
      Bits(1256, 32, "CheckNetwork", Bits1256).Reader(ReadMonitorBits),
      Offset(1257, 32, "PauseHours", NUM(PauseHours)).Stored(Mod224),
      Offset(1258, 32, "PauseMinutes", NUM(PauseMinutes)).Stored(Mod224),
      Offset(1259, 97, "UnattendedDeleteMaxPercent", NUM(UnattendedDeleteMaxPercent))
          .Range(0, 100, 90)
          .Or(tSyncProfileBase::DeleteAllPercent),
      Flag(1260, "UnzipAll", NUM(UnzipAll)),
      Bits(1261, 32, "AttributeComparison", Bits1261).Since('S').OlderReadsFirstAsFlag(),
      Offset(1262, 48, "SecurityMode", NUM(LeftFTPSettings.SecurityMode)).Range(0, 2, 0),
      Offset(1263, 48, "NewSSLVersion", NUM(LeftFTPSettings.NewSSLVersion))
          .Reader(ReadSSLVersion<0>),
      Offset(1264, 48, "SSLAuthCmd", NUM(LeftFTPSettings.SSLAuthCmd)).Range(0, 4, 0),
      Offset(1265, 48, "SecurityMode", NUM(RightFTPSettings.SecurityMode)).Range(0, 2, 0),
      Offset(1266, 48, "NewSSLVersion", NUM(RightFTPSettings.NewSSLVersion))
          .Reader(ReadSSLVersion<1>),
      Offset(1267, 48, "SSLAuthCmd", NUM(RightFTPSettings.SSLAuthCmd)).Range(0, 4, 0),
      Special(1268, 1, "SharesFlag", WriteSharesFlag, ReadSharesFlag),
      Offset(1269, 32, "PauseSeconds", NUM(PauseSeconds)).Stored(Mod224).Since('\\', 0),
      Flag(1270, "UnattendedSpecialWarnings", NUM(UnattendedSpecialWarnings)).Since('&', true),
      Bits(1271, 48, "RetryFileList", Bits1271).Reader(ReadRetryBits),
      Decimal(1272, 5, "RetryAfterSeconds", NUM(RetryAfterSeconds), 30),
      Flag(1277, "ObeySpeedLimit", NUM(ObeySpeedLimit)),
      Real(1278, 8, 3, "SpeedLimit", REAL(SpeedLimit)),
      Flag(1286, "FilterSizes", NUM(FilterSizes)),
      Decimal(1287, 13, "MinSize", NUM(MinSize), 0),
      Decimal(1300, 13, "MaxSize", NUM(MaxSize), 68719476736LL),
      Flag(1313, "FilterTimestamps", NUM(FilterTimestamps)),
      Decimal(1314, 5, "FTPPort", NUM(LeftFTPSettings.FTPPort), 21)
          .Stored(Rem100000)
          .ReadElsewhere(),
      Decimal(1319, 5, "FTPPort", NUM(RightFTPSettings.FTPPort), 21)
          .Stored(Rem100000)
          .ReadElsewhere(),
      Flag(1324, "UseFolderMasks", NUM(UseFolderMasks)),
      Bits(1325, 65, "BinaryCompMode", Bits1325).Reader(ReadCompareBits),
      Flag(1326, "AdjustCase", NUM(AdjustCase)),
      Bits(1327, 48, "DontReplaceFiles", Bits1327).Reader(ReadReplaceBits),
      Flag(1328, "VerifyResults", NUM(VerifyResults)),
      Bits(1329, 65, "TimeFilterFiles", Bits1329).Reader(ReadFolderMaskScanBits),
      Flag(1330, "CopyBackupFiles", NUM(CopyBackupFiles)),
      Flag(1331, "AdjustFolderTimes", NUM(AdjustFolderTimes)),
      Bits(1332, 32, "FlatRightSide", Bits1332).Reader(ReadFlatRightBits),
      Flag(1333, "CreateNewFolderEachDay", NUM(CreateNewFolderEachDay)),
      Flag(1334, "WarnReadOnly", NUM(WarnReadOnly)),
      Flag(1335, "WarnLarger", NUM(WarnLarger)),
      Flag(1336, "WarnNewer", NUM(WarnNewer)),
      Flag(1337, "WarnDeletions", NUM(WarnDeletions)),
      Offset(1338, 48, "VolumeShadowMode", NUM(VolumeShadowMode))
          .Range(0, 3, vsLocked)
          .Since('%', vsLocked),
      Special(1339, 1, "SpecifyNextRun", WriteSpecifyNextRun, ReadSpecifyNextRun),
      Decimal(1340, 2, "ImageNumber", NUM(ImageNumber), 1),
      Decimal(1342, 8, "FromDaysOld", NUM(FromDaysOld), 365000),
      Decimal(1350, 8, "ToDaysOld", NUM(ToDaysOld), 0),
      Offset(1358, 48, "MoveFilesMode", NUM(MoveFilesMode)).Reader(ReadMoveFilesMode),
      Flag(1359, "ExclusiveDateRange", NUM(ExclusiveDateRange)),
      Bits(1360, 32, "SizeConflictAction", Bits1360).Reader(ReadStartUpBits),
      Offset(1361, 32, "ScanningThreads", NUM(ScanningThreads)).Reader(ReadScanningThreads),
      Flag(1362, "MakeSourceFolder", NUM(MakeSourceFolder)),
      Offset(1363, 65, "FolderMappingMode", NUM(FolderMappingMode)).Range(0, 3, sfmWholePath),
      Flag(1364, "MindAttributes", NUM(MindAttributes)),
      Flag(1365, "maNone", NUM(maNone)),
      Flag(1366, "maHidden", NUM(maHidden)),
      Flag(1367, "maArchive", NUM(maArchive)),
      Flag(1368, "maSystem", NUM(maSystem)),
      Flag(1369, "maReadOnly", NUM(maReadOnly)),
      Offset(1370, 48, "FileSizeUnitCode", NUM(FileSizeUnitCode)).Clamp(0, 9).Range(0, 9, 1),
      Flag(1371, "AddFiles", NUM(AddFiles)),
      Bits(1372, 32, "UseReferenceList", Bits1372).Reader(ReadShutDownBits),
      Flag(1373, "DetectDateConflicts", NUM(DetectDateConflicts)),
      Bits(1374, 48, "DCAction", Bits1374).Reader(ReadDateConflictBits),
      Flag(1375, "DetectStructConflicts", NUM(DetectStructConflicts)),
      Offset(1376, 48, "SCAction", NUM(SCAction)).Reader(ReadStructConflictAction),
      Bits(1377, 32, "MakeBackupFile", Bits1377).Since('R').OlderReadsFirstAsFlag(),
      Stamp(1378, "DeletionDelay", REAL(DeletionDelay)).Since('>', 14),
      Stamp(1383, "OVDeletionDelay", REAL(OVDeletionDelay)).Since('>', 14),
      Bits(1388, 32, "DeleteOlderVersionsPermanently", Bits1388).Reader(ReadDeletionBits),
      Stamp(1389, "NextFullRun", REAL(NextFullRun)).Since('@', 0),
      B224(1394, 6, "FTPFlags", NUM(LeftFTPSettings.FTPFlags), 0, -1, 0)
          .Stored(AsUnsigned32)
          .ReadElsewhere(),
      Bits(1400, 32, "InterruptMiddleOfFile", Bits1400).Reader(ReadPartialBits),
      Special(1401, 253, "OverrideRecipients", WriteOverrideRecipients, ReadOverrideRecipients),
      Flag(1654, "KeepOnlyBackupFiles", NUM(KeepOnlyBackupFiles)),
      Decimal(1655, 8, "KeepHowManyBackupFiles", NUM(KeepHowManyBackupFiles), 3)
          .Reader(ReadKeepHowManyBackupFiles),
      Special(1663, 1, "TimeWindow.Weekdays", WriteWeekdays, ReadWeekdays),
      Offset(1664, 48, "MVAction", NUM(MVAction)).Reader(ReadMoveAction),
      Flag(1665, "DCActionConfirmed", NUM(DCActionConfirmed)),
      Flag(1666, "SCActionConfirmed", NUM(SCActionConfirmed)),
      Flag(1667, "MVActionConfirmed", NUM(MVActionConfirmed)),
      Real(1668, 15, 7, "MinDate", REAL(MinDate)),
      Real(1683, 15, 7, "MaxDate", REAL(MaxDate)),
      Flag(1698, "OlderTree", NUM(OlderTree)),
      Flag(1699, "WarnMoving", NUM(WarnMoving)),
      Flag(1700, "RemoveEmptyFolders", NUM(RemoveEmptyFolders)),
      Flag(1701, "SelectSameFoldersOnBothSides", NUM(SelectSameFoldersOnBothSides))
          .Reader(ReadSelectSameFolders),
      Offset(1702, 48, "MaxParallelCopiers", NUM(MaxParallelCopiers))
          .Stored(AtMost100)
          .Range(1, 127 - 48, 1) // a character from "1" up, as a signed character
          .Since('8'),
      Cell(1703, 16, K::Text, "OriginalComputerName", NARROW(OriginalComputerName)),
      Decimal(1719, 16, "OriginalDriveCVolID", NUM(OriginalDriveCVolID), 0),
      Flag(1735, "SourceDestSwapped", NUM(SourceDestSwapped)),
      Flag(1736, "OnMovingRemoveBaseSourceFolder", NUM(OnMovingRemoveBaseSourceFolder)),
      Real(1737, 16, 6, "LastModified", REAL(LastModified)),
      Flag(1753, "IncludeTimeInCreatedFolderNames", NUM(IncludeTimeInCreatedFolderNames))
          .Reader(ReadIncludeTimeInFolderNames),
      Flag(1754, "DontMirrorTimestamps", NUM(DontMirrorTimestamps)),
      Bits(1755, 64, "PassiveMode", Bits1755).Reader(ReadMonitoringRunOnlyOnce),
      Special(1756, 1, "SecurityFlag", WriteSecurityFlag, ReadSecurityFlag),
      Bits(1757, 32, "VerifyAfterCopy", Bits1757).Reader(ReadVerifyBits),
      B224Int(1758, "ListingTimezoneOffsetMinutes",
              NUM(LeftFTPSettings.ListingTimezoneOffsetMinutes))
          .Biased(2000)
          .Since('M'),
      B224Int(1761, "ListingTimezoneOffsetMinutes",
              NUM(RightFTPSettings.ListingTimezoneOffsetMinutes))
          .Biased(2000)
          .Since('M'),
      B224Int(1764, "SettingTimezoneOffsetMinutes",
              NUM(LeftFTPSettings.SettingTimezoneOffsetMinutes))
          .Biased(2000)
          .Since('M', 0),
      Special(1767, 1, "UseZIPPackages", WritePackages, ReadPackages),
      B224(1768, 5, "FilesPerPackage", NUM(FilesPerPackage), 1, 2147483647, 25000)
          .Reader(ReadFilesPerPackage),
      Decimal(1773, 13, "MaxSizeForPackage", NUM(MaxSizeForPackage), 5242880)
          .Reader(ReadPackageSizes),
      Decimal(1786, 4, "MaxExactHourDiff", NUM(MaxExactHourDiff), 1),
      Bits(1790, 48, "IgnoreTimestamp", Bits1790).Reader(ReadTimestampBits),
      Special(1791, 1, "StoreTimestampInFileNameR", WriteNameTimestamps, ReadNameTimestamps),
      Flag(1792, "CompressIndividuallyR", NUM(CompressIndividuallyR)),
      Decimal(1793, 1, "EncryptionLevel", NUM(EncryptionLevel), 0)
          .Stored(Mod10)
          .Reader(ReadEncryptionLevel),
      Special(1794, 64, "EncryptionPassword", WriteEncryptionPassword, ReadEncryptionPassword),
      Flag(1858, "DecryptR2L", NUM(DecryptR2L)),
      Decimal(1859, 1, "ProxyType", NUM(LeftFTPSettings.ProxyType), 0)
          .Stored(Rem10)
          .ReadElsewhere(),
      Special(1860, 36, "LeftFTPSettings.sProxyHost", WriteProxyHost<0>, nullptr),
      Decimal(1896, 5, "ProxyPort", NUM(LeftFTPSettings.ProxyPort), 21)
          .Stored(Rem100000)
          .ReadElsewhere(),
      Special(1901, 25, "RightFTPSettings.sCertificatePassword", WriteCertificatePassword<1>,
              ReadRightCertificatePassword),
      Special(1926, 25, "Connection1.Password", WritePassword1, nullptr),
      Decimal(1951, 1, "ProxyType", NUM(RightFTPSettings.ProxyType), 0)
          .Stored(Rem10)
          .ReadElsewhere(),
      Special(1952, 36, "RightFTPSettings.sProxyHost", WriteProxyHost<1>, nullptr),
      Decimal(1988, 5, "ProxyPort", NUM(RightFTPSettings.ProxyPort), 21)
          .Stored(Rem100000)
          .ReadElsewhere(),
      Special(1993, 25, "RunAsDomain", WriteRunAsDomain, nullptr),
      Special(2018, 25, "Connection2.Password", WritePassword2, nullptr),
      Flag(2043, "DoMoveDeletedFilesIntoFolder", NUM(DoMoveDeletedFilesIntoFolder)),
      Flag(2044, "NeedArchiveFlags", NUM(NeedArchiveFlags)),
      Flag(2045, "ResetArchiveFlags", NUM(ResetArchiveFlags)),
      Flag(2046, "UseRemoteUnzipService", NUM(UseRemoteUnzipService)).Reader(ReadRemoteUnzip),
      B224Int(2047, "FullRunBasedOnTimeSeconds", NUM(FullRunBasedOnTimeSeconds))
          .Since('Y')
          .AtLeast(2052),
      B224Int(2050, "FullRunBasedOnItemCount", NUM(FullRunBasedOnItemCount))
          .Since('Y')
          .AtLeast(2052),
      B224(2053, 8, "IdentifyByVolumeSize", NUM(Connection1.IdentifyByVolumeSize), 0, -1, 0)
          .AtLeast(2128),
      B224(2061, 8, "IdentifyByVolumeSize", NUM(Connection2.IdentifyByVolumeSize), 0, -1, 0)
          .AtLeast(2128),
      Cell(2069, 30, K::SettingText, "Connection1.IdentifyByFilename",
           WIDE(Connection1.IdentifyByFilename))
          .AtLeast(2128),
      Cell(2099, 30, K::SettingText, "Connection2.IdentifyByFilename",
           WIDE(Connection2.IdentifyByFilename))
          .AtLeast(2128),
      B224Int(2129, "RealtimeDelaySeconds", NUM(RealtimeDelaySeconds)).Reader(ReadRealtimeDelay),
      Cell(2132, 8, K::Text, "ExternalCopyingTool", NARROW(ExternalCopyingTool))
          .Reader(ReadExternalCopyingTool),
      Cell(2140, 64, K::SettingText, "ExternalToolVar1", WIDE(ExternalToolVar1)).AtLeast(2332),
      Cell(2204, 64, K::SettingText, "ExternalToolVar2", WIDE(ExternalToolVar2)).AtLeast(2332),
      Cell(2268, 64, K::SettingText, "ExternalToolVar3", WIDE(ExternalToolVar3)).AtLeast(2332),
      Cell(2332, 64, K::SettingText, "ExternalToolVar4", WIDE(ExternalToolVar4)).AtLeast(2524),
      Cell(2396, 64, K::SettingText, "ExternalToolVar5", WIDE(ExternalToolVar5)).AtLeast(2524),
      Cell(2460, 64, K::SettingText, "ExternalToolVar6", WIDE(ExternalToolVar6)).AtLeast(2524),
      Offset(2524, 48, "ExternalToolMaxParallel", NUM(ExternalToolMaxParallel))
          .Reader(ReadExternalToolMaxParallel),
      B224Int(2525, "MonitoringIntervalSeconds", NUM(MonitoringIntervalSeconds))
          .Reader(ReadMonitoringInterval),
      Bits(2528, 32, "ConflictsAddNumber", Bits2528).Reader(ReadConflictNameBits),
      Offset(2529, 32, "ZipCompressionLevel", NUM(ZipCompressionLevel))
          .Reader(ReadZipCompressionLevel),
      Bits(2530, 32, "VersionTimestampNaming", Bits2530).Reader(ReadReparseBits),
      Special(2531, 10, "LeftFTPSettings.sExternalProtocolName", WriteProtocolName<0>,
              ReadProtocolName<0>),
      Special(2541, 10, "RightFTPSettings.sExternalProtocolName", WriteProtocolName<1>,
              ReadProtocolName<1>),
      Cell(2551, 20, K::Text, "LeftFTPSettings.sCertificateName",
           NARROW(LeftFTPSettings.sCertificateName))
          .Reader(ReadLeftCertificateName),
      Special(2571, 25, "LeftFTPSettings.sCertificatePassword", WriteCertificatePassword<0>,
              ReadLeftCertificatePassword),
      B224(2596, 3, "SFTPVersionSet", NUM(SSHOpt.SFTPVersionSet), 1, 127, 0x7F)
          .Reader(ReadSFTPVersions),
      B224Int(2599, "WarnIfNotRunForDays", NUM(WarnIfNotRunForDays)).AtLeast(2601),
      B224Int(2602, "LFTP_AdditionalHTTPHeaders_StrNum", NUM(LFTP_AdditionalHTTPHeaders_StrNum))
          .AtLeast(2607),
      B224Int(2605, "RFTP_AdditionalHTTPHeaders_StrNum", NUM(RFTP_AdditionalHTTPHeaders_StrNum))
          .AtLeast(2607),
      Offset(2608, 48, "AuthRetries", NUM(LeftFTPSettings.AuthRetries)).Reader(ReadAuthRetries<0>),
      Offset(2609, 48, "AuthRetries", NUM(RightFTPSettings.AuthRetries)).Reader(ReadAuthRetries<1>),
      B224(2610, 5, "PublicKeyAlgorithms", NUM(SSHOpt.PublicKeyAlgorithms), 1, 2097151, 0x1FFFFF)
          .Reader(ReadPublicKeyAlgorithms),
      B224(2615, 5, "MACAlgorithms", NUM(SSHOpt.MACAlgorithms), 1, 524287, 0x7FFFF)
          .Reader(ReadMACAlgorithms),
      B224(2620, 10, "SplitLargeFiles", NUM(SplitLargeFiles), 0, -1, 0).Reader(ReadSplitLargeFiles),
      Offset(2630, 32, "StorageClass", NUM(LeftFTPSettings.StorageClass))
          .Reader(ReadStorageClass<0>),
      Offset(2631, 32, "StorageClass", NUM(RightFTPSettings.StorageClass))
          .Reader(ReadStorageClass<1>),
      Special(2632, 106, "AdvSpeedLimit", WriteSpeedLimit, ReadSpeedLimit),
      Offset(2738, 32, "UnattendedReplaceMaxPercent", NUM(UnattendedReplaceMaxPercent))
          .Range(0, 100, 100)
          .AtLeast(2739),
      B224(2739, 6, "FTPFlags", NUM(RightFTPSettings.FTPFlags), 0, -1, 0)
          .Stored(AsUnsigned32)
          .ReadElsewhere(),
      Offset(2745, 32, "LinuxOwnerMode", NUM(LinuxOwnerMode)).Reader(ReadLinuxOwnerMode),
      Offset(2746, 32, "LinuxPermissionMode", NUM(LinuxPermissionMode))
          .Reader(ReadLinuxPermissionMode),
      Cell(2747, 64, K::SettingText, "SetToLinuxOwner", WIDE(SetToLinuxOwner))
          .Reader(ReadLinuxText<0>),
      Cell(2811, 64, K::SettingText, "SetToLinuxGroup", WIDE(SetToLinuxGroup))
          .Reader(ReadLinuxText<1>),
      Cell(2875, 20, K::SettingText, "SetLinuxPermissions", WIDE(SetLinuxPermissions))
          .Reader(ReadLinuxText<2>),
      Special(2895, 1, "end mark", WriteEndMark, nullptr),
  };
  return T;
}

void WriteBits(const TOptionsCell& C, TOptionsWriter& w, const P_& P) {
  uint32_t Sum = 0;
  for (const TCellBit& b : C.Bits) {
    const int64_t V = b.Field.Get(P);
    // A single bit is set when the value differs from its inverted sense: a false setting with
    // Inverted gives 1. A wider field is masked to its width and shifted, so 2 in two bits from
    // bit 3 adds 16.
    Sum |= b.Width == 1 ? B((V != 0) != b.Inverted, b.Bit)
                        : (static_cast<uint32_t>(V) & ((1u << b.Width) - 1)) << b.Bit;
  }
  w.Bits(C.Setting, C.Base, Sum);
}

void ReadBits(const TOptionsCell& C, const TOptionsLoad& L, P_& P) {
  // Bases 32, 48 and 64 only set bits that their lists do not use, so the raw character can be
  // tested directly. Base 65 also sets bit 0 and must be subtracted, which BitsAt does along with
  // the check for damaged characters.
  const uint8_t c = C.Base == 65 ? BitsAt(L.r, C.Setting, C.Pos, 65) : L.r.Code(C.Pos);
  for (const TCellBit& b : C.Bits) {
    // Decided for each bit, as bits of one cell can have arrived with different versions. The
    // older value is assigned as it is, without regard to Inverted.
    if (b.From && !L.From(b.From))
      b.Field.Set(P, b.OlderValue);
    else if (b.Width == 1)
      b.Field.Set(P, CodeBit(c, b.Bit) != b.Inverted);
    else
      b.Field.Set(P, (c >> b.Bit) & ((1 << b.Width) - 1));
  }
}

// Before the cell's version: its older value, or the setting stays.
void ReadOlder(const TOptionsCell& C, const TOptionsLoad& L, P_& P) {
  // Two cells were a plain flag before they became a bit set, and that flag lives on as the first
  // bit. The remaining bits then follow the rule below.
  if (C.Kind == K::Bits && C.OlderFirstFlag) C.Bits[0].Field.Set(P, L.r.Flag(C.Pos));
  if (C.Older != TCellOlder::Value) return;
  // The accessors that are present show what kind of member it is. Numbers and times take the
  // older value; texts are cleared, whatever number the row gives.
  if (C.Field.Set) C.Field.Set(P, C.OlderValue);
  if (C.Field.Real) C.Field.Real(P) = double(C.OlderValue);
  if (C.Field.Wide) C.Field.Wide(P).clear();
  if (C.Field.Narrow) C.Field.Narrow(P).clear();
}

void ReadBitsAt(int32_t Pos, const TOptionsLoad& L, P_& P) {
  const auto& T = Table();
  // Finds the row by binary search, which relies on the ascending order. The result is used
  // without a check, so Pos must be the start of an existing bit-set row.
  const auto It = std::lower_bound(T.begin(), T.end(), Pos,
                                   [](const TOptionsCell& C, int32_t At) { return C.Pos < At; });
  // Calls ReadBits directly and not ReadOptionsCell. The rows concerned have their own reader,
  // which called this function, and going through ReadOptionsCell would call it again without end.
  ReadBits(*It, L, P);
}

// The protocol settings of one side; they see every cell before 2043.
void ReadProtocolSide(const TOptionsLoad& L, TFTPSettings& F, TNetworkConnection& C,
                      const TSidePos& p, const UnicodeString& Path, const AnsiString& CertName) {
  // Judged by the length before padding: strings under 1857 characters, and those of exactly 2047,
  // have no usable protocol cells. The side gets fixed values, and FTPMethod stays as it is until
  // the test of the path near the end.
  if (L.L0 < 1857 || L.L0 == 2047) {
    F.sProxyHost.clear();
    F.sProxyUser.clear();
    F.sProxyPassword.clear();
    F.ProxyPort = F.FTPPort = 21;
    F.PassiveMode = true;
    F.ASCIIMode = F.AbsolutePath = false;
    F.FTPSetTimestamp = F.FTPFlags = 0;
    F.SSHAuth = 4;
  } else {
    F.ProxyType = int32_t(L.r.Decimal("ProxyType", p.ProxyType, 1, 0));
    F.sProxyHost = L.r.Unscrambled(p.ProxyHost, 35);
    F.ProxyPort = int32_t(L.r.Decimal("ProxyPort", p.ProxyPort, 5, 21));
    if (F.ProxyPort < 1) F.ProxyPort = 21;
    // From this version the account cell has 48 characters at its own place; earlier ones kept 24
    // characters at a position that other cells use now.
    if (L.From('"')) {
      const AnsiString U8 = L.r.Unscrambled(p.User, 48);
      // MakeConnection comes from 1217 or 1218, which the first pass has already read. It tells
      // whose account the cell holds, in the same way as WriteUser chose it. The connection's text
      // is decoded; the proxy's stays as bytes.
      if (C.MakeConnection)
        C.Username = DecodeSettingText(U8, L.r.IsUTF8());
      else
        F.sProxyUser = U8;
    } else {
      F.sProxyUser = L.r.Unscrambled(p.OldUser, 24);
    }
    const AnsiString Pw = L.r.Unscrambled(p.Password, 24);
    if (C.MakeConnection)
      C.Password = DecodeSettingText(Pw, L.r.IsUTF8());
    else
      F.sProxyPassword = Pw;
    F.FTPPort = int32_t(L.r.Decimal("FTPPort", p.Port, 5, 21));
    const uint8_t P1755 = L.r.Code(1755);
    // Older strings may have another content at 1755. The range 0x40 to 0x7F is what base 64 gives
    // without bit 7, so such a character is accepted as flags in any version.
    if (L.From('c') || (P1755 >= 0x40 && P1755 <= 0x7F)) {
      F.PassiveMode = CodeBit(P1755, p.PassiveBit);
      // Any number is kept, one no protocol of this process registered
      // too; a code below 128 is the older form in the passive-mode cell.
      const int M = int(L.r.Code(p.Method)) - 128;
      if (M >= 0) {
        // Codes from 128 hold the method directly: 144 means method 16. Text mode and folder
        // renaming then come from this side's bits in 1755, bits 2 and 4 on the left, 3 and 5 on
        // the right.
        F.FTPMethod = M;
        F.ASCIIMode = CodeBit(P1755, 2 + p.PassiveBit);
        F.FTPCanRenameFolders = CodeBit(P1755, 4 + p.PassiveBit);
        if (!L.From('0') && M == 6) F.ASCIIMode = false;
      } else {
        // In the older form the method is a two-bit number inside 1755, in bits 2 and 3 for the
        // left side and bits 4 and 5 for the right. The same bits cannot also mean text mode, so
        // that is off.
        F.FTPMethod = (P1755 >> (p.PassiveBit ? 4 : 2)) % 4;
        F.ASCIIMode = false;
      }
      F.AbsolutePath = L.r.Flag(p.Abs);
      // Before "5" the cell was a plain flag, which becomes 1 or 0; later it is a number counted
      // from '0'.
      F.FTPSetTimestamp = L.From('5') ? int(L.r.Code(p.Stamp)) - 48 : (L.r.Flag(p.Stamp) ? 1 : 0);
      F.SSHAuth = int(L.r.Code(p.Auth)) - 32;
      // The flag word grew twice, and each form has its own position and width. The newest is
      // tested first because the tests for older versions are true for it as well.
      if (L.From('i'))
        F.FTPFlags = int32_t(L.r.B224N("FTPFlags", p.Flags6, 6, 0, -1, 0));
      else if (L.From('B'))
        F.FTPFlags = L.r.B224(p.Flags3);
      else
        F.FTPFlags = int(L.r.Code(p.OldFlags)) - 32;
    } else {
      // Reached when 1755 holds no protocol flags. The accounts, proxy and port read above are
      // kept, while the rest gets fixed values.
      F.PassiveMode = true;
      F.ASCIIMode = false;
      F.FTPMethod = 0;
      F.AbsolutePath = false;
      F.FTPSetTimestamp = 0;
      F.SSHAuth = 4;
      F.FTPFlags = 0;
      if (F.FTPPort < 1) F.FTPPort = 21;
    }
  }
  if (F.FTPMethod == 0 && Path.starts_with(U("ext://"))) {
    F.FTPMethod = 16;
    if (Path.substr(6, 18) == U("Amazon Cloud Drive"))
      F.sExternalProtocolName = "Amazon Cloud Drive";
  }
  if (F.SSHAuth == 0 && (F.FTPMethod == 3 || F.FTPMethod == 11 || F.FTPMethod == 12) &&
      CertName.empty())
    F.SSHAuth = 4;
}

// The rules that need both protocol blocks, and a few older rules that need
// cells read after their own.
void ReadRulesAfterProtocolBlocks(const TOptionsLoad& L, P_& P) {
  if (!L.From('M')) {
    // The bit did not exist before "M", and it is switched on for both sides after their flag
    // words have been read.
    P.LeftFTPSettings.FTPFlags |= 0x400;
    P.RightFTPSettings.FTPFlags |= 0x400;
  }
  for (TFTPSettings* F : {&P.LeftFTPSettings, &P.RightFTPSettings}) {
    // These corrections depend on the method, which is known only now, while the command number
    // was already read at 1183. They replace it for the named methods.
    if (!L.From('7') && F->FTPMethod == 6) F->FTPCommandNumber = 2;
    if (!L.From('L') && (F->FTPMethod == 3 || F->FTPMethod == 11 || F->FTPMethod == 12))
      F->FTPCommandNumber = 0;
    // Bit 0x80 is removed when 0x10 is not set with it: 0x80 becomes 0, while 0x90 stays.
    if (!L.From('W') && (F->FTPFlags & 0x90) == 0x80) F->FTPFlags &= ~0x80;
  }
  if (!L.From('V')) {
    auto NoResume = [](int M) {
      const TProtocolRecord* R = FindProtocol(M);
      // An unknown method number has no record, and such a side does not forbid resuming.
      return R && R->NoResumeInOldProfiles;
    };
    // The receiving side decides: the right one when copying from left to right, the left one in
    // the other direction. A local side does not count. One receiving side whose protocol is
    // marked in this way is enough to switch resuming off.
    if ((P.LeftToRight && !P.StoredSideCaps(true).Local &&
         NoResume(P.RightFTPSettings.FTPMethod)) ||
        (P.RightToLeft && !P.StoredSideCaps(false).Local && NoResume(P.LeftFTPSettings.FTPMethod)))
      P.AutoResume = false;
  }

  // Rules that need cells read above.
  if (!L.From('H') && (P.CompressIndividuallyR || P.MultipleVersions))
    P.PartialFileUpdating = false;
  if (!L.From('>') && P.MultipleVersions && P.StoreTimestampInFileNameR)
    P.ExactMirrorDeletes = false;
  // DontAddFiles is read at 1327, long after CreateEmptyFolders at 1073, so the rule could not be
  // applied at the earlier cell.
  if (!L.From('R') && P.DontAddFiles) P.CreateEmptyFolders = false;
  if (!L.From('k') && P.StripUnknownSIDs() && !P.CopyShares()) P.SharesFlag &= ~0x40;
}

} // namespace

std::span<const TOptionsCell> OptionsCellTable() {
  return Table();
}

void WriteOptionsCell(const TOptionsCell& C, const TOptionsSave& S, P_& P) {
  TOptionsWriter& w = S.w;
  // A custom writer takes over completely, including Store and Bias. A row that has only a custom
  // reader is still written by its kind below.
  if (C.Write) {
    C.Write(S, P);
    return;
  }
  const TCellField& F = C.Field;
  // Store folds the value first and Bias is added afterwards. With a bias of 2000 an offset of
  // -300 minutes is stored as 1700, so the base-224 digits need no sign. Rows without a number
  // accessor get 0, which their kinds do not use.
  const int64_t V = F.Get ? (C.Store ? C.Store(F.Get(P)) : F.Get(P)) + C.Bias : 0;
  switch (C.Kind) {
  case K::Flag:
    w.Flag(V != 0);
    break;
  case K::Char:
    w.Char(static_cast<char>(V));
    break;
  case K::Offset:
    // A row without write limits has WriteMax below WriteMin. The limits are passed to the writer
    // only if Clamp has set them.
    if (C.WriteMax >= C.WriteMin)
      w.Offset(C.Setting, V, C.Base, C.WriteMin, C.WriteMax);
    else
      w.Offset(C.Setting, V, C.Base);
    break;
  case K::Bits:
    WriteBits(C, w, P);
    break;
  case K::Decimal:
    w.Decimal(C.Setting, V, C.Width);
    break;
  case K::Base224:
  // Both kinds are written alike. They differ in reading, where one has a range and default and
  // the other a bias.
  case K::Base224Int:
    w.Base224(C.Setting, V, C.Width);
    break;
  case K::TimeStamp:
    w.TimeStamp(C.Setting, F.Real(P));
    break;
  case K::Real:
    w.Real(C.Setting, F.Real(P), C.Width, C.Base);
    break;
  case K::Text:
    w.Text(C.Setting, F.Narrow(P), C.Width);
    break;
  case K::SettingText:
    w.SettingText(F.Wide(P), C.Width);
    break;
  case K::Special:
    break;
  }
}

void ReadOptionsCell(const TOptionsCell& C, const TOptionsLoad& L, P_& P) {
  // The tests run in a fixed order: rows that are read elsewhere, custom readers, length, version.
  // A custom reader is called before the length and version tests, so it must make both tests
  // itself where it needs them.
  if (C.NotRead) return;
  if (C.Read) {
    C.Read(L, P);
    return;
  }
  // In a string too short for the cell the setting keeps its value. The older value of the row is
  // not applied in that case, even if it has one.
  if (C.MinLength && L.Len < C.MinLength) return;
  if (C.From && !L.From(C.From)) {
    ReadOlder(C, L, P);
    return;
  }
  const TOptionsReader& r = L.r;
  const TCellField& F = C.Field;
  switch (C.Kind) {
  case K::Flag:
    F.Set(P, r.Flag(C.Pos));
    break;
  case K::Char:
    F.Set(P, r.At(C.Pos));
    break;
  case K::Offset: {
    int64_t V = int64_t(r.Code(C.Pos)) - C.Base;
    // The value given by Or is accepted although it lies outside the range. Anything else outside
    // becomes the row's default, and a log entry is made for rows that ask for it.
    if (C.HasRange && (V < C.Min || V > C.Max) && V != C.Also) {
      if (C.LogOutOfRange) r.Bad(C.Setting, C.Pos, 1, U("out of range; the default is used"));
      V = C.Default;
    }
    F.Set(P, V);
    break;
  }
  case K::Bits:
    ReadBits(C, L, P);
    break;
  case K::Decimal:
    F.Set(P, r.Decimal(C.Setting, C.Pos, C.Width, C.Default));
    break;
  case K::Base224:
    F.Set(P, r.B224N(C.Setting, C.Pos, C.Width, C.Min, C.Max, C.Default));
    break;
  case K::Base224Int:
    // Takes back the bias added when writing: a stored 1700 with a bias of 2000 gives -300.
    F.Set(P, int64_t(r.B224(C.Pos)) - C.Bias);
    break;
  case K::TimeStamp:
    F.Real(P) = r.TimeStamp(C.Pos);
    break;
  case K::Real:
    F.Real(P) = r.Real(C.Setting, C.Pos, C.Width);
    break;
  case K::Text:
    F.Narrow(P) = r.Text(C.Pos, C.Width);
    break;
  case K::SettingText:
    F.Wide(P) = r.SettingText(C.Pos, C.Width);
    break;
  case K::Special:
    break;
  }
}

// ---------------------------------------------------------------------------
// Writing

AnsiString tSyncProfileBase::OptionsString(bool EncryptPassword) {
  // Saving first brings the object itself into a state that can be stored, so the changes down to
  // the writer remain in the profile after the call.
  if (!OverrideRecipients.empty() && OverrideRecipients.find('@') == AnsiString::npos) {
    LogProfileStoreProblem(Name, U("OverrideRecipients without \"@\" is not stored"));
    OverrideRecipients.clear();
  }
  // The ThisRun flags mark settings that were changed for a single run. They are undone before
  // writing, so a temporary mirror or a disabled direction does not become permanent. Clearing the
  // marks keeps the next save from doing it again.
  if (ThisRunExactMirror) {
    ExactMirrorDeletes = ExactMirrorOverwritesNewerFiles = ThisRunExactMirror = false;
  }
  if (ThisRunL2RDisabled) {
    LeftToRight = true;
    ThisRunL2RDisabled = false;
  }
  if (ThisRunR2LDisabled) {
    RightToLeft = true;
    ThisRunR2LDisabled = false;
  }
  // A path of blanks is replaced by a German placeholder, "not specified", so the path cells are
  // not stored empty.
  if (TrimLeadingBlanks(StoredLeftPath).empty()) StoredLeftPath = U("Nicht angegeben");
  if (TrimLeadingBlanks(StoredRightPath).empty()) StoredRightPath = U("Nicht angegeben");
  // Account and password cells hold either the connection's or the proxy's data. For a side that
  // is not local and has a proxy, the connection is switched off so that the proxy's account is
  // the one written.
  if (!StoredSideCaps(false).Local && LeftFTPSettings.ProxyType > 0)
    Connection1.MakeConnection = false;
  if (!StoredSideCaps(true).Local && RightFTPSettings.ProxyType > 0)
    Connection2.MakeConnection = false;
  // A filter by age replaces the fixed dates. They are set to the full range, so an old fixed
  // range is not stored beside it.
  if (FromDaysOld != 365000 || ToDaysOld != 0 || HoursOld != 0) {
    MinDate = 0;
    MaxDate = 109574;
  }
  if (LeftFTPSettings.sCertificateName.empty()) LeftFTPSettings.sCertificateName = "none";
  if (RightFTPSettings.sCertificateName.empty()) RightFTPSettings.sCertificateName = "none";
  // Done for the members themselves, so the profile in memory holds the same full minutes as the
  // stored string.
  for (TDateTime* T : {&NextDateTime, &NextFullRun, &OrigTimeOfDay, &TimeWindow.MinTime,
                       &TimeWindow.MaxTime, &DeletionDelay, &OVDeletionDelay})
    SnapTimeToFullMinute(*T);
  MaxVersions = std::clamp(MaxVersions, 1, 9999);
  // The cell has base 32, and 32 + 223 is 255, the highest character code.
  if (ScanningThreads > 223) ScanningThreads = 223;
  // Dates with up to six digits, the point and seven decimals need 14 characters and fit the 15 of
  // their cells. Others are replaced by the ends of the range.
  if (MinDate < 0 || MinDate > 999999) MinDate = 0;
  if (MaxDate < 0 || MaxDate > 999999) MaxDate = 109574;
  if (LeftFTPSettings.ProxyType < 0) LeftFTPSettings.ProxyType = 0;
  if (RightFTPSettings.ProxyType < 0) RightFTPSettings.ProxyType = 0;

  // Every cell takes exactly its width: a running position that differs from
  // the next cell's start raises.
  TOptionsWriter w(Name);
  const TOptionsSave S{w, EncryptPassword};
  for (const TOptionsCell& C : Table()) {
    // Compares the running position with the row before anything is written, so a cell that took
    // the wrong width is noticed at the very next row. The final check after the loop does the
    // same for the last one.
    w.Expect(C.Pos);
    WriteOptionsCell(C, S, *this);
  }
  if (w.Pos() != OptionsStringLength + 1) throw Exception(U("Saving profile error, p<>len+1"));
  const AnsiString Result = w.Result();
  // For troubleshooting a right side that is not local. Result counts from 0, so index 1754 is
  // position 1755.
  if (TimerLogLevel >= 5 && !StoredSideCaps(true).Local) {
    TimerLogLineAnsi("Options String for Profile " + UTF8Encode(Name) +
                     ", length=" + std::to_string(Result.size()) +
                     ", Right FTP Method=" + std::to_string(RightFTPSettings.FTPMethod) +
                     ", 1755=" + std::to_string(uint8_t(Result[1754])) +
                     ", 1009=" + std::to_string(uint8_t(Result[1008])) +
                     ", FTP Method=" + std::to_string(int(uint8_t(Result[1008])) - 128));
    TimerLogLineAnsi("chars 1001-1020: " + Result.substr(1000, 20));
  }
  // Called after the cells are written, so whatever it changes is not part of the returned string.
  UpdateDateRange();
  return Result;
}

// ---------------------------------------------------------------------------
// Reading

bool tSyncProfileBase::LoadOptions(const AnsiString& From, bool) {
  // The length before padding is kept beside the padded one. Readers use L0 to recognize old
  // strings by their real length and Len to see whether a cell is present in the padded string.
  const int32_t L0 = static_cast<int32_t>(From.size());
  if (L0 < OptionsStringShortest) {
    LogProfileStoreProblem(Name, U("the stored options string has ") + IntToStr(int64_t(L0)) +
                                     U(" characters, at least ") +
                                     IntToStr(int64_t(OptionsStringShortest)) +
                                     U(" are needed; the profile is not loaded"));
    return false;
  }
  const AnsiString S = PadOptionsString(From);
  const int32_t Len = static_cast<int32_t>(S.size());
  // The version character has to be known before any other cell can be interpreted. The position
  // counts from 1 and the index from 0.
  const uint8_t V = static_cast<uint8_t>(S[OptionsVersionPos - 1]);
  const TOptionsReader r(Name, S, VersionFrom(V, 'i'));
  const TOptionsLoad L{r, S, L0, Len};
  auto from = [V](char C) { return VersionFrom(V, C); };

  // The paths first: a path that cannot be loaded leaves the object as it is.
  auto ReadPath = [&](int32_t P) {
    // Paths before "!" were stored in the system code page or as UTF-8 and are told apart by their
    // bytes.
    UnicodeString Path = from('!') ? r.SettingText(P, 255) : FromSystemCP(r.Text(P, 255));
    Path = UnprotectLoginInUrl(Path);
    // "C:" without a backslash means the current folder of that drive on Windows. It is completed
    // to "C:\", the root.
    if (Path.size() == 2 && Path[1] == u':') Path += u'\\';
    return Path;
  };
  const UnicodeString LeftPath = ReadPath(1), RightPath = ReadPath(256);
  // The escape 0x80 stands for a NUL byte, which no file name can hold: the
  // file layer would cut the path there and scan its start instead.
  for (const auto& [What, Path] : {std::pair{"left", &LeftPath}, std::pair{"right", &RightPath}})
    if (Path->find(u'\0') != UnicodeString::npos) {
      LogProfileStoreProblem(Name, U("the ") + U(What) + U(" path stored under key opt_") +
                                       UTF8DecodeLenient(ProfileSafeName(Name)) +
                                       U(" holds a NUL character; the profile is not loaded"));
      return false;
    }
  // Assigned before any cell is read, because several readers ask what a side can do or rewrite
  // its path, and both go by the stored paths.
  StoredLeftPath = LeftPath;
  StoredRightPath = RightPath;

  // The cells before the protocol blocks, which see them all.
  const auto Cells = Table();
  auto Split = Cells.begin();
  // Stops at the first row from 2043 on and leaves Split there. The protocol blocks need settings
  // from the first part, such as MakeConnection; readers in the second part in turn overwrite or
  // complete what the blocks have set, for instance protocol names and storage classes.
  while (Split != Cells.end() && Split->Pos < 2043)
    ReadOptionsCell(*Split++, L, *this);

  // Protocol settings of both sides.
  const AnsiString LeftCertBefore = LeftFTPSettings.sCertificateName;
  ReadProtocolSide(L, LeftFTPSettings, Connection1, LeftPos, StoredLeftPath, LeftCertBefore);
  if (TimerLogLevel >= 5 && !StoredSideCaps(true).Local) {
    TimerLogLineAnsi("Loading Profile " + UTF8Encode(Name) + ", version: " + std::to_string(V) +
                     ", length=" + std::to_string(Len) + ", 1755=" + std::to_string(r.Code(1755)) +
                     ", 1009=" + std::to_string(r.Code(1009)) +
                     ", FTP Method=" + std::to_string(int(r.Code(1009)) - 128));
    TimerLogLineAnsi("chars 1001-1020: " + r.Cell(1001, 20));
  }
  ReadProtocolSide(L, RightFTPSettings, Connection2, RightPos, StoredRightPath,
                   RightFTPSettings.sCertificateName);

  // Has to run between the two passes: it needs methods and flags of both sides, and it changes
  // values such as FTPCommandNumber and AutoResume that came from the first pass.
  ReadRulesAfterProtocolBlocks(L, *this);

  while (Split != Cells.end())
    ReadOptionsCell(*Split++, L, *this);
  // Encrypted file names require this mode, so it is switched on whatever its own bit said. The
  // check is made at the end, when both bits, from 1261 and 1073, have been loaded.
  if (FilenameEncryption) RealtimeFolderMode = true;
  return true;
}
