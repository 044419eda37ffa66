/*
 * Pins the texts, names, flags and URL parts of the protocols by known answers. Distinct fills one
 * settings value, TextCases holds what each protocol must write for it, and the first test writes
 * these texts and reads them back. A later test runs the same table with the protocol records
 * taken out, so a changed row must hold both with and without them. The records are state shared
 * by the whole process: that test takes them out with ReplaceProtocols and hands them back at its
 * end, and the tests that look up names need them in place.
 */
#include <gtest/gtest.h>

#include <string>

#include "ProtocolRecords.h"
#include "SyncFileStuffUrls.h"
#include "SyncProtocolSharedTypes.h"

// The settings texts of every protocol number as stored profiles and
// exports hold them, computed once and pinned: what a protocol's texts are
// must not change when where they are kept does.
namespace {

// The values are chosen to be seen in the texts, so that a lost or swapped field changes a row.
// Fields not set here show their defaults, such as ASCII=N and AbsolutePath=N in the FTP1 row. A
// value changed here must be changed in each row whose protocol writes that field.
TFTPSettings Distinct(int32_t Method, const char* Ext) {
  TFTPSettings F;
  // The number picks the form and the keys: 0 gives a key list that starts with FTP1:, while 7, 8
  // and 99 give values between slashes, where the number itself is the third item, as in
  // YNYN/1/7/.
  F.FTPMethod = Method;
  F.PassiveMode = true;
  F.FTPCanRenameFolders = true;
  F.FTPSetTimestamp = 1;
  F.FTPCommandNumber = 2;
  // Two bits, 18 as a number. The SFTP, SCP and PureSSH rows write them as the list [pubkey,kbd],
  // the Glacier row writes Region=18 and the slash form a plain 18, so what this field means
  // depends on the protocol.
  F.SSHAuth = 2 | 16;
  // These are bits 0 to 24 without bit 11, which makes 24 names in a Flags list and 33552383 in
  // the slash form. The names stand in bit order, so UseExpect100, which follows DetectTimezone at
  // bit 10, is bit 12.
  F.FTPFlags = 0x1FFF7FF; // every named bit
  F.FTPPort = 2222;
  F.ProxyType = 2;
  F.ProxyPort = 3128;
  // This 4 and the 5 below show up only in the slash form, as /4/5/ after the proxy port. The key
  // lists have no key for the two fields, so a key list does not carry them.
  F.ServerRotateNumber = 4;
  F.UsingReplacementServer = 5;
  // Type, port, host, user and password make up one Proxy item, type:2,port:3128/px,pu:p%3Aw. It
  // holds commas, which also separate the keys, so the key list puts the whole item in quotes.
  F.sProxyHost = "px";
  F.sProxyUser = "pu";
  // The colon is there to test the escape: a plain colon separates user from password, so the one
  // inside the password is written as %3A and pu:p%3Aw has a single place to split.
  F.sProxyPassword = "p:w";
  // The TLS key has a form of its own by protocol: expl-TLS/cmd:SSL for FTP1, TLS for WebDAV1 and
  // Y for S3, Azure and Glacier. SFTP, SCP and PureSSH write none.
  F.SecurityMode = 2;
  F.NewSSLVersion = 3;
  F.SSLAuthCmd = 1;
  F.CacheControlSeconds = 60;
  // Different signs and sizes make a swap visible: TimZoneOfs=-30/90 has the listing offset first,
  // then the setting offset.
  F.ListingTimezoneOffsetMinutes = -30;
  F.SettingTimezoneOffsetMinutes = 90;
  // With its password the certificate is written as the quoted name, a slash and the password. In
  // the key list those inner quotes are doubled, because the whole item is quoted too; in the XML
  // form they stand as they are. Without passwords only c.pem is left, with no inner quotes.
  F.sCertificateName = "c.pem";
  F.sCertificatePassword = "cpw";
  F.StorageClass = 1;
  // For method 16 this name also picks the names of bits 16 and 20: DocConv and LinksForDocs with
  // Google or Google Drive, FastMode and FastMode2 with OneDrive, AddtlOpt and AddtlOpt2 with an
  // empty name or Rackspace. With MTP no flags are written at all.
  F.sExternalProtocolName = Ext;
  // Written as AuthRetries=3 by the WebDAV rows and as the last item of the slash form.
  F.AuthRetries = 3;
  return F;
}

// One row holds the two inputs of Distinct, the name FTPMethodName must give and the three texts
// FTPSettingsToText must give. The texts are compared byte for byte, so the order of keys, the
// quotes and the case all count.
struct TextCase {
  int32_t Method;
  const char* Ext;
  // The name is not always part of the text: 7 and 8 are named HTTP and GoogleDocs but write the
  // slash form without a name, and 99 has an empty one.
  const char* Name;
  const char* Text;           // key list with passwords
  // In the slash form the separators stay when the passwords go, as in pu: and c.pem:, so the
  // items keep their places. The MTP row has no password to leave out, and both its texts are
  // equal.
  const char* TextNoPassword; // key list without
  // For 7, 8 and 99 this equals Text, since asking for XML does not change the slash form.
  const char* XML;            // with passwords
};

// The rows go by number. Number 16 is repeated for several external names, and 99 stands for a
// number that no protocol has. Rows that look alike differ in the names of a few bits: bit 16 is
// RespectPsvIP for FTP1, AddtlOpt for SFTP, BasicOverHttp for WebDAV1, SSE for S3 and PlainHttp
// for Azure, and S3 also calls bits 6 and 7 AmazonCompatible and PlainHttp. RsyncSSH and
// RSyncDirect write just the port and the certificate. Raw strings let the quotes stand exactly as
// they are written.
const TextCase TextCases[] = {
    {0, "", "FTP1",
     R"kat(FTP1:Port=2222,Passive=Y,ASCII=N,CanRenameFolders=Y,AbsolutePath=N,ForceTimestamps=Y,FTPCommand=2,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+RespectPsvIP+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+RespectPsvIP2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",TLS=expl-TLS/cmd:SSL,TimZoneOfs=-30/90,"Cert=""c.pem""/cpw")kat",
     R"kat(FTP1:Port=2222,Passive=Y,ASCII=N,CanRenameFolders=Y,AbsolutePath=N,ForceTimestamps=Y,FTPCommand=2,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+RespectPsvIP+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+RespectPsvIP2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",TLS=expl-TLS/cmd:SSL,TimZoneOfs=-30/90,"Cert=c.pem")kat",
     R"kat(<Protocol>FTP1</Protocol><Port>2222</Port><Passive>Y</Passive><ASCII>N</ASCII><CanRenameFolders>Y</CanRenameFolders><AbsolutePath>N</AbsolutePath><ForceTimestamps>Y</ForceTimestamps><FTPCommand>2</FTPCommand><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+RespectPsvIP+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+RespectPsvIP2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><TLS>expl-TLS/cmd:SSL</TLS><TimZoneOfs>-30/90</TimZoneOfs><Cert>"c.pem"/cpw</Cert>)kat"},
    {1, "", "FTP2",
     R"kat(FTP2:Port=2222,Passive=Y,ASCII=N,CanRenameFolders=Y,AbsolutePath=N,ForceTimestamps=Y,FTPCommand=2,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+RespectPsvIP+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+RespectPsvIP2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",TLS=expl-TLS/cmd:SSL,TimZoneOfs=-30/90,"Cert=""c.pem""/cpw")kat",
     R"kat(FTP2:Port=2222,Passive=Y,ASCII=N,CanRenameFolders=Y,AbsolutePath=N,ForceTimestamps=Y,FTPCommand=2,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+RespectPsvIP+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+RespectPsvIP2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",TLS=expl-TLS/cmd:SSL,TimZoneOfs=-30/90,"Cert=c.pem")kat",
     R"kat(<Protocol>FTP2</Protocol><Port>2222</Port><Passive>Y</Passive><ASCII>N</ASCII><CanRenameFolders>Y</CanRenameFolders><AbsolutePath>N</AbsolutePath><ForceTimestamps>Y</ForceTimestamps><FTPCommand>2</FTPCommand><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+RespectPsvIP+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+RespectPsvIP2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><TLS>expl-TLS/cmd:SSL</TLS><TimZoneOfs>-30/90</TimZoneOfs><Cert>"c.pem"/cpw</Cert>)kat"},
    {2, "", "FTP3",
     R"kat(FTP3:Port=2222,Passive=Y,ASCII=N,CanRenameFolders=Y,AbsolutePath=N,ForceTimestamps=Y,FTPCommand=2,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+RespectPsvIP+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+RespectPsvIP2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",TLS=expl-TLS/cmd:SSL,TimZoneOfs=-30/90,"Cert=""c.pem""/cpw")kat",
     R"kat(FTP3:Port=2222,Passive=Y,ASCII=N,CanRenameFolders=Y,AbsolutePath=N,ForceTimestamps=Y,FTPCommand=2,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+RespectPsvIP+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+RespectPsvIP2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",TLS=expl-TLS/cmd:SSL,TimZoneOfs=-30/90,"Cert=c.pem")kat",
     R"kat(<Protocol>FTP3</Protocol><Port>2222</Port><Passive>Y</Passive><ASCII>N</ASCII><CanRenameFolders>Y</CanRenameFolders><AbsolutePath>N</AbsolutePath><ForceTimestamps>Y</ForceTimestamps><FTPCommand>2</FTPCommand><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+RespectPsvIP+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+RespectPsvIP2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><TLS>expl-TLS/cmd:SSL</TLS><TimZoneOfs>-30/90</TimZoneOfs><Cert>"c.pem"/cpw</Cert>)kat"},
    {3, "", "SFTP",
     R"kat(SFTP:Port=2222,AbsolutePath=N,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",TimZoneOfs=-30/90,"Cert=""c.pem""/cpw","SSHAuth=[pubkey,kbd]",RecursLst=Y)kat",
     R"kat(SFTP:Port=2222,AbsolutePath=N,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",TimZoneOfs=-30/90,"Cert=c.pem","SSHAuth=[pubkey,kbd]",RecursLst=Y)kat",
     R"kat(<Protocol>SFTP</Protocol><Port>2222</Port><AbsolutePath>N</AbsolutePath><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><TimZoneOfs>-30/90</TimZoneOfs><Cert>"c.pem"/cpw</Cert><SSHAuth>[pubkey,kbd]</SSHAuth><RecursLst>Y</RecursLst>)kat"},
    {4, "", "WebDAV1",
     R"kat(WebDAV1:Auth=Basic,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+BasicOverHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",Cmd=2,TimStmpMode=1,AuthRetries=3,TLS=TLS,RecursLst=Y)kat",
     R"kat(WebDAV1:Auth=Basic,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+BasicOverHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",Cmd=2,TimStmpMode=1,AuthRetries=3,TLS=TLS,RecursLst=Y)kat", R"kat(<Protocol>WebDAV1</Protocol><Auth>Basic</Auth><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+BasicOverHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><Cmd>2</Cmd><TimStmpMode>1</TimStmpMode><AuthRetries>3</AuthRetries><TLS>TLS</TLS><RecursLst>Y</RecursLst>)kat"},
    {5, "", "WebDAV2",
     R"kat(WebDAV2:Auth=Basic,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+BasicOverHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",Cmd=2,TimStmpMode=1,AuthRetries=3,TLS=TLS,RecursLst=Y)kat",
     R"kat(WebDAV2:Auth=Basic,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+BasicOverHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",Cmd=2,TimStmpMode=1,AuthRetries=3,TLS=TLS,RecursLst=Y)kat", R"kat(<Protocol>WebDAV2</Protocol><Auth>Basic</Auth><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+BasicOverHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><Cmd>2</Cmd><TimStmpMode>1</TimStmpMode><AuthRetries>3</AuthRetries><TLS>TLS</TLS><RecursLst>Y</RecursLst>)kat"},
    {6, "", "S3",
     R"kat(S3:Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+AmazonCompatible+PlainHttp+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+SSE+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+Accel+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",Public=N,TLS=Y,StorageClass=1,RecursLst=Y)kat",
     R"kat(S3:Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+AmazonCompatible+PlainHttp+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+SSE+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+Accel+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",Public=N,TLS=Y,StorageClass=1,RecursLst=Y)kat", R"kat(<Protocol>S3</Protocol><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+AmazonCompatible+PlainHttp+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+SSE+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+Accel+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><Public>N</Public><TLS>Y</TLS><StorageClass>1</StorageClass><RecursLst>Y</RecursLst>)kat"},
    {7, "", "HTTP",
     R"kat(YNYN/1/7/2/18/33552383/2222/2/3128/4/5/px,pu:p%3Aw/2/3/1/60/-30/90/c.pem:cpw/Y/3)kat",
     R"kat(YNYN/1/7/2/18/33552383/2222/2/3128/4/5/px,pu:/2/3/1/60/-30/90/c.pem:/Y/3)kat",
     R"kat(YNYN/1/7/2/18/33552383/2222/2/3128/4/5/px,pu:p%3Aw/2/3/1/60/-30/90/c.pem:cpw/Y/3)kat"},
    {8, "", "GoogleDocs",
     R"kat(YNYN/1/8/2/18/33552383/2222/2/3128/4/5/px,pu:p%3Aw/2/3/1/60/-30/90/c.pem:cpw/Y/3)kat",
     R"kat(YNYN/1/8/2/18/33552383/2222/2/3128/4/5/px,pu:/2/3/1/60/-30/90/c.pem:/Y/3)kat",
     R"kat(YNYN/1/8/2/18/33552383/2222/2/3128/4/5/px,pu:p%3Aw/2/3/1/60/-30/90/c.pem:cpw/Y/3)kat"},
    {9, "", "Azure",
     R"kat(Azure:Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+PlainHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",CacheControl=60,TLS=Y,RecursLst=Y)kat", R"kat(Azure:Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+PlainHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",CacheControl=60,TLS=Y,RecursLst=Y)kat", R"kat(<Protocol>Azure</Protocol><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+PlainHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><CacheControl>60</CacheControl><TLS>Y</TLS><RecursLst>Y</RecursLst>)kat"},
    {10, "", "WebDAV3",
     R"kat(WebDAV3:Auth=Basic,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+BasicOverHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",Cmd=2,TimStmpMode=1,AuthRetries=3,TLS=TLS,RecursLst=Y)kat", R"kat(WebDAV3:Auth=Basic,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+BasicOverHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",Cmd=2,TimStmpMode=1,AuthRetries=3,TLS=TLS,RecursLst=Y)kat",
     R"kat(<Protocol>WebDAV3</Protocol><Auth>Basic</Auth><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+BasicOverHttp+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><Cmd>2</Cmd><TimStmpMode>1</TimStmpMode><AuthRetries>3</AuthRetries><TLS>TLS</TLS><RecursLst>Y</RecursLst>)kat"},
    {11, "", "SCP",
     R"kat(SCP:Port=2222,AbsolutePath=N,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",TimZoneOfs=-30/90,"Cert=""c.pem""/cpw","SSHAuth=[pubkey,kbd]",RecursLst=Y)kat",
     R"kat(SCP:Port=2222,AbsolutePath=N,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",TimZoneOfs=-30/90,"Cert=c.pem","SSHAuth=[pubkey,kbd]",RecursLst=Y)kat",
     R"kat(<Protocol>SCP</Protocol><Port>2222</Port><AbsolutePath>N</AbsolutePath><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><TimZoneOfs>-30/90</TimZoneOfs><Cert>"c.pem"/cpw</Cert><SSHAuth>[pubkey,kbd]</SSHAuth><RecursLst>Y</RecursLst>)kat"},
    {12, "", "PureSSH",
     R"kat(PureSSH:Port=2222,AbsolutePath=N,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",TimZoneOfs=-30/90,"Cert=""c.pem""/cpw","SSHAuth=[pubkey,kbd]",RecursLst=Y)kat",
     R"kat(PureSSH:Port=2222,AbsolutePath=N,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",TimZoneOfs=-30/90,"Cert=c.pem","SSHAuth=[pubkey,kbd]",RecursLst=Y)kat", R"kat(<Protocol>PureSSH</Protocol><Port>2222</Port><AbsolutePath>N</AbsolutePath><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><TimZoneOfs>-30/90</TimZoneOfs><Cert>"c.pem"/cpw</Cert><SSHAuth>[pubkey,kbd]</SSHAuth><RecursLst>Y</RecursLst>)kat"},
    {13, "", "RsyncSSH", R"kat(RsyncSSH:Port=2222,"Cert=""c.pem""/cpw")kat",
     R"kat(RsyncSSH:Port=2222,"Cert=c.pem")kat",
     R"kat(<Protocol>RsyncSSH</Protocol><Port>2222</Port><Cert>"c.pem"/cpw</Cert>)kat"},
    {14, "", "RSyncDirect", R"kat(RSyncDirect:Port=2222,"Cert=""c.pem""/cpw")kat",
     R"kat(RSyncDirect:Port=2222,"Cert=c.pem")kat",
     R"kat(<Protocol>RSyncDirect</Protocol><Port>2222</Port><Cert>"c.pem"/cpw</Cert>)kat"},
    {15, "", "Glacier",
     R"kat(Glacier:Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",Region=18,TLS=Y,RecursLst=Y)kat",
     R"kat(Glacier:Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",Region=18,TLS=Y,RecursLst=Y)kat", R"kat(<Protocol>Glacier</Protocol><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><Region>18</Region><TLS>Y</TLS><RecursLst>Y</RecursLst>)kat"},
    {16, "", "Ext",
     R"kat(Ext:ExtProt=,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",RecursLst=Y)kat", R"kat(Ext:ExtProt=,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",RecursLst=Y)kat", R"kat(<Protocol>Ext</Protocol><ExtProt></ExtProt><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><RecursLst>Y</RecursLst>)kat"},
    {16, "Google", "Ext",
     R"kat(Ext:ExtProt=Google,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+DocConv+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+LinksForDocs+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",RecursLst=Y)kat",
     R"kat(Ext:ExtProt=Google,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+DocConv+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+LinksForDocs+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",RecursLst=Y)kat",
     R"kat(<Protocol>Ext</Protocol><ExtProt>Google</ExtProt><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+DocConv+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+LinksForDocs+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><RecursLst>Y</RecursLst>)kat"},
    {16, "Google Drive", "Ext",
     R"kat(Ext:"ExtProt=Google Drive",Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+DocConv+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+LinksForDocs+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",RecursLst=Y)kat", R"kat(Ext:"ExtProt=Google Drive",Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+DocConv+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+LinksForDocs+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",RecursLst=Y)kat", R"kat(<Protocol>Ext</Protocol><ExtProt>Google Drive</ExtProt><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+DocConv+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+LinksForDocs+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><RecursLst>Y</RecursLst>)kat"},
    {16, "OneDrive", "Ext",
     R"kat(Ext:ExtProt=OneDrive,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+FastMode+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+FastMode2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",RecursLst=Y)kat",
     R"kat(Ext:ExtProt=OneDrive,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+FastMode+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+FastMode2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",RecursLst=Y)kat",
     R"kat(<Protocol>Ext</Protocol><ExtProt>OneDrive</ExtProt><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+FastMode+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+FastMode2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><RecursLst>Y</RecursLst>)kat"},
    {16, "MTP", "Ext", R"kat(Ext:ExtProt=MTP)kat", R"kat(Ext:ExtProt=MTP)kat",
     R"kat(<Protocol>Ext</Protocol><ExtProt>MTP</ExtProt>)kat"},
    {16, "Rackspace", "Ext",
     R"kat(Ext:ExtProt=Rackspace,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu:p%3Aw",Lib=2)kat", R"kat(Ext:ExtProt=Rackspace,Flags=UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders,"Proxy=type:2,port:3128/px,pu",Lib=2)kat", R"kat(<Protocol>Ext</Protocol><ExtProt>Rackspace</ExtProt><Flags>UTF8+SkipSizeCheck+NoCertPass+WebDAVAliasHandling+ReplaceChars+ReplaceColons+SendHOST+WindowsANSI+ReplaceCustom+UTC+DetectTimezone+UseExpect100+MacRoman+CleanDuplicates+AvoidIPV6+AddtlOpt+UploadUppercase+UploadLowercase+AvoidRecursiveOrChangesAPI+AddtlOpt2+ListingNotAllowed+ReplaceAutomatic+ReplaceAutomaticWinCompatible+RenameDuplicateFolders</Flags><Proxy>type:2,port:3128/px,pu:p%3Aw</Proxy><Lib>2</Lib>)kat"},
    {99, "", "",
     R"kat(YNYN/1/99/2/18/33552383/2222/2/3128/4/5/px,pu:p%3Aw/2/3/1/60/-30/90/c.pem:cpw/Y/3)kat",
     R"kat(YNYN/1/99/2/18/33552383/2222/2/3128/4/5/px,pu:/2/3/1/60/-30/90/c.pem:/Y/3)kat",
     R"kat(YNYN/1/99/2/18/33552383/2222/2/3128/4/5/px,pu:p%3Aw/2/3/1/60/-30/90/c.pem:cpw/Y/3)kat"},
};

