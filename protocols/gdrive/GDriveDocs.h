// The service's native documents: the export formats they are downloaded
// in (program settings of section "Main"), the conversion of local office
// files on upload, the content type of a local file, and the link file that
// stands for a document when the side asks for links.
#pragma once

#include "SysUtils.h"

// Export extensions (with the dot) and the local extensions converted on
// upload (a comma-separated list).
struct TGDriveDocFormats {
  UnicodeString Spreadsheet = u".xlsx", Document = u".docx", Presentation = u".pptx",
                Drawing = u".jpg";
  UnicodeString ConvertableTypes = u".xls,.doc,.ppt,.xlsx,.docx,.pptx";
};

// The process's formats: read at the first use from the program settings
// ("GoogleDocsSpreadsheetFormat", "GoogleDocsDocumentFormat",
// "GoogleDocsPresentationFormat", "GoogleDocsDrawingFormat",
// "GoogleDocsConvertableTypes"), an empty value giving the default.
TGDriveDocFormats GDriveDocFormats();
// Writes the five settings and makes them the process's formats at once.
void SaveGDriveDocFormats(const TGDriveDocFormats& Formats);
// The formats are read from the settings again at the next use (a test's
// new settings).
void ForgetGDriveDocFormats();

inline constexpr const char* kGDriveFolderMime = "application/vnd.google-apps.folder";

// For a native type of the export map: ConvertedExtension := its export
// extension, result its export content type; both empty for other types.
AnsiString GDriveDownloadMIMETypeForNativeType(const TGDriveDocFormats& Formats,
                                               const AnsiString& NativeType,
                                               UnicodeString& ConvertedExtension);

// The native type a local extension (with its dot) converts into; empty
// when the table has none.
AnsiString GDriveNativeMIMETypeForLocalType(const UnicodeString& FileExt);

// Whether the file's extension is one of the list's entries (ASCII case
// ignored); a name without extension never is.
bool GDriveIsConvertable(const UnicodeString& FileName, const UnicodeString& ConvertableTypes);

// The content type a local file is uploaded with.
AnsiString GDriveLocalMimeType(const UnicodeString& FileName);

// The Internet shortcut that opens the file in the service's web viewer
// (WebHost: scheme and host, for instance "https://drive.google.com").
AnsiString GDriveLinkFileContent(const UnicodeString& WebHost, const UTF8String& FileID);
