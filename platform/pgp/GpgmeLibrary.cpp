// The functions of GPGME the check of a signed file calls, each loading the
// library on its first call (PgpLibraryReady loads it first and reports a
// missing one): only the check of a signed file needs it. The program is not
// linked with GPGME, so these are the definitions its calls reach. A release of what was never made
// needs no library.
#include <gpgme.h>

#include "GpgmeLibrary.h"

TLazyLibrary GpgmeLibrary("libgpgme.so.11", "the check of signed files");

extern "C" {

const char* gpgme_check_version_internal(const char* Version, size_t Offset) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_check_version_internal)(Version, Offset);
}

gpgme_error_t gpgme_engine_check_version(gpgme_protocol_t Protocol) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_engine_check_version)(Protocol);
}

const char* gpgme_strerror(gpgme_error_t E) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_strerror)(E);
}

gpgme_error_t gpgme_new(gpgme_ctx_t* Ctx) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_new)(Ctx);
}

void gpgme_release(gpgme_ctx_t Ctx) {
  if (!GpgmeLibrary.Loaded()) return;
  QV_LAZY_CALL(GpgmeLibrary, gpgme_release)(Ctx);
}

gpgme_error_t gpgme_set_protocol(gpgme_ctx_t Ctx, gpgme_protocol_t Protocol) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_set_protocol)(Ctx, Protocol);
}

void gpgme_set_offline(gpgme_ctx_t Ctx, int Yes) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_set_offline)(Ctx, Yes);
}

gpgme_error_t gpgme_ctx_set_engine_info(gpgme_ctx_t Ctx, gpgme_protocol_t Protocol,
                                        const char* FileName, const char* HomeDir) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_ctx_set_engine_info)(Ctx, Protocol, FileName, HomeDir);
}

gpgme_error_t gpgme_data_new(gpgme_data_t* Data) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_data_new)(Data);
}

gpgme_error_t gpgme_data_new_from_mem(gpgme_data_t* Data, const char* Buffer, size_t Size,
                                      int Copy) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_data_new_from_mem)(Data, Buffer, Size, Copy);
}

void gpgme_data_release(gpgme_data_t Data) {
  if (!GpgmeLibrary.Loaded()) return;
  QV_LAZY_CALL(GpgmeLibrary, gpgme_data_release)(Data);
}

char* gpgme_data_release_and_get_mem(gpgme_data_t Data, size_t* Length) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_data_release_and_get_mem)(Data, Length);
}

void gpgme_free(void* Buffer) {
  if (!GpgmeLibrary.Loaded()) return;
  QV_LAZY_CALL(GpgmeLibrary, gpgme_free)(Buffer);
}

gpgme_error_t gpgme_op_import(gpgme_ctx_t Ctx, gpgme_data_t Keys) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_op_import)(Ctx, Keys);
}

gpgme_import_result_t gpgme_op_import_result(gpgme_ctx_t Ctx) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_op_import_result)(Ctx);
}

gpgme_error_t gpgme_op_verify(gpgme_ctx_t Ctx, gpgme_data_t Signature, gpgme_data_t SignedText,
                              gpgme_data_t Plain) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_op_verify)(Ctx, Signature, SignedText, Plain);
}

gpgme_verify_result_t gpgme_op_verify_result(gpgme_ctx_t Ctx) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_op_verify_result)(Ctx);
}

gpgme_error_t gpgme_get_key(gpgme_ctx_t Ctx, const char* Fingerprint, gpgme_key_t* Key,
                            int Secret) {
  QV_LAZY_CALL(GpgmeLibrary, gpgme_get_key)(Ctx, Fingerprint, Key, Secret);
}

void gpgme_key_unref(gpgme_key_t Key) {
  if (!GpgmeLibrary.Loaded()) return;
  QV_LAZY_CALL(GpgmeLibrary, gpgme_key_unref)(Key);
}

} // extern "C"
