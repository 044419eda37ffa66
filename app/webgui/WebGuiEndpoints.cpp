#include "WebEndpoints.h"
#include "WebLogs.h"
#include "WebProgramSettings.h"

// One place that joins the rooms' rows to the dispatcher's table.
void RegisterWebGuiEndpoints() {
  RegisterLogEndpoints();
  RegisterProgramSettingsEndpoints();
}
