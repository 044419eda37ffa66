// The stored form of a file in a mailbox, pinned byte for byte: the
// description in the subject (plain and scrambled), its reading back, the
// mail around the file, and that a line break in a name or an address can
// never make a header of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "MailboxFormat.h"
#include "TestSupport.h"

namespace {

using namespace mailbox;

// Known answers computed by hand (the delimited text) and by a separate
// implementation of the scrambler (key 0x5A17, marker "QvMailBox1").
TEST(MailboxFormat, DescriptionAndSubjectKnownAnswers) {
  TDescription D;
  D.Set("filename", "a b.txt");
  D.Set("path", "docs/x;y");
  D.Set("size", "5");
  D.Set("ModifiedDate", DateTimeText(46023.5));
  D.Set("version", "1");
  D.Set("deleted", "0");
  EXPECT_EQ(
      D.Text(),
      "\"filename=a b.txt\";\"path=docs/x;y\";size=5;ModifiedDate=46023.5;version=1;deleted=0");
  EXPECT_EQ(EncryptMeta(D.Text(), false), D.Text());

  TDescription S;
  S.Set("filename", "x.txt");
  S.Set("size", "3");
  S.Set("version", "1");
  S.Set("deleted", "0");
  EXPECT_EQ(EncryptMeta(S.Text(), true),
            "encryptedL8v6rvT1iIZ4tk3BIIcI7AUQXHr0Dfd0DISja5NWTcxLzzyl+xXivoIvhQx7dzoET9km");

  // A quote inside an entry is doubled; an entry that needs none stays bare.
  TDescription Q;
  Q.Set("filename", "say \"hi\".txt");
  EXPECT_EQ(Q.Text(), "\"filename=say \"\"hi\"\".txt\"");
}

TEST(MailboxFormat, DescriptionsReadBackAsWritten) {
  struct TCase {
    const char* Name;
    const char* Path;
  } Cases[] = {
      {"plain.txt", ""},
      {"a b;c\"d.txt", "dir one/two;three"},
      {"=eq=.txt", "x=y"},
      {"\xC3\xA4rger.txt", "\xC3\xBC"},
      {"tab\there", "line\r\nbreak"},
      {"", ""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TDescription D;
    D.Set("filename", C.Name);
    if (*C.Path) D.Set("path", C.Path);
    D.Set("version", "7");
    for (bool Scramble : {false, true}) {
      bool Own = false, Scrambled = false;
      const std::string Back = DecryptMeta(EncryptMeta(D.Text(), Scramble), Own, Scrambled);
      EXPECT_EQ(Scrambled, Scramble);
      const TDescription R = TDescription::Parse(Back);
      EXPECT_EQ(R.Get("filename"), C.Name);
      EXPECT_EQ(R.Get("path"), C.Path);
      EXPECT_EQ(R.GetInt("version", 0), 7);
      EXPECT_TRUE(Own);
    }
  }
  // Another program's scrambled text, or a subject of a person, is foreign.
  bool Own = true, Scrambled = true;
  EXPECT_EQ(DecryptMeta("Lunch on Friday?", Own, Scrambled), "Lunch on Friday?");
  EXPECT_FALSE(Own);
  EXPECT_EQ(DecryptMeta("encryptedAAAAAAAAAAAAAAAAAAAAAAAA", Own, Scrambled),
            "AAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_FALSE(Own);
  // A subject that happens to name "filename" counts as one of ours.
  EXPECT_EQ(DecryptMeta("about filename rules", Own, Scrambled), "about filename rules");
  EXPECT_TRUE(Own);
}

// A value quoted on its own reads as its text, as a whole quoted entry does.
TEST(MailboxFormat, QuotedValuesReadAsTheirText) {
  struct TCase {
    const char* Text;
    const char* Name;
  } Cases[] = {
      {"filename=\"a b;c.txt\";size=3", "a b;c.txt"},
      {"filename=\"say \"\"hi\"\".txt\";size=3", "say \"hi\".txt"},
      {"\"filename=a b.txt\";size=3", "a b.txt"},
      {"filename=plain.txt;size=3", "plain.txt"},
      {"filename=\"unclosed", "unclosed"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Text);
    const TDescription D = TDescription::Parse(C.Text);
    EXPECT_EQ(D.Get("filename"), C.Name);
  }
  EXPECT_EQ(TDescription::Parse("filename=\"a b\";size=3").GetInt("size", 0), 3);
}

// Known answers of the signature computed apart (SHA-256 of "data"; HMAC-
// SHA256 keyed "pass word" of "QvMailBox1", LF, the subject, LF, the
// digest); a mail reads as signed only with the account's secret and its
// own subject.
TEST(MailboxFormat, SignaturesKnownAnswersAndChecks) {
  EXPECT_EQ(DataDigest("data"), "3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7");
  EXPECT_EQ(MailMac("pass word", "filename=a.txt;size=4", DataDigest("data")),
            "70e8d1598c1de98c6fda4f1c96df119de07e27a47eafbf6bf632e2e8436eb849");
  const std::string Data = "data";
  TStoredMail M;
  M.FromAddress = "box@example.org";
  M.ToAddresses = {"box@example.org"};
  M.Subject = "filename=a.txt;size=4";
  M.Mailer = "quorvanta";
  M.WithData = true;
  M.Data = &Data;
  M.AttachmentName = "a.txt";
  M.Secret = "pass word";
  const std::string Signed = ComposeStoredMail(M);
  EXPECT_NE(Signed.find("\r\nX-Quorvanta-Data: "
                        "3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7\r\n"
                        "X-Quorvanta-MAC: "
                        "70e8d1598c1de98c6fda4f1c96df119de07e27a47eafbf6bf632e2e8436eb849\r\n"),
            std::string::npos)
      << Signed;
  EXPECT_EQ(TReadMail(Signed).Signature("pass word"), TReadMail::TSigned::Good);
  EXPECT_EQ(TReadMail(Signed).SignedDigest(), DataDigest("data"));
  EXPECT_EQ(TReadMail(Signed).Signature("another"), TReadMail::TSigned::Wrong);
  EXPECT_EQ(TReadMail(Signed).Signature(""), TReadMail::TSigned::Wrong);
  std::string Changed = Signed;
  Changed.replace(Changed.find("size=4"), 6, "size=5");
  EXPECT_EQ(TReadMail(Changed).Signature("pass word"), TReadMail::TSigned::Wrong);
  M.Secret.clear();
  const std::string Unsigned = ComposeStoredMail(M);
  EXPECT_EQ(Unsigned.find("X-Quorvanta"), std::string::npos);
  EXPECT_EQ(TReadMail(Unsigned).Signature("pass word"), TReadMail::TSigned::None);
  // A deletion mark signs the digest of no data.
  M.WithData = false;
  M.Secret = "pass word";
  EXPECT_EQ(TReadMail(ComposeStoredMail(M)).SignedDigest(), DataDigest(""));
}

TEST(MailboxFormat, NumbersTimesAndAttachmentNames) {
  EXPECT_EQ(DateTimeText(46023.5), "46023.5");
  EXPECT_EQ(DateTimeText(0), "0");
  EXPECT_DOUBLE_EQ(ParseDateTimeText("46023.5"), 46023.5);
  EXPECT_DOUBLE_EQ(ParseDateTimeText("46023,25"), 46023.25);
  EXPECT_EQ(ParseDateTimeText("soon"), 0);
  EXPECT_EQ(ParseDateTimeText("12x"), 0);
  EXPECT_EQ(ParseDateTimeText("nan"), 0);

  // The stored time of a file time is its millisecond, written so that it
  // reads back as the same number (texts computed apart, from the whole
  // milliseconds since 30 December 1899 divided by 86400000).
  struct TTime {
    int64_t FileTime;
    const char* Text;
    int64_t Ms;
  } Times[] = {
      {134117444967891234, "46023.5242683912", 3976432496789},
      {134117444969996000, "46023.524270821756", 3976432496999},
      {134117444961236000, "46023.52426068287", 3976432496123},
      {134117444960004000, "46023.52425925926", 3976432496000},
      {134117444969876543, "46023.52427068287", 3976432496987},
  };
  for (const TTime& T : Times) {
    SCOPED_TRACE(T.Text);
    EXPECT_EQ(DateTimeText(StoredDateTime(T.FileTime)), T.Text);
    const double Back = ParseDateTimeText(T.Text);
    EXPECT_EQ(Back, StoredDateTime(T.FileTime));
    EXPECT_EQ(std::llround(static_cast<long double>(Back) * 86400000.0L), T.Ms);
  }
  // Mails of the older form (15 digits of the unrounded time) still read,
  // to their millisecond.
  EXPECT_EQ(
      std::llround(static_cast<long double>(ParseDateTimeText("46023.5242683926")) * 86400000.0L),
      3976432496789);
  EXPECT_EQ(DateTimeText(StoredDateTime(0)), "-109205");
  TDescription D = TDescription::Parse("version=x;deleted=;size=-1");
  EXPECT_EQ(D.GetInt("version", 0), 0);
  EXPECT_EQ(D.GetInt("deleted", 0), 0);
  EXPECT_EQ(D.GetInt("size", 5), -1);
  EXPECT_EQ(D.GetInt("absent", 9), 9);

  EXPECT_FALSE(NameNeedsUtf8(u"\u00e4rger.txt"));
  EXPECT_TRUE(NameNeedsUtf8(u"\u65e5\u672c.txt"));
  EXPECT_EQ(AttachmentName(u"\u00e4rger.txt"), "\xC3\xA4rger.txt");
  EXPECT_EQ(AttachmentName(u"\u65e5\u672c.txt"), "Attachment.txt");
  EXPECT_EQ(AttachmentName(u"x.\u65e5"), "Attachment");
  EXPECT_EQ(AttachmentName(u"\u65e5"), "Attachment");
}

// The mail holds the file as its only part and reads back byte for byte;
// a name with CR LF, as a subject or as the attachment's name, stays inside
// its header.
TEST(MailboxFormat, StoredMailReadsBackAndLineBreaksMakeNoHeaders) {
  std::string Data;
  for (int i = 0; i < 5000; ++i)
    Data += static_cast<char>(i * 31 % 256);
  TStoredMail M;
  M.FromAddress = "box@example.org";
  M.ToAddresses = {"box@example.org", "copy@example.org"};
  M.Subject = "name\r\nBcc: victim@example.org";
  M.Mailer = "quorvanta";
  M.WithData = true;
  M.Data = &Data;
  M.AttachmentName = "evil\r\nBcc: victim@example.org.txt";
  std::string Id;
  const std::string Raw = ComposeStoredMail(M, &Id);
  const std::string Head = Raw.substr(0, Raw.find("\r\n\r\n"));
  EXPECT_EQ(Head.find("\r\nBcc:"), std::string::npos) << Head;
  EXPECT_EQ(Raw.find("\nBcc:"), std::string::npos);
  const TReadMail R(Raw);
  EXPECT_EQ(R.Header("subject"), M.Subject);
  EXPECT_EQ(R.Header("message-id"), Id);
  EXPECT_EQ(R.Header("x-mailer"), "quorvanta");
  EXPECT_EQ(R.Header("bcc"), "");
  EXPECT_EQ(R.Data(), Data);

  // The body: base64 lines of 76 characters (57 bytes), the end padded.
  const std::pair<std::string, std::string> Bodies[] = {
      {"", ""},
      {"a", "YQ==\r\n"},
      {"ab", "YWI=\r\n"},
      {"abcd", "YWJjZA==\r\n"},
      {std::string(57, '\xff'), std::string(76, '/') + "\r\n"},
      {std::string(58, '\xff'), std::string(76, '/') + "\r\n/w==\r\n"},
  };
  for (const auto& [In, Body] : Bodies) {
    TStoredMail B = M;
    B.Data = &In;
    const std::string Mail = ComposeStoredMail(B);
    EXPECT_EQ(Mail.substr(Mail.find("\r\n\r\n") + 4), Body) << In.size();
    EXPECT_EQ(TReadMail(Mail).Data(), In) << In.size();
  }
  TStoredMail Mark = M;
  Mark.WithData = false;
  Mark.Data = nullptr;
  EXPECT_EQ(TReadMail(ComposeStoredMail(Mark)).Data(), "");
}

// The header bytes of a stored mail, computed by hand: encoded words split
// between UTF-8 sequences, the file name quoted with every byte that cannot
// stand there replaced and then also in the UTF-8 form, and the date in GMT
// whatever the local time zone.
TEST(MailboxFormat, HeaderBytesKnownAnswers) {
  const std::string Data = "abc";
  TStoredMail M;
  M.FromAddress = "box@example.org";
  M.ToAddresses = {"box@example.org"};
  M.Mailer = "quorvanta";
  M.WithData = true;
  M.Data = &Data;
  M.ContentType = "text/plain";
  M.Subject = std::string(44, 'x') + "\xC3\xA4yz";
  M.AttachmentName = "a.txt";
  std::time_t Before = 0, After = 0;
  std::string Raw;
  {
    const TScopedTimeZone Zone("QVT-05:30");
    Before = std::time(nullptr);
    Raw = ComposeStoredMail(M);
    After = std::time(nullptr);
  }

  EXPECT_NE(
      Raw.find("\r\nSubject: =?UTF-8?B?eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
               "eHg=?=\r\n =?UTF-8?B?w6R5eg==?=\r\n"),
      std::string::npos)
      << Raw;
  EXPECT_NE(Raw.find("\r\nContent-Type: text/plain;\r\n name=\"a.txt\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n"
                     "Content-Disposition: attachment;\r\n filename=\"a.txt\"\r\n\r\nYWJj\r\n"),
            std::string::npos)
      << Raw;
  // "Date: Wed, 30 Dec 2026 09:30:00 +0000": GMT, though the zone is +0530.
  ASSERT_EQ(Raw.compare(0, 6, "Date: "), 0) << Raw;
  const std::string Date = Raw.substr(6, Raw.find("\r\n") - 6);
  std::tm T{};
  const char* End = ::strptime(Date.c_str(), "%a, %d %b %Y %H:%M:%S +0000", &T);
  ASSERT_TRUE(End && *End == '\0') << Date;
  const std::time_t At = ::timegm(&T);
  EXPECT_GE(At, Before) << Date;
  EXPECT_LE(At, After) << Date;

  // Name, its quoted form, its UTF-8 form ("": none).
  const struct {
    std::string Name, Plain, Extended;
  } Names[] = {
      {"a b~.txt", "a b~.txt", ""},
      {"a\"b\\c.txt", "a_b_c.txt", "a%22b%5Cc.txt"},
      {"\xC3\xA4 x.tar.gz", "__ x.tar.gz", "%C3%A4%20x.tar.gz"},
      {"t\tab\x7f", "t_ab_", "t%09ab%7F"},
      {"e\r\nX: y", "e__X: y", "e%0D%0AX%3A%20y"},
  };
  for (const auto& C : Names) {
    TStoredMail N = M;
    N.AttachmentName = C.Name;
    N.ContentType = "bad type";
    const std::string Mail = ComposeStoredMail(N);
    const auto Params = [&C](const std::string& P) {
      return P + "=\"" + C.Plain + "\"" +
             (C.Extended.empty() ? "" : ";\r\n " + P + "*=UTF-8''" + C.Extended);
    };
    EXPECT_NE(Mail.find("\r\nContent-Type: application/octet-stream;\r\n " + Params("name") +
                        "\r\nContent-Transfer-Encoding: base64\r\n"),
              std::string::npos)
        << Mail;
    EXPECT_NE(Mail.find("\r\nContent-Disposition: attachment;\r\n " + Params("filename") +
                        "\r\n\r\nYWJj\r\n"),
              std::string::npos)
        << Mail;
  }
}

// Mails of other programs: an attachment among other parts, or plain text.
TEST(MailboxFormat, DataOfOtherMails) {
  const std::string Multi = "Subject: x\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
                            "preamble\r\n--BB\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                            "--BB\r\nContent-Disposition: attachment; filename=\"a\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\nAAEC/w==\r\n--BB--\r\n";
  EXPECT_EQ(TReadMail(Multi).Data(), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(TReadMail("Subject: y\r\n\r\njust text\r\n").Data(), "just text\r\n");
  EXPECT_EQ(TReadMail("Subject: =?UTF-8?B?w6Q=?= =?UTF-8?Q?_b?=\r\n\r\n").Header("subject"),
            "\xC3\xA4 b");
  EXPECT_EQ(SplitAddressList("\"Box, Mail\" <a@x.org>, b@y.org ,"),
            (std::vector<std::string>{"a@x.org", "b@y.org", ""}));
}

} // namespace