// Takes a text to UTF-8, so that it compares as std::string with the literals in the tables and a
// mismatch prints as readable text. A char16_t literal, such as a Url below, is converted to
// UnicodeString at the call.
std::string S(const UnicodeString& T) {
  return UTF8Encode(T);
}

TEST(ProtocolTextsKnownAnswers, EveryNumberWritesAndReadsItsTexts) {
  for (const TextCase& C : TextCases) {
    // The number alone would not tell the rows of method 16 apart in a failure message, so the
    // external name is added, as in 16 Google Drive.
    SCOPED_TRACE(std::to_string(C.Method) + " " + C.Ext);
    const TFTPSettings F = Distinct(C.Method, C.Ext);
    EXPECT_EQ(S(FTPMethodName(C.Method)), C.Name);
    EXPECT_EQ(S(FTPSettingsToText(F, true, false)), C.Text);
    EXPECT_EQ(S(FTPSettingsToText(F, false, false)), C.TextNoPassword);
    EXPECT_EQ(S(FTPSettingsToText(F, true, true)), C.XML);
    // Read into settings of another protocol: the text names its own.
    for (const char* Text : {C.Text, C.XML}) {
      TFTPSettings Back;
      // Back starts with a number that is not the row's: 6 for the SFTP row, 3 for the others.
      // Were it 3 for SFTP too, a reader that ignored the name would still pass the check of
      // FTPMethod.
      Back.FTPMethod = C.Method == 3 ? 6 : 3;
      ASSERT_TRUE(FTPSettingsFromText(Back, U(Text), nullptr, true)) << Text;
      EXPECT_EQ(Back.FTPMethod, C.Method) << Text;
      // The forms without flags (rsync, a device side) read none.
      const bool HasFlags =
          FTPSettingsOldFormat(U(Text)) || std::string(Text).find("Flags") != std::string::npos;
      // The slash form has its flags as a number, with no word Flags to look for, so
      // FTPSettingsOldFormat answers for it. The RsyncSSH, RSyncDirect and MTP rows have neither
      // and must give 0, not 33552383.
      EXPECT_EQ(Back.FTPFlags, HasFlags ? F.FTPFlags : 0) << Text;
      // Compared as text and not field by field, because Back gets only what the form carries: an
      // S3 text says nothing of the port 2222, and S3 does not write it either. Both forms must
      // lead to the same key list, so the XML text has to carry as much as the other.
      EXPECT_EQ(S(FTPSettingsToText(Back, true, false)), C.Text);
    }
    // The check meant for typed texts must find nothing to object to in what the program writes
    // itself, the slash form included.
    EXPECT_EQ(S(ProtocolSettingsTextProblem(U(C.Text))), "");
  }
}

