// The functions of libsystemd the program calls, each loading the library on
// its first call: only the service and the questions to the service manager
// need it, and it pulls in libgcrypt and three compression libraries. The
// program is not linked with libsystemd, so these are the definitions its
// calls reach. A release of what was never made needs no library.
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cstdarg>

#include "LazyLibrary.h"

namespace {
TLazyLibrary SystemdLibrary("libsystemd.so.0", "the service and its service manager");
}

extern "C" {

int sd_notify(int UnsetEnvironment, const char* State) {
  QV_LAZY_CALL(SystemdLibrary, sd_notify)(UnsetEnvironment, State);
}

int sd_bus_open_system(sd_bus** Bus) {
  QV_LAZY_CALL(SystemdLibrary, sd_bus_open_system)(Bus);
}

int sd_bus_open_user(sd_bus** Bus) {
  QV_LAZY_CALL(SystemdLibrary, sd_bus_open_user)(Bus);
}

int sd_bus_set_method_call_timeout(sd_bus* Bus, uint64_t Microseconds) {
  QV_LAZY_CALL(SystemdLibrary, sd_bus_set_method_call_timeout)(Bus, Microseconds);
}

// The arguments after the types go on as they came.
int sd_bus_call_method(sd_bus* Bus, const char* Destination, const char* Path,
                       const char* Interface, const char* Member, sd_bus_error* Error,
                       sd_bus_message** Reply, const char* Types, ...) {
  static const auto Real =
      LazySymbol<decltype(&sd_bus_call_methodv)>(SystemdLibrary, "sd_bus_call_methodv");
  va_list Args;
  va_start(Args, Types);
  const int R = Real(Bus, Destination, Path, Interface, Member, Error, Reply, Types, Args);
  va_end(Args);
  return R;
}

int sd_bus_message_read(sd_bus_message* Message, const char* Types, ...) {
  static const auto Real =
      LazySymbol<decltype(&sd_bus_message_readv)>(SystemdLibrary, "sd_bus_message_readv");
  va_list Args;
  va_start(Args, Types);
  const int R = Real(Message, Types, Args);
  va_end(Args);
  return R;
}

int sd_bus_get_property_string(sd_bus* Bus, const char* Destination, const char* Path,
                               const char* Interface, const char* Member, sd_bus_error* Error,
                               char** Value) {
  QV_LAZY_CALL(SystemdLibrary, sd_bus_get_property_string)
  (Bus, Destination, Path, Interface, Member, Error, Value);
}

sd_bus_message* sd_bus_message_unref(sd_bus_message* Message) {
  if (!SystemdLibrary.Loaded()) return nullptr;
  QV_LAZY_CALL(SystemdLibrary, sd_bus_message_unref)(Message);
}

void sd_bus_error_free(sd_bus_error* Error) {
  if (!SystemdLibrary.Loaded()) return;
  QV_LAZY_CALL(SystemdLibrary, sd_bus_error_free)(Error);
}

sd_bus* sd_bus_flush_close_unref(sd_bus* Bus) {
  if (!SystemdLibrary.Loaded()) return nullptr;
  QV_LAZY_CALL(SystemdLibrary, sd_bus_flush_close_unref)(Bus);
}

} // extern "C"
