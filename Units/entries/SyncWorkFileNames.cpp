/*
 * Judges names by their form alone, without touching the disk. IsWorkFileName tests fixed endings,
 * the numbered temporary form and fixed beginnings, while FindDollarMarker cuts a dollar marker
 * off a name and reports what it found.
 */
#include "SyncWorkFileNames.h"

bool IsWorkFileName(const UnicodeString& Name) {
  // Every work-file name holds a "$" or the program's name.
  if (Name.find(u'$') == UnicodeString::npos && Name.find(u"Quorvanta") == UnicodeString::npos)
    return false;
  auto endsWith = [&](std::u16string_view Tail) {
    return Name.size() > Tail.size() &&
           Name.compare(Name.size() - Tail.size(), Tail.size(), Tail.data(), Tail.size()) == 0;
  };
  for (const char16_t* t : {u".QuorvantaMD5", u".QuorvantaMD5w", u".QuorvantaMD5$",
                            u".QuorvantaMD5.qvauth", u".QuorvantaMD5w.qvauth", u".$zirbpartial$"})
    if (endsWith(t)) return true;
  if (endsWith(u".$$$")) {
    size_t i = Name.size() - 4, digits = 0;
    while (i > 0 && Name[i - 1] >= u'0' && Name[i - 1] <= u'9') {
      --i;
      ++digits;
    }
    // One to ten digits must fill the whole rest of the name or follow a dot that is not its first
    // character: "12.$$$" and "a.12.$$$" pass, ".12.$$$" and "a12.$$$" do not.
    if (digits > 0 && digits <= 10 && (i == 0 || (i > 1 && Name[i - 1] == u'.'))) return true;
  }
  for (const char16_t* p :
       {u"Quorvanta.checksumrequest", u"Quorvanta.listingrequest.$$$.", u"Quorvanta.listing.$$$."})
    if (Name.rfind(p, 0) == 0) return true;
  return false;
}

TDollarMarker FindDollarMarker(const UnicodeString& FileName) {
  TDollarMarker M;
  const size_t Dot = FileName.rfind(u'.');
  const size_t BaseEnd = Dot == UnicodeString::npos ? FileName.size() : Dot;
  const size_t ExtSize = FileName.size() - BaseEnd;
  UnicodeString& T = M.Before;
  if (BaseEnd > 0 && FileName[BaseEnd - 1] == u'$')
    T = FileName.substr(0, BaseEnd);
  else if (ExtSize >= 4 && FileName[BaseEnd + 1] == u'$' && FileName.back() == u'$')
    T = FileName;
  else
    return M;
  // Found says only that the closing "$" is there: "a$.doc" gives Before "a" with Digits 0 and
  // Opened false, so a caller that needs a number checks Opened.
  M.Found = true;
  T.pop_back();
  while (!T.empty() && T.back() >= u'0' && T.back() <= u'9') {
    T.pop_back();
    ++M.Digits;
  }
  if (M.Digits > 0 && !T.empty() && T.back() == u'$') {
    T.pop_back();
    M.Opened = true;
  }
  return M;
}
