// The SCP exchange against OpenSSH's scp in its server modes: directly over
// pipes (as an exec channel runs it) and typed into a shell in raw mode.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Classes.h"
#include "SideErrors.h"
#include "SshPipeChannel.h"
#include "SshScp.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so where empty data is expected,
// existence needs a check of its own.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), {});
}

// Bytes a terminal would act on in its usual mode, and NULs.
std::string BinaryData(size_t Size) {
  std::string D(Size, '\0');
  const char Special[] = {'\0', '\x03', '\x04', '\r', '\n', '\x11', '\x13', '\x1a', '\x7f', '\xff'};
  // Every third byte is a counter that wraps at 256; the others come from Special, so index 1
  // gives 0x03 and index 4 a line feed. The mix repeats after 3840 bytes, so exchanged blocks of
  // 16384 bytes would not match.
  for (size_t i = 0; i < Size; ++i)
    D[i] = i % 3 ? Special[i % sizeof Special] : static_cast<char>(i * 7);
  return D;
}

TScpTransfer Transfer() {
  TScpTransfer T;
  T.TimeoutMs = 10000;
  return T;
}

TEST(SshScpDirect, UploadWithTimeRecordThenDownloadBothExact) {
  TempDir T("qv-scpd");
  const std::string Name = "odd name $x 'q' [1] caf\xC3\xA9";
  for (size_t Size : {size_t(0), size_t(1), size_t(16384), size_t(40000)}) {
    const std::string Data = BinaryData(Size);
    {
      TSshPipeChannel C({"scp", "-d", "-t", T.path()}, T.path(), false);
      TShellChannelReader R(C);
      TStringStream Src(Data);
      // The time record goes first because scp applies it to the file record that follows.
      ScpSendFile(R, {ScpTimeRecord(1500000000), ScpFileRecord(int64_t(Size), Name)}, Src, false,
                  Transfer());
      // scp -t keeps waiting for another record after a file; the end of input is what lets it
      // exit with 0.
      C.SendEof();
      EXPECT_EQ(C.WaitExit(10000), 0) << Size;
    }
    EXPECT_EQ(ReadAll(T.File(Name)), Data) << Size;
    struct stat St {};
    // For size 0 this is the check that the file was made at all, as ReadAll gives "" for a
    // missing one too.
    ASSERT_EQ(stat(T.File(Name).c_str(), &St), 0);
    EXPECT_EQ(St.st_mtime, 1500000000) << Size;

    TSshPipeChannel C({"scp", "-f", T.File(Name)}, T.path(), false);
    TShellChannelReader R(C);
    TStringStream Dest;
    EXPECT_EQ(ScpReceiveFile(R, Dest, Transfer()), int64_t(Size));
    EXPECT_EQ(Dest.DataString(), Data) << Size;
    // Every step acknowledged: the sender ends on its own, the stream in step.
    EXPECT_EQ(C.WaitExit(10000), 0) << Size;
  }
}

TEST(SshScpDirect, RefusedUploadRaisesTheRemotesMessage) {
  TempDir T("qv-scpr");
  // A folder already has the name the upload asks for, so scp cannot open it as a file and answers
  // with an error.
  fs::create_directory(T.File("taken"));
  TSshPipeChannel C({"scp", "-d", "-t", T.path()}, T.path(), false);
  TShellChannelReader R(C);
  TStringStream Src("data");
  try {
    ScpSendFile(R, {ScpFileRecord(4, "taken")}, Src, false, Transfer());
    ADD_FAILURE() << "refused upload taken as done";
  } catch (const EQVFTPError& E) {
    const std::string Msg = UTF8Encode(E.Message());
    EXPECT_EQ(Msg.rfind("scp upload error ", 0), 0u) << Msg;
    EXPECT_NE(Msg.find("taken"), std::string::npos) << Msg;
  }
  // The receiver was told to end rather than left waiting.
  EXPECT_GE(C.WaitExit(10000), 0);
  EXPECT_TRUE(fs::is_directory(T.File("taken")));
}

