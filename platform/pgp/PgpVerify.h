// Checking OpenPGP signed messages against the keys of one key file, and
// nothing else: a key ring of its own is made for each check in a private
// temporary folder, so keys of the user's own key ring never count.
#pragma once

#include <string>

// Verifies Signed (a signed OpenPGP message, binary or armoured) with the
// public keys in KeyFile. True only when the message carries exactly one
// signature, that signature is good, and it was made by a key of KeyFile
// that is neither revoked nor expired; Content is then the signed data.
// Otherwise false and Error says why (naming the key file where it is the
// cause).
bool PgpVerifySignedMessage(const std::string& KeyFile, const std::string& Signed,
                            std::string& Content, std::string& Error);
