// The dispatcher's own rows that read a stored profile for the editor
// ("single_profile.php", "internet_settings.php") and the parsers of side
// addresses the editor asks ("parseftpurl", "parsestoragepath").
#pragma once

void RegisterEditorEndpoints();