// Names compare exactly; one nobody knows is refused where a user types it.
TEST(ProtocolTextsKnownAnswers, NamesNameTheirNumbers) {
  // The position in this list is the protocol number, so the order matters: Names[6] is S3 and
  // Names[16] is Ext. A protocol added as 17 needs its name at the end, a longer loop, and a
  // higher number in the check for an empty name below.
  const char* Names[] = {"FTP1",    "FTP2",     "FTP3",        "SFTP",    "WebDAV1", "WebDAV2",
                         "S3",      "HTTP",     "GoogleDocs",  "Azure",   "WebDAV3", "SCP",
                         "PureSSH", "RsyncSSH", "RSyncDirect", "Glacier", "Ext"};
  for (int32_t M = 0; M <= 16; ++M) {
    TFTPSettings F;
    // No protocol has the number 99, so a name that was not applied would still show it in the
    // check below.
    F.FTPMethod = 99;
    ASSERT_TRUE(FTPSettingsFromText(F, U(Names[M]) + U(":Port=7"), nullptr, true));
    EXPECT_EQ(F.FTPMethod, M) << Names[M];
    EXPECT_EQ(S(ProtocolSettingsTextProblem(U(Names[M]) + U(":Port=7"))), "") << Names[M];
  }
  // One past the last number and one below the first must both give an empty name, not an error.
  EXPECT_EQ(S(FTPMethodName(17)), "");
  EXPECT_EQ(S(FTPMethodName(-1)), "");
  EXPECT_EQ(S(ProtocolSettingsTextProblem(U("ftp1:Port=7"))), "no protocol is named ftp1");
  EXPECT_EQ(S(ProtocolSettingsTextProblem(U("Nope:Port=7"))), "no protocol is named Nope");
  // The known name in front does not hide the unknown one: the part after the plus sign is checked
  // as well, and the message names only the part that failed.
  EXPECT_EQ(S(ProtocolSettingsTextProblem(U("S3:Flags=SSE+Nope"))), "no flag is named Nope");
  // SSE is the S3 name of bit 16, which FTP1 calls RespectPsvIP. Flag names are thus checked
  // against the protocol named in the text, not against one common list.
  EXPECT_EQ(S(ProtocolSettingsTextProblem(U("FTP1:Flags=SSE"))), "no flag is named SSE");
}

