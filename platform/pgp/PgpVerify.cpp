/*
 * Checks a signed OpenPGP message against one key file by building a throwaway key ring and
 * letting GPGME verify with it. PgpVerifySignedMessage runs in a fixed order: load the library,
 * read the keys, make the folder, import, verify, then judge the single signature and its key.
 * Each step that fails sets Error and returns, and the holders clean up whatever exists by then.
 * Content is filled only after the last check has passed, so it stays empty on failure.
 */
#include "PgpVerify.h"
#include "GpgmeLibrary.h"

#include <fcntl.h>
#include <gpgme.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

namespace {

std::string GpgErrorText(gpgme_error_t E) {
  return std::string(gpgme_strerror(E));
}

// A private folder removed with everything in it at the end.
struct TPgpHome {
  // Stays empty until the folder exists, so a failed mkdtemp leaves nothing to remove.
  std::string Path;
  ~TPgpHome() {
    if (Path.empty()) return;
    std::error_code Ec;
    // The overload with an error code is used because a failed removal must not throw out of a
    // destructor.
    std::filesystem::remove_all(Path, Ec);
  }
};

struct TPgpCtxFree {
  void operator()(gpgme_ctx_t C) const { gpgme_release(C); }
};
struct TPgpDataFree {
  void operator()(gpgme_data_t D) const { gpgme_data_release(D); }
};
using TPgpCtx = std::unique_ptr<gpgme_context, TPgpCtxFree>;
using TPgpData = std::unique_ptr<gpgme_data, TPgpDataFree>;

// The outcome of the first call holds for the life of the process: a missing library or engine is
// not looked for again, and later calls get the same text from Why.
bool PgpLibraryReady(std::string& Error) {
  static std::once_flag Once;
  static bool Ready = false;
  static std::string Why;
  std::call_once(Once, [] {
    try {
      GpgmeLibrary.Load();
    } catch (const ELibraryMissing& E) {
      Why = E.what();
      return;
    }
    // GPGME requires this call before its other functions, as it initialises the library.
    if (!gpgme_check_version(nullptr)) {
      Why = "the OpenPGP library could not be initialised";
      return;
    }
    const gpgme_error_t E = gpgme_engine_check_version(GPGME_PROTOCOL_OpenPGP);
    if (E) {
      Why = "no OpenPGP engine: " + GpgErrorText(E);
      return;
    }
    Ready = true;
  });
  if (!Ready) Error = Why;
  return Ready;
}

bool ReadPgpKeyFile(const std::string& Path, std::string& Data, std::string& Error) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Error = "the key file \"" + Path + "\" cannot be read";
    return false;
  }
  Data.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  if (In.bad() || Data.empty()) {
    Error = "the key file \"" + Path + "\" is empty or cannot be read";
    return false;
  }
  return true;
}

} // namespace

