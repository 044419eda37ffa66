// The dispatcher's own rows that read a stored profile for the editor
// ("single_profile.php", "internet_settings.php") and the parsers of side
// addresses the editor asks ("parseftpurl", "parsestoragepath"); and the
// editor's save ("post_profilesettings.php", WebProfileSave.h).
#pragma once

void RegisterEditorEndpoints();
