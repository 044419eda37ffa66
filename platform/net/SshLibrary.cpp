// The functions of libssh the SSH layer calls, each loading the library on
// its first call (InitLibrary of SshSession.cpp loads it first and reports a
// missing one): only SFTP and SSH sides need it, and it pulls in Kerberos.
// The program is not linked with libssh, so these are the definitions its
// calls reach. A release of what was never made needs no library.
#include <libssh/libssh.h>

#include "SshLibrary.h"

TLazyLibrary SshLibrary("libssh.so.4", "SFTP and SSH sides");

extern "C" {

int ssh_channel_close(ssh_channel channel) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_close)(channel);
}

void ssh_channel_free(ssh_channel channel) {
  if (!SshLibrary.Loaded()) return;
  QV_LAZY_CALL(SshLibrary, ssh_channel_free)(channel);
}

int ssh_channel_get_exit_status(ssh_channel channel) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_get_exit_status)(channel);
}

int ssh_channel_is_closed(ssh_channel channel) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_is_closed)(channel);
}

int ssh_channel_is_open(ssh_channel channel) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_is_open)(channel);
}

ssh_channel ssh_channel_new(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_new)(session);
}

int ssh_channel_open_session(ssh_channel channel) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_open_session)(channel);
}

int ssh_channel_poll(ssh_channel channel, int is_stderr) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_poll)(channel, is_stderr);
}

int ssh_channel_read_nonblocking(ssh_channel channel, void* dest, uint32_t count, int is_stderr) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_read_nonblocking)(channel, dest, count, is_stderr);
}

int ssh_channel_read_timeout(ssh_channel channel, void* dest, uint32_t count, int is_stderr,
                             int timeout_ms) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_read_timeout)(channel, dest, count, is_stderr, timeout_ms);
}

int ssh_channel_request_exec(ssh_channel channel, const char* cmd) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_request_exec)(channel, cmd);
}

int ssh_channel_request_pty_size(ssh_channel channel, const char* term, int cols, int rows) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_request_pty_size)(channel, term, cols, rows);
}

int ssh_channel_request_shell(ssh_channel channel) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_request_shell)(channel);
}

int ssh_channel_request_subsystem(ssh_channel channel, const char* subsystem) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_request_subsystem)(channel, subsystem);
}

int ssh_channel_send_eof(ssh_channel channel) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_send_eof)(channel);
}

int ssh_channel_write(ssh_channel channel, const void* data, uint32_t len) {
  QV_LAZY_CALL(SshLibrary, ssh_channel_write)(channel, data, len);
}

int ssh_connect(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_connect)(session);
}

void ssh_disconnect(ssh_session session) {
  if (!SshLibrary.Loaded()) return;
  QV_LAZY_CALL(SshLibrary, ssh_disconnect)(session);
}

void ssh_free(ssh_session session) {
  if (!SshLibrary.Loaded()) return;
  QV_LAZY_CALL(SshLibrary, ssh_free)(session);
}

const char* ssh_get_cipher_in(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_get_cipher_in)(session);
}

const char* ssh_get_cipher_out(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_get_cipher_out)(session);
}

const char* ssh_get_error(void* error) {
  QV_LAZY_CALL(SshLibrary, ssh_get_error)(error);
}

int ssh_get_error_code(void* error) {
  QV_LAZY_CALL(SshLibrary, ssh_get_error_code)(error);
}

socket_t ssh_get_fd(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_get_fd)(session);
}

const char* ssh_get_hmac_in(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_get_hmac_in)(session);
}

const char* ssh_get_hmac_out(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_get_hmac_out)(session);
}

const char* ssh_get_kex_algo(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_get_kex_algo)(session);
}

int ssh_get_server_publickey(ssh_session session, ssh_key* key) {
  QV_LAZY_CALL(SshLibrary, ssh_get_server_publickey)(session, key);
}

const char* ssh_get_serverbanner(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_get_serverbanner)(session);
}

int ssh_get_status(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_get_status)(session);
}

int ssh_init() {
  QV_LAZY_CALL(SshLibrary, ssh_init)();
}

int ssh_is_connected(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_is_connected)(session);
}

void ssh_key_free(ssh_key key) {
  if (!SshLibrary.Loaded()) return;
  QV_LAZY_CALL(SshLibrary, ssh_key_free)(key);
}

ssh_session ssh_new() {
  QV_LAZY_CALL(SshLibrary, ssh_new)();
}

int ssh_options_set(ssh_session session, enum ssh_options_e type, const void* value) {
  QV_LAZY_CALL(SshLibrary, ssh_options_set)(session, type, value);
}

int ssh_pki_export_pubkey_base64(const ssh_key key, char** b64_key) {
  QV_LAZY_CALL(SshLibrary, ssh_pki_export_pubkey_base64)(key, b64_key);
}

int ssh_pki_import_privkey_file(const char* filename, const char* passphrase,
                                ssh_auth_callback auth_fn, void* auth_data, ssh_key* pkey) {
  QV_LAZY_CALL(SshLibrary, ssh_pki_import_privkey_file)
  (filename, passphrase, auth_fn, auth_data, pkey);
}

void ssh_string_free_char(char* s) {
  if (!SshLibrary.Loaded()) return;
  QV_LAZY_CALL(SshLibrary, ssh_string_free_char)(s);
}

int ssh_userauth_agent(ssh_session session, const char* username) {
  QV_LAZY_CALL(SshLibrary, ssh_userauth_agent)(session, username);
}

int ssh_userauth_kbdint(ssh_session session, const char* user, const char* submethods) {
  QV_LAZY_CALL(SshLibrary, ssh_userauth_kbdint)(session, user, submethods);
}

const char* ssh_userauth_kbdint_getinstruction(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_userauth_kbdint_getinstruction)(session);
}

const char* ssh_userauth_kbdint_getname(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_userauth_kbdint_getname)(session);
}

int ssh_userauth_kbdint_getnprompts(ssh_session session) {
  QV_LAZY_CALL(SshLibrary, ssh_userauth_kbdint_getnprompts)(session);
}

const char* ssh_userauth_kbdint_getprompt(ssh_session session, unsigned int i, char* echo) {
  QV_LAZY_CALL(SshLibrary, ssh_userauth_kbdint_getprompt)(session, i, echo);
}

int ssh_userauth_kbdint_setanswer(ssh_session session, unsigned int i, const char* answer) {
  QV_LAZY_CALL(SshLibrary, ssh_userauth_kbdint_setanswer)(session, i, answer);
}

int ssh_userauth_password(ssh_session session, const char* username, const char* password) {
  QV_LAZY_CALL(SshLibrary, ssh_userauth_password)(session, username, password);
}

int ssh_userauth_publickey(ssh_session session, const char* username, const ssh_key privkey) {
  QV_LAZY_CALL(SshLibrary, ssh_userauth_publickey)(session, username, privkey);
}

} // extern "C"
