/*
 * Joins a base name and a configuration's tag with a dot, base "x" and tag "7" giving "x.7"; an
 * empty tag leaves the base unchanged.
 */
#include "PipeNames.h"

#include "SyncProfileRunClass.h"

namespace {

std::string TaggedPipeName(const char* Base, const UnicodeString& Tag) {
  return Tag.empty() ? std::string(Base) : std::string(Base) + "." + UTF8Encode(Tag);
}

} // namespace

std::string ConfigurationPipeName(const char* Base) {
  return TaggedPipeName(Base, OpenConfigurationTag());
}

std::string ConfigurationPipeName(const char* Base, const UnicodeString& ConfigurationFile) {
  return TaggedPipeName(Base, ConfigurationTag(ConfigurationFile));
}
