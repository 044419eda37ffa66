#include "WebEndpoints.h"
#include "WebHost.h"

// One place that joins the rooms' rows to the dispatcher's table.
void RegisterWebGuiEndpoints() {
  RegisterProfileListEndpoints();
}