// The names a protocol reads besides those it writes.
TEST(ProtocolTextsKnownAnswers, FlagNamesEachNumberReads) {
  // Flags is the whole number expected, so a name that set a further bit would fail. Bit 16 is
  // 65536 and bit 20 is 1048576, so SFTP reads AddtlOpt+AddtlOpt2 as 1114112. RespectPsvIP gives
  // 65536 for FTP3 but 0 for SFTP, which does not know that name.
  const struct {
    // The function gets the number but no external name, so 16 has to read the names of several:
    // FastMode from the OneDrive row and DocConv from the Google rows both give bit 16.
    int32_t Method;
    // The names need not stand in bit order: AddtlOpt+UTF8 gives 65537. In UTF8++Nonsense the
    // empty part and the unknown name add nothing and the result is 1, so this reader passes over
    // what ProtocolSettingsTextProblem reports. Reading also takes more than writing gives: method
    // 4 reads BasicOverHttp2 as bit 20, while its row in TextCases writes AddtlOpt2.
    const char* Text;
    int32_t Flags;
  } Cases[] = {
      {0, "RespectPsvIP2", 1 << 20},
      {2, "RespectPsvIP", 1 << 16},
      {3, "RespectPsvIP", 0},
      {3, "AddtlOpt+AddtlOpt2", (1 << 16) | (1 << 20)},
      {4, "BasicOverHttp2", 1 << 20},
      {10, "BasicOverHttp", 1 << 16},
      {6, "SSE+Accel", (1 << 16) | (1 << 20)},
      {6, "PlainHttp+AmazonCompatible", (1 << 7) | (1 << 6)},
      {9, "PlainHttp", 1 << 16},
      {15, "SSE", 0},
      {16, "FastMode", 1 << 16},
      {16, "DocConv+LinksForDocs", (1 << 16) | (1 << 20)},
      {7, "SSE", 0},
      {99, "AddtlOpt+UTF8", (1 << 16) | 1},
      {13, "UTF8++Nonsense", 1},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(FTPFlagsFromText(U(C.Text), C.Method), C.Flags) << C.Method << " " << C.Text;
}

// An S3 side's "@" joins bucket and host and ends no login, in any case of
// its scheme; every other scheme's "@" ends the login.
TEST(ProtocolTextsKnownAnswers, UrlsAndTheirLogins) {
  const struct {
    const char16_t* Url;
    const char *Scheme, *Host, *Path, *User, *Password, *WithoutLogin, *Login;
  } Cases[] = {
      {u"S3://k:s@bucket@host/x", "S3://", "k:s@bucket@host", "x", "", "", "S3://k:s@bucket@host/x",
       ""},
      {u"s3://bucket@host:9000/x", "s3://", "bucket@host:9000", "x", "", "",
       "s3://bucket@host:9000/x", ""},
      {u"S3:bucket@host/x", "", "", "S3:bucket@host/x", "", "", "S3:bucket@host/x", ""},
      {u"S3X://k:s@h/x", "S3X://", "h", "x", "k", "s", "S3X://k:s@h/x", ""},
      {u"GL://k:s@vault@host/x", "GL://", "host", "x", "k", "s@vault", "GL://host/x", "k:s@vault"},
      {u"AZ://k:s@box@host/x", "AZ://", "host", "x", "k", "s@box", "AZ://host/x", "k:s@box"},
      {u"ftp://u:p@h/x", "ftp://", "h", "x", "u", "p", "ftp://h/x", "u:p"},
      {u"sftp://u:p@h/x", "sftp://", "h", "x", "u", "p", "sftp://h/x", "u:p"},
      {u"https://u:p@h/x", "https://", "h", "x", "u", "p", "https://h/x", "u:p"},
      {u"EXT://u:p@h/x", "EXT://", "h", "x", "u", "p", "EXT://h/x", "u:p"},
      {u"gdocs://u:p@h/x", "gdocs://", "", "h/x", "u", "p", "gdocs://h/x", "u:p"},
      {u"rsync://u:p@h/x", "rsync://", "h", "x", "u", "p", "rsync://h/x", "u:p"},
      {u"smb://u:p@h/x", "smb://", "h", "x", "u", "p", "smb://h/x", "u:p"},
  };
  for (const auto& C : Cases) {
    // Declared inside the loop, so that each URL starts with empty strings and a part left over
    // from the row before cannot pass for a result.
    UnicodeString Scheme, Host, Path, User, Password, Login;
    ParseUrlParts(C.Url, false, false, Scheme, Host, Path, User, Password);
    const std::string Url = S(C.Url);
    EXPECT_EQ(S(Scheme), C.Scheme) << Url;
    EXPECT_EQ(S(Host), C.Host) << Url;
    EXPECT_EQ(S(Path), C.Path) << Url;
    EXPECT_EQ(S(User), C.User) << Url;
    EXPECT_EQ(S(Password), C.Password) << Url;
    // The login comes back in one piece, k:s@vault for the GL row. Putting it and an @ back behind
    // the scheme gives the URL again; where Login is empty, the URL must come back unchanged.
    EXPECT_EQ(S(SplitLoginFromUrl(C.Url, Login)), C.WithoutLogin) << Url;
    EXPECT_EQ(S(Login), C.Login) << Url;
  }
}

// A process that registered no protocol (a tool, a test of a lower layer)
// reads and writes every text unchanged: a name it does not know keeps its
// text, a number its number.
TEST(ProtocolTextsKnownAnswers, WithoutRecordsEveryTextIsWrittenBackAsItWasRead) {
  // This puts an empty list in place and returns the records that were there. They have to be put
  // back before another test runs in this process, since names such as FTP1 could not be looked up
  // without them.
  std::vector<TProtocolRecord> Saved = ReplaceProtocols({});
  // These are the rows of the first test, now with no record to tell which keys and flags a
  // protocol has, so what is written must come from the text that was read.
  for (const TextCase& C : TextCases) {
    SCOPED_TRACE(std::to_string(C.Method) + " " + C.Ext);
    for (const bool XML : {false, true}) {
      const char* Text = XML ? C.XML : C.Text;
      TFTPSettings F;
      // This is FTP3's number, set before the read. The RsyncSSH text must still come out with the
      // name RsyncSSH, so a name that was read counts for more here than the number that stood in
      // the settings.
      F.FTPMethod = 2;
      ASSERT_TRUE(FTPSettingsFromText(F, U(Text), nullptr, true)) << Text;
      EXPECT_EQ(S(FTPSettingsToText(F, true, XML)), Text);
      // In the other form, and without passwords, as the protocol writes it.
      EXPECT_EQ(S(FTPSettingsToText(F, true, !XML)), XML ? C.Text : C.XML);
      // Passwords must go even when the protocol is unknown: the Proxy item loses :p%3Aw, and the
      // Cert item loses /cpw and its inner quotes. A kept text is therefore not simply copied out;
      // these items are still taken apart.
      EXPECT_EQ(S(FTPSettingsToText(F, false, false)), C.TextNoPassword);
      // Read into other settings, written again.
      TFTPSettings G;
      // G starts fresh and sees only the written text, so this shows that nothing the text needs
      // was held in F alone.
      ASSERT_TRUE(FTPSettingsFromText(G, FTPSettingsToText(F, true, XML), nullptr, true));
      EXPECT_EQ(S(FTPSettingsToText(G, true, XML)), Text);
    }
  }
  ReplaceProtocols(std::move(Saved));
}

// With the records, a name none of them gives is kept as well; a side whose
// protocol is set anew is written from its fields.
TEST(ProtocolTextsKnownAnswers, AnUnknownNameKeepsItsTextUntilTheProtocolChanges) {
  // Neither the name Cloud9 nor the flag Turbo belongs to a protocol here. Turbo also stands in
  // front of UTF8, so a list rebuilt from the bits in FTPFlags would lose it and fail the
  // comparison.
  const char* Text = "Cloud9:Port=7,Flags=Turbo+UTF8,\"Proxy=type:1,port:8080/h,u:p%3Aw\",Cmd=3";
  TFTPSettings F;
  F.FTPMethod = 3;
  ASSERT_TRUE(FTPSettingsFromText(F, U(Text), nullptr, false));
  // An unknown name gives no number, so the one set before the read stays. The text written next
  // begins with Cloud9 all the same: FTPMethod alone does not tell what will be written.
  EXPECT_EQ(F.FTPMethod, 3);
  EXPECT_EQ(S(FTPSettingsToText(F, true, false)), Text);
  EXPECT_EQ(S(FTPSettingsToText(F, false, false)),
            "Cloud9:Port=7,Flags=Turbo+UTF8,\"Proxy=type:1,port:8080/h,u\",Cmd=3");
  // Each key becomes an element in the same order, and the quotes around the Proxy item go, since
  // the tags now mark where it ends.
  EXPECT_EQ(S(FTPSettingsToText(F, true, true)),
            "<Protocol>Cloud9</Protocol><Port>7</Port><Flags>Turbo+UTF8</Flags>"
            "<Proxy>type:1,port:8080/h,u:p%3Aw</Proxy><Cmd>3</Cmd>");
  F.FTPMethod = 6;
  // rfind from position 0 can match only at the start, so 0 means that the text begins this way,
  // and the rest is not pinned. UTF8 is there because the read also put the known flag into the
  // fields. Turbo has no bit and is gone, as the comma right after UTF8 shows.
  EXPECT_EQ(S(FTPSettingsToText(F, true, false)).rfind("S3:Flags=UTF8,", 0), 0u);
  // A text of a known protocol read into the same settings ends the keeping.
  F.FTPMethod = 3;
  ASSERT_TRUE(FTPSettingsFromText(F, U(Text), nullptr, false));
  // SFTP is number 3, which F already has, so here it is the read that must end the keeping and
  // not a changed number.
  ASSERT_TRUE(FTPSettingsFromText(F, U("SFTP:Port=22"), nullptr, false));
  // The comma after 22 shows that further keys follow, written from the fields although the text
  // that was read held only the port.
  EXPECT_EQ(S(FTPSettingsToText(F, true, false)).rfind("SFTP:Port=22,", 0), 0u);
}

} // namespace