TEST(SshScpDirect, AbortedUploadIsNeverDone) {
  TempDir T("qv-scpa");
  TSshPipeChannel C({"scp", "-d", "-t", T.path()}, T.path(), false);
  TShellChannelReader R(C);
  const std::string Data = BinaryData(100000);
  TStringStream Src(Data);
  std::atomic<bool> Abort{false};
  TScpTransfer Tr = Transfer();
  Tr.Aborting = &Abort;
  Tr.OnProgress = [&](int64_t Sent) {
    // The stop comes from the progress call, once at least 16384 of the 100000 announced bytes are
    // sent, so it falls inside the file's data.
    if (Sent >= 16384) Abort = true;
  };
  EXPECT_THROW(ScpSendFile(R, {ScpFileRecord(int64_t(Data.size()), "big")}, Src, true, Tr),
               EQVFTPCanceled);
}

TEST(SshScpDirect, MissingSourceRaisesNotFound) {
  TempDir T("qv-scpm");
  TSshPipeChannel C({"scp", "-f", T.File("missing")}, T.path(), false);
  TShellChannelReader R(C);
  TStringStream Dest;
  try {
    ScpReceiveFile(R, Dest, Transfer());
    ADD_FAILURE() << "missing file read as empty";
  } catch (const EQVFTPError& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("No such file"), std::string::npos);
  }
  // The remote's error text must not end up in the destination as file content.
  EXPECT_EQ(Dest.DataString(), "");
}

TEST(SshScpRecords, NamesThatWouldBreakARecordAreRefused) {
  // The name runs to the line feed, so blanks need no quoting. A line feed inside it would start a
  // second record, and a slash or ".." would lead out of the target folder.
  EXPECT_EQ(ScpFileRecord(12, "a b"), "C0644 12 a b\n");
  EXPECT_EQ(ScpTimeRecord(1234), "T1234 0 1234 0\n");
  for (const char* Bad : {"a\nC0644 1 evil", "sub/x", "", "..", "tab\t"})
    EXPECT_THROW(ScpFileRecord(1, Bad), ESideError) << Bad;
}

// Through an interactive shell in raw mode, as the shell adapter runs it:
// after each transfer the shell answers the next command.
TEST(SshScpShell, TransfersThroughTheShellKeepTheShellInStep) {
  TempDir T("qv-scps");
  TLocalShell S(T.path(), true);
  const std::string Dir = T.path() + "/";
  for (const std::string& Name : {std::string("-dash"), std::string("it's $HOME *"),
                                  std::string("empty"), std::string("back\\slash ~")}) {
    const std::string Data = Name == "empty" ? std::string() : BinaryData(20000);
    TStringStream Src(Data);
    AnsiString Out;
    // The two records are sent in the order given, time before file. Out must stay empty: none of
    // scp's protocol bytes may show up as command output.
    S.Shell.RunShellCommand(Out, ScpUploadCommand(QuoteForShell(Dir)), 10000, false,
                            ScpTimeRecord(1600000000), ScpFileRecord(int64_t(Data.size()), Name),
                            &Src, nullptr, false, true);
    EXPECT_EQ(Out, "") << Name;
    EXPECT_EQ(ReadAll(T.File(Name)), Data) << Name;

    TStringStream Dest;
    S.Shell.RunShellCommand(Out, ScpDownloadCommand(FullRemotePath(T.path(), Name, true)), 10000,
                            false, "", "", nullptr, &Dest, false, true);
    EXPECT_EQ(Out, "") << Name;
    EXPECT_TRUE(S.Shell.LastEndedAtPrompt) << Name;
    EXPECT_EQ(Dest.DataString(), Data) << Name;
    // Bytes left over from either transfer would appear in this answer.
    EXPECT_EQ(S.Run("echo next"), "next") << Name;
  }
  // A refused upload through the shell raises, and the shell answers again.
  fs::create_directory(T.File("taken"));
  TStringStream Src("data");
  AnsiString Out;
  // With no time to set, the file record takes the first place and the second stays empty.
  EXPECT_THROW(S.Shell.RunShellCommand(Out, ScpUploadCommand(QuoteForShell(Dir)), 10000, false,
                                       ScpFileRecord(4, "taken"), "", &Src, nullptr, false, true),
               EQVFTPError);
  EXPECT_EQ(S.Run("echo next"), "next");
  TStringStream Dest;
  EXPECT_THROW(S.Shell.RunShellCommand(Out, ScpDownloadCommand(QuoteForShell(Dir + "missing")),
                                       10000, false, "", "", nullptr, &Dest, false, true),
               EQVFTPError);
  // A failed download must leave the shell as usable as a failed upload does.
  EXPECT_EQ(S.Run("echo next"), "next");
}

} // namespace
