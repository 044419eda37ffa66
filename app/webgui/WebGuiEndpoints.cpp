#include "WebEditorReplies.h"
#include "WebEndpoints.h"
#include "WebHost.h"
#include "WebListing.h"
#include "WebLogs.h"
#include "WebProgramSettings.h"

// One place that joins the rooms' rows to the dispatcher's table.
void RegisterWebGuiEndpoints() {
  RegisterProfileListEndpoints();
  RegisterLogEndpoints();
  RegisterProgramSettingsEndpoints();
  RegisterBrowsingEndpoints();
  RegisterEditorEndpoints();
}
