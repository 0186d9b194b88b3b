#include "app/command.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Before any file is opened, so that nothing printed can land in a data file.
  if (!platform::OpenMissingStandardStreams()) return 1;
  platform::ReportWriteLimitsAsErrors();
  return RunNodeSecurityCommand(argc, argv);
}