bool PgpVerifySignedMessage(const std::string& KeyFile, const std::string& Signed,
                            std::string& Content, std::string& Error) {
  Content.clear();
  Error.clear();
  if (!PgpLibraryReady(Error)) return false;
  std::string Keys;
  if (!ReadPgpKeyFile(KeyFile, Keys, Error)) return false;

  const char* TmpEnv = getenv("TMPDIR");
  // mkdtemp replaces the six X in place and makes the folder with access for its owner only.
  std::string Tmpl = std::string(TmpEnv && *TmpEnv ? TmpEnv : "/tmp") + "/qvpgp-XXXXXX";
  // Declared before the context and the data holders, so it is destroyed after them and the folder
  // outlives their use of it.
  TPgpHome Home;
  if (!mkdtemp(Tmpl.data())) {
    Error = "no private folder for the key ring could be made";
    return false;
  }
  Home.Path = Tmpl;
  // Public keys and signatures need no agent: one started here would
  // outlive the folder.
  {
    // The block closes the file, and so flushes it, before the engine is started and reads it.
    std::ofstream Conf(Home.Path + "/gpg.conf");
    Conf << "no-autostart\n";
    if (!Conf) {
      Error = "the private key ring folder cannot be written";
      return false;
    }
  }

  gpgme_ctx_t Raw = nullptr;
  gpgme_error_t E = gpgme_new(&Raw);
  if (E) {
    Error = GpgErrorText(E);
    return false;
  }
  TPgpCtx Ctx(Raw);
  gpgme_set_protocol(Ctx.get(), GPGME_PROTOCOL_OpenPGP);
  gpgme_set_offline(Ctx.get(), 1);
  // A null file name keeps the default engine; only the home folder changes, and only for this
  // context.
  E = gpgme_ctx_set_engine_info(Ctx.get(), GPGME_PROTOCOL_OpenPGP, nullptr, Home.Path.c_str());
  if (E) {
    Error = GpgErrorText(E);
    return false;
  }

  // The key ring: the keys of the file, and only those.
  gpgme_data_t KeyData = nullptr;
  if ((E = gpgme_data_new_from_mem(&KeyData, Keys.data(), Keys.size(), 1))) {
    Error = GpgErrorText(E);
    return false;
  }
  TPgpData KeyHold(KeyData);
  if ((E = gpgme_op_import(Ctx.get(), KeyData))) {
    Error = "the key file \"" + KeyFile + "\" holds no usable key: " + GpgErrorText(E);
    return false;
  }
  std::set<std::string> Listed;
  // Fingerprints are taken just from keys that imported without an error. The final check compares
  // the signer with this set.
  if (gpgme_import_result_t R = gpgme_op_import_result(Ctx.get()))
    for (gpgme_import_status_t S = R->imports; S; S = S->next)
      if (!S->result && S->fpr) Listed.insert(S->fpr);
  if (Listed.empty()) {
    Error = "the key file \"" + KeyFile + "\" holds no usable key";
    return false;
  }

  gpgme_data_t SigData = nullptr, Plain = nullptr;
  // The last argument 0 means no copy: GPGME reads straight from Signed, which the caller keeps
  // alive during the call.
  if ((E = gpgme_data_new_from_mem(&SigData, Signed.data(), Signed.size(), 0))) {
    Error = GpgErrorText(E);
    return false;
  }
  TPgpData SigHold(SigData);
  if ((E = gpgme_data_new(&Plain))) {
    Error = GpgErrorText(E);
    return false;
  }
  TPgpData PlainHold(Plain);
  // With no separate signed text, the message must carry its own content, which GPGME writes to
  // Plain.
  E = gpgme_op_verify(Ctx.get(), SigData, nullptr, Plain);
  if (E) {
    Error = "not a signed message: " + GpgErrorText(E);
    return false;
  }
  gpgme_verify_result_t V = gpgme_op_verify_result(Ctx.get());
  int Count = 0;
  for (gpgme_signature_t S = V ? V->signatures : nullptr; S; S = S->next)
    ++Count;
  if (Count != 1) {
    Error = Count == 0 ? "the message carries no signature"
                       : "the message carries " + std::to_string(Count) + " signatures";
    return false;
  }
  const gpgme_signature_t S = V->signatures;
  if (gpgme_err_code(S->status) != GPG_ERR_NO_ERROR) {
    Error = "the signature is not good: " + GpgErrorText(S->status);
    return false;
  }
  // The bits for a valid or trusted key are not asked for: a key just imported into a new ring has
  // no owner trust. What vouches for it is its presence in the key file.
  const unsigned Bad = GPGME_SIGSUM_RED | GPGME_SIGSUM_KEY_REVOKED | GPGME_SIGSUM_KEY_EXPIRED |
                       GPGME_SIGSUM_SIG_EXPIRED | GPGME_SIGSUM_KEY_MISSING;
  if (S->summary & Bad) {
    Error = "the signature's key is missing, revoked or expired";
    return false;
  }
  // The signing key (or its subkey) must belong to a key of the file.
  bool FromListedKey = false;
  gpgme_key_t Key = nullptr;
  // S->fpr can name a subkey, while Listed holds the fingerprints of the imported keys. Looking
  // the key up leads from the subkey to the key it belongs to.
  if (S->fpr && !gpgme_get_key(Ctx.get(), S->fpr, &Key, 0) && Key) {
    FromListedKey = Key->fpr && Listed.count(Key->fpr) > 0;
    gpgme_key_unref(Key);
  }
  if (!FromListedKey) {
    Error = "the signature was not made by a key of \"" + KeyFile + "\"";
    return false;
  }
  size_t Len = 0;
  // This call destroys the data object, so the holder must give it up first or it would be
  // released twice. The bytes belong to GPGME's allocator and go back through gpgme_free.
  char* Bytes = gpgme_data_release_and_get_mem(PlainHold.release(), &Len);
  if (Bytes) {
    Content.assign(Bytes, Len);
    gpgme_free(Bytes);
  }
  return true;
}
