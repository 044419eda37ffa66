// Native documents of Google Drive: the export formats, the conversion of
// local office files on upload, the content type of uploads and the link
// file that stands for a document.
#include <gtest/gtest.h>

#include "GDriveDocs.h"

namespace {

// The function answers twice: it returns the MIME type to export as and writes the file extension
// to Ext. Folders and forms have no export and give two empty strings, and so does the upper-case
// type, because native types are compared by exact case.
TEST(GDriveDocFiles, ExportMapFollowsTheFormatsAndFallsBackWhenEmpty) {
  TGDriveDocFormats F;
  UnicodeString Ext;
  struct {
    const char* Native;
    const char16_t* Ext;
    const char* Mime;
  } const Defaults[] = {
      {"application/vnd.google-apps.spreadsheet", u".xlsx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"application/vnd.google-apps.document", u".docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"application/vnd.google-apps.presentation", u".pptx",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"application/vnd.google-apps.drawing", u".jpg", "image/jpeg"},
      {"application/vnd.google-apps.folder", u"", ""},
      {"application/vnd.google-apps.form", u"", ""},
      {"APPLICATION/VND.GOOGLE-APPS.SPREADSHEET", u"", ""},
  };
  for (const auto& C : Defaults) {
    // A leftover value shows that Ext is overwritten in every row, also where there is no export
    // and it must come back empty.
    Ext = u"stale";
    EXPECT_EQ(GDriveDownloadMIMETypeForNativeType(F, C.Native, Ext), C.Mime) << C.Native;
    EXPECT_EQ(Ext, C.Ext) << C.Native;
  }
  F.Spreadsheet = u".ods";
  EXPECT_EQ(GDriveDownloadMIMETypeForNativeType(F, "application/vnd.google-apps.spreadsheet", Ext),
            "application/x-vnd.oasis.opendocument.spreadsheet");
  EXPECT_EQ(Ext, u".ods");
  // With every format emptied, a drawing comes out as .pdf and not as its usual .jpg: an empty
  // setting does not bring the default back.
  F = TGDriveDocFormats{u"", u"", u"", u"", u""};
  EXPECT_EQ(GDriveDownloadMIMETypeForNativeType(F, "application/vnd.google-apps.drawing", Ext),
            "application/pdf");
  EXPECT_EQ(Ext, u".pdf");
}

// Two separate questions: whether a file name's extension is in the configured list, and which
// native type an extension maps to. Case is ignored in both.
TEST(GDriveDocFiles, ConversionOnUploadByWholeListEntriesAndTheTable) {
  const UnicodeString Default = TGDriveDocFormats().ConvertableTypes;
  EXPECT_TRUE(GDriveIsConvertable(u"Budget.xlsx", Default));
  EXPECT_TRUE(GDriveIsConvertable(u"Budget.XLSX", Default));
  EXPECT_FALSE(GDriveIsConvertable(u"notes.txt", Default));
  // The blank after the comma is not part of the entry, so ".txt" still matches.
  EXPECT_TRUE(GDriveIsConvertable(u"notes.txt", u".xls, .txt"));
  EXPECT_FALSE(GDriveIsConvertable(u"Makefile", Default));
  // A name that ends in a dot has no usable extension and must not match the list, just like a
  // name without a dot.
  EXPECT_FALSE(GDriveIsConvertable(u"archive.", Default));
  // A listed ".xlsx" does not make ".xls" or ".x" convertible.
  EXPECT_FALSE(GDriveIsConvertable(u"old.xls", u".xlsx"));
  EXPECT_FALSE(GDriveIsConvertable(u"a.x", u".xlsx"));
  EXPECT_EQ(GDriveNativeMIMETypeForLocalType(u".xlsx"), "application/vnd.google-apps.spreadsheet");
  EXPECT_EQ(GDriveNativeMIMETypeForLocalType(u".Doc"), "application/vnd.google-apps.document");
  EXPECT_EQ(GDriveNativeMIMETypeForLocalType(u".pps"), "application/vnd.google-apps.presentation");
  EXPECT_EQ(GDriveNativeMIMETypeForLocalType(u".tsv"), "application/vnd.google-apps.spreadsheet");
  EXPECT_EQ(GDriveNativeMIMETypeForLocalType(u".htm"), "");
  // The table expects the leading dot; without it even a known extension gives an empty type.
  EXPECT_EQ(GDriveNativeMIMETypeForLocalType(u"xlsx"), "");
}

TEST(GDriveDocFiles, LocalContentTypesWithTheThreeReplacements) {
  EXPECT_EQ(GDriveLocalMimeType(u"a.txt"), "text/plain");
  EXPECT_EQ(GDriveLocalMimeType(u"a.css"), "text/plain");
  EXPECT_EQ(GDriveLocalMimeType(u"a.swf"), "application/octet-stream");
  EXPECT_EQ(GDriveLocalMimeType(u"a.png"), "image/png");
}

// The origin's closing slash is not doubled before "file/d/", and the last line ends in CR LF too.
TEST(GDriveDocFiles, LinkFileIsTwoCrLfLines) {
  EXPECT_EQ(GDriveLinkFileContent(u"https://drive.example/", "1AbC_x"),
            "[InternetShortcut]\r\nURL=https://drive.example/file/d/1AbC_x\r\n");
}

} // namespace
