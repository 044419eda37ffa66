#include "WebEndpoints.h"
#include "WebListing.h"

// One place that joins the rooms' rows to the dispatcher's table.
void RegisterWebGuiEndpoints() {
  RegisterBrowsingEndpoints();
}
