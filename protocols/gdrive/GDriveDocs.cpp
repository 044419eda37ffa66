/*
 * Maps local files and the service's native document types onto each other: the extension and
 * content type a native document is exported with, and the local files that become native ones on
 * upload. The export formats are one process-wide copy under a mutex, filled from the settings at
 * first use, replaced by a save and marked for rereading by a forget. Readers get them by value
 * and pass them on to the mapping functions, which keep no state here.
 */
#include "GDriveDocs.h"

#include <mutex>

#include "BasicsPaths.h"
#include "QVMimeTypes.h"
#include "QVUtilsSettings.h"

namespace {

UnicodeString UpperAscii(UnicodeString S) {
  for (char16_t& C : S)
    if (C >= u'a' && C <= u'z') C = static_cast<char16_t>(C - u'a' + u'A');
  return S;
}

UnicodeString TrimBlanks(const UnicodeString& S) {
  size_t A = 0, B = S.size();
  while (A < B && (S[A] == u' ' || S[A] == u'\t'))
    ++A;
  while (B > A && (S[B - 1] == u' ' || S[B - 1] == u'\t'))
    --B;
  return S.substr(A, B - A);
}

void ReadFormat(const char16_t* Key, UnicodeString& Field) {
  const UnicodeString V = TrimBlanks(ReadSettingString(Key, u"Main"));
  // A blank setting leaves the field alone, so the caller must have put the default there first.
  if (!V.empty()) Field = V;
}

struct TConversionRow {
  const char16_t* Ext;
  const char* Native;
};

constexpr const char* kSheet = "application/vnd.google-apps.spreadsheet";
constexpr const char* kDoc = "application/vnd.google-apps.document";
constexpr const char* kSlides = "application/vnd.google-apps.presentation";

// Extensions stand in upper case with their dot, because the look-up raises its argument to upper
// case before comparing; a new row in lower case would never match.
constexpr TConversionRow kConversions[] = {
    {u".CSV", kSheet},  {u".DOC", kDoc},     {u".DOCX", kDoc},   {u".HTML", kDoc},
    {u".ODS", kSheet},  {u".ODT", kDoc},     {u".PDF", kDoc},    {u".PPS", kSlides},
    {u".PPT", kSlides}, {u".PPTX", kSlides}, {u".RTF", kDoc},    {u".TSV", kSheet},
    {u".TXT", kDoc},    {u".XLS", kSheet},   {u".XLSX", kSheet},
};

} // namespace

namespace {

// Read at the first use; a save replaces them at once for every drive.
std::mutex FormatsLock;
// Guarded by FormatsLock together with Formats; while false, the contents of Formats must not be
// handed out.
bool FormatsRead = false;
TGDriveDocFormats Formats;

void Take(const UnicodeString& Value, UnicodeString& Field) {
  const UnicodeString V = TrimBlanks(Value);
  if (!V.empty()) Field = V;
}

} // namespace

TGDriveDocFormats GDriveDocFormats() {
  std::lock_guard<std::mutex> G(FormatsLock);
  if (!FormatsRead) {
    // Back to the defaults first: after a forget, an old value would otherwise survive wherever
    // the setting is now blank.
    Formats = TGDriveDocFormats();
    ReadFormat(u"GoogleDocsSpreadsheetFormat", Formats.Spreadsheet);
    ReadFormat(u"GoogleDocsDocumentFormat", Formats.Document);
    ReadFormat(u"GoogleDocsPresentationFormat", Formats.Presentation);
    ReadFormat(u"GoogleDocsDrawingFormat", Formats.Drawing);
    ReadFormat(u"GoogleDocsConvertableTypes", Formats.ConvertableTypes);
    FormatsRead = true;
  }
  // A copy made under the lock, so a later save does not alter what the caller holds.
  return Formats;
}

