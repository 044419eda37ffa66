// Mail out over SMTP through libcurl: plain, STARTTLS (required, never a
// quiet fall-back to clear text) or TLS from the first byte, AUTH LOGIN,
// certificates checked against the system's CAs and the host name (a refused
// one may be accepted only by the caller's hook), every wait bounded. The
// message itself is composed here as well: headers that cannot carry a line
// break of a caller's text, UTF-8 words encoded, text and file parts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "NetStream.h"
#include "NetTls.h"

// A mail that did not go out: no connection, a refusal of the server, a
// lost connection or a wait that ran out. The text never holds the password.
class ESmtpError : public ENetError {
public:
  ESmtpError(const std::string& What, int ACurlCode, int AReplyCode = 0)
      : ENetError(What), CurlCode(ACurlCode), ReplyCode(AReplyCode) {}
  int CurlCode;
  // The server's refusal (4xx, 5xx) that ended the transfer; 0 for none.
  int ReplyCode;
};

enum class TSmtpTls : uint8_t {
  None,     // clear text, only without a password
  StartTls, // STARTTLS required: a server that does not offer it is refused
  Implicit, // TLS from the first byte
};

struct TSmtpSettings {
  std::string Host;
  uint16_t Port = 25;
  TSmtpTls Tls = TSmtpTls::StartTls;
  // AUTH LOGIN with User and Password; never over clear text.
  bool Auth = false;
  std::string User, Password;
  // The name in EHLO; empty: "localhost".
  std::string HeloName;
  // Connecting, and any wait for the server.
  int TimeoutMs = 60000;
  // PEM file of CA certificates; empty: the system's (SSL_CERT_FILE counts).
  std::string CaFile;
  TTlsVerifyHook VerifyHook;
  // Mails of a storage side: a stop asked while a send runs ends it
  // (ESmtpError), and the bytes sent so far are reported.
  std::function<bool()> Stopping;
  std::function<void(uint64_t Sent)> Progress;
};

struct TMailAddress {
  std::string Name;    // display name, UTF-8; may be empty
  std::string Address; // local@domain
};

// "Name <addr>", "<addr>" or "addr"; false when no address can be taken out
// or it holds a blank, a control character or angle brackets.
bool ParseMailAddress(const std::string& Text, TMailAddress& Out);

struct TMailAttachment {
  std::string Path;     // read when the message is composed
  std::string FileName; // as the receiver sees it
};

enum class TMailPriority : uint8_t { Normal, Highest };

struct TMailMessage {
  TMailAddress From;
  std::vector<TMailAddress> To;
  std::string Subject; // UTF-8; line breaks are cut off
  // "text/plain" or "text/html"; the body is UTF-8.
  std::string BodyType = "text/plain";
  std::string Body;
  // Shown by a mail program that does not read the text part of a message
  // with attachments.
  std::string MultipartPreamble;
  std::vector<TMailAttachment> Attachments;
  TMailPriority Priority = TMailPriority::Normal;
  std::string Mailer; // X-Mailer
};

// The message as sent (CR LF lines); raises ESmtpError when an attachment
// cannot be read.
std::string ComposeMailMessage(const TMailMessage& M);

// Sends M to every address of M.To; raises ESmtpError when the server did
// not take it for every recipient.
void SmtpSend(const TSmtpSettings& S, const TMailMessage& M);

// Sends a message composed by the caller (CR LF lines, headers included)
// from the address From to every address of To (local@domain each).
void SmtpSendComposed(const TSmtpSettings& S, const std::string& From,
                      const std::vector<std::string>& To, const std::string& Data);
