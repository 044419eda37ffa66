// The functions of libmicrohttpd the web GUI's server calls, each loading the
// library on its first call: only the service and the web GUI serve HTTP,
// and the library pulls in GnuTLS with its own chain of libraries. The
// program is not linked with libmicrohttpd, so these are the definitions its
// calls reach. A release of what was never made needs no library.
#include <microhttpd.h>

#include <cstdarg>

#include "HttpServerLibrary.h"

TLazyLibrary HttpServerLibrary("libmicrohttpd.so.12", "the web GUI's HTTP server");

extern "C" {

MHD_Result MHD_is_feature_supported(MHD_FEATURE Feature) {
  QV_LAZY_CALL(HttpServerLibrary, MHD_is_feature_supported)(Feature);
}

// The options after the handlers go on as they came.
MHD_Daemon* MHD_start_daemon(unsigned int Flags, uint16_t Port, MHD_AcceptPolicyCallback Accept,
                             void* AcceptArg, MHD_AccessHandlerCallback Handler, void* HandlerArg,
                             ...) {
  static const auto Real =
      LazySymbol<decltype(&MHD_start_daemon_va)>(HttpServerLibrary, "MHD_start_daemon_va");
  va_list Options;
  va_start(Options, HandlerArg);
  MHD_Daemon* D = Real(Flags, Port, Accept, AcceptArg, Handler, HandlerArg, Options);
  va_end(Options);
  return D;
}

void MHD_stop_daemon(MHD_Daemon* Daemon) {
  if (!HttpServerLibrary.Loaded()) return;
  QV_LAZY_CALL(HttpServerLibrary, MHD_stop_daemon)(Daemon);
}

// No kind of information the server asks for takes a further argument.
const MHD_ConnectionInfo* MHD_get_connection_info(MHD_Connection* Connection,
                                                  MHD_ConnectionInfoType Kind, ...) {
  QV_LAZY_CALL(HttpServerLibrary, MHD_get_connection_info)(Connection, Kind);
}

int MHD_get_connection_values(MHD_Connection* Connection, MHD_ValueKind Kind,
                              MHD_KeyValueIterator Iterator, void* IteratorArg) {
  QV_LAZY_CALL(HttpServerLibrary, MHD_get_connection_values)
  (Connection, Kind, Iterator, IteratorArg);
}

MHD_Response* MHD_create_response_from_buffer(size_t Size, void* Buffer,
                                              MHD_ResponseMemoryMode Mode) {
  QV_LAZY_CALL(HttpServerLibrary, MHD_create_response_from_buffer)(Size, Buffer, Mode);
}

MHD_Response* MHD_create_response_from_fd(size_t Size, int Fd) {
  QV_LAZY_CALL(HttpServerLibrary, MHD_create_response_from_fd)(Size, Fd);
}

MHD_Result MHD_add_response_header(MHD_Response* Response, const char* Header,
                                   const char* Content) {
  QV_LAZY_CALL(HttpServerLibrary, MHD_add_response_header)(Response, Header, Content);
}

MHD_Result MHD_queue_response(MHD_Connection* Connection, unsigned int Status,
                              MHD_Response* Response) {
  QV_LAZY_CALL(HttpServerLibrary, MHD_queue_response)(Connection, Status, Response);
}

void MHD_destroy_response(MHD_Response* Response) {
  if (!HttpServerLibrary.Loaded()) return;
  QV_LAZY_CALL(HttpServerLibrary, MHD_destroy_response)(Response);
}

} // extern "C"