void SaveGDriveDocFormats(const TGDriveDocFormats& F) {
  // The settings get the values as given, while the copy in memory is trimmed; reading the
  // settings back trims them too, so both end up equal.
  WriteSettingValue(u"GoogleDocsSpreadsheetFormat", F.Spreadsheet, u"Main");
  WriteSettingValue(u"GoogleDocsDocumentFormat", F.Document, u"Main");
  WriteSettingValue(u"GoogleDocsPresentationFormat", F.Presentation, u"Main");
  WriteSettingValue(u"GoogleDocsDrawingFormat", F.Drawing, u"Main");
  WriteSettingValue(u"GoogleDocsConvertableTypes", F.ConvertableTypes, u"Main");
  // As a later start reads them: an empty value gives the default.
  std::lock_guard<std::mutex> G(FormatsLock);
  Formats = TGDriveDocFormats();
  Take(F.Spreadsheet, Formats.Spreadsheet);
  Take(F.Document, Formats.Document);
  Take(F.Presentation, Formats.Presentation);
  Take(F.Drawing, Formats.Drawing);
  Take(F.ConvertableTypes, Formats.ConvertableTypes);
  // Keeps the next reader from going to the settings again.
  FormatsRead = true;
}

void ForgetGDriveDocFormats() {
  std::lock_guard<std::mutex> G(FormatsLock);
  FormatsRead = false;
}

AnsiString GDriveDownloadMIMETypeForNativeType(const TGDriveDocFormats& Formats,
                                               const AnsiString& NativeType,
                                               UnicodeString& ConvertedExtension) {
  ConvertedExtension.clear();
  // The fallbacks below serve only a set passed in with an empty field. For a drawing that is
  // ".pdf", while a default-constructed set says ".jpg".
  if (NativeType == kSheet)
    ConvertedExtension = Formats.Spreadsheet.empty() ? u".xlsx" : Formats.Spreadsheet;
  else if (NativeType == kSlides)
    ConvertedExtension = Formats.Presentation.empty() ? u".pptx" : Formats.Presentation;
  else if (NativeType == kDoc)
    ConvertedExtension = Formats.Document.empty() ? u".docx" : Formats.Document;
  else if (NativeType == "application/vnd.google-apps.drawing")
    ConvertedExtension = Formats.Drawing.empty() ? u".pdf" : Formats.Drawing;
  if (ConvertedExtension.empty()) return {};
  // The "x" turns the bare extension into a file name for the look-up: ".docx" is asked for as
  // "x.docx".
  return MimeTypeForFileName(u"x" + ConvertedExtension);
}

AnsiString GDriveNativeMIMETypeForLocalType(const UnicodeString& FileExt) {
  const UnicodeString U = UpperAscii(FileExt);
  for (const TConversionRow& R : kConversions)
    if (U == R.Ext) return R.Native;
  return {};
}

bool GDriveIsConvertable(const UnicodeString& FileName, const UnicodeString& ConvertableTypes) {
  const UnicodeString Ext = UpperAscii(ExtractFileExtAny(FileName));
  // Refuses a missing extension and a lone dot. Without this, an empty list entry, as between two
  // commas, would match a name that has no extension.
  if (Ext.size() < 2) return false;
  // Whole entries only: ".xlsx" listed does not make ".xls" convertible.
  size_t P = 0;
  const UnicodeString List = UpperAscii(ConvertableTypes);
  // For ".xls; .doc" the first pass ends at 4 and sets P to 5; the second takes " .doc", trims it,
  // and sets P to 11, past the size of 10, which ends the loop.
  while (P <= List.size()) {
    size_t E = List.find_first_of(u",;", P);
    if (E == UnicodeString::npos) E = List.size();
    if (TrimBlanks(List.substr(P, E - P)) == Ext) return true;
    P = E + 1;
  }
  return false;
}

AnsiString GDriveLocalMimeType(const UnicodeString& FileName) {
  const AnsiString M = MimeTypeForFileName(FileName);
  // GDriveMultipartFirstPart declares text/plain as application/octet-stream, so a stylesheet
  // passed through both ends up as that.
  if (M == "text/css") return "text/plain";
  if (M == "application/x-shockwave-flash" || M == "application/postscript")
    return "application/octet-stream";
  return M;
}

AnsiString GDriveLinkFileContent(const UnicodeString& WebHost, const UTF8String& FileID) {
  UTF8String Host = UTF8Encode(WebHost);
  // The path below brings its own slash, so one left on the host would be doubled.
  while (!Host.empty() && Host.back() == '/')
    Host.pop_back();
  return "[InternetShortcut]\r\nURL=" + Host + "/file/d/" + FileID + "\r\n";
}
