// The content type of an upload, by the file name's extension.
#include <gtest/gtest.h>

#include "QVMimeTypes.h"

namespace {

struct TMimeCase {
  const char* Extension; // as listed, upper case
  const char* MediaType;
};

// Every row of the published table, one extension a line.
const TMimeCase Table[] = {
    {".JPG", "image/jpeg"},
    {".JPEG", "image/jpeg"},
    {".JPE", "image/jpeg"},
    {".TIF", "image/tiff"},
    {".TIFF", "image/tiff"},
    {".GIF", "image/gif"},
    {".BMP", "image/bmp"},
    {".RW2", "image/x-panasonic-raw"},
    {".ORF", "image/x-olympus-orf"},
    {".ASPX", "application/xml"},
    {".ARW", "image/x-sony-arw"},
    {".CR2", "image/x-canon-cr2"},
    {".CRW", "image/x-canon-crw"},
    {".DCR", "image/x-kodak-dcr"},
    {".DNG", "image/x-adobe-dng"},
    {".ERF", "image/x-epson-erf"},
    {".K25", "image/x-kodak-k25"},
    {".KDC", "image/x-kodak-kdc"},
    {".MRW", "image/x-minolta-mrw"},
    {".NEF", "image/x-nikon-nef"},
    {".PEF", "image/x-pentax-pef"},
    {".RAF", "image/x-fuji-raf"},
    {".RAW", "image/x-panasonic-raw"},
    {".SR2", "image/x-sony-sr2"},
    {".SRF", "image/x-sony-srf"},
    {".X3F", "image/x-sigma-x3f"},
    {".PNG", "image/png"},
    {".WAV", "audio/wav"},
    {".MP3", "audio/mpeg3"},
    {".MP4", "video/mp4"},
    {".SVG", "image/svg+xml"},
    {".HTM", "text/html"},
    {".HTML", "text/html"},
    {".TXT", "text/plain"},
    {".TEXT", "text/plain"},
    {".XLS", "application/vnd.ms-excel"},
    {".XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".PPT", "application/vnd.ms-powerpoint"},
    {".PPS", "application/vnd.ms-powerpoint"},
    {".PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".DOC", "application/msword"},
    {".DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".CSS", "text/css"},
    {".FLV", "video/x-flv"},
    {".SWF", "application/x-shockwave-flash"},
    {".CSV", "text/csv"},
    {".TSV", "text/tab-separated-values"},
    {".TAB", "text/tab-separated-values"},
    {".ODS", "application/x-vnd.oasis.opendocument.spreadsheet"},
    {".ODT", "application/vnd.oasis.opendocument.text"},
    {".RTF", "application/rtf"},
    {".SXW", "application/vnd.sun.xml.writer"},
    {".PDF", "application/pdf"},
    {".JS", "application/x-javascript"},
};

AnsiString Lower(AnsiString S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return S;
}

// Upper and lower case by turns, from the first letter after the dot.
AnsiString Mixed(AnsiString S) {
  bool Up = false;
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') {
      if (!Up) C = static_cast<char>(C - 'A' + 'a');
      Up = !Up;
    }
  return S;
}

AnsiString For(const AnsiString& Name) {
  return MimeTypeForFileName(UTF8Decode(Name));
}

TEST(MimeTypes, EveryRowOfTheTableInAnyLetterCase) {
  for (const TMimeCase& C : Table) {
    const AnsiString Ext = C.Extension;
    for (const AnsiString& Name :
         {"photo" + Ext, "photo" + Lower(Ext), "photo" + Mixed(Ext), "/home/u/a.b/x" + Lower(Ext),
          "https://host/dav/f%20older/x" + Ext + "?v=1"})
      EXPECT_EQ(For(Name), C.MediaType) << Name;
  }
}

TEST(MimeTypes, OtherNamesGetTheFallback) {
  const struct {
    const char* Name;
    const char* MediaType;
  } Cases[] = {
      // The last extension alone counts.
      {"backup.tar.gz", "binary/octet-stream"},
      {"report.pdf.txt", "text/plain"},
      {"report.txt.PDF", "application/pdf"},
      {"Makefile", "binary/octet-stream"},
      {"", "binary/octet-stream"},
      {"trailing.", "binary/octet-stream"},
      {".jpg", "image/jpeg"},
      // A dot in a folder's name is no extension.
      {"/srv/photos.jpg/readme", "binary/octet-stream"},
      {"C:\\photos.jpg\\readme", "binary/octet-stream"},
      {"C:\\photos\\x.Jpeg", "image/jpeg"},
      // A URL: the file name's extension, not the query's.
      {"http://host/a.b/c?name=x.jpg", "binary/octet-stream"},
      {"http://host/a/c.png?name=x.txt", "image/png"},
      // Near misses of listed extensions.
      {"a.JPEGS", "binary/octet-stream"},
      {"a.PEG", "binary/octet-stream"},
      {"a.J", "binary/octet-stream"},
      {"a.XLSXX", "binary/octet-stream"},
      {"a.tab|", "binary/octet-stream"},
      {"a.TSV|.TAB", "text/tab-separated-values"},
      // Letters outside ASCII are not folded: no row holds them.
      {"a.j\xC5\xBF", "binary/octet-stream"}, // long s, whose upper case is S
      {"a.\xC3\xA9ps", "binary/octet-stream"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(For(C.Name), C.MediaType) << C.Name;
}

} // namespace
