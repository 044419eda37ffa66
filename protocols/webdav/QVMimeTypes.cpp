#include "QVMimeTypes.h"

#include <string_view>

#include "BasicsPaths.h"

namespace {

struct TMimeRow {
  std::string_view Extensions; // upper case, each ends with "|"
  const char* MediaType;
};

// Searched in this order; the first row that holds the extension wins.
constexpr TMimeRow MimeRows[] = {
    {".JPG|.JPEG|.JPE|", "image/jpeg"},
    {".TIF|.TIFF|", "image/tiff"},
    {".GIF|", "image/gif"},
    {".BMP|", "image/bmp"},
    {".RW2|", "image/x-panasonic-raw"},
    {".ORF|", "image/x-olympus-orf"},
    {".ASPX|", "application/xml"},
    {".ARW|", "image/x-sony-arw"},
    {".CR2|", "image/x-canon-cr2"},
    {".CRW|", "image/x-canon-crw"},
    {".DCR|", "image/x-kodak-dcr"},
    {".DNG|", "image/x-adobe-dng"},
    {".ERF|", "image/x-epson-erf"},
    {".K25|", "image/x-kodak-k25"},
    {".KDC|", "image/x-kodak-kdc"},
    {".MRW|", "image/x-minolta-mrw"},
    {".NEF|", "image/x-nikon-nef"},
    {".PEF|", "image/x-pentax-pef"},
    {".RAF|", "image/x-fuji-raf"},
    {".RAW|", "image/x-panasonic-raw"},
    {".SR2|", "image/x-sony-sr2"},
    {".SRF|", "image/x-sony-srf"},
    {".X3F|", "image/x-sigma-x3f"},
    {".PNG|", "image/png"},
    {".WAV|", "audio/wav"},
    {".MP3|", "audio/mpeg3"},
    {".MP4|", "video/mp4"},
    {".SVG|", "image/svg+xml"},
    {".HTM|.HTML|", "text/html"},
    {".TXT|.TEXT|", "text/plain"},
    {".XLS|", "application/vnd.ms-excel"},
    {".XLSX|", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".PPT|.PPS|", "application/vnd.ms-powerpoint"},
    {".PPTX|", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".DOC|", "application/msword"},
    {".DOCX|", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".CSS|", "text/css"},
    {".FLV|", "video/x-flv"},
    {".SWF|", "application/x-shockwave-flash"},
    {".CSV|", "text/csv"},
    {".TSV|.TAB|", "text/tab-separated-values"},
    {".ODS|", "application/x-vnd.oasis.opendocument.spreadsheet"},
    {".ODT|", "application/vnd.oasis.opendocument.text"},
    {".RTF|", "application/rtf"},
    {".SXW|", "application/vnd.sun.xml.writer"},
    {".PDF|", "application/pdf"},
    {".JS|", "application/x-javascript"},
};

constexpr const char* FallbackMediaType = "binary/octet-stream";

} // namespace

AnsiString MimeTypeForFileName(const UnicodeString& AFileName) {
  const UnicodeString Ext = ExtractFileExtAny(AFileName);
  // Only ASCII letters are upper-cased; any other character matches no row.
  AnsiString Key;
  Key.reserve(Ext.size() + 1);
  for (const char16_t C : Ext) {
    if (C >= 0x80 || C == u'|') return FallbackMediaType;
    Key += C >= u'a' && C <= u'z' ? static_cast<char>(C - u'a' + u'A') : static_cast<char>(C);
  }
  if (Key.empty()) return FallbackMediaType;
  Key += '|';
  for (const TMimeRow& Row : MimeRows) {
    for (size_t P = Row.Extensions.find(Key); P != std::string_view::npos;
         P = Row.Extensions.find(Key, P + 1))
      if (P == 0 || Row.Extensions[P - 1] == '|') return Row.MediaType;
  }
  return FallbackMediaType;
}
